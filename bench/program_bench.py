"""Benchmarks of the whole program on a private desktop (Xvfb, a session bus, a sound server of its own):

    figure startup_vs_bare_qt <median start-up of pelvaro / that of a bare Qt window>
    figure idle_cpu_percent <CPU of the open, idle window over 10 s, in percent of one core>
    figure recording_rss_overhead <(peak RSS while recording - idle RSS) / size of the recorded image>,
        recording from a source that delivers steadily, as a capture device does
    figure recording_rss_overhead_bursty_source <the same from the sine source, which delivers 2 s at once>

    /usr/bin/python3 bench/program_bench.py --build BUILD_DIR [--seconds T] [--rounds N]

The build must have the benchmarks (-DPELVARO_BENCH=ON). Lines that do not start with "figure" are
for information. Exits non-zero when a measurement cannot be made; a missed goal is only reported.
"""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import desktop  # noqa: E402
from desktop import wait_until  # noqa: E402

MIB = 1024.0 * 1024.0
BYTES_PER_SECOND = 384000  # 96000 frames/s, stereo, 16 bit
HEADER_BYTES = 44
IDLE_SETTLE_SECONDS = 2.0
IDLE_SECONDS = 10.0
RSS_SAMPLE_SECONDS = 0.05


class MeasurementFailed(Exception):
    pass


def find_executable(build, name):
    for folder, _, files in os.walk(build):
        if name in files and os.access(os.path.join(folder, name), os.X_OK):
            return os.path.abspath(os.path.join(folder, name))
    raise MeasurementFailed("no %s under %s (configure with -DPELVARO_BENCH=ON and build it)" % (name, build))


def info(text):
    print(text, flush=True)


# Start-up

def startup_environment(session):
    """The program's environment without accessibility: the session bus address leads nowhere, so
    neither program finds an accessibility bus to register with, and neither can start one."""
    env = session.program_environment()
    env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(session.folder, "no-bus")
    return env


def startup_seconds(watch, program, env, cwd):
    done = subprocess.run([watch, program], env=env, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=60)
    if done.returncode != 0:
        raise MeasurementFailed("startup_watch %s failed (%d): %s"
                                % (os.path.basename(program), done.returncode, done.stderr.strip()))
    # The watched program shares the watcher's output; the time is the watcher's last line.
    lines = done.stdout.split()
    try:
        return float(lines[-1])
    except (IndexError, ValueError):
        raise MeasurementFailed("startup_watch printed no time: %r" % done.stdout)


def measure_startup(session, watch, pelvaro, bare, rounds):
    env = startup_environment(session)
    programs = {"pelvaro": pelvaro, "bare": bare}
    for program in programs.values():  # warm-up: page cache, font cache
        startup_seconds(watch, program, env, session.folder)
    times = {name: [] for name in programs}
    for _ in range(rounds):
        for name, program in programs.items():
            times[name].append(startup_seconds(watch, program, env, session.folder))
    medians = {name: statistics.median(values) for name, values in times.items()}
    for name in programs:
        info("startup %s: median %.1f ms, min %.1f ms, max %.1f ms over %d rounds"
             % (name, medians[name] * 1e3, min(times[name]) * 1e3, max(times[name]) * 1e3, rounds))
    return medians["pelvaro"] / medians["bare"]


# The running program, read from /proc

def cpu_ticks(pid):
    """utime + stime of the whole process (all its threads, ended ones included), in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # fields 14 and 15 of stat(5)


def cpu_nanoseconds(pid):
    """The time each thread has run, summed, in ns (schedstat): the same quantity as utime + stime
    without their 10 ms steps; answers (ns, thread ids)."""
    total, threads = 0, set()
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
            threads.add(tid)
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended just now
    return total, threads


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise MeasurementFailed("no %s in /proc/%d/status" % (field, pid))


def rss_by_mapping(pid):
    """Resident KiB of each mapping, keyed by its address range and name."""
    found, key = {}, None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and not head[0].endswith(":"):
                key = head[0] + (" " + head[5] if len(head) > 5 else " [anonymous]")
            elif head[0] == "Rss:":
                found[key] = int(head[1])
    return found


def mapping_growth(before, after, count):
    """The `count` mappings that grew most, as "name +MiB" texts."""
    growth = sorted(((after[k] - before.get(k, 0), k) for k in after), reverse=True)[:count]
    return ", ".join("%s +%.2f MiB" % (k, kib / 1024) for kib, k in growth if kib > 0)


def reset_peak_rss(pid):
    """Resets VmHWM to the present VmRSS (Linux 4.0 and later); answers whether that worked."""
    before = status_kib(pid, "VmHWM")
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
    except OSError as error:
        info("cannot reset the peak RSS (%s): the peak comes from samples only" % error)
        return False
    return status_kib(pid, "VmHWM") <= before


class RssSampler(threading.Thread):
    """The highest VmRSS seen, sampled every 50 ms, as a check on VmHWM (and in its place when it
    cannot be reset)."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.highest = 0
        self.samples = 0
        self.error = None
        self._finished = threading.Event()

    def run(self):
        try:
            while not self._finished.is_set():
                self.highest = max(self.highest, status_kib(self.pid, "VmRSS"))
                self.samples += 1
                self._finished.wait(RSS_SAMPLE_SECONDS)
        except Exception as error:  # the program ended under us: reported by the caller
            self.error = error

    def finish(self):
        self._finished.set()
        self.join(5)
        if self.error is not None:
            raise MeasurementFailed("sampling VmRSS failed: %s" % self.error)
        return self.highest


