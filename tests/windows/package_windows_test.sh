#!/usr/bin/env bash
# The Windows release as a fresh machine receives it: scripts/package.sh --windows builds the zip
# and its manifest; the zip holds the program folder (Kelmar.exe at the top, the page, the
# example configuration, the Windows README) and nothing under a name that would not unpack on
# Windows; the manifest names the zip with its SHA-256; the unpacked program states its version.
#   package_windows_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
root="$1" work="$2"
export WINEDEBUG=-all
rm -rf "$work"
mkdir -p "$work"
version=9.8.7
bash "$root/scripts/package.sh" --windows "$work/out" --version "$version" >"$work/package.log" 2>&1 ||
  { tail -30 "$work/package.log" >&2; exit 1; }
zip="$work/out/Kelmar-$version-win64.zip"
[ -f "$zip" ] || { echo "FAIL: no $zip" >&2; ls "$work/out" >&2; exit 1; }
python3 - "$zip" "$work/out/latest.json" "$version" <<'PY'
import hashlib, json, sys, zipfile
zip_path, manifest_path, version = sys.argv[1:]
manifest = json.load(open(manifest_path, encoding="utf-8"))
sha = hashlib.sha256(open(zip_path, "rb").read()).hexdigest()
assert manifest["sha256"] == sha, (manifest, sha)
assert manifest["url"] == f"Kelmar-{version}-win64.zip", manifest
assert manifest["app_version"] == version, manifest
names = zipfile.ZipFile(zip_path).namelist()
for wanted in ["Kelmar.exe", "config.example.ini", "README.txt", "kelmar_sorter/webui/static/index.html"]:
    assert wanted in names, (wanted, names)
assert sum(n.lower().endswith("kelmar.exe") for n in names) == 1, names
assert not any(n.startswith("/") or ".." in n.split("/") or "\\" in n for n in names), names
readme = zipfile.ZipFile(zip_path).read("README.txt").decode("utf-8")
assert "Kelmar.exe" in readme and "安装" in readme and "Install" in readme and "\r\n" in readme
PY
mkdir -p "$work/unpacked"
(cd "$work/unpacked" && unzip -q "$zip")
WINEPREFIX="${KELMAR_TEST_WINEPREFIX:?}" /usr/lib/wine/wine64 "$work/unpacked/Kelmar.exe" --version | tr -d '\r' |
  grep -qx "kelmar-sorter $version" || { echo "FAIL: the unpacked Kelmar.exe does not print $version" >&2; exit 1; }
rm -rf "$work"
echo "windows package: contents, manifest digest and version as expected"
