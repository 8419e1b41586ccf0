#!/usr/bin/env bash
# Starts Wine's server and its system programs for one prefix ahead of the tests, detached from any
# test's output: started by a test instead, they would inherit that test's output pipes and outlive
# it, and ctest would count the test as running until the last Wine program of the whole run ends
# (measured: a 3 s test held one of the two test slots for 204 s). The server stays a minute after
# its last program ends. A failure here only costs time, so it fails nothing.
#   wine_session.sh PREFIX
export WINEPREFIX="$1" WINEDEBUG=-all
/usr/lib/wine/wineserver -p 60 </dev/null >/dev/null 2>&1 || true
/usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 || true
