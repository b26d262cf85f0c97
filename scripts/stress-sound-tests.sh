#!/usr/bin/env bash
# Runs the sound tests (ctest -L sound) while two busy loops load both cores, as on a shared CI
# machine, and says how long each round took and whether it passed. Stops at the first failing round.
# The tests run side by side as in ./test.sh, one per core (PELVARO_STRESS_JOBS sets another count).
#   scripts/stress-sound-tests.sh [rounds, default 3] [build dir; default: build/stress, built here]
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-3}
build=${2:-}
if [ -z "$build" ]; then
    build=build/stress
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build"
fi

busy=()
stop_busy() {
    if [ ${#busy[@]} -gt 0 ]; then
        kill "${busy[@]}" 2>/dev/null || true
        wait "${busy[@]}" 2>/dev/null || true
    fi
}
trap stop_busy EXIT
for _ in 1 2; do
    while :; do :; done &
    busy+=($!)
done

for round in $(seq "$rounds"); do
    start=$SECONDS
    if ctest --test-dir "$build" -L sound --output-on-failure -j "${PELVARO_STRESS_JOBS:-$(nproc)}"; then
        echo "round $round of $rounds: passed in $((SECONDS - start)) s"
    else
        echo "round $round of $rounds: FAILED after $((SECONDS - start)) s"
        exit 1
    fi
done
