#!/usr/bin/env bash
# Builds Release with the benchmarks and prints one line per figure, "figure NAME VALUE": a ratio against
# a baseline measured in the same run, or an absolute figure where the goal is one. Informational lines
# go to standard error. Set PELVARO_BENCH_DIR to a folder for the save benchmark's files.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
source scripts/private-sound-server.sh
install_packages build test bench

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELVARO_BENCH=ON -DPELVARO_TESTS=OFF >/dev/null
cmake --build "$build" >/dev/null

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pelvaro-bench-XXXXXX")
trap 'stop_private_sound_server; rm -rf "$scratch"' EXIT

"$build/bench/buffer/buffer_bench" "${PELVARO_BENCH_DIR:-$scratch}"
# The capture and the stop with a take file behind the image, as the program records; its cache folder
# is the scratch folder's.
export XDG_CACHE_HOME="${PELVARO_BENCH_DIR:-$scratch}/cache"
bench/capture.sh "$build/bench/capture/capture_bench" 30

start_private_sound_server "$scratch/server"
"$build/bench/stop/stop_bench"
stop_private_sound_server

/usr/bin/python3 bench/program_bench.py --build "$build"
# Wake-ups while recording, on each kind of sound server the machine has, beside parecord's.
/usr/bin/python3 bench/wakeups.py --build "$build"
# How soon a quiet take's stop answers and the desktop is told of a silent start, a lost input and
# clipping, on each kind.
/usr/bin/python3 bench/notices.py --build "$build"