def measure_idle_cpu(program):
    pid = program.process.pid
    time.sleep(IDLE_SETTLE_SECONDS)
    ticks_before = cpu_ticks(pid)
    ns_before, threads_before = cpu_nanoseconds(pid)
    started = time.monotonic()
    time.sleep(IDLE_SECONDS)
    ticks_after = cpu_ticks(pid)
    ns_after, threads_after = cpu_nanoseconds(pid)
    wall = time.monotonic() - started
    if not program.alive():
        raise MeasurementFailed("pelvaro ended while idle:\n" + program.log())
    tick_percent = 100.0 * (ticks_after - ticks_before) / os.sysconf("SC_CLK_TCK") / wall
    info("idle CPU from utime+stime: %.3f %% of one core over %.1f s (%d ticks of 10 ms)"
         % (tick_percent, wall, ticks_after - ticks_before))
    if not threads_after:
        info("no schedstat for the threads: the figure comes from utime+stime")
        return tick_percent
    if threads_before != threads_after:
        # A thread came or went: the per-thread sums miss part of the time, utime+stime does not.
        info("threads changed while idle (%d -> %d): the figure comes from utime+stime"
             % (len(threads_before), len(threads_after)))
        return tick_percent
    ns_percent = 100.0 * (ns_after - ns_before) / 1e9 / wall
    info("idle CPU from the threads' run times: %.4f %% of one core (%.2f ms, %d threads)"
         % (ns_percent, (ns_after - ns_before) / 1e6, len(threads_after)))
    return ns_percent


# Recording, driven through the window

def wait_caption(program, caption, timeout):
    wait_until("the record command to read " + caption, lambda: program.menu_item(caption), timeout)


def save_as(program, path):
    """Clicks "Speichern", types the full path into the dialog's file name field and presses Enter."""
    program.click_menu("Speichern")
    dialog = wait_until("the save dialog", lambda: program.shown_window("dialog", "Wave speichern"), 15)
    wait_until("the file name field to have the focus", lambda: program.focused_text_field(dialog), 10)
    program.type_text(path)
    program.press("Return")
    wait_until("the save dialog to close", lambda: program.shown_window("dialog", "Wave speichern") is None, 15)
    # The file appears by a rename once every byte is written.
    wait_until(path + " to be written", lambda: os.path.exists(path), 30)


