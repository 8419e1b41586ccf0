#!/usr/bin/env bash
# Cross-builds every library the Windows build links, as static libraries, from Debian's own source
# packages of the versions the Linux build links (Debian's patches applied), into a prefix outside the
# clone that is keyed by those versions, the toolchain and this recipe. A later run with the same key
# reuses the prefix. Prints the prefix on stdout; what it builds goes to stderr.
#   scripts/windows-deps.sh            KELMAR_WIN64_CACHE=/var/cache/kelmar-win64 by default
# Never touches the machine's apt sources: apt reads a private source list and list folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="${KELMAR_WIN64_CACHE:-/var/cache/kelmar-win64}"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
jobs="${KELMAR_WIN64_JOBS:-$(nproc)}"
host=x86_64-w64-mingw32

# source package | the Linux -dev package whose version it must match
LIBRARIES=(
  "zlib|zlib1g-dev"
  "libjpeg-turbo|libjpeg62-turbo-dev"
  "libpng1.6|libpng-dev"
  "libwebp|libwebp-dev"
  "tiff|libtiff-dev"
  "pcre2|libpcre2-dev"
  "libzip|libzip-dev"
  "pugixml|libpugixml-dev"
  "simdjson|libsimdjson-dev"
  "nlohmann-json3|nlohmann-json3-dev"
  "cpp-httplib|libcpp-httplib-dev"
  "libstb|libstb-dev"
  "googletest|libgtest-dev"
  "curl|libcurl4-openssl-dev"
  "icu|libicu-dev"
)

# Raise when a build recipe below changes what lands in the prefix: a new prefix is built then.
RECIPE=3

say() { echo "windows-deps: $*" >&2; }

declare -A version
key_text=""
for entry in "${LIBRARIES[@]}"; do
  source_name="${entry%%|*}"
  binary="${entry#*|}"
  v="$(dpkg-query -W -f='${source:Version}' "$binary" 2>/dev/null || true)"
  if [ -z "$v" ]; then
    echo "windows-deps: $binary is not installed; run scripts/install-deps.sh first" >&2
    exit 1
  fi
  version[$source_name]="$v"
  key_text+="$source_name=$v"$'\n'
done
for p in g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev; do
  key_text+="$p=$(dpkg-query -W -f='${Version}' "$p")"$'\n'
done
key_text+="recipe=$RECIPE"$'\n'
key="gcc$(${host}-gcc-posix -dumpversion)-$(printf '%s' "$key_text" | sha256sum | cut -c1-16)"
prefix="$cache/$key"

if [ -f "$prefix/.complete" ]; then
  say "reusing $prefix"
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/$key.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# Built in place (the libraries' pkg-config and CMake files name their folder); ".complete" marks it whole.
partial="$prefix"
work="$cache/$key.work"
mkdir -p "$partial/.built" "$work/src"
[ -f "$partial/.versions" ] || printf '%s' "$key_text" >"$partial/.versions"
say "building into $prefix (key from these versions):"
sed 's/^/  /' "$partial/.versions" >&2

# apt with a private source list and list folder: the same archive, suites and key as the machine's
# own sources.
apt_dir="$work/apt"
mkdir -p "$apt_dir/lists/partial"
own_sources=/etc/apt/sources.list.d/debian.sources
signed_by="$(sed -n 's/^Signed-By: *//p' "$own_sources" 2>/dev/null | head -1)"
signed_by="${signed_by:-/usr/share/keyrings/debian-archive-keyring.gpg}"
codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
cat >"$apt_dir/archive.sources" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: $signed_by

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $codename-security
Components: main
Signed-By: $signed_by
EOF
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/archive.sources" -o Dir::Etc::SourceParts=/nonexistent
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root)
say "reading Debian's source lists"
apt-get "${apt_options[@]}" -qq update >&2

