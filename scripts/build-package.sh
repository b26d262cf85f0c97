#!/usr/bin/env bash
# Builds Pelvaro's Debian package from a Release build of the program alone, with Debian's hardening
# flags, and puts the .deb into OUT_DIR. Installs nothing: package.sh does that first.
#
#   scripts/build-package.sh BUILD_DIR OUT_DIR
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:?build folder}")
out=$(realpath -m "${2:?output folder}")

# Files and folders in the package get the usual modes (0644, 0755) whatever the caller's umask is.
umask 022
# Debian's own compiler and linker flags, with every hardening feature (bindnow as well).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cd "$source_dir"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELVARO_TESTS=OFF -DPELVARO_BENCH=OFF \
    -DPELVARO_FUZZ=OFF -DPELVARO_SANITIZE= -DPELVARO_WITH_QT=ON \
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)" \
    "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build"
rm -rf "$build/cpack"
cpack --config "$build/CPackConfig.cmake" -B "$build/cpack" >/dev/null
mkdir -p "$out"
mv "$build"/cpack/pelvaro_*.deb "$out"/
