#!/usr/bin/env bash
# The update under Wine up to the installer, as an operator's machine sees it: Kelmar.exe,
# installed (copied out of the build, under a name of its own) into a folder whose path holds a
# space, a single quote and Chinese, runs in serve mode; a loopback server on the Linux side
# offers a newer package and its manifest. A manifest whose digest the package fails starts
# nothing and keeps nothing. Then check_for_updates finds it, install_update downloads and checks
# it and starts the installer: a stand-in PowerShell (none runs under Wine), put where
# the program looks for the real one, records how it was started and reports the folder staged.
# The program must then end by itself with status 0.
#   update_under_wine.sh KELMAR_EXE FAKE_POWERSHELL_EXE WINEPREFIX CONFIG_EXAMPLE
set -euo pipefail
exe="$1" fake="$2" example="$4"
export WINEPREFIX="$3" WINEDEBUG=-all
wine=/usr/lib/wine/wine64
work="$(mktemp -d)"
install="$work/apps/O'Brien 的 Kelmar"
powershell_dir="$WINEPREFIX/drive_c/windows/system32/WindowsPowerShell/v1.0"
pid=""
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  [ -z "${server:-}" ] || kill "$server" 2>/dev/null || true
  # Wine's own powershell.exe goes back, for whatever else uses this prefix.
  if [ -f "$powershell_dir/powershell.exe.wine" ]; then
    mv -f "$powershell_dir/powershell.exe.wine" "$powershell_dir/powershell.exe"
  fi
  # The install's control folder in Wine's temporary folder: the stand-in leaves it, as the real
  # installer does until its end.
  if [ -f "$work/record.txt" ]; then
    control="$(sed -n 's/^status:C:\\\(.*\)\\status\r\?$/\1/p' "$work/record.txt" | tr '\\' /)"
    [ -z "$control" ] || rm -rf "$WINEPREFIX/drive_c/$control"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/serve.err "$work"/record.txt; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}

mkdir -p "$install" "$work/feed"
# Installed mode names the running program, whatever its name: the package holds the same one.
cp "$exe" "$install/KelmarSorter.exe"
current="$("$wine" "$install/KelmarSorter.exe" --version | tr -d '\r' | awk '{print $NF}')"
newer="${current%.*}.$((${current##*.} + 1))"
python3 - "$work/feed" "$exe" "$newer" <<'PY'
import hashlib, json, sys, zipfile
feed, exe, version = sys.argv[1:]
name = f"kelmar-sorter-{version}-win64.zip"
with zipfile.ZipFile(f"{feed}/{name}", "w", zipfile.ZIP_DEFLATED) as z:
    z.write(exe, "Kelmar/KelmarSorter.exe")
    z.writestr("Kelmar/config.example.ini", "; new\n")
sha = hashlib.sha256(open(f"{feed}/{name}", "rb").read()).hexdigest()
json.dump({"schema_version": 2, "channel_version": version, "app_version": version, "release_generation": 2,
           "url": name, "sha256": sha}, open(f"{feed}/latest.json", "w"))
PY
# The feed on a free loopback port, written to a file once it listens.
python3 - "$work/feed" "$work/feed.port" <<'PY' &
import functools, http.server, sys
feed, port_file = sys.argv[1:]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=feed)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
open(port_file + ".part", "w").write(str(server.server_address[1]))
__import__("os").replace(port_file + ".part", port_file)
server.serve_forever()
PY
server=$!
for _ in $(seq 100); do [ -f "$work/feed.port" ] && break; sleep 0.1; done
[ -f "$work/feed.port" ] || fail "feed server did not start"
feed="http://127.0.0.1:$(cat "$work/feed.port")"
sed "s|^manifest_url =.*|manifest_url = $feed/latest.json|" "$example" >"$install/config.ini"
grep -q "^manifest_url = $feed" "$install/config.ini" || fail "config.example.ini has no manifest_url line"

[ -f "$powershell_dir/powershell.exe" ] && [ ! -f "$powershell_dir/powershell.exe.wine" ] &&
  mv "$powershell_dir/powershell.exe" "$powershell_dir/powershell.exe.wine"
