# Sourced by the benchmark and screenshot scripts. start_private_sound_server FOLDER starts a PulseAudio
# daemon of its own with everything in FOLDER: a null sink "pelvaro_null" (the default sink) and a
# 440 Hz sine source "pelvaro_sine" (the default source). It exports PULSE_SERVER and PULSE_CLIENTCONFIG,
# so the commands that follow talk to it and never to a server the user runs.
# stop_private_sound_server ends it.

private_sound_server_pid=

start_private_sound_server() {
    local folder=$1
    mkdir -p "$folder/runtime" "$folder/state"
    cat >"$folder/default.pa" <<PA
load-module module-native-protocol-unix socket=$folder/native auth-anonymous=1
load-module module-null-sink sink_name=pelvaro_null
load-module module-sine-source source_name=pelvaro_sine rate=48000 frequency=440
set-default-sink pelvaro_null
set-default-source pelvaro_sine
PA
    echo "autospawn = no" >"$folder/client.conf"
    (cd "$folder" && exec env -u PULSE_SERVER HOME="$folder" XDG_RUNTIME_DIR="$folder/runtime" \
        PULSE_RUNTIME_PATH="$folder/runtime" PULSE_STATE_PATH="$folder/state" \
        PULSE_CLIENTCONFIG="$folder/client.conf" \
        pulseaudio -n -F "$folder/default.pa" --daemonize=no --exit-idle-time=-1 --disable-shm=yes \
        >"$folder/pulseaudio.log" 2>&1) &
    private_sound_server_pid=$!
    export PULSE_SERVER="unix:$folder/native" PULSE_CLIENTCONFIG="$folder/client.conf"
    local _
    for _ in $(seq 200); do
        pactl info >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    echo "the private sound server did not start:" >&2
    cat "$folder/pulseaudio.log" >&2
    return 1
}

stop_private_sound_server() {
    [ -n "$private_sound_server_pid" ] || return 0
    kill "$private_sound_server_pid" 2>/dev/null || true
    wait "$private_sound_server_pid" 2>/dev/null || true
    private_sound_server_pid=
}
