#!/usr/bin/env bash
# `Kelmar.exe --demo` under Wine. Without Python on the search path a new world cannot be made:
# the demo says what is missing, with status 1, and leaves nothing. A world made elsewhere and
# copied over (here made by Debian's python from the same generator, in a folder whose path holds
# a space and Chinese) is used as it is: the program serves the page on it, and Linux's headless
# Chromium reads the demo's catalog and saves a screenshot at 1360 x 860 for a person to look at.
# (A Python for Windows cannot run here: Wine starts Linux's python detached, without its exit
# status, so the generator's own run is tested on Linux.)
#   demo_under_wine.sh KELMAR_EXE WINEPREFIX ARTIFACTS
set -euo pipefail
exe="$1" artifacts="$3"
export WINEPREFIX="$2" WINEDEBUG=-all
wine=/usr/lib/wine/wine64
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
folder="$work/演示 folder"
pid=""
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.err; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}
mkdir -p "$folder"

# No Python on the search path (Wine's has none): a clear word, status 1, and no world.
status=0
(cd "$folder" && "$wine" "$exe" --demo world --serve >"$work/none.out" 2>"$work/none.err") || status=$?
[ "$status" = 1 ] || fail "without Python: status $status"
grep -q "未找到 Python 3" "$work/none.err" || fail "without Python the reason is not given"
[ -z "$(ls -A "$folder")" ] || fail "without Python something was left: $(ls -A "$folder")"

# The world as the program makes it on Linux: the generator's files and the marker.
/usr/bin/python3 "$here/../../kelmar_sorter/demo/make_world.py" "$folder/world" 320
echo '{"kind": "kelmar-sorter demo world"}' >"$folder/world/.kelmar-demo"

(cd "$folder" && exec "$wine" "$exe" --demo world --serve >"$work/serve.out" 2>"$work/serve.err") &
pid=$!
for _ in $(seq 600); do
  grep -q '^http://127\.0\.0\.1:' "$work/serve.out" && break
  kill -0 "$pid" 2>/dev/null || fail "the demo ended before serving"
  sleep 0.2
done
address="$(grep -m1 '^http://127\.0\.0\.1:' "$work/serve.out" | tr -d '\r')" || fail "no address announced"
grep -q "继续使用演示环境" "$work/serve.err" || fail "the world was not reused"
KELMAR_PAGE_ARTIFACTS="$artifacts" /usr/bin/python3 "$here/demo_screenshot.py" "$address" demo-under-wine-1360x860 ||
  fail "the page did not show the demo's catalog"
echo "demo under Wine: catalog shown on a copied world"
