# Sourced by run.sh, test.sh and bench.sh: installs the Debian packages a step needs, only those missing.
# It never installs, removes or replaces a sound server on a machine that already has one.

deps_build=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-translations-l10n libpulse-dev libgl-dev)
deps_test=(libgtest-dev libgmock-dev libsndfile1-dev sox pulseaudio-utils xvfb xauth clang
           libclang-rt-14-dev python3 python3-gi python3-pyatspi at-spi2-core dbus xdotool python3-dbusmock)
deps_bench=(libbenchmark-dev libxcb1-dev pulseaudio-utils xvfb xdotool python3 python3-gi python3-pyatspi
            at-spi2-core dbus)
deps_screenshot=(xvfb xdotool imagemagick pulseaudio-utils)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing_packages() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || echo "$p"
    done
}

# The tests run a private PulseAudio daemon of their own. Its package conflicts with PipeWire's
# PulseAudio service, so it is added only where neither server is installed.
sound_server_for_tests() {
    if [ -z "$(missing_packages pulseaudio)" ] || [ -z "$(missing_packages pipewire-pulse)" ]; then
        return
    fi
    echo pulseaudio
}

install_packages() {
    local want=() step
    for step in "$@"; do
        case "$step" in
            build) want+=("${deps_build[@]}") ;;
            test) want+=("${deps_test[@]}" $(sound_server_for_tests)) ;;
            bench) want+=("${deps_bench[@]}" $(sound_server_for_tests)) ;;
            screenshot) want+=("${deps_screenshot[@]}" $(sound_server_for_tests)) ;;
        esac
    done
    local missing
    missing=$(missing_packages "${want[@]}")
    [ -z "$missing" ] && return 0
    echo "Installing: $missing"
    as_root apt-get update -qq
    # shellcheck disable=SC2086
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
}