def checked_image_size(path, seconds):
    """The saved file's size, after checking it is the whole image: a header whose data size fits the
    file, and at least the audio of the time between the clicks, less the source's latency (the null
    sink's monitor runs up to about 2 s behind)."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        header = f.read(HEADER_BYTES)
    if len(header) < HEADER_BYTES or header[0:4] != b"RIFF" or header[8:12] != b"WAVE":
        raise MeasurementFailed("%s is no WAV image" % path)
    data_bytes = int.from_bytes(header[40:44], "little")
    if HEADER_BYTES + data_bytes != size:
        raise MeasurementFailed("%s: data size %d in a file of %d bytes" % (path, data_bytes, size))
    if data_bytes < (seconds - 2.5) * BYTES_PER_SECOND:
        raise MeasurementFailed("%s holds %.2f s of a %.1f s recording"
                                % (path, data_bytes / BYTES_PER_SECOND, seconds))
    return size


def measure_recording(program, folder, seconds):
    pid = program.process.pid
    idle_mappings = rss_by_mapping(pid)
    idle_kib = status_kib(pid, "VmRSS")
    hwm_was_reset = reset_peak_rss(pid)
    sampler = RssSampler(pid)
    sampler.start()
    try:
        program.click_menu("Aufnahme")
        started = time.monotonic()
        wait_caption(program, "Stopp", 10)
        time.sleep(max(0.0, seconds - (time.monotonic() - started)))
        program.click_menu("Stopp")
        elapsed = time.monotonic() - started
        wait_caption(program, "Aufnahme", 20)
        hwm_kib = status_kib(pid, "VmHWM")
        stopped_mappings = rss_by_mapping(pid)
    finally:
        sampled_kib = sampler.finish()
    if not program.alive():
        raise MeasurementFailed("pelvaro ended during the recording:\n" + program.log())

    saved = os.path.join(folder, "aufnahme.wav")
    save_as(program, saved)
    image_bytes = checked_image_size(saved, elapsed)

    peak_kib = max(sampled_kib, hwm_kib) if hwm_was_reset else sampled_kib
    overhead_bytes = (peak_kib - idle_kib) * 1024.0
    info("recording: %.2f s between the clicks, image %d bytes (%.2f MiB, %.2f s of audio)"
         % (elapsed, image_bytes, image_bytes / MIB, (image_bytes - HEADER_BYTES) / BYTES_PER_SECOND))
    info("RSS: idle %.2f MiB, peak %.2f MiB (VmHWM %.2f MiB%s, highest of %d samples %.2f MiB), growth %.2f MiB"
         % (idle_kib / 1024, peak_kib / 1024, hwm_kib / 1024, "" if hwm_was_reset else ", not reset",
            sampler.samples, sampled_kib / 1024, overhead_bytes / MIB))
    info("RSS growth by mapping, idle to stopped: " + mapping_growth(idle_mappings, stopped_mappings, 5))
    os.remove(saved)
    return overhead_bytes / image_bytes


def start_program(session, pelvaro):
    import window  # binds its accessibility client to the session bus, which is up by now

    return window.Program(session, pelvaro)


def close_program(program):
    program.close_window()
    if program.wait_exit(20) != 0:
        raise MeasurementFailed("pelvaro did not end cleanly after its window was closed:\n" + program.log())


def run(args):
    pelvaro = find_executable(args.build, "pelvaro")
    watch = find_executable(args.build, "startup_watch")
    bare = find_executable(args.build, "bare_window")
    with desktop.Desktop() as place:
        session = desktop.Session(place, "program-bench")
        session.pulse.start()
        try:
            startup_ratio = measure_startup(session, watch, pelvaro, bare, args.rounds)
            # The private sine source hands out its tone in bursts of 2 s, which sit in the program at
            # once; a capture device delivers steadily. Both are measured, each in a fresh program: the
            # steady one records the null sink's monitor while a tone plays into the sink.
            program = start_program(session, pelvaro)
            try:
                idle_percent = measure_idle_cpu(program)
                rss_bursty = measure_recording(program, session.folder, args.seconds)
                close_program(program)
            finally:
                program.end()
            session.pulse.pactl("load-module", "module-sine", "sink=" + desktop.NULL_SINK, "frequency=440")
            program = start_program(session, pelvaro)
            try:
                program.choose_input(session.pulse.source(desktop.NULL_MONITOR)["Description"])
                time.sleep(2)  # settle again after the choice
                rss_overhead = measure_recording(program, session.folder, args.seconds)
                close_program(program)
            finally:
                program.end()
        finally:
            session.pulse.stop()
    print("figure startup_vs_bare_qt %.3f" % startup_ratio)
    print("figure idle_cpu_percent %.4f" % idle_percent)
    print("figure recording_rss_overhead %.4f" % rss_overhead)
    print("figure recording_rss_overhead_bursty_source %.4f" % rss_bursty)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the build folder (configured with -DPELVARO_BENCH=ON)")
    parser.add_argument("--seconds", type=float, default=60.0, help="length of the recording (default 60)")
    parser.add_argument("--rounds", type=int, default=10, help="start-ups of each program (default 10)")
    args = parser.parse_args()
    missing = desktop.missing_programs()
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        missing.append("pyatspi (python3-pyatspi)")
    if missing:
        print("program_bench: missing " + ", ".join(missing), file=sys.stderr)
        return 77
    try:
        run(args)
    except (MeasurementFailed, TimeoutError, RuntimeError, OSError, subprocess.SubprocessError) as error:
        print("program_bench: measurement failed: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
