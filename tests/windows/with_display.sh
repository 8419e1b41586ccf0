#!/usr/bin/env bash
# Runs a command that shows Windows windows under Wine, in a Wine prefix of its own on the display
# xvfb-run gave it. Wine's desktop belongs to the prefix's server: one started by a program without
# a display (every other Windows test) has no display driver, and no window could be made in it.
# The prefix is made on first use; the prefix's server and programs end with the command.
#   xvfb-run -a with_display.sh PREFIX COMMAND...
set -uo pipefail
export WINEPREFIX="$1" WINEDEBUG=-all
shift
[ -f "$WINEPREFIX/system.reg" ] || /usr/lib/wine/wine64 cmd /c exit >/dev/null 2>&1
"$@"
status=$?
/usr/lib/wine/wineserver -k 2>/dev/null
exit "$status"
