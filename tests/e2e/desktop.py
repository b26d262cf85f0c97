"""A private desktop for driving the real program: an X server (Xvfb), a session bus with the
accessibility bus, and a sound server of its own (PulseAudio or PipeWire), all in one temporary folder,
all stopped at the end.

Nothing here touches a display, bus or sound server the user runs: every address and socket is made here.
"""

import array
import contextlib
import fcntl
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

REQUIRED_PROGRAMS = ("Xvfb", "xdotool", "dbus-daemon", "pactl", "parecord")
SERVER_PROGRAMS = {
    "PulseAudio": ("pulseaudio",),
    "PipeWire": ("pipewire", "wireplumber", "pipewire-pulse"),
}
SERVER_KINDS = tuple(SERVER_PROGRAMS)

SINE_SOURCE = "pelvaro_sine"
NULL_SINK = "pelvaro_null"
NULL_MONITOR = NULL_SINK + ".monitor"
SINE_FREQUENCY = 440.0
TONE_RATE = 48000


def missing_programs(kind="PulseAudio"):
    return [p for p in REQUIRED_PROGRAMS + SERVER_PROGRAMS[kind] if shutil.which(p) is None]


def listening(path):
    """True once something accepts connections on the unix socket at path."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect(path)
            return True
        except OSError:
            return False


def wait_until(what, probe, timeout, interval=0.05):
    """Polls `probe` until it answers something true, and answers that; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise TimeoutError("gave up after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def end_process(process, grace=5.0):
    """SIGTERM, then SIGKILL once `grace` has passed; answers the exit code."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(10)
    return process.returncode


def tone_second(frequency, full_scale=False):
    """One second of a tone of `frequency` Hz at TONE_RATE, stereo s16le, both sides alike: a sine at half
    of full scale, or a square wave at full scale, which clips. A whole number of periods for a
    whole-numbered frequency, so it repeats seamlessly."""
    second = array.array("h")
    for i in range(TONE_RATE):
        wave = math.sin(2 * math.pi * frequency * i / TONE_RATE)
        value = (32767 if wave >= 0 else -32768) if full_scale else round(16384 * wave)
        second.extend((value, value))
    if sys.byteorder != "little":
        second.byteswap()
    return second.tobytes()


class ToneFeeder(threading.Thread):
    """Writes a steady tone into the pipe of a pipe source, in real time and a little ahead of the clock,
    as a device would; it ends when the source goes (the pipe breaks) or when stopped."""

    CHUNK_FRAMES = 480
    LEAD_FRAMES = 2400

    def __init__(self, fifo, frequency):
        super().__init__(daemon=True)
        self.fifo = fifo
        self.frequency = frequency
        self.second = tone_second(frequency)
        self.stopping = threading.Event()

    def full_scale(self):
        """From the next chunk on, the tone goes on in phase as a square wave at full scale."""
        self.second = tone_second(self.frequency, full_scale=True)

    def run(self):
        # It stands in for a device, whose clock does not wait for a busy processor: where allowed it
        # runs at the priority a desktop's sound server asks for.
        try:
            os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), -11)
        except OSError:
            pass
        try:
            with open(self.fifo, "wb", buffering=0) as out:
                # The pipe holds little more than the lead (85 ms): what waits in it reaches a new
                # recording at once, ahead of the clock.
                fcntl.fcntl(out, fcntl.F_SETPIPE_SZ, 16384)
                start = time.monotonic()
                written = 0  # frames by the clock: what the pace is measured against
                phase = 0  # frames of the tone written: the tone never jumps
                while not self.stopping.is_set():
                    due = int((time.monotonic() - start) * TONE_RATE) + self.LEAD_FRAMES
                    # While nobody records, a server may stop reading the pipe, and a loaded machine may
                    # wake this writer late. A device does not keep what it could not deliver: the tone
                    # goes on from now, seamlessly, instead of catching up in a burst.
                    if due - written > 2 * self.LEAD_FRAMES:
                        written = due - self.LEAD_FRAMES
                    while written < due:
                        offset = (phase % TONE_RATE) * 4
                        out.write(self.second[offset:offset + self.CHUNK_FRAMES * 4])
                        written += self.CHUNK_FRAMES
                        phase += self.CHUNK_FRAMES
                    time.sleep(0.005)
        except (BrokenPipeError, OSError):
            pass

    def stop(self):
        self.stopping.set()


class SoundServer:
    """A private sound server of `kind` ("PulseAudio", or "PipeWire" with wireplumber, pipewire-pulse and
    a session bus of its own) in `folder`, reached through the PulseAudio protocol. Both kinds offer the
    same: a null sink (the default sink) and a 440 Hz tone source "pelvaro_sine" (the default source), a
    pipe source fed in real time. More tone sources come and go with add_tone_source and remove_source."""

    def __init__(self, folder, kind="PulseAudio"):
        self.folder = folder
        self.kind = kind
        if kind == "PipeWire":
            self.socket = os.path.join(folder, "runtime", "pulse", "native")
        else:
            self.socket = os.path.join(folder, "native")
        self.client_conf = os.path.join(folder, "client.conf")
        self.processes = []
        self.tones = {}  # source name: (module index, feeder)

    def client_environment(self):
        return {"PULSE_SERVER": "unix:" + self.socket, "PULSE_CLIENTCONFIG": self.client_conf}

    def _environment(self):
        replaced = ("HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS",
                    "DISPLAY", "WAYLAND_DISPLAY")
        env = {k: v for k, v in os.environ.items()
               if k not in replaced and not k.startswith(("PULSE_", "PIPEWIRE_"))}
        env.update(HOME=self.folder, XDG_RUNTIME_DIR=os.path.join(self.folder, "runtime"),
                   XDG_CONFIG_HOME=os.path.join(self.folder, "config"),
                   XDG_STATE_HOME=os.path.join(self.folder, "state"), PULSE_CLIENTCONFIG=self.client_conf)
        if self.kind == "PipeWire":
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.folder, "bus")
        else:
            env.update(PULSE_RUNTIME_PATH=os.path.join(self.folder, "runtime"),
                       PULSE_STATE_PATH=os.path.join(self.folder, "state"))
        return env

    def _spawn(self, argv, log_name):
        log = open(os.path.join(self.folder, log_name), "ab")
        process = subprocess.Popen(argv, cwd=self.folder, env=self._environment(), stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=subprocess.STDOUT)
        process.log = log
        self.processes.append(process)
        return process

    def start(self):
        for sub in ("runtime", "state", "config"):
            os.makedirs(os.path.join(self.folder, sub), mode=0o700, exist_ok=True)
        with open(self.client_conf, "w") as f:
            f.write("autospawn = no\n")
        self._launch()

    def _launch(self):
        if self.kind == "PipeWire":
            bus = os.path.join(self.folder, "bus")
            if os.path.exists(bus):
                os.unlink(bus)
            self._spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus],
                        "dbus.log")
            # Each waits until the one before it listens; after a kill the old socket files are still there.
            wait_until("the sound server's session bus", lambda: listening(bus), 10)
            self._spawn(["pipewire"], "pipewire.log")
            wait_until("pipewire", lambda: listening(os.path.join(self.folder, "runtime", "pipewire-0")), 10)
            self._spawn(["wireplumber"], "wireplumber.log")
            self._spawn(["pipewire-pulse"], "pipewire-pulse.log")
        else:
            script = os.path.join(self.folder, "default.pa")
            with open(script, "w") as f:
                f.write("load-module module-native-protocol-unix socket=%s auth-anonymous=1\n" % self.socket)
            self._spawn(["pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1",
                         "--disable-shm=yes"], "pulseaudio.log")
        wait_until("the sound server to answer",
                   lambda: any(p.poll() is not None for p in self.processes) or self.pactl_ok("info"), 15)
        if any(p.poll() is not None for p in self.processes):
            raise RuntimeError("the %s server ended at start; see the logs in %s" % (self.kind, self.folder))
        self.pactl("load-module", "module-null-sink", "sink_name=" + NULL_SINK)
        self.add_tone_source(SINE_SOURCE, SINE_FREQUENCY)

        def defaults_taken():
            # PipeWire's session manager learns of new nodes a moment after pactl has answered.
            self.pactl_ok("set-default-sink", NULL_SINK)
            self.pactl_ok("set-default-source", SINE_SOURCE)
            return (self.pactl("get-default-sink").strip() == NULL_SINK
                    and self.pactl("get-default-source").strip() == SINE_SOURCE)
        wait_until("the default sink and source", defaults_taken, 10)

    def add_tone_source(self, name, frequency):
        """A pipe source `name` carrying a steady tone of `frequency` Hz; answers once pactl lists it."""
        # A device plugged in again is the same device: the same pipe, so the same description.
        fifo = os.path.join(self.folder, name + ".fifo")
        if os.path.exists(fifo):
            os.unlink(fifo)  # left by a server that was killed; the module makes the pipe itself
        module = self.pactl("load-module", "module-pipe-source", "source_name=" + name, "file=" + fifo,
                            "format=s16le", "rate=%d" % TONE_RATE, "channels=2").strip()
        feeder = ToneFeeder(fifo, frequency)
        feeder.start()
        self.tones[name] = (module, feeder)
        wait_until("the source %s to be listed" % name, lambda: self.has_source(name), 10)

    def remove_source(self, name):
        """Unloads the tone source `name` and answers once pactl no longer lists it: unloading succeeds on
        some servers without removing anything, and a drill must not judge the program on that."""
        module, feeder = self.tones.pop(name)
        self.pactl("unload-module", module)
        feeder.stop()
        wait_until("the source %s to be gone" % name, lambda: not self.has_source(name), 10)

    def clip_source(self, name):
        """The tone source `name` turns to a square wave at full scale from its next chunk on: its sound
        clips from then."""
        self.tones[name][1].full_scale()

    def has_source(self, name):
        return any(line.split("\t")[1:2] == [name] for line in self.pactl("list", "short", "sources").splitlines())

    def _end_tones(self):
        for _, feeder in self.tones.values():
            feeder.stop()
        self.tones.clear()

    def hold(self):
        """The server held, as a machine that is too busy to run it: SIGSTOP to each of its processes."""
        for process in self.processes:
            process.send_signal(signal.SIGSTOP)

    def go_on(self):
        """The held server runs on."""
        for process in self.processes:
            process.send_signal(signal.SIGCONT)

    def kill(self):
        """The server crashing: SIGKILL to each of its processes, reaped at once."""
        for process in reversed(self.processes):
            process.kill()
            process.wait(10)
            process.log.close()
        self.processes = []
        self._end_tones()

    def restart(self):
        """After kill(): the server again on the same socket, with its null sink and tone source."""
        self._launch()

    def stop(self):
        self._end_tones()
        for process in reversed(self.processes):
            end_process(process)
            process.log.close()
        self.processes = []

    def pactl(self, *args):
        done = subprocess.run(["pactl", "--server=unix:" + self.socket, *args], capture_output=True,
                              text=True, timeout=10)
        if done.returncode != 0:
            raise RuntimeError("pactl %s failed: %s" % (" ".join(args), done.stderr.strip()))
        return done.stdout

    def pactl_ok(self, *args):
        try:
            self.pactl(*args)
            return True
        except (RuntimeError, subprocess.TimeoutExpired):
            return False

    def objects(self, kind):
        """`pactl list <kind>` as a list of dicts: 'index', 'Name', 'Source', 'Volume', ... and 'properties'."""
        blocks = re.split(r"^(?=\S.* #\d+$)", self.pactl("list", kind), flags=re.M)
        found = []
        for block in blocks:
            head = re.match(r"\S.* #(\d+)$", block, flags=re.M)
            if not head:
                continue
            entry = {"index": int(head.group(1)), "properties": {}}
            in_properties = False
            for line in block.splitlines()[1:]:
                stripped = line.strip()
                if stripped == "Properties:":
                    in_properties = True
                    continue
                prop = re.match(r'(\S+) = "(.*)"$', stripped)
                if in_properties and prop:
                    entry["properties"][prop.group(1)] = prop.group(2)
                    continue
                field = re.match(r"\t(\w[\w ]*): ?(.*)$", line)
                if field:
                    in_properties = False
                    entry[field.group(1)] = field.group(2)
            found.append(entry)
        return found

    def source(self, name):
        for entry in self.objects("sources"):
            if entry.get("Name") == name:
                return entry
        raise KeyError(name)

    def volume_percents(self, source_name):
        """The per-channel volume of a source, in percent of the normal volume, as the server reports it."""
        return [int(p) for p in re.findall(r"(\d+)%", self.source(source_name)["Volume"])]

    def record_monitor(self, wav_path):
        """parecord of the null sink's monitor into `wav_path`, running until stopped with SIGINT; with a
        short latency, so little is still in flight (and lost) when it is stopped."""
        return subprocess.Popen(
            ["parecord", "--server=unix:" + self.socket, "--device=" + NULL_MONITOR, "--file-format=wav",
             "--channels=1", "--rate=48000", "--format=s16le", "--latency-msec=50", wav_path],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class XServer:
    """Xvfb on a display number it picks itself."""

    def __init__(self, folder):
        self.folder = folder
        self.process = None
        self.display = None

    def start(self):
        read_end, write_end = os.pipe()
        self.log = open(os.path.join(self.folder, "xvfb.log"), "wb")
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as reader:
            number = reader.readline().strip()  # written once the server accepts clients
        if not number:
            end_process(self.process)
            raise RuntimeError("Xvfb did not start; see " + self.log.name)
        self.display = ":" + number.decode()

    def stop(self):
        if self.process is not None:
            end_process(self.process)
            self.log.close()


class SessionBus:
    """A private D-Bus session bus; the accessibility bus is activated on it when first asked for."""

    def __init__(self, folder, display):
        self.folder = folder
        self.display = display
        self.process = None
        self.address = None

    def start(self):
        env = dict(os.environ, DISPLAY=self.display, HOME=self.folder)
        self.process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
             "--address=unix:path=" + os.path.join(self.folder, "bus")],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            end_process(self.process)
            raise RuntimeError("dbus-daemon did not start")

    def stop(self):
        if self.process is not None:
            end_process(self.process)
            self.process.stdout.close()


class NotificationService:
    """python-dbusmock's notification daemon on the desktop's session bus, which records each call."""

    NAME = "org.freedesktop.Notifications"
    PATH = "/org/freedesktop/Notifications"

    def __init__(self, folder, bus_address):
        self.folder = folder
        self.bus_address = bus_address
        self.process = None
        self.log = None

    def start(self):
        import dbus  # Debian's own python carries it, as python-dbusmock needs it
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.bus_address)
        self.log = open(os.path.join(self.folder, "notification-daemon.log"), "wb")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"],
            env=env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.bus = dbus.bus.BusConnection(self.bus_address)
        wait_until("the notification daemon's mock on the bus",
                   lambda: self.process.poll() is not None or self.bus.name_has_owner(self.NAME), 15)
        if self.process.poll() is not None:
            raise RuntimeError("the notification daemon's mock did not start")
        self.mock = dbus.Interface(self.bus.get_object(self.NAME, self.PATH), "org.freedesktop.DBus.Mock")

    def notifications(self):
        """The Notify calls so far, in order, as dicts of their arguments (hints as plain values)."""
        shown = []
        for _, method, args in self.mock.GetCalls():
            if method != "Notify":
                continue
            app, replaces, icon, summary, body, _, hints, _ = args
            shown.append(dict(app=str(app), replaces=int(replaces), icon=str(icon), summary=str(summary),
                              body=str(body), hints={str(k): (int(v) if isinstance(v, (int,)) else str(v))
                                                     for k, v in hints.items()}))
        return shown

    def stop(self):
        if self.process is not None:
            end_process(self.process)
            self.log.close()
            self.bus.close()


class Desktop:
    """An X server and a session bus in a temporary folder; use as a context manager. A process binds
    its accessibility client to one bus for its lifetime, so one Desktop serves all tests of a run, and
    each test brings its own sound server and program (`Session`)."""

    def __init__(self, keep_folder=False):
        self.keep_folder = keep_folder

    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="pelvaro-e2e-")
        self._stack = contextlib.ExitStack()
        try:
            self._stack.callback(self._remove_folder)
            self.xserver = XServer(self.folder)
            self.xserver.start()
            self._stack.callback(self.xserver.stop)
            self.bus = SessionBus(self.folder, self.xserver.display)
            self.bus.start()
            self._stack.callback(self.bus.stop)
        except BaseException:
            self._stack.close()
            raise
        # This process talks to the same X server and bus as the program (xdotool, AT-SPI).
        os.environ["DISPLAY"] = self.xserver.display
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        os.environ.pop("XAUTHORITY", None)
        return self

    def __exit__(self, *exc):
        self._stack.close()
        return False

    def _remove_folder(self):
        if not self.keep_folder:
            shutil.rmtree(self.folder, ignore_errors=True)


class Session:
    """One run of the program on `desktop`, in a folder of its own with its own sound server."""

    def __init__(self, desktop, name, kind="PulseAudio"):
        self.desktop = desktop
        # Short: the sound server's sockets live below it, and a socket's path has at most 107 bytes.
        self.folder = tempfile.mkdtemp(prefix=name[:24] + "-", dir=desktop.folder)
        os.makedirs(os.path.join(self.folder, "pulse"))
        self.pulse = SoundServer(os.path.join(self.folder, "pulse"), kind)

    def program_environment(self):
        home = os.path.join(self.folder, "home")
        runtime = os.path.join(self.folder, "runtime")
        os.makedirs(home, exist_ok=True)
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QT_", "PULSE_", "XDG_"))}
        env.update(self.pulse.client_environment())
        env.update(DISPLAY=self.desktop.xserver.display, DBUS_SESSION_BUS_ADDRESS=self.desktop.bus.address,
                   HOME=home, XDG_RUNTIME_DIR=runtime, QT_QPA_PLATFORM="xcb",
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", LANG="de_DE.UTF-8")
        return env

    def start_program(self, executable, log_name="pelvaro.log", wrapper=()):
        """Starts `executable` through `wrapper` (a command that runs it in its own place, as prlimit
        does), which keeps its process id."""
        with open(os.path.join(self.folder, log_name), "wb") as log:
            process = subprocess.Popen([*wrapper, executable], cwd=self.folder, env=self.program_environment(),
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        process.log_path = log.name
        return process


def xdotool(*args):
    subprocess.run(["xdotool", *[str(a) for a in args]], check=True, timeout=10,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
