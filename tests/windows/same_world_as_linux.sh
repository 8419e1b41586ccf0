#!/usr/bin/env bash
# Kelmar.exe under Wine and the Linux program on two copies of the same small world come to the
# same result. One demo world (Debian's python and the demo's generator, small photos) in a folder
# whose path holds a space and Chinese, with some style numbers made Chinese, is copied twice;
# each program serves its copy (`--demo WORLD --serve`) and is driven over its bridge by
# drive_small_world.py: read the catalog, match, plan, organize, validate. Then:
#   - the output folder of both copies holds the same folders and files, byte for byte (relative
#     names and the SHA-256 of each file);
#   - the catalog read, the match decisions (which photo for which style, and by what proof), the
#     plan, the organize report and the validation are the same, once each program's name of its
#     world folder and its path separator are written one way (see drive_small_world.py).
# Without the Linux build's program the test is skipped (status 77), saying where it looked.
#   same_world_as_linux.sh KELMAR_EXE WINEPREFIX LINUX_PROGRAM
set -euo pipefail
exe="$1" linux="$3"
export WINEPREFIX="$2" WINEDEBUG=-all
wine=/usr/lib/wine/wine64
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ ! -x "$linux" ]; then
  echo "SKIP: no Linux program at $linux to compare with (build the Linux build first, or configure" \
    "this build with -DKELMAR_LINUX_PROGRAM=PATH)"
  exit 77
fi
work="$(mktemp -d)"
name="演示 世界"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.err; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }; done
  exit 1
}

# The world, made once: the generator's files, the marker, and Chinese style numbers on some of
# the styles the world promises to match (their output folders are named after them).
mkdir -p "$work/base/$name"
/usr/bin/python3 "$here/../../kelmar_sorter/demo/make_world.py" "$work/base/$name" 320
echo '{"kind": "kelmar-sorter demo world"}' >"$work/base/$name/.kelmar-demo"
/usr/bin/python3 - "$work/base/$name" <<'PY'
import json, sys
from pathlib import Path
world = Path(sys.argv[1])
table = json.loads((world / "table.json").read_text(encoding="utf-8"))
styles = json.loads((world / "styles.json").read_text(encoding="utf-8"))
chinese = {"KM24101": "春款连衣裙-甲01", "KM24104": "秋款外套-乙04", "KM24109": "冬款牛仔裤-丙09"}
for record in table["records"].values():
    record["款号"] = chinese.get(record["款号"], record["款号"])
for style in styles["styles"]:
    style["spu"] = chinese.get(style["spu"], style["spu"])
(world / "table.json").write_text(json.dumps(table, ensure_ascii=False, indent=1), encoding="utf-8")
(world / "styles.json").write_text(json.dumps(styles, ensure_ascii=False, indent=1), encoding="utf-8")
PY
for side in linux windows; do
  mkdir -p "$work/$side"
  cp -a "$work/base/$name" "$work/$side/"
done

# Both programs serve their copy at once.
(cd "$work/linux" && exec env -u DISPLAY -u WAYLAND_DISPLAY "$linux" --demo "$name" --serve \
  >"$work/linux.out" 2>"$work/linux.err") &
pids+=($!)
(cd "$work/windows" && exec "$wine" "$exe" --demo "$name" --serve >"$work/windows.out" 2>"$work/windows.err") &
pids+=($!)
address() {
  local side="$1" pid="$2"
  for _ in $(seq 600); do
    grep -q '^http://127\.0\.0\.1:' "$work/$side.out" && break
    kill -0 "$pid" 2>/dev/null || fail "the $side program ended before serving"
    sleep 0.2
  done
  grep -m1 '^http://127\.0\.0\.1:' "$work/$side.out" | tr -d '\r' || fail "the $side program announced no address"
}
linux_address="$(address linux "${pids[0]}")"
windows_address="$(address windows "${pids[1]}")"
# Each program's own name of its world folder, as it said it reused it.
world_named() {
  grep -m1 '继续使用演示环境: ' "$work/$1.err" | sed 's/.*继续使用演示环境: //' | tr -d '\r' ||
    fail "the $1 program did not reuse the world"
}

# KELMAR_SAME_WORLD_UNTIL=plan ends both roads after the plan (catalog, match decisions and plan
# compared; no organize, no validation): a quicker look while the rest is being mended.
until="${KELMAR_SAME_WORLD_UNTIL:-validate}"
for side in linux windows; do
  address_var="${side}_address"
  /usr/bin/python3 "$here/drive_small_world.py" "${!address_var}" "$(world_named "$side")" "$work/$side.json" \
    "$until" 2>"$work/$side-road.err" || fail "the road on the $side program: $(tail -n 3 "$work/$side-road.err")"
done
if [ "$until" = plan ]; then
  diff -u "$work/linux.json" "$work/windows.json" >&2 || fail "the runs decided otherwise (Linux, then Windows)"
  echo "same world, same decisions up to the plan: $(/usr/bin/python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(len(r["match"]["auto_matched_spus"]), "styles matched,", len(r["plan"]["tasks"]), "tasks planned")' "$work/linux.json")"
  exit 0
fi

# The output folder: every folder and file below it, files with their SHA-256.
tree_of() {
  (cd "$work/$1/$name/output" && LC_ALL=C find . -mindepth 1 | LC_ALL=C sort | while IFS= read -r entry; do
    if [ -d "$entry" ]; then echo "folder $entry"; else echo "$(sha256sum <"$entry" | cut -c1-64) $entry"; fi
  done)
}
tree_of linux >"$work/linux.tree"
tree_of windows >"$work/windows.tree"
files="$(grep -vc '^folder ' "$work/linux.tree" || true)"
[ "$files" -ge 20 ] || fail "the Linux run organised only $files files: $(cat "$work/linux.tree")"
diff -u "$work/linux.tree" "$work/windows.tree" >&2 || fail "the output folders differ (Linux, then Windows)"
diff -u "$work/linux.json" "$work/windows.json" >&2 || fail "the runs decided otherwise (Linux, then Windows)"
/usr/bin/python3 - "$work/linux.json" <<'PY' || fail "the Linux run did not come to the world's known result"
import json, sys
run = json.load(open(sys.argv[1], encoding="utf-8"))
matched = run["match"]["auto_matched_spus"]
assert "春款连衣裙-甲01" in matched and "秋款外套-乙04" in matched, matched
assert len(run["validate"]["tasks"]) == len(matched), run["validate"]
PY
echo "same world, same result: $files files in $(grep -c '^folder ' "$work/linux.tree") folders;" \
  "$(/usr/bin/python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(len(r["match"]["auto_matched_spus"]), "styles matched,", sum(1 for t in r["validate"]["tasks"] if t.get("ready")), "ready")' "$work/linux.json")"
