#!/usr/bin/env bash
# Builds a release package the updater can install, and its update manifest:
#   scripts/package.sh [--version X.Y.Z] [--url-base URL] [--out DIR] [--build-dir DIR]
#   scripts/package.sh --windows DIR [--version X.Y.Z] [--url-base URL] [--build-dir DIR]
# writes DIR/kelmar-sorter-{version}.zip (the program folder: the executable at the top, the page,
# the assets with the desktop entry template and the icon, config.example.ini, an operator's
# README) and DIR/latest.json (version, URL and SHA-256 of the package). Without --version the
# project version is used; --out defaults to dist/, --build-dir to build-release/. Without
# --url-base the manifest names the package relative to itself (the two files go side by side).
# --windows DIR cross-builds Kelmar.exe (scripts/build-windows.sh, in build-release-win64/) and
# writes DIR/Kelmar-{version}-win64.zip (Kelmar.exe at the top, the page, the icon,
# config.example.ini, a Windows README.txt) and its DIR/latest.json.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
version="" url_base="" out="$root/dist" build="" windows=0
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version="$2"; shift 2 ;;
    --url-base) url_base="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --build-dir) build="$2"; shift 2 ;;
    --windows) windows=1; out="$2"; shift 2 ;;
    *) echo "usage: scripts/package.sh [--windows DIR | --out DIR] [--version X.Y.Z] [--url-base URL] [--build-dir DIR]" >&2; exit 2 ;;
  esac
done
if [ -z "$version" ]; then
  version="$(sed -n 's/^project(kelmar_sorter VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
fi
case "$version" in *[!0-9A-Za-z.+-]*|"") echo "invalid version: $version" >&2; exit 2 ;; esac

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/kelmar_sorter/webui" "$stage/assets"
cp -r "$root/kelmar_sorter/webui/static" "$stage/kelmar_sorter/webui/static"
cp "$root/config.example.ini" "$stage/"
if [ "$windows" = 1 ]; then
  build="${build:-$root/build-release-win64}"
  KELMAR_WIN64_BUILD="$build" KELMAR_BUILD_TARGETS=kelmar-sorter bash "$root/scripts/build-windows.sh" \
    -DKELMAR_TESTS=OFF -DKELMAR_VERSION="$version"
  x86_64-w64-mingw32-strip -o "$stage/Kelmar.exe" "$build/Kelmar.exe"
  cp "$root/assets/kelmar-sorter-icon.png" "$stage/assets/"
  # Notepad of older Windows shows a file without carriage returns as one line.
  sed 's/$/\r/' "$root/docs/windows-readme.txt" >"$stage/README.txt"
  name="Kelmar-$version-win64.zip"
else
  build="${build:-$root/build-release}"
  bash "$root/scripts/install-deps.sh"
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  # Configured every time: the version is a cached setting. The packaged program is stripped, so
  # line tables (-g1) are all the debug information worth compiling.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELMAR_TESTS=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DKELMAR_VERSION="$version" >&2
  cmake --build "$build" --target kelmar-sorter >&2
  install -m 0755 -s "$build/kelmar-sorter" "$stage/kelmar-sorter"
  cp "$root/assets/kelmar-sorter-icon.png" "$root/assets/kelmar-sorter.desktop.in" "$stage/assets/"
  cp "$root/docs/operators.md" "$stage/README.md"
  name="kelmar-sorter-$version.zip"
fi

mkdir -p "$out"
out="$(cd "$out" && pwd)"  # the zip runs inside the stage folder
package="$out/$name"
rm -f "$package.part"
(cd "$stage" && zip -q -r -X "$package.part" .)
mv "$package.part" "$package"
sha="$(sha256sum "$package" | cut -d' ' -f1)"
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
