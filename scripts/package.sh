#!/usr/bin/env bash
# Builds a release package the updater can install, and its update manifest:
#   scripts/package.sh [--version X.Y.Z] [--url-base URL] [--out DIR] [--build-dir DIR]
# writes DIR/kelmar-sorter-{version}.zip (the program folder: the executable at the top, the page,
# the assets with the desktop entry template and the icon, config.example.ini, an operator's
# README) and DIR/latest.json (version, URL and SHA-256 of the package). Without --version the
# project version is used; --out defaults to dist/, --build-dir to build-release/. Without
# --url-base the manifest names the package relative to itself (the two files go side by side).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
version="" url_base="" out="$root/dist" build="$root/build-release"
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version="$2"; shift 2 ;;
    --url-base) url_base="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --build-dir) build="$2"; shift 2 ;;
    *) echo "usage: scripts/package.sh [--version X.Y.Z] [--url-base URL] [--out DIR] [--build-dir DIR]" >&2; exit 2 ;;
  esac
done
if [ -z "$version" ]; then
  version="$(sed -n 's/^project(kelmar_sorter VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
fi
case "$version" in *[!0-9A-Za-z.+-]*|"") echo "invalid version: $version" >&2; exit 2 ;; esac

bash "$root/scripts/install-deps.sh"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# Configured every time: the version is a cached setting. The packaged program is stripped, so
# line tables (-g1) are all the debug information worth compiling.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELMAR_TESTS=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DKELMAR_VERSION="$version" >&2
cmake --build "$build" --target kelmar-sorter >&2

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
install -m 0755 -s "$build/kelmar-sorter" "$stage/kelmar-sorter"
mkdir -p "$stage/kelmar_sorter/webui" "$stage/assets"
cp -r "$root/kelmar_sorter/webui/static" "$stage/kelmar_sorter/webui/static"
cp "$root/assets/kelmar-sorter-icon.png" "$root/assets/kelmar-sorter.desktop.in" "$stage/assets/"
cp "$root/config.example.ini" "$stage/"
cp "$root/docs/operators.md" "$stage/README.md"

mkdir -p "$out"
out="$(cd "$out" && pwd)"  # the zip runs inside the stage folder
package="$out/kelmar-sorter-$version.zip"
rm -f "$package.part"
(cd "$stage" && zip -q -r -X "$package.part" .)
mv "$package.part" "$package"
sha="$(sha256sum "$package" | cut -d' ' -f1)"
name="$(basename "$package")"
url="${url_base:+${url_base%/}/}$name"
/usr/bin/python3 - "$out/latest.json" "$version" "$url" "$sha" <<'PY'
import json, sys
path, version, url, sha = sys.argv[1:]
manifest = {"schema_version": 2, "channel_version": version, "app_version": version,
            "release_generation": 2, "url": url, "sha256": sha}
with open(path + ".part", "w", encoding="utf-8") as f:
    json.dump(manifest, f, ensure_ascii=False, indent=2)
import os
os.replace(path + ".part", path)
PY
echo "$package"
