#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the normal build, the same suite under
# AddressSanitizer with UndefinedBehaviorSanitizer, the recorder and audio tests under ThreadSanitizer
# (Qt itself is not built for it), and the fuzz target for a bounded time. The sound tests run on each
# kind of sound server the machine has (PulseAudio, PipeWire); the last line says which.
# PELVARO_TEST_STAGES picks stages, e.g. PELVARO_TEST_STAGES=main for a quick run.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
install_packages build test package

stages=${PELVARO_TEST_STAGES:-main address thread fuzz}
werror=OFF
[ -n "${CI:-}" ] && werror=ON

junits=()
summary() {
    local status=$?
    if [ ${#junits[@]} -gt 0 ]; then
        python3 scripts/sound-summary.py "${junits[@]}" || status=1
    fi
    exit $status
}
trap summary EXIT

# The tests run as many at once as the machine has processors; JOBS overrides that.
run_stage() {
    local dir=build/$1
    shift
    echo "== $dir"
    cmake -S . -B "$dir" -G Ninja -DPELVARO_WERROR=$werror "$@" >/dev/null
    cmake --build "$dir"
    junits+=("$PWD/$dir/ctest-junit.xml")
    ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "${JOBS:-$(nproc)}" \
        --output-junit "$PWD/$dir/ctest-junit.xml"
}

# Under ThreadSanitizer every thread runs several times slower, the sound servers' and the tests' own
# feeders among them: half as many tests at once leave them the processor time a sound test's clock
# needs.
thread_jobs=$(( $(nproc) / 2 ))
[ "$thread_jobs" -ge 1 ] || thread_jobs=1

for stage in $stages; do
    case "$stage" in
        main) run_stage test-main -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
        address) run_stage test-address -DCMAKE_BUILD_TYPE=Debug -DPELVARO_SANITIZE=address ;;
        thread) JOBS=$thread_jobs run_stage test-thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELVARO_SANITIZE=thread \
                    -DPELVARO_WITH_QT=OFF ;;
        fuzz) install_clang_runtime
              CC=clang CXX=clang++ run_stage test-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELVARO_FUZZ=ON \
                  -DPELVARO_WITH_QT=OFF -DPELVARO_TESTS=OFF ;;
        *) echo "unknown stage $stage" >&2; exit 2 ;;
    esac
done