mkdir -p "$powershell_dir"
cp "$fake" "$powershell_dir/powershell.exe"

token=0123456789abcdef0123456789abcdef
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
(cd "$install" && KELMAR_SORTER_SERVE_TOKEN=$token KELMAR_FAKE_POWERSHELL_RECORD="Z:${work//\//\\}\\record.txt" \
  exec "$wine" "$install/KelmarSorter.exe" --serve --port "$port" >"$work/serve.out" 2>"$work/serve.err") &
pid=$!
post() { curl -s --max-time 20 -X POST -H "X-Kelmar-Token: $token" -d '[]' "http://127.0.0.1:$port/api/$1"; }
field() { python3 -c 'import json,sys; v=json.load(sys.stdin)
for k in sys.argv[1].split("."): v=v[k]
print(json.dumps(v, ensure_ascii=False))' "$1"; }
idle_state() {
  local state
  for _ in $(seq 600); do
    state="$(post get_state || true)"
    [ -n "$state" ] && [ "$(field busy <<<"$state")" = false ] && { echo "$state"; return; }
    sleep 0.2
  done
  fail "the program did not answer or stayed busy"
}
idle_state >/dev/null
# A manifest whose digest the package does not match: nothing is started, the download goes, and
# the program stays up with the reason.
cp "$work/feed/latest.json" "$work/good.json"
python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); m["sha256"]="0"*64; json.dump(m, open(sys.argv[1], "w"))' \
  "$work/feed/latest.json"
post check_for_updates >/dev/null
idle_state >/dev/null
post install_update >/dev/null
state="$(idle_state)"
[ "$(field error <<<"$state")" = '"更新包校验失败，已取消安装"' ] || fail "a wrong digest: $(field error <<<"$state")"
[ ! -f "$work/record.txt" ] || fail "PowerShell was started for a package that failed its digest"
[ ! -f "$install/audit/updates/kelmar-sorter-$newer.zip" ] || fail "the package that failed its digest was kept"
kill -0 "$pid" || fail "the program ended after a refused package"

mv "$work/good.json" "$work/feed/latest.json"
post check_for_updates >/dev/null
state="$(idle_state)"
[ "$(field update.available <<<"$state")" = true ] || fail "no update found: $(field update <<<"$state")"
[ "$(field update.latest_version <<<"$state")" = "\"$newer\"" ] || fail "wrong version"
post install_update >/dev/null

# The program ends by itself shortly after the installer reported.
status=0
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$pid" 2>/dev/null && fail "the program did not end after the install started"
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "the program ended with status $status"
[ -f "$install/audit/updates/kelmar-sorter-$newer.zip" ] || fail "the package was not kept in audit/updates"

[ -f "$work/record.txt" ] || fail "PowerShell was not started"
record="$(tr -d '\r' <"$work/record.txt")"
expect() { grep -qxF -- "$1" <<<"$record" || fail "the installer's start lacks: $1"; }
args="$(grep '^arg:' <<<"$record")"
[ "$(head -4 <<<"$args")" = $'arg:-NoProfile\narg:-ExecutionPolicy\narg:Bypass\narg:-File' ] || fail "arguments: $args"
[ "$(wc -l <<<"$args")" = 5 ] || fail "arguments: $args"
grep -qE '^arg:C:\\.*\\Temp\\KelmarSorterUpdater\\install-[0-9a-f]{32}\\install\.ps1$' <<<"$args" ||
  fail "script path: $args"
grep -qE '^cwd:C:\\.*\\Temp\\?$' <<<"$record" || fail "working folder is not the temporary folder"
expect "hidden:1"
expect "console:0"
expect "bom:1"
install_windows="Z:${install//\//\\}"
expect "script:\$InstallRoot = '${install_windows//\'/\'\'}'"
expect "script:\$ExecutableName = 'KelmarSorter.exe'"
grep -qE '^script:\$ProcessIdToStop = [1-9][0-9]*$' <<<"$record" || fail "process id"
echo "update under Wine: installer started as expected, program ended with 0"
