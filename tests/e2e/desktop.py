"""A private desktop for driving the real program: an X server (Xvfb), a session bus with the
accessibility bus, and a PulseAudio daemon of its own, all in one temporary folder, all stopped at the end.

Nothing here touches a display, bus or sound server the user runs: every address and socket is made here.
"""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

REQUIRED_PROGRAMS = ("Xvfb", "xdotool", "dbus-daemon", "pulseaudio", "pactl", "parecord")

SINE_SOURCE = "pelvaro_sine"
NULL_SINK = "pelvaro_null"
NULL_MONITOR = NULL_SINK + ".monitor"
SINE_FREQUENCY = 440.0


def missing_programs():
    return [p for p in REQUIRED_PROGRAMS if shutil.which(p) is None]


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


class PulseDaemon:
    """PulseAudio with a null sink and a 440 Hz sine source, on a socket in `folder`."""

    def __init__(self, folder):
        self.folder = folder
        self.socket = os.path.join(folder, "native")
        self.client_conf = os.path.join(folder, "client.conf")
        self.process = None

    def client_environment(self):
        return {"PULSE_SERVER": "unix:" + self.socket, "PULSE_CLIENTCONFIG": self.client_conf}

    def start(self):
        runtime = os.path.join(self.folder, "runtime")
        state = os.path.join(self.folder, "state")
        os.makedirs(runtime)
        os.makedirs(state)
        script = os.path.join(self.folder, "default.pa")
        with open(script, "w") as f:
            f.write("load-module module-native-protocol-unix socket=%s auth-anonymous=1\n" % self.socket)
            f.write("load-module module-null-sink sink_name=%s\n" % NULL_SINK)
            f.write("load-module module-sine-source source_name=%s rate=48000 frequency=%d\n"
                    % (SINE_SOURCE, SINE_FREQUENCY))
            f.write("set-default-source %s\n" % SINE_SOURCE)
            f.write("set-default-sink %s\n" % NULL_SINK)
        with open(self.client_conf, "w") as f:
            f.write("autospawn = no\n")
        env = dict(os.environ, HOME=self.folder, XDG_RUNTIME_DIR=runtime, PULSE_RUNTIME_PATH=runtime,
                   PULSE_STATE_PATH=state, PULSE_CLIENTCONFIG=self.client_conf)
        env.pop("PULSE_SERVER", None)
        self.log = open(os.path.join(self.folder, "pulseaudio.log"), "wb")
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes"],
            cwd=self.folder, env=env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        wait_until("the sound server to answer",
                   lambda: self.process.poll() is not None or self.pactl_ok("info"), 15)
        if self.process.poll() is not None:
            raise RuntimeError("pulseaudio ended at start; see " + self.log.name)

    def kill(self):
        """The server crashing: SIGKILL, reaped at once."""
        self.process.kill()
        self.process.wait(10)

    def stop(self):
        if self.process is not None:
            end_process(self.process)
            self.log.close()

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

    def __init__(self, desktop, name):
        self.desktop = desktop
        self.folder = tempfile.mkdtemp(prefix=name + "-", dir=desktop.folder)
        os.makedirs(os.path.join(self.folder, "pulse"))
        self.pulse = PulseDaemon(os.path.join(self.folder, "pulse"))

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

    def start_program(self, executable, log_name="pelvaro.log"):
        with open(os.path.join(self.folder, log_name), "wb") as log:
            process = subprocess.Popen([executable], cwd=self.folder, env=self.program_environment(),
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        process.log_path = log.name
        return process


def xdotool(*args):
    subprocess.run(["xdotool", *[str(a) for a in args]], check=True, timeout=10,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
