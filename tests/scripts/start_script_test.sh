#!/usr/bin/env bash
# The start script on a stand-in tree: a current build runs the program at once; a changed, added
# or removed source (or a failed build) goes through the build first; a link to the script from
# elsewhere finds the tree. The build step is a stand-in that records that it ran.
#   start_script_test.sh PATH/TO/kelmar-sorter
set -euo pipefail
script="$(readlink -f "$1")"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$tree/kelmar_sorter/support" "$tree/cmake" "$tree/scripts" "$tree/build"
cp "$script" "$tree/kelmar-sorter"
echo "int x;" > "$tree/kelmar_sorter/support/a.cpp"
echo "int y;" > "$tree/kelmar_sorter/b.cpp"
echo "# cmake" > "$tree/CMakeLists.txt"
cat > "$tree/scripts/build.sh" <<'BUILD'
#!/usr/bin/env bash
echo built >> "$(dirname "$0")/../builds.txt"
[ ! -e "$(dirname "$0")/../break-build" ] || { echo "compile error" >&2; exit 1; }
printf '#!/usr/bin/env bash\necho "program${*:+ $*}"\n' > "$1/kelmar-sorter"
chmod +x "$1/kelmar-sorter"
BUILD

builds() { [ -f "$tree/builds.txt" ] && wc -l < "$tree/builds.txt" || echo 0; }
# Runs the start script; expects its output (without the script's own "kelmar-sorter: " lines
# about building, which are kept in $said) and the number of builds so far.
said=""
expect() {
  local want_builds="$1" want_output="$2"
  shift 2
  local output
  output="$("$@" 2>&1)" || true
  said="$(printf '%s\n' "$output" | grep '^kelmar-sorter: ' || true)"
  output="$(printf '%s\n' "$output" | grep -v '^kelmar-sorter: ' || true)"
  [ "$output" = "$want_output" ] || fail "output '$output', expected '$want_output' after: $*"
  [ "$(builds)" = "$want_builds" ] || fail "$(builds) builds, expected $want_builds after: $*"
}

expect 1 "program --cli --help" "$tree/kelmar-sorter" --cli --help       # nothing built yet
[[ "$said" == *"first start"*"minutes"* ]] || fail "the first build did not say what it does: '$said'"
expect 1 "program a b" "$tree/kelmar-sorter" a b                          # current: no build
sleep 1.1
echo "int z;" >> "$tree/kelmar_sorter/support/a.cpp"                       # changed source
expect 2 "program" "$tree/kelmar-sorter"
[[ "$said" == *"building again"* ]] || fail "a rebuild did not say so: '$said'"
expect 2 "program" "$tree/kelmar-sorter"
[ -z "$said" ] || fail "a current build said something: '$said'"
sleep 1.1
echo "int w;" > "$tree/kelmar_sorter/support/new.cpp"                      # added source
expect 3 "program" "$tree/kelmar-sorter"
sleep 1.1
rm "$tree/kelmar_sorter/b.cpp"                                             # removed source
expect 4 "program" "$tree/kelmar-sorter"
sleep 1.1
echo "# more" >> "$tree/CMakeLists.txt"                                    # build description
touch "$tree/break-build"
expect 5 "compile error" "$tree/kelmar-sorter"                             # failure shown, not run
rm "$tree/break-build"
expect 6 "program" "$tree/kelmar-sorter"                                   # still stale: built again
mkdir -p "$tree/elsewhere"
ln -s "$tree/kelmar-sorter" "$tree/elsewhere/kelmar-sorter"
expect 6 "program x" bash -c "cd '$tree/elsewhere' && ./kelmar-sorter x"  # through a link
expect 6 "program y" bash -c "cd '$tree' && ./kelmar-sorter y"            # relative call
echo "start script: all cases passed"
