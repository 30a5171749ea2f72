#!/usr/bin/env bash
# Builds the Debian package zelko_<version>_<arch>.deb into build/ (or the
# given folder) with the build flags Debian's own packages get from
# dpkg-buildflags (stack protector, fortified functions, full RELRO with
# immediate binding); CPack strips the binaries. Installs what it needs
# (scripts/packages.txt, scripts/packages-deb.txt) when it is missing.
# usage: package.sh [build-folder]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
cd "$top"
"$top/scripts/setup.sh" "$top/scripts/packages.txt" "$top/scripts/packages-deb.txt" >/dev/null
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
"$top/scripts/build.sh" "$build" -DZELKO_TESTS=OFF \
  "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CFLAGS) $cppflags" \
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags"
cd "$build"
cpack