# Unpacks a source package (with Debian's patches) and prints its folder. The version the Linux
# build links, or, when the archive no longer holds it (replaced by a security update of the same
# upstream release), the newest revision of that upstream release the archive serves; what was
# built is recorded in the prefix's .versions.
unpack() {
  local name="$1" v="${version[$1]}"
  local dir="$work/src/$name"
  if [ ! -d "$dir/tree" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    local upstream="${v#*:}"
    upstream="${upstream%-*}"
    local candidates=("$v") candidate
    for candidate in $(apt-cache "${apt_options[@]}" showsrc "$name" 2>/dev/null | sed -n 's/^Version: //p' |
      sort -u | sort -r -V); do
      local c="${candidate#*:}"
      if [ "$candidate" != "$v" ] && [ "${c%-*}" = "$upstream" ]; then candidates+=("$candidate"); fi
    done
    local fetched=""
    for candidate in "${candidates[@]}"; do
      say "fetching $name $candidate"
      if (cd "$dir" && apt-get "${apt_options[@]}" -qq source --download-only "$name=$candidate" >/dev/null \
        2>"$dir/apt.log"); then
        fetched="$candidate"
        break
      fi
      rm -f "$dir"/*.dsc "$dir"/*.tar.* "$dir"/*.diff.gz
    done
    if [ -z "$fetched" ]; then
      cat "$dir/apt.log" >&2
      say "$name: the archive serves neither $v nor another revision of $upstream"
      return 1
    fi
    if [ "$fetched" != "$v" ]; then
      say "$name $v is no longer in the archive; built from its revision $fetched"
      echo "$name built as $fetched" >>"$partial/.versions"
    fi
    (cd "$dir" && dpkg-source -x --no-check ./*.dsc tree >/dev/null)
  fi
  echo "$dir/tree"
}

cross_cmake() {
  local src="$1" build="$2"
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKELMAR_WIN64_PREFIX="$partial" \
    -DCMAKE_INSTALL_PREFIX="$partial" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >"$build.log" 2>&1 || { tail -40 "$build.log" >&2; return 1; }
  cmake --build "$build" -j "$jobs" >>"$build.log" 2>&1 || { tail -40 "$build.log" >&2; return 1; }
  cmake --install "$build" >>"$build.log" 2>&1 || { tail -40 "$build.log" >&2; return 1; }
}

build_zlib() {
  # Only the static archive (its DLL's resource file is not in Debian's source), installed as libz.a.
  local src build="$work/zlib"
  src="$(unpack zlib)"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$partial" >"$build.log" 2>&1 &&
    cmake --build "$build" --target zlibstatic >>"$build.log" 2>&1 || { tail -40 "$build.log" >&2; return 1; }
  install -D -m644 "$build/libzlibstatic.a" "$partial/lib/libz.a"
  install -D -m644 -t "$partial/include" "$src/zlib.h" "$build/zconf.h"
  install -D -m644 "$build/zlib.pc" "$partial/lib/pkgconfig/zlib.pc"
}

build_libjpeg-turbo() {
  local src
  src="$(unpack libjpeg-turbo)"
  cross_cmake "$src" "$work/libjpeg-turbo" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
    -DWITH_TURBOJPEG=ON -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm
}

build_libpng1.6() {
  local src
  src="$(unpack libpng1.6)"
  cross_cmake "$src" "$work/libpng" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF
}

build_libwebp() {
  local src
  src="$(unpack libwebp)"
  cross_cmake "$src" "$work/libwebp" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF \
    -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF \
    -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF
}

build_tiff() {
  # zlib and JPEG compression, as nearly every photo TIFF uses; the rarer codecs stay off.
  local src
  src="$(unpack tiff)"
  cross_cmake "$src" "$work/tiff" -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF \
    -Dcxx=OFF -Djbig=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF -Dlerc=OFF -Dlibdeflate=OFF -Dzlib=ON -Djpeg=ON
}

build_pcre2() {
  local src
  src="$(unpack pcre2)"
  cross_cmake "$src" "$work/pcre2" -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF \
    -DPCRE2_SUPPORT_JIT=ON -DPCRE2_SUPPORT_UNICODE=ON
}

build_libzip() {
  local src
  src="$(unpack libzip)"
  cross_cmake "$src" "$work/libzip" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}

build_pugixml() {
  local src
  src="$(unpack pugixml)"
  cross_cmake "$src" "$work/pugixml" -DPUGIXML_BUILD_TESTS=OFF
}

build_simdjson() {
  local src
  src="$(unpack simdjson)"
  cross_cmake "$src" "$work/simdjson" -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_ENABLE_THREADS=ON
}

build_nlohmann-json3() {
  local src
  src="$(unpack nlohmann-json3)"
  cross_cmake "$src" "$work/nlohmann-json3" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

build_cpp-httplib() {
  # Used as the single header (Winsock); Debian's own build splits it into a shared library.
  local src
  src="$(unpack cpp-httplib)"
  install -D -m644 "$src/httplib.h" "$partial/include/httplib.h"
  mkdir -p "$partial/lib/pkgconfig"
  cat >"$partial/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$partial
Name: cpp-httplib
Description: header-only HTTP server and client
Version: ${version[cpp-httplib]}
Libs: -lws2_32
Cflags: -I\${prefix}/include
EOF
}

build_libstb() {
  local src
  src="$(unpack libstb)"
  install -D -m644 "$src/stb_image.h" "$partial/include/stb/stb_image.h"
}

build_googletest() {
  local src
  src="$(unpack googletest)"
  cross_cmake "$src" "$work/googletest" -Dgtest_disable_pthreads=OFF
}

build_curl() {
  # Schannel: TLS through Windows' own certificate store, so a company's root certificates work. The
  # program speaks HTTP and HTTPS only (and tells curl so), so the other protocols are not built.
  local src
  src="$(unpack curl)"
  cross_cmake "$src" "$work/curl" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none
}

build_icu() {
  # ICU's cross build reads the build description of a native build. The program uses only ICU's
  # common library with its built-in case and character properties, which live in the code, not in
  # the data library, so the native build is only configured, and the cross build makes and installs
  # the common library and the stub data library alone, folder by folder (the top folder's install
  # would build the internationalisation library too, about half of ICU, which nothing links).
  local src native="$work/icu-native" cross="$work/icu-cross"
  src="$(unpack icu)/source"
  mkdir -p "$native" "$cross"
  (cd "$native" && "$src/runConfigureICU" Linux --disable-tests --disable-samples >"$native.log" 2>&1 &&
    make config/icucross.mk config/icucross.inc >>"$native.log" 2>&1) || { tail -40 "$native.log" >&2; return 1; }
  # The library folders are made by the top folder's recursive targets, which building the folders
  # one by one skips: without them the archiver finds no ../lib on a machine's first build.
  (cd "$cross" && CC=$host-gcc-posix CXX=$host-g++-posix "$src/configure" --host=$host \
    --with-cross-build="$native" --prefix="$partial" --enable-static --disable-shared --disable-tests \
    --disable-samples --disable-extras --disable-tools >"$cross.log" 2>&1 && mkdir -p lib bin &&
    make -j "$jobs" -C stubdata >>"$cross.log" 2>&1 && make -j "$jobs" -C common >>"$cross.log" 2>&1 &&
    make -C stubdata install >>"$cross.log" 2>&1 && make -C common install >>"$cross.log" 2>&1 &&
    make config/icu-uc.pc >>"$cross.log" 2>&1) || { tail -40 "$cross.log" >&2; return 1; }
  install -D -m644 "$cross/config/icu-uc.pc" "$partial/lib/pkgconfig/icu-uc.pc"
  for library in sicuuc sicudt; do
    [ -f "$partial/lib/lib$library.a" ] || { tail -40 "$cross.log" >&2; return 1; }
  done
  # ICU names its static Windows libraries with an "s" in front; its pkg-config file does not.
  sed -i 's/-licu\([a-z]*\)/-lsicu\1/g' "$partial/lib/pkgconfig/icu-uc.pc"
}

# Dependencies come first in the list above; a built library is not built again after an interruption.
for entry in "${LIBRARIES[@]}"; do
  name="${entry%%|*}"
  if [ -f "$partial/.built/$name" ]; then
    continue
  fi
  say "building $name ${version[$name]}"
  start=$SECONDS
  "build_$name"
  touch "$partial/.built/$name"
  say "built $name in $((SECONDS - start)) s"
done

# No import library or DLL may shadow a static archive.
find "$partial" \( -name '*.dll.a' -o -name '*.dll' \) -delete
rm -rf "$work"
touch "$prefix/.complete"
say "done: $prefix"
echo "$prefix"
