#!/usr/bin/env bash
# Takes the README's picture of the real window: builds Pelvaro if needed, starts it on a virtual X
# display (Xvfb) against a private PulseAudio daemon, photographs its window into docs/screenshot.png and
# stops everything again. Touches no display or sound server the user runs.
#
#   scripts/screenshot.sh [OUTPUT.png]      (PELVARO_BUILD_DIR picks the build folder, default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
output=${1:-docs/screenshot.png}
build=${PELVARO_BUILD_DIR:-build/release}

source scripts/deps.sh
source scripts/private-sound-server.sh
install_packages build screenshot

missing=()
for tool in Xvfb xdotool import pulseaudio pactl; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "missing: ${missing[*]} (Debian: xvfb xdotool imagemagick pulseaudio pulseaudio-utils)" >&2
    exit 1
fi

if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target pelvaro

work=$(mktemp -d "${TMPDIR:-/tmp}/pelvaro-screenshot-XXXXXX")
pids=()
cleanup() {
    local pid
    stop_private_sound_server
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $1 tenths of a second for the command after it to succeed.
poll() {
    local tries=$1
    shift
    until "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

# Xvfb picks a free display number and writes it once it accepts clients.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
poll 100 test -s "$work/display" || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
display=":$(head -n1 "$work/display")"

start_private_sound_server "$work/pulse"
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"

(
    cd "$work"
    exec env DISPLAY="$display" HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" LANG=de_DE.UTF-8 \
        QT_QPA_PLATFORM=xcb "$root/$build/app/pelvaro"
) >"$work/pelvaro.log" 2>&1 &
pelvaro=$!
pids=("$pelvaro" "${pids[@]}")

find_window() {
    window=$(DISPLAY=$display xdotool search --onlyvisible --pid "$pelvaro" --name '^Pelvaro \(Version 1\.1\)$' \
             2>/dev/null | head -n1)
    [ -n "$window" ]
}
poll 200 find_window || { echo "no Pelvaro window appeared" >&2; cat "$work/pelvaro.log" >&2; exit 1; }

# The window is mapped before it is painted: take pictures until two in a row agree.
same_twice() {
    DISPLAY=$display import -window "$window" rgb:"$work/now.rgb" 2>/dev/null || return 1
    if [ -f "$work/last.rgb" ] && cmp -s "$work/now.rgb" "$work/last.rgb"; then return 0; fi
    mv "$work/now.rgb" "$work/last.rgb"
    return 1
}
sleep 0.3
poll 50 same_twice || { echo "the window did not settle" >&2; exit 1; }

mkdir -p "$(dirname "$output")"
DISPLAY=$display import -window "$window" -strip "$output"
echo "wrote $output"
