# Sourced by run.sh, test.sh and bench.sh: installs the Debian packages a step needs, only those missing.
# It never adds a second kind of sound server to a machine that already has one.

deps_build=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-translations-l10n libpulse-dev libgl-dev
            librsvg2-bin)
deps_test=(libgtest-dev libgmock-dev libsndfile1-dev sox pulseaudio-utils xvfb xauth clang
           python3 python3-gi python3-pyatspi at-spi2-core dbus xdotool python3-dbusmock
           bindfs fusefat dosfstools libfuse3-dev imagemagick qt6-base-private-dev python3-soundfile ffmpeg)
deps_bench=(libbenchmark-dev libxcb1-dev pulseaudio-utils xvfb xdotool python3 python3-gi python3-pyatspi
            at-spi2-core dbus python3-dbusmock)
deps_screenshot=(xvfb xdotool imagemagick pulseaudio-utils)
deps_package=(dpkg-dev file lintian appstream desktop-file-utils man-db)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing_packages() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || echo "$p"
    done
}

# The two kinds of sound server the tests run privately, by the packages that make each kind.
sound_kind_pulseaudio=(pulseaudio)
sound_kind_pipewire=(pipewire wireplumber pipewire-pulse)

# The tests start private servers of each kind the machine has. The packages of both kinds install side
# by side, but only one may own a user's session: a machine that has one kind gets nothing of the
# other, which could take over the session at the next login. A machine with neither (CI) gets both.
sound_server_for_tests() {
    if [ -z "$(missing_packages pulseaudio)" ] || [ -z "$(missing_packages pipewire-pulse)" ]; then
        return
    fi
    echo "${sound_kind_pulseaudio[@]}" "${sound_kind_pipewire[@]}"
}

# The sanitizer runtime that belongs to the installed clang (each clang release has its own package;
# on older releases it comes with clang itself).
clang_runtime() {
    command -v clang >/dev/null || return 0
    local major
    major=$(clang -dumpversion | cut -d. -f1)
    if apt-cache show "libclang-rt-$major-dev" >/dev/null 2>&1; then echo "libclang-rt-$major-dev"; fi
}

# Each kind's packages switch it on for every user's login (its socket and service units), and both
# would claim the same socket. Where both are installed for the tests, only PipeWire, the desktops'
# default, stays switched on; the tests' private servers need neither unit. `systemctl --global`
# edits the unit links alone, so this works where systemd is not running too.
leave_one_server_for_logins() {
    command -v systemctl >/dev/null || return 0
    as_root systemctl --global disable pulseaudio.socket pulseaudio.service >/dev/null 2>&1 || true
}

install_packages() {
    local want=() step servers=()
    read -r -a servers <<<"$(sound_server_for_tests)"
    for step in "$@"; do
        case "$step" in
            build) want+=("${deps_build[@]}") ;;
            test) want+=("${deps_test[@]}" "${servers[@]}") ;;
            bench) want+=("${deps_bench[@]}" "${servers[@]}") ;;
            screenshot) want+=("${deps_screenshot[@]}" "${servers[@]}") ;;
            package) want+=("${deps_package[@]}") ;;
        esac
    done
    install_list "${want[@]}"
    # Both kinds came in for the tests.
    if [ "${#servers[@]}" -gt 0 ] && [ -z "$(missing_packages "${servers[@]}")" ]; then
        leave_one_server_for_logins
    fi
}

install_list() {
    local missing
    missing=$(missing_packages "$@")
    [ -z "$missing" ] && return 0
    echo "Installing: $missing"
    as_root apt-get update -qq
    # shellcheck disable=SC2086
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
}

# The fuzz stage's runtime, once clang is there.
install_clang_runtime() {
    local runtime
    runtime=$(clang_runtime)
    if [ -z "$runtime" ] && command -v clang >/dev/null; then
        # The package lists may not be read yet on a fresh machine.
        as_root apt-get update -qq
        runtime=$(clang_runtime)
    fi
    [ -n "$runtime" ] && install_list "$runtime"
    return 0
}
