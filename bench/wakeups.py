"""Wake-ups while recording: how often the running program's threads are switched in, on each kind of sound
server the machine has, against parecord at its default latency on the same source in the same run.

    figure wakeups_recording_per_second_<server> <context switches per second of all pelvaro's threads>
    figure wakeups_parecord_default_per_second_<server> <the same for parecord at its default latency>

    /usr/bin/python3 bench/wakeups.py --build BUILD_DIR [--seconds T] [--kinds pulseaudio,pipewire] [--why T]

The program runs on a private desktop (Xvfb, a session bus, a sound server of its own); its window is up
and the take is started and stopped with clicks on the record command. The figures come from the null
sink's monitor while a player (pacat, a process of its own) plays a tone into the sink: the monitor hands
out the sink's data steadily, one fragment of the size its recorders ask for at a time, as a sound card's
input does. The same is measured, for information, on the server's pipe source, which a feeder fills in
real time: PulseAudio grants a recorder of it no fragment longer than the source's fixed latency (about
21 ms) and passes each of the feeder's writes on at once, so there the count shows the feeder's pace more
than the recorder's.

A context switch is counted each time a thread gives up the processor, because it waits (voluntary) or
is preempted (involuntary); both are summed over all threads from /proc/PID/task/*/status over the
window. Each thread's share is printed on standard error, by its name and, where gdb is installed, by
the function it runs (read once after the window, which stops the process for a moment). With --why, perf
records every switch for a while after the window and tells what each thread waited in.

Lines that do not start with "figure" go to standard error. Exits non-zero when a measurement cannot be
made; a missed goal is only reported. Exit code 77 when no server kind or desktop program is there.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import desktop  # noqa: E402
from desktop import wait_until  # noqa: E402
from program_bench import MeasurementFailed, find_executable  # noqa: E402

KINDS = {"pulseaudio": "PulseAudio", "pipewire": "PipeWire"}
# After the click, the server may still be settling the stream's latency (a source takes up a new
# fragment size at its next wake-up): the window begins this long after the take reads.
SETTLE_SECONDS = 3.0
IDLE_SECONDS = 5.0
RATE = 96000
CHANNELS = 2
WAV_HEADER = 44

# The functions that tell which of the program's threads a stack belongs to, first match wins; the
# threads the library and the recorder start carry the program's own name.
ROLES = (
    ("Capture::Run", "capture thread (hands blocks to the callback)"),
    ("WaveImage::Keep", "take file keeper"),
    ("pa_mainloop_run", "libpulse loop thread"),
    ("xcb_wait_for_event", "X event reader"),
    ("QDBusConnectionManager", "D-Bus connection thread"),
    ("QThreadPool", "Qt thread pool"),
    ("QEventDispatcher", "Qt event loop"),
)


def info(text):
    print(text, file=sys.stderr, flush=True)


def thread_switches(pid):
    """{tid: (name, voluntary, involuntary)} of every thread of `pid` that is there now."""
    found = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        fields = {}
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    key, _, value = line.partition(":")
                    fields[key] = value.strip()
        except (FileNotFoundError, ProcessLookupError):
            continue  # a thread that ended just now
        found[int(tid)] = (fields.get("Name", "?"), int(fields["voluntary_ctxt_switches"]),
                           int(fields["nonvoluntary_ctxt_switches"]))
    if not found:
        raise MeasurementFailed("no threads of %d to read" % pid)
    return found


class Window:
    """The counts of one process over a span: per thread, and in all."""

    def __init__(self, pid):
        self.pid = pid
        self.before = thread_switches(pid)
        self.started = time.monotonic()

    def close(self):
        self.after = thread_switches(self.pid)
        self.seconds = time.monotonic() - self.started
        self.rows = []  # (tid, name, voluntary, involuntary), over the span
        for tid, (name, voluntary, involuntary) in self.after.items():
            _, v0, i0 = self.before.get(tid, (name, 0, 0))
            self.rows.append((tid, name, voluntary - v0, involuntary - i0))
        self.ended = sorted(set(self.before) - set(self.after))
        self.total = sum(v + i for _, _, v, i in self.rows)
        return self

    def per_second(self):
        return self.total / self.seconds

    def report(self, title, roles=None):
        info("%s: %.1f wake-ups/s over %.1f s (%d threads%s)"
             % (title, self.per_second(), self.seconds, len(self.rows),
                ", %d ended in the span and are not counted" % len(self.ended) if self.ended else ""))
        for tid, name, voluntary, involuntary in sorted(self.rows, key=lambda r: -(r[2] + r[3])):
            role = (roles or {}).get(tid, "")
            new = "" if tid in self.before else " (new in the span)"
            info("  %-16s %7d %8.2f/s  (voluntary %.2f/s, involuntary %.2f/s)  %s%s"
                 % (name, tid, (voluntary + involuntary) / self.seconds, voluntary / self.seconds,
                    involuntary / self.seconds, "main thread" if tid == self.pid else role, new))


def thread_roles(pid):
    """{tid: role} from one look at every thread's stack with gdb; empty without gdb. The look stops the
    process for a moment, so it is taken after a window, never in one."""
    if shutil.which("gdb") is None:
        return {}
    try:
        done = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off",
                               "-ex", "thread apply all bt 40"],
                              capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        info("gdb did not answer within 120 s: the threads are named by their names only")
        return {}
    roles, tid, stack = {}, None, []

    def settle():
        if tid is None:
            return
        text = "\n".join(stack)
        for marker, role in ROLES:
            if marker in text:
                roles[tid] = role
                return
        frames = re.findall(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(\S+)", text, flags=re.M)
        roles[tid] = "runs " + " < ".join(frames[:3]) if frames else ""

    for line in done.stdout.splitlines():
        head = re.match(r"Thread \d+ \(.*LWP (\d+)\)", line)
        if head:
            settle()
            tid, stack = int(head.group(1)), []
        elif tid is not None:
            stack.append(line)
    settle()
    return roles


# The kernel functions a thread gives up the processor in, by what it waits for; a switch in none of
# them is a preemption.
WAITS = {
    "do_sys_poll": "poll", "do_epoll_wait": "epoll", "futex_wait": "futex wait", "io_schedule": "disk I/O",
    "do_fsync": "fsync", "do_nanosleep": "sleep", "pipe_read": "pipe read",
}


def report_waits(pid, seconds):
    """Every context switch of `pid`'s threads over `seconds`, recorded by perf with the user stack at
    the switch, printed per thread as what it waited in and the first functions outside libc. perf's
    unwinding costs far more than the program does, so this is done after a window, never in one."""
    with tempfile.TemporaryDirectory() as folder:
        data = os.path.join(folder, "switches.data")
        subprocess.run(["perf", "record", "-q", "-o", data, "-c", "1", "-e", "context-switches",
                        "--call-graph", "dwarf,16384", "-p", str(pid), "--", "sleep", str(seconds)],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=seconds + 60, check=True)
        script = subprocess.run(["perf", "script", "-i", data], capture_output=True, text=True,
                                timeout=300, check=True).stdout
    counts = {}
    for sample in script.strip().split("\n\n"):
        lines = sample.strip().splitlines()
        if not lines:
            continue
        thread = " ".join(lines[0].split()[:2])
        frames = [m.groups() for m in (re.match(r"\s*[0-9a-f]+ (\S+?)(?:\+0x[0-9a-f]+)? \((.*)\)", line)
                                       for line in lines[1:]) if m]
        kernel = [name for name, where in frames if where == "[kernel.kallsyms]"]
        wait = next((WAITS[name] for name in kernel if name in WAITS), "preempted")
        own = [name for name, where in frames
               if where != "[kernel.kallsyms]" and not where.endswith("libc.so.6") and name != "[unknown]"]
        key = (thread, wait + " < " + " < ".join(own[:3]))
        counts[key] = counts.get(key, 0) + 1
    info("what each thread waited in, over %.1f s (perf):" % seconds)
    for (thread, why), count in sorted(counts.items(), key=lambda item: (item[0][0], -item[1])):
        info("  %-22s %7.2f/s  %s" % (thread, count / seconds, why))


def program_on(session, pelvaro, source):
    """Pelvaro started on `session`'s server in a home of its own, its window up with `source` chosen
    and its start-up work done."""
    import window  # binds its accessibility client to the session bus, which is up by now

    # Each program in a home of its own, on the same server: a take left unsaved by the one before
    # would be offered at the start.
    own = desktop.Session(session.desktop, "program")
    own.pulse = session.pulse
    program = window.Program(own, pelvaro)
    try:
        if source != session.pulse.pactl("get-default-source").strip():
            program.choose_input(session.pulse.source(source)["Description"])
        time.sleep(2.0)  # the window's start-up work and the choice's are done
    except BaseException:
        program.end()
        raise
    return program


def click_record(program, caption_after):
    program.click_menu("Aufnahme" if caption_after == "Stopp" else "Stopp")
    clicked = time.monotonic()
    wait_until("the record command to read " + caption_after, lambda: program.menu_item(caption_after), 20,
               interval=0.02)
    return time.monotonic() - clicked


def measure_program(session, pelvaro, seconds, source, measure_idle, why=0.0):
    """Pelvaro's wake-ups over a window of a take from `source`: answers (per second while recording,
    per second while idle with the window up, or None)."""
    program = program_on(session, pelvaro, source)
    try:
        idle = None
        if measure_idle:
            span = Window(program.process.pid)
            time.sleep(IDLE_SECONDS)
            span.close().report("pelvaro idle, window up")
            idle = span.per_second()
        started = click_record(program, "Stopp")
        info("the take began %.2f s after the click" % started)
        time.sleep(SETTLE_SECONDS)
        take = Window(program.process.pid)
        time.sleep(seconds)
        take.close()
        if not program.alive():
            raise MeasurementFailed("pelvaro ended during the take:\n" + program.log())
        roles = thread_roles(program.process.pid)
        take.report("pelvaro recording %s" % source, roles)
        if why:
            report_waits(program.process.pid, why)
        stopped = click_record(program, "Aufnahme")
        info("the stop read 'Aufnahme' %.2f s after the click" % stopped)
        return take.per_second(), idle
    finally:
        program.end()


class TonePlayer:
    """pacat playing a steady 440 Hz tone into the null sink, fed through its standard input by a thread
    of this process, for as long as it runs."""

    def __init__(self, session):
        self.session = session
        self.process = None
        self.thread = None

    def __enter__(self):
        import threading

        data = desktop.tone_second(desktop.SINE_FREQUENCY)
        self.process = subprocess.Popen(
            ["pacat", "--server=unix:" + self.session.pulse.socket, "--playback", "--raw",
             "--device=" + desktop.NULL_SINK, "--rate=%d" % desktop.TONE_RATE, "--channels=2", "--format=s16le"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def feed():
            try:
                while True:
                    self.process.stdin.write(data)
            except (BrokenPipeError, OSError, ValueError):
                pass  # the player ended

        self.thread = threading.Thread(target=feed, daemon=True)
        self.thread.start()
        wait_until("the tone to play into the null sink",
                   lambda: self.process.poll() is None and self.session.pulse.pactl("list", "short", "sink-inputs"),
                   10)
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait(10)
        self.thread.join(10)
        try:
            self.process.stdin.close()
        except OSError:
            pass
        return False


def measure_parecord(session, source, seconds, folder):
    """parecord at its default latency, recording the same source in the program's format."""
    path = os.path.join(folder, "parecord.wav")
    recorder = subprocess.Popen(
        ["parecord", "--server=unix:" + session.pulse.socket, "--device=" + source, "--rate=%d" % RATE,
         "--channels=%d" % CHANNELS, "--format=s16le", "--file-format=wav", path],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        def written():
            if recorder.poll() is not None:
                raise MeasurementFailed("parecord ended: %s" % recorder.stderr.read().decode(errors="replace"))
            return os.path.exists(path) and os.path.getsize(path) > WAV_HEADER + RATE * CHANNELS * 2 // 2
        wait_until("parecord to write half a second", written, 20)
        time.sleep(SETTLE_SECONDS)
        span = Window(recorder.pid)
        size_before = os.path.getsize(path)
        time.sleep(seconds)
        span.close()
        frames = (os.path.getsize(path) - size_before) / (CHANNELS * 2)
        span.report("parecord, default latency")
        info("parecord wrote %.2f s of audio in the %.2f s span" % (frames / RATE, span.seconds))
        return span.per_second()
    finally:
        if recorder.poll() is None:
            recorder.send_signal(signal.SIGINT)
        try:
            recorder.wait(10)
        except subprocess.TimeoutExpired:
            recorder.kill()
            recorder.wait(10)
        recorder.stderr.close()


def run(args, kinds):
    pelvaro = find_executable(args.build, "pelvaro")
    figures = []
    with desktop.Desktop() as place:
        for kind in kinds:
            session = desktop.Session(place, "wakeups-" + kind, KINDS[kind])
            session.pulse.start()
            try:
                with TonePlayer(session), tempfile.TemporaryDirectory(dir=session.folder) as folder:
                    results = {}
                    for source in (desktop.NULL_MONITOR, desktop.SINE_SOURCE):
                        info("%s: recording the source %s" % (KINDS[kind], source))
                        recording, idle = measure_program(session, pelvaro, args.seconds, source,
                                                          source == desktop.NULL_MONITOR, args.why)
                        if idle is not None:
                            info("%s: idle with the window up %.2f/s" % (KINDS[kind], idle))
                        parecord = measure_parecord(session, source, args.seconds, folder)
                        results[source] = (recording, parecord)
            finally:
                session.pulse.stop()
            recording, parecord = results[desktop.NULL_MONITOR]
            figures.append("figure wakeups_recording_per_second_%s %.2f" % (kind, recording))
            figures.append("figure wakeups_parecord_default_per_second_%s %.2f" % (kind, parecord))
            recording, parecord = results[desktop.SINE_SOURCE]
            info("%s, the pipe source (information): pelvaro %.2f/s, parecord at its default %.2f/s"
                 % (KINDS[kind], recording, parecord))
    for line in figures:
        print(line, flush=True)


def add_kinds_option(parser):
    parser.add_argument("--kinds", default=",".join(KINDS),
                        help="the server kinds to measure, of %s (default: each the machine has)" % ", ".join(KINDS))


def measurable_kinds(parser, args, tool):
    """The kinds of --kinds that the machine has, each it lacks told on standard error; empty when none
    is there or the desktop's accessibility client is missing, which ends the run with 77."""
    wanted = [k.strip().lower() for k in args.kinds.split(",") if k.strip()]
    unknown = [k for k in wanted if k not in KINDS]
    if unknown:
        parser.error("unknown server kind: " + ", ".join(unknown))
    kinds = []
    for kind in wanted:
        missing = desktop.missing_programs(KINDS[kind])
        if missing:
            info("%s: no %s figure, missing %s" % (tool, KINDS[kind], ", ".join(missing)))
        else:
            kinds.append(kind)
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        info("%s: missing pyatspi (python3-pyatspi)" % tool)
        return []
    return kinds


def measured(tool, run, *args):
    """Runs a measurement; answers the exit code: 0, or 1 when it could not be made."""
    try:
        run(*args)
    except (MeasurementFailed, TimeoutError, RuntimeError, OSError, subprocess.SubprocessError) as error:
        print("%s: measurement failed: %s" % (tool, error), file=sys.stderr)
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the build folder that holds pelvaro")
    parser.add_argument("--seconds", type=float, default=20.0, help="length of each window (default 20)")
    add_kinds_option(parser)
    parser.add_argument("--why", type=float, default=0.0, metavar="SECONDS",
                        help="after each take's window, record every context switch for this long with perf "
                             "and print what each thread waited in (default 0: not done)")
    args = parser.parse_args()
    if args.why and shutil.which("perf") is None:
        parser.error("--why needs perf (linux-perf)")
    kinds = measurable_kinds(parser, args, "wakeups")
    if not kinds:
        return 77
    return measured("wakeups", run, args, kinds)


if __name__ == "__main__":
    sys.exit(main())
