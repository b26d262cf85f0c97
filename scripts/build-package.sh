#!/usr/bin/env bash
# Builds Pelvaro's Debian package from a Release build of the program alone, with Debian's hardening
# flags, and puts the .deb into OUT_DIR. Installs nothing: package.sh does that first. BUILD_DIR is
# cleared first.
#
#   scripts/build-package.sh BUILD_DIR OUT_DIR
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:?build folder}")
out=$(realpath -m "${2:?output folder}")

# The package is built from scratch, as Debian's builders do: nothing a build folder kept from an earlier
# configuration (generated sources, say) can get into it. Only a folder that is a CMake build folder, or
# empty, is cleared.
if [ -e "$build" ] && [ ! -f "$build/CMakeCache.txt" ] && [ -n "$(ls -A "$build")" ]; then
    echo "$build is not a CMake build folder; not clearing it" >&2
    exit 1
fi
rm -rf "$build"

# Files and folders in the package get the usual modes (0644, 0755) whatever the caller's umask is.
umask 022
# Every time stamp in the package (its archives' members, the files in them) is the date of the latest
# Debian changelog entry, or without one that of the last commit: two builds of one commit give the
# same .deb, byte for byte. A date the caller sets is kept, as the reproducible-builds rules ask.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    # The trailer line: " -- Maintainer <address>  Day, DD Mon YYYY HH:MM:SS +ZZZZ" (two spaces before
    # the date); the template names the maintainer by a placeholder, so dpkg-parsechangelog would refuse it.
    changed=$(sed -n 's/^ -- .*  \([A-Z][a-z][a-z], .*\)$/\1/p' "$source_dir/packaging/debian/changelog.in" |
              head -n 1)
    if [ -n "$changed" ]; then
        SOURCE_DATE_EPOCH=$(date -d "$changed" +%s)
    else
        SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct)
    fi
fi
export SOURCE_DATE_EPOCH

# Debian's own compiler and linker flags, with every hardening feature (bindnow as well).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cd "$source_dir"
# dpkg-buildflags maps the sources' folder (this one) to "." in what the compiler writes down; the build
# folder's path is mapped too (given last, so it wins), or it would change the program's build id, which
# stays in the stripped binary, wherever the build folder is.
build_map="-ffile-prefix-map=$build=."
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELVARO_TESTS=OFF -DPELVARO_BENCH=OFF \
    -DPELVARO_FUZZ=OFF -DPELVARO_SANITIZE= -DPELVARO_WITH_QT=ON \
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) $build_map" \
    "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS) $build_map" \
    "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build"
rm -rf "$build/cpack"
cpack --config "$build/CPackConfig.cmake" -B "$build/cpack" >/dev/null
mkdir -p "$out"
mv "$build"/cpack/pelvaro_*.deb "$out"/
