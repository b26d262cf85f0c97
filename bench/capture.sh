#!/usr/bin/env bash
# Capture benchmark: 30 s from a private server's sine source at 96000 frames/s stereo, once through
# the audio library (capture_bench) and, at the same time, with parecord as the baseline. Prints
#   figure capture_cpu_vs_parecord <library CPU seconds / parecord CPU seconds>
#   figure capture_frames_ratio <frames delivered per second of real time / 96000>
# Usage: bench/capture.sh <path to capture_bench> [seconds]
set -euo pipefail

bench=${1:?usage: capture.sh <capture_bench> [seconds]}
seconds=${2:-30}
for tool in pulseaudio pactl parecord; do
    command -v "$tool" >/dev/null || { echo "capture.sh: $tool is not installed" >&2; exit 1; }
done

source "$(dirname "$0")/../scripts/private-sound-server.sh"
folder=$(mktemp -d "${TMPDIR:-/tmp}/pelvaro-bench-XXXXXX")
trap 'stop_private_sound_server; rm -rf "$folder"' EXIT
start_private_sound_server "$folder/server" || { echo "capture.sh: the private server did not start" >&2; exit 1; }

# Both capture the same source side by side; parecord ends on SIGINT after the same time. Its CPU
# time is that of the subshell's reaped children (bash's `times`, to the millisecond): parecord and
# a sleep that costs next to nothing. parecord asks for the library's fragment size (20 ms, which
# for a record stream is what --latency-msec sets), so both wake up as often.
fragment_msec=20
(
    parecord --device=pelvaro_sine --rate=96000 --channels=2 --format=s16le --raw \
        --latency-msec=$fragment_msec \
        >"$folder/parecord.raw" 2>"$folder/parecord.log" &
    recorder=$!
    sleep "$seconds"
    kill -INT "$recorder"
    wait "$recorder" || true
    times >"$folder/parecord.times"  # not in a pipe: a subshell there would have no children
) &
baseline=$!
"$bench" "$seconds" >"$folder/bench.out"
wait "$baseline"

# "0m0.012s 0m0.020s": user and system minutes and seconds.
parecord_cpu=$(awk '{
    total = 0
    for (i = 1; i <= 2; ++i) { split($i, part, /[ms]/); total += part[1] * 60 + part[2] }
    print total
}' <(tail -n 1 "$folder/parecord.times"))
bench_cpu=$(awk '$1 == "cpu_seconds" { print $2 }' "$folder/bench.out")
bench_frames=$(awk '$1 == "frames" { print $2 }' "$folder/bench.out")
frames_ratio=$(awk '$1 == "frames_ratio" { print $2 }' "$folder/bench.out")
parecord_frames=$(($(stat -c %s "$folder/parecord.raw") / 4))

{
    echo "capture_bench: $(tr '\n' ' ' <"$folder/bench.out")"
    echo "parecord: cpu_seconds $parecord_cpu frames $parecord_frames"
} >&2
# CPU seconds per recorded second, each side by the frames it got: the sine source hands out 2 s at
# a time, so two captures of the same length can differ by one such burst.
awk -v b="$bench_cpu" -v bf="$bench_frames" -v p="$parecord_cpu" -v pf="$parecord_frames" 'BEGIN {
    if (bf == 0 || pf == 0) { print "capture.sh: a capture got no frames" > "/dev/stderr"; exit 1 }
    if (p < 0.001) p = 0.001  # the resolution of the figure
    printf "figure capture_cpu_vs_parecord %.3f\n", (b / bf) / (p / pf)
}'
echo "figure capture_frames_ratio $frames_ratio"
