#!/usr/bin/env bash
# Kelmar.exe as a desktop program under Wine, with a stand-in Edge (no Edge runs under Wine)
# registered under App Paths in this Wine prefix: the start opens the page in an app window
# (--app with the loopback address and a 32-hex token the bridge accepts, the window size, a
# profile folder in the working folder); the stand-in ends at once, as a closed window, and the
# program stays in the tray and says so once; the tray's hidden window takes "打开窗口"; a second
# start on the same working folder ends 0 and the first shows its window; "退出软件" ends the
# program with status 0. Without any registered browser the default browser is used, and logged.
# Run through with_display.sh, which gives it a display and a Wine prefix of its own.
#   with_display.sh PREFIX desktop_under_wine.sh KELMAR_EXE FAKE_BROWSER_EXE TRAY_COMMAND_EXE SOURCE_DIR
set -euo pipefail
exe="$1" fake="$2" tray="$3" source="$4"
: "${WINEPREFIX:?}" "${DISPLAY:?}"
wine=/usr/lib/wine/wine64
work="$(mktemp -d)"
install="$work/Kelmar 窗口"
edge_key='HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe'
browsers_key='HKCU\Software\Wine\WineBrowser'
pid=""
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  "$wine" reg delete "$edge_key" /f >/dev/null 2>&1 || true
  "$wine" reg delete "$browsers_key" /v Browsers /f >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.err "$work/browser.txt" "$install/audit/kelmar-sorter.log"; do
    [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}
windows_path() { local p="Z:${1//\//\\}"; echo "$p"; }

mkdir -p "$install/kelmar_sorter/webui"
cp "$exe" "$install/Kelmar.exe"
cp -r "$source/kelmar_sorter/webui/static" "$install/kelmar_sorter/webui/static"
cp "$source/config.example.ini" "$install/config.ini"
"$wine" reg add "$edge_key" /ve /d "$(windows_path "$fake")" /f >/dev/null
# Wine's default browser is a Linux one: a missing one here, so that nothing opens on this machine.
"$wine" reg add "$browsers_key" /v Browsers /d kelmar-no-such-browser /f >/dev/null

log="$install/audit/kelmar-sorter.log"
start() {
  (cd "$install" && KELMAR_FAKE_BROWSER_RECORD="$(windows_path "$work/browser.txt")" exec "$wine" "$install/Kelmar.exe" \
    >"$work/$1.out" 2>"$work/$1.err")
}
# The windows the stand-in was asked for so far.
opened_at_least() {
  local opened
  opened="$(grep -c '^end$' "$work/browser.txt" 2>/dev/null)"
  [ "${opened:-0}" -ge "$1" ]
}
wait_for() {  # CONDITION-COMMAND... ; up to 60 s
  for _ in $(seq 300); do "$@" && return 0; sleep 0.2; done
  return 1
}
start first &
pid=$!
wait_for opened_at_least 1 || fail "no browser window was opened"
args="$(sed -n '1,/^end$/p' "$work/browser.txt" | grep '^arg:' | tr -d '\r')"
[ "$(wc -l <<<"$args")" = 3 ] || fail "browser arguments: $args"
address="$(sed -n 's/^arg:--app=//p' <<<"$args")"
[[ "$address" =~ ^http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{32}$ ]] || fail "app address: $address"
grep -qxF "arg:--window-size=1360,860" <<<"$args" || fail "window size: $args"
grep -qxF "arg:--user-data-dir=$(windows_path "$install")\\audit\\window-profile" <<<"$args" || fail "profile: $args"
[ -d "$install/audit/window-profile" ] || fail "the profile folder was not made"

# The address answers the page, and the token opens the bridge; another token does not.
base="${address%%/\?*}"
token="${address##*token=}"
page="$(curl -sf "$base/" || true)"
grep -qi "<html" <<<"$page" || fail "the page is not served at $base/"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "X-Kelmar-Token: $token" -d '[]' "$base/api/get_state")" = 200 ] ||
  fail "the bridge refused the window's token"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "X-Kelmar-Token: ${token//?/0}" -d '[]' "$base/api/get_state")" = 403 ] ||
  fail "the bridge took another token"

# The stand-in ended at once: the program stays in the tray, and says so.
wait_for grep -q "主窗口已隐藏到托盘" "$log" || fail "closing the window was not logged"
kill -0 "$pid" || fail "the program ended with its window"
holder="$(tr -d '\r' <"$install/audit/.kelmar-instance.lock")"
[[ "$holder" =~ ^([0-9]+)\ window$ ]] || fail "lock holder: $holder"
windows_pid="${BASH_REMATCH[1]}"

# "打开窗口" from the tray's hidden window opens it again.
"$wine" "$tray" "$windows_pid" open || fail "the tray's hidden window is missing"
wait_for opened_at_least 2 || fail "打开窗口 did not open the window"

# A second start hands over to the first and ends 0; no second bridge is built.
start second || fail "the second start ended with status $?"
grep -q "已切换到正在运行的 Kelmar 窗口" "$work/second.err" || fail "the second start did not hand over"
wait_for opened_at_least 3 || fail "the first program did not show its window for the second start"

# "退出软件" ends the program with 0; closing the window was logged once over three windows.
"$wine" "$tray" "$windows_pid" quit || fail "quit was not taken"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "退出软件 ended the program with status $status"
[ "$(grep -c "主窗口已隐藏到托盘" "$log")" = 1 ] || fail "the tray message was not logged exactly once"
"$wine" "$tray" "$windows_pid" open && fail "the tray window outlived the program"

# No registered browser: the default browser is tried, and the log says so.
"$wine" reg delete "$edge_key" /f >/dev/null
start third &
pid=$!
wait_for grep -q "没有找到 Microsoft Edge 或 Google Chrome，已改用默认浏览器打开页面" "$log" ||
  fail "the default-browser fallback was not logged"
holder="$(tr -d '\r' <"$install/audit/.kelmar-instance.lock")"
wait_for "$wine" "$tray" "${holder%% *}" quit || fail "quit was not taken after the fallback"
wait "$pid" || fail "the program ended with status $? after the fallback"
pid=""
echo "desktop under Wine: app window, token, tray, single instance and fallback as expected"
