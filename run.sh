#!/usr/bin/env bash
# Installs what Pelvaro needs, builds it (Release, the program alone: no tests) and starts it.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
install_packages build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELVARO_TESTS=OFF
cmake --build build/release
exec build/release/app/pelvaro "$@"
