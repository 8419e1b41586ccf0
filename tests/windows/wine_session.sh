#!/usr/bin/env bash
# Starts Wine's server and its system programs for one prefix ahead of the tests, detached from any
# test's output: started by a test instead, they would inherit that test's output pipes and outlive
# it, and ctest would count the test as running until the last Wine program of the whole run ends
# (measured: a 3 s test held one of the two test slots for 204 s). A server started this way stays
# up between tests (its system programs keep it up), so `wine_session.sh PREFIX end`, ctest's
# cleanup after the last test, ends it. A failure here only costs time, so it fails nothing.
#   wine_session.sh PREFIX [end]
export WINEPREFIX="$1" WINEDEBUG=-all
if [ "${2:-}" = end ]; then
  /usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1 || true
  exit 0
fi
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 || true
/usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 || true
