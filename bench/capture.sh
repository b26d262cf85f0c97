#!/usr/bin/env bash
# Capture benchmark on PulseAudio: a private server's null sink with a 440 Hz tone playing into it, its
# monitor recorded for 30 s at 96000 frames/s stereo, once through the audio library (capture_bench,
# appending each block to a WAV image) and, at the same time, by parecord writing a WAV file, the
# baseline. The monitor hands out the sink's data steadily, one fragment at a time, as a sound card's
# input does. Prints
#   figure capture_cpu_vs_parecord <library CPU seconds / parecord CPU seconds, over the same span>
#   figure capture_frames_ratio <frames delivered per second of real time / 96000>
# Usage: bench/capture.sh <path to capture_bench> [seconds]
set -euo pipefail

bench=${1:?usage: capture.sh <capture_bench> [seconds]}
seconds=${2:-30}
for tool in pulseaudio pactl pacat parecord python3; do
    command -v "$tool" >/dev/null || { echo "capture.sh: $tool is not installed" >&2; exit 1; }
done

source "$(dirname "$0")/../scripts/private-sound-server.sh"
folder=$(mktemp -d "${TMPDIR:-/tmp}/pelvaro-bench-XXXXXX")
feeder=
recorder=
trap '[ -z "$recorder" ] || kill "$recorder" 2>/dev/null || true
      [ -z "$feeder" ] || kill "$feeder" 2>/dev/null || true
      stop_private_sound_server; rm -rf "$folder"' EXIT
start_private_sound_server "$folder/server" || { echo "capture.sh: the private server did not start" >&2; exit 1; }

monitor=pelvaro_null.monitor
# The tone: 48000 frames/s as a player's file would be, long enough to outlast the run.
python3 - "$folder/tone.raw" $((seconds + 15)) <<'PY'
import array, math, sys
rate = 48000
second = array.array("h")
for i in range(rate):
    value = round(16384 * math.sin(2 * math.pi * 440 * i / rate))
    second.extend((value, value))
with open(sys.argv[1], "wb") as out:
    for _ in range(int(sys.argv[2])):
        second.tofile(out)
PY
# The feeder is a process of its own, a child of neither side, so its CPU counts on neither.
pacat --playback --raw --device=pelvaro_null --rate=48000 --channels=2 --format=s16le \
    "$folder/tone.raw" 2>"$folder/pacat.log" &
feeder=$!
# The library records the input that is on, the default source.
pactl set-default-source "$monitor"
for _ in $(seq 100); do
    [ -n "$(pactl list short sink-inputs)" ] && break
    sleep 0.05
done
[ -n "$(pactl list short sink-inputs)" ] || { echo "capture.sh: the tone does not play" >&2; exit 1; }

# parecord asks for the library's fragment size (20 ms, which for a record stream is what
# --latency-msec sets), so both wake up as often. It runs before the library's capture starts and
# ends after it stops; capture_bench reads its CPU time at its own start and stop calls.
fragment_msec=20
parecord --device="$monitor" --rate=96000 --channels=2 --format=s16le --file-format=wav \
    --latency-msec=$fragment_msec "$folder/parecord.wav" 2>"$folder/parecord.log" &
recorder=$!
# The null sink takes up the fragment size at its next wake-up, up to 2 s later (its latency while
# only the tone plays). The span begins once parecord has written half a second, so the sink runs at
# the fragment size throughout and neither side idles in it.
for _ in $(seq 200); do
    [ "$(stat -c %s "$folder/parecord.wav" 2>/dev/null || echo 0)" -gt 192044 ] && break
    sleep 0.05
done
[ "$(stat -c %s "$folder/parecord.wav" 2>/dev/null || echo 0)" -gt 192044 ] ||
    { echo "capture.sh: parecord records nothing" >&2; exit 1; }
"$bench" "$seconds" "$recorder" >"$folder/bench.out"
kill -INT "$recorder"
wait "$recorder" || true
recorder=
kill "$feeder" 2>/dev/null || true
wait "$feeder" 2>/dev/null || true
feeder=

bench_cpu=$(awk '$1 == "cpu_seconds" { print $2 }' "$folder/bench.out")
parecord_cpu=$(awk '$1 == "baseline_cpu_seconds" { print $2 }' "$folder/bench.out")
bench_frames=$(awk '$1 == "frames" { print $2 }' "$folder/bench.out")
frames_ratio=$(awk '$1 == "frames_ratio" { print $2 }' "$folder/bench.out")
parecord_frames=$((($(stat -c %s "$folder/parecord.wav") - 44) / 4))

{
    echo "capture_bench: $(tr '\n' ' ' <"$folder/bench.out")"
    echo "parecord: frames $parecord_frames (its whole run)"
} >&2
awk -v b="$bench_cpu" -v bf="$bench_frames" -v p="$parecord_cpu" -v pf="$parecord_frames" 'BEGIN {
    if (bf == 0 || pf <= 0) { print "capture.sh: a capture got no frames" > "/dev/stderr"; exit 1 }
    if (p <= 0) { print "capture.sh: parecord used no CPU" > "/dev/stderr"; exit 1 }
    printf "figure capture_cpu_vs_parecord %.3f\n", b / p
}'
echo "figure capture_frames_ratio $frames_ratio"
