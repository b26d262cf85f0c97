"""End-to-end tests of the built `pelvaro` on a real X display (Xvfb) with a private sound server.

The program is used as a person would use it: inputs picked in the drop-down list, the slider moved
with the keyboard, the menu commands clicked, the file name typed into the real save dialog, the window
closed. The checks look at what came out: the saved file, and what the sound server saw.

    pelvaro_e2e.py --pelvaro PATH [--server-kind PulseAudio|PipeWire] [unittest arguments, e.g. a test name]

Exit code 77 when a program the desktop or the server kind needs is missing; under CI (CI=true) that
is a failure instead, since there every kind must be tested.
"""

import argparse
import collections
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import desktop  # noqa: E402
import signal_check  # noqa: E402
from desktop import SINE_FREQUENCY, SINE_SOURCE, NULL_MONITOR, wait_until  # noqa: E402

PELVARO = None
SERVER_KIND = "PulseAudio"
# The tests' FUSE file system that forgets what was not synced when it is unmounted (a power cut).
FORGETFUL_DISK = None

RATE = 96000
LEVEL_OF_OTHER_INPUT = 40
# How far the frames in a recording may fall short of the time between the two clicks, or exceed the
# time until the stop took effect: capture starts and ends with the server's latency, and a stop drops
# what is still in flight. On top of that a source may hand over a whole block of its latency at once,
# ahead of the clock (see source_block_seconds).
SHORT_BY = 0.75
LONG_BY = 0.25



def take_file_sizes(path):
    """The RIFF size, the sound's offset and the data size a take file's head tells (a WAV file, or an
    RF64 file whose sizes are in its ds64 chunk), whatever chunks come before its sound."""
    with open(path, "rb") as f:
        head = f.read(1 << 16)
    riff = struct.unpack_from("<I", head, 4)[0]
    rf64_data = None
    at = 12
    while at + 8 <= len(head):
        chunk, size = head[at:at + 4], struct.unpack_from("<I", head, at + 4)[0]
        if chunk == b"ds64":
            riff, rf64_data = struct.unpack_from("<QQ", head, at + 8)
        elif chunk == b"data":
            data = rf64_data if head[:4] == b"RF64" and size == 0xFFFFFFFF else size
            return riff, at + 8, data
        at += 8 + size + (size & 1)
    raise AssertionError("no data chunk in the take file's head")

class Span(collections.namedtuple("Span", "seconds latest")):
    """A recording's length on the test's clock: `seconds` until the stop was asked for (or the ending
    began), `latest` until the program or the server surely no longer captured. On a loaded machine the
    program may act on a click, and the server on an unload, a while after it was sent."""

# A source plugged in while the program runs, its tone, and the other tone it has when plugged in again.
NEW_SOURCE = "pelvaro_usb"
NEW_FREQUENCY = 660.0
REPLUGGED_FREQUENCY = 880.0
# The window follows the server within a second; the rest is the test's own slack.
LISTED_WITHIN = 1.0
# A source volume between two percent steps: 24000 of 65536 is 36.6 %, shown as 37 %.
RAW_VOLUME = 24000

# A glitch during a recording: the seconds recorded before it, how long the input stays away, the
# seconds recorded once it reads again. The library waits up to 30 s for an input to be back.
BEFORE_GLITCH = 2.0
AWAY_SECONDS = 2.0
AFTER_GLITCH = 3.0
# How long a recording waits for an input that went away, before it ends.
RESUME_WAIT = 30.0
RESUMED_WITHIN = RESUME_WAIT + 5.0
# A take whose first 10 s carry no sound is told so on the desktop once they are heard, never before.
SILENT_START_SECONDS = 10.0
# How long a test waits for something the program does in its own time before it gives up: a busy
# machine may take long; the figures the tests print tell how long it took.
GIVE_UP_AFTER = 60.0
# How far a gap the program reports may be off the absence the test saw.
GAP_SLACK = 0.3
# The message tells a gap's length rounded to the tenth of a second: the true one may be this much less.
GAP_ROUNDING = 0.05
# The message after "Stopp" for a recording with one gap; its lines are joined by whitespace.
ONE_GAP_MESSAGE = re.compile(
    r"Die Aufnahme hat 1 Lücke \((\d+,\d) s\)\. Dort kam kein Ton an; die Stelle ist still\.\s+"
    r"Bei (\d+):(\d\d):(\d\d) \((\d+,\d) s\)$")


# A file size limit (ulimit -f) of 20 MB: about 52 s of sound in the take file.
FILE_SIZE_LIMIT = 20000000

# The message at the start after a take was left behind.
LEFT_TAKE_MESSAGE = re.compile(
    r"Die Aufnahme vom (\d\d\.\d\d\.\d{4}) um (\d\d:\d\d) Uhr \((.+)\) ist wiederhergestellt: "
    r"Pelvaro wurde beendet, ohne sie zu verwerfen\. Sie können sie abspielen und speichern\.$")


class Glitch(collections.namedtuple("Glitch", "lost gone coming back")):
    """When the test took the input away (`lost`), knew it gone (`gone`), began to bring it back
    (`coming`) and knew it back (`back`), on the test's clock."""


DESKTOP = None
window = None


def setUpModule():
    global DESKTOP, window
    DESKTOP = desktop.Desktop(keep_folder=os.environ.get("PELVARO_E2E_KEEP") == "1")
    DESKTOP.__enter__()
    # The program asks logind for a sleep lock while it records: here the system bus leads nowhere, so
    # no test takes a lock from the machine's own logind.
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(DESKTOP.folder, "no-system-bus")
    import window as window_module  # binds to the session bus that is up now
    window = window_module


def tearDownModule():
    DESKTOP.__exit__(None, None, None)


class EndToEnd(unittest.TestCase):

    def setUp(self):
        self.session = desktop.Session(DESKTOP, self._testMethodName, SERVER_KIND)
        self.pulse = self.session.pulse
        self.addCleanup(self.pulse.stop)
        self.pulse.start()
        self.program = window.Program(self.session, PELVARO)
        self.addCleanup(self.program.end)  # after a failure; a passing test has closed the window
        self.addCleanup(self._picture_on_failure, self._problems())

    def _problems(self):
        result = self._outcome.result
        return len(result.failures) + len(result.errors)

    def _picture_on_failure(self, problems_before):
        """After a failure, a picture of the screen beside the program's log (kept with PELVARO_E2E_KEEP=1)."""
        if self._problems() > problems_before and self.program.alive():
            picture = self.file_path("screen-at-failure.png")
            subprocess.run(["import", "-window", "root", picture], timeout=20, capture_output=True)
            print("screen at failure: %s; log: %s" % (picture, self.program.process.log_path), file=sys.stderr)

    def file_path(self, name):
        return os.path.join(self.session.folder, name)

    def source_block_seconds(self, name):
        """The latency the server configured for a source: the most it may hand over ahead of time."""
        latency = re.search(r"configured (\d+) usec", self.pulse.source(name)["Latency"])
        return int(latency.group(1)) / 1e6 if latency else 0.0

    def source_description(self, name):
        return self.pulse.source(name)["Description"]

    def program_streams(self, kind):
        """The server's source-outputs or sink-inputs that belong to the program."""
        pid = str(self.program.process.pid)
        return [s for s in self.pulse.objects(kind) if s["properties"].get("application.process.id") == pid]

    def program_clients(self):
        """The server's clients that belong to the program: its connection, once it is made."""
        pid = str(self.program.process.pid)
        return [c for c in self.pulse.objects("clients") if c["properties"].get("application.process.id") == pid]

    def wait_caption(self, caption, timeout=10):
        wait_until("the record command to read " + caption, lambda: self.program.menu_item(caption), timeout)

    def start_recording(self, source=SINE_SOURCE):
        """Clicks "Aufnahme" and waits until the server shows the capture reading `source`. Answers the
        time of the click."""
        self.program.click_menu("Aufnahme")
        started = time.monotonic()
        self.wait_caption("Stopp")
        outputs = wait_until("the program's capture stream on the server",
                             lambda: self.program_streams("source-outputs"), 10)
        index = str(self.pulse.source(source)["index"])
        self.assertEqual([o["Source"] for o in outputs], [index], "the capture reads the chosen input")
        self.assertFalse(self.program.enabled(self.program.menu_item("Abspielen")))
        self.assertFalse(self.program.enabled(self.program.menu_item("Speichern")))
        self.assertFalse(self.program.enabled(self.program.find("combo box", root=self.program.frame)))
        return started

    def record(self, seconds_before_stop, source=SINE_SOURCE):
        """Starts a recording from `source`, lets it run and clicks "Stopp". Answers the seconds between
        the two clicks, and those until the window showed that it had stopped."""
        started = self.start_recording(source)
        time.sleep(max(0.0, seconds_before_stop - (time.monotonic() - started)))
        self.program.click_menu("Stopp")
        elapsed = time.monotonic() - started
        self.wait_caption("Aufnahme")
        return Span(elapsed, time.monotonic() - started)

    def record_for_ending(self, seconds, source, end):
        """Starts a recording from `source`, runs `end` after `seconds` to end its capture from outside,
        and answers (seconds from the click to `end` and to its return, the message shown, seconds from
        the return of `end` to it). The record command is not clicked again."""
        started = self.start_recording(source)
        time.sleep(max(0.0, seconds - (time.monotonic() - started)))
        until_end = time.monotonic() - started
        end()
        ended = time.monotonic()
        until_end = Span(until_end, ended - started)
        # An input or server that went stays awaited for the library's resume wait first.
        wait_until("the message", lambda: self.program.shown_window("alert"), RESUME_WAIT + 10)
        latency = time.monotonic() - ended
        message = self.program.dismiss_message(timeout=5)
        self.assertTrue(self.program.alive(), "pelvaro survived the capture's end\n" + self.program.log())
        self.wait_caption("Aufnahme", timeout=2)
        return until_end, message, latency

    def wait_reading_again(self, source, timeout):
        """Waits until the program's capture reads `source` again after a glitch; fails when the
        recording ended instead, with the message the window showed."""
        def probe():
            if self.program.shown_window("alert") is not None:
                return "ended"
            if not self.pulse.has_source(source):
                return None
            index = str(self.pulse.source(source)["index"])
            return "reading" if [o["Source"] for o in self.program_streams("source-outputs")] == [index] else None
        state = wait_until("the capture to read %s again" % source, probe, timeout)
        if state == "ended":
            self.fail("the recording ended at the glitch instead of going on: %r"
                      % self.program.dismiss_message(timeout=5))
        self.assertIsNotNone(self.program.menu_item("Stopp"), "the recording runs on")

    def record_through_absence(self, source, take_away, bring_back, before, after, file_name):
        """Records from `source`, which `take_away` removes for AWAY_SECONDS and `bring_back` brings back
        (each returns once done), saves the recording and checks it and the message after its stop."""
        block = self.source_block_seconds(source)

        def glitch():
            lost = time.monotonic()
            take_away()
            gone = time.monotonic()
            time.sleep(AWAY_SECONDS)
            self.assertTrue(self.program.alive(), "pelvaro survived the input's absence\n" + self.program.log())
            coming = time.monotonic()
            bring_back()
            return Glitch(lost, gone, coming, time.monotonic())

        span, times, reading, title, text = self.record_through_glitch(source, glitch)
        self.assertTrue(self.program.enabled(self.program.menu_item("Abspielen")))
        saved = self.file_path(file_name)
        self.save_as(saved, saved)
        self.assert_recorded_through_glitch(saved, span, times, reading, title, text, block, before, after)
        self.close_and_wait()

    def record_through_glitch(self, source, glitch):
        """Records from `source` through `glitch` (which takes the input away, brings it back and answers
        a Glitch), clicks "Stopp" AFTER_GLITCH seconds after the capture reads again, and answers (the
        recording's Span, the Glitch's times from the click, when the capture was seen reading again, the
        title and text of the message shown after the stop)."""
        started = self.start_recording(source)
        time.sleep(max(0.0, BEFORE_GLITCH - (time.monotonic() - started)))
        times = glitch()
        self.wait_reading_again(source, RESUMED_WITHIN)
        reading = time.monotonic() - started
        time.sleep(AFTER_GLITCH)
        self.program.click_menu("Stopp")
        elapsed = time.monotonic() - started
        self.wait_caption("Aufnahme")
        span = Span(elapsed, time.monotonic() - started)
        alert = wait_until("the message after the stop", lambda: self.program.shown_window("alert"), 10)
        title = window.name_of(alert)
        text = self.program.dismiss_message(timeout=5)
        self.assertIsNone(self.program.dismiss_message(timeout=1), "the gaps are told once")
        return span, Glitch(*(t - started for t in times)), reading, title, text

    def assert_recorded_through_glitch(self, path, span, glitch, reading, title, text, block, before, after):
        """The saved recording and the message after its stop: as long as the clock says, one gap where
        the input was away, reported as such, silent, with the tone `before` ahead of it and the tone
        `after` behind it."""
        self.assertEqual(title, "Information", text)
        found = ONE_GAP_MESSAGE.match(text or "")
        self.assertIsNotNone(found, "the message tells of one gap: %r" % text)
        total, hours, minutes, seconds_at, length = found.groups()
        self.assertEqual(total, length, "the total of one gap is its length")
        gap = float(length.replace(",", "."))
        at = int(hours) * 3600 + int(minutes) * 60 + int(seconds_at)  # the gap begins within [at, at + 1)

        # The gap covers the absence: at least the time the input was surely away, at most the time from
        # taking it away until the capture was seen reading again, with what was in flight at the loss
        # and the latency of a capture's start.
        self.assertGreaterEqual(gap, glitch.coming - glitch.gone - GAP_SLACK, "the gap covers the absence")
        self.assertLessEqual(gap, reading - glitch.lost + block + SHORT_BY + GAP_SLACK,
                             "the gap is no longer than the absence")
        self.assertLessEqual(at, glitch.gone + block, "the gap begins where the input went away")
        self.assertGreaterEqual(at + 1, glitch.lost - SHORT_BY - block, "the gap begins where the input went away")

        # The length matches the clock across the gap, with the latency every recording has at its ends.
        channels, rate, width, frames, samples = signal_check.read_wav(path)
        self.assertEqual((channels, rate, width), (2, RATE, 2), "stereo, 96000 Hz, 16 bit")
        seconds = frames / rate
        tolerance = max(0.002 * span.seconds, 0.1)
        self.assertGreaterEqual(seconds, span.seconds - SHORT_BY - tolerance, "the gap is kept as time")
        self.assertLessEqual(seconds, span.latest + block + LONG_BY + tolerance)

        # Silent where the gap surely is: the message tells its start to the whole second below it and
        # its length rounded to the tenth, so the gap surely covers from the next whole second to half
        # a tenth short of the length told. Then the tone before it, and the tone after it.
        inside = samples[int((at + 1) * rate):int((at + gap - GAP_ROUNDING) * rate)]
        if inside:
            rms = (sum(s * s for s in inside) / len(inside)) ** 0.5
            self.assertLess(rms, 200.0, "the gap is silent")
        ahead = samples[:int(at * rate)]
        behind = samples[int((at + 1 + gap + 0.25) * rate):]
        self.assertGreaterEqual(signal_check.tone_seconds(ahead, rate, before), 0.8 * len(ahead) / rate - 0.5,
                                "the %g Hz tone before the gap" % before)
        behind_seconds = len(behind) / rate
        self.assertGreaterEqual(behind_seconds, 0.5, "recorded on after the gap")
        self.assertGreaterEqual(signal_check.tone_seconds(behind, rate, after), 0.8 * behind_seconds - 0.5,
                                "the %g Hz tone after the gap" % after)
        print("%.2f s between the clicks, input away from %.2f s to %.2f s, read again at %.2f s; saved %.3f s, "
              "gap of %.1f s reported at %d s" % (span.seconds, glitch.lost, glitch.back, reading, seconds, gap, at),
              file=sys.stderr)

    def plug_in_and_choose(self, frequency):
        """Plugs in the device NEW_SOURCE with a tone of `frequency`, lets the window list it and chooses
        it in the list. Answers its description."""
        self.pulse.add_tone_source(NEW_SOURCE, frequency)
        description = self.source_description(NEW_SOURCE)
        time.sleep(LISTED_WITHIN)
        self.program.choose_input(description)
        return description

    def input_names(self):
        """The names in the source list, read from the list that drops down when it is clicked open."""
        combo = self.program.find("combo box", root=self.program.frame)
        self.program.click(combo)
        wait_until("the list to open", lambda: any(
            window.has_state(e, window.pyatspi.STATE_SHOWING) for e in window.walk(combo)
            if window.role_of(e) == "list item"), 10)
        names = [window.name_of(e) for e in window.walk(combo)
                 if window.role_of(e) == "list item" and window.has_state(e, window.pyatspi.STATE_SHOWING)]
        self.program.press("Escape")
        return names

    def save_as(self, typed_name, expected_path):
        """Clicks "Speichern", types `typed_name` into the dialog's file name field and confirms with Enter."""
        self.program.click_menu("Speichern")
        dialog = wait_until("the save dialog", lambda: self.program.shown_window("dialog", "Wave speichern"), 15)
        wait_until("the file name field to have the focus", lambda: self.program.focused_text_field(dialog), 10)
        self.program.type_text(typed_name)
        self.program.press("Return")
        wait_until("the save dialog to close",
                   lambda: self.program.shown_window("dialog", "Wave speichern") is None, 15)
        wait_until(expected_path + " to be written", lambda: os.path.exists(expected_path), 10)

    def close_and_wait(self):
        self.program.close_window()
        code = self.program.wait_exit(20)
        self.assertIsNotNone(code, "pelvaro did not end after its window was closed\n" + self.program.log())
        self.assertEqual(code, 0, "pelvaro's exit code\n" + self.program.log())

    def assert_tone_recording(self, path, span, block_seconds, frequency=SINE_FREQUENCY):
        """The file is a 96000 Hz stereo 16-bit WAV whose length fits the `span` of a recording from a
        source that delivers up to `block_seconds` ahead, and it carries the tone of `frequency`."""
        min_seconds = span.seconds - SHORT_BY
        max_seconds = span.latest + block_seconds + LONG_BY
        channels, rate, width, frames, samples = signal_check.read_wav(path)
        self.assertEqual((channels, rate, width), (2, RATE, 2), "stereo, 96000 Hz, 16 bit")
        seconds = frames / rate
        self.assertGreaterEqual(seconds, min_seconds)
        self.assertLessEqual(seconds, max_seconds)
        self.assertEqual(os.path.getsize(path), 44 + frames * 4, "one PCM header, then the frames")
        tone = signal_check.tone_seconds(samples, rate, frequency)
        self.assertGreaterEqual(tone, 0.8 * seconds - 0.5, "seconds carrying the %g Hz tone" % frequency)
        return seconds

    def play_and_listen(self, file_name, longest):
        """Clicks "Abspielen" while the null sink's monitor is recorded into `file_name`, until the
        program's playback stream is gone or `longest` seconds have passed. Answers the monitor's path
        and the seconds listened."""
        heard = self.file_path(file_name)
        recorder = self.pulse.record_monitor(heard)
        try:
            wait_until("parecord on the monitor", lambda: any(
                s["properties"].get("application.process.id") == str(recorder.pid)
                for s in self.pulse.objects("source-outputs")), 10)
            self.program.click_menu("Abspielen")
            played_at = time.monotonic()
            wait_until("the program's playback stream on the server",
                       lambda: self.program_streams("sink-inputs"), 10)
            while self.program_streams("sink-inputs") and time.monotonic() - played_at < longest:
                time.sleep(0.1)
            listened = time.monotonic() - played_at
        finally:
            recorder.send_signal(signal.SIGINT)
            recorder.wait(10)
        return heard, listened

    def tone_heard(self, heard, frequency=SINE_FREQUENCY):
        _, rate, _, _, samples = signal_check.read_wav(heard)
        return signal_check.tone_seconds(samples, rate, frequency)

    def take_folder(self):
        return os.path.join(self.session.folder, "home", ".cache", "pelvaro")

    def take_files(self):
        folder = self.take_folder()
        return sorted(os.path.join(folder, n) for n in os.listdir(folder)) if os.path.isdir(folder) else []

    def restart_program(self, log_name, wrapper=()):
        """Starts the program again in the same session, as the next start after the last one ended."""
        self.program = window.Program(self.session, PELVARO, log_name, wrapper=wrapper)
        self.addCleanup(self.program.end)
        return self.program

    def kill_program(self):
        self.program.process.send_signal(signal.SIGKILL)
        self.program.process.wait(10)

    def assert_left_take_file(self, path):
        """A take file left by a killed program: 0600 in a 0700 folder, its head's sizes telling the
        frames it holds, and sox reads it. Answers its frame count."""
        self.assertEqual(os.stat(self.take_folder()).st_mode & 0o7777, 0o700)
        self.assertEqual(os.stat(path).st_mode & 0o7777, 0o600)
        riff, offset, data = take_file_sizes(path)
        self.assertEqual(riff, offset + data - 8, "the RIFF size matches the data size")
        self.assertEqual(data % 4, 0, "whole frames")
        self.assertGreaterEqual(os.path.getsize(path), offset + data, "the data the header tells is in the file")
        if shutil.which("sox"):
            samples = subprocess.run(["sox", "--i", "-s", path], capture_output=True, text=True, timeout=20)
            self.assertEqual(samples.stdout.strip(), str(data // 4), "sox reads the frames: " + samples.stderr)
        return data // 4

    def assert_given_back(self, frames, started_wall):
        """The message of the start after a kill, and the states of a take found again."""
        text = self.program.dismiss_message(timeout=15)
        found = LEFT_TAKE_MESSAGE.match(text or "")
        self.assertIsNotNone(found, "the message of a take found again: %r" % text)
        day, clock, length = found.groups()
        started = [time.localtime(started_wall + d) for d in (-1, 0, 1)]
        self.assertIn((day, clock), [(time.strftime("%d.%m.%Y", t), time.strftime("%H:%M", t)) for t in started])
        self.assertEqual(length, "%d s" % (frames // RATE), "the take's length, below a minute here")
        self.assertTrue(self.program.enabled(self.program.menu_item("Abspielen")))
        self.assertTrue(self.program.enabled(self.program.menu_item("Speichern")))
        self.assertIsNotNone(self.program.menu_item("Aufnahme"))

    def test_killed_during_a_take_is_given_back(self):
        # (what, seconds into the take, how the take is at the kill)
        moments = [("in the first second", 0.6, "running"), ("in the middle", 2.5, "running"),
                   ("right after Stopp", 2.0, "stopped"), ("during an input's absence", 2.0, "absent")]
        for number, (what, seconds, how) in enumerate(moments):
            source, frequency = (NEW_SOURCE, NEW_FREQUENCY) if how == "absent" else (SINE_SOURCE, SINE_FREQUENCY)
            if how == "absent":
                self.plug_in_and_choose(NEW_FREQUENCY)
            block = self.source_block_seconds(source)
            wall = time.time()
            clicked = self.start_recording(source)
            seen = time.monotonic()
            time.sleep(max(0.0, seconds - (time.monotonic() - clicked)))
            # Until when the take must hold what the server captured: the kill, the stop, or the
            # input's loss (the time it is away comes as silence only once it is back).
            covered_until = time.monotonic()
            if how == "stopped":
                self.program.click_menu("Stopp")
                self.wait_caption("Aufnahme")
                self.program.dismiss_message(timeout=0.5)
            elif how == "absent":
                self.pulse.remove_source(NEW_SOURCE)
                time.sleep(1.0)
            killed = time.monotonic()
            if how == "running":
                covered_until = killed
            self.kill_program()

            takes = self.take_files()
            self.assertEqual(len(takes), 1, "killed %s: one take file is left" % what)
            frames = self.assert_left_take_file(takes[0])
            seconds_held = frames / RATE
            # What the server had captured until the kill (or the stop, or the input's loss) is there,
            # but for what was still in flight in the server's own buffer of the source, and for what
            # a quiet take had not yet handed on or written out: at most about a second.
            self.assertGreaterEqual(seconds_held, covered_until - seen - block - 1.0,
                                    "killed %s: the take covers the time up to the kill" % what)
            self.assertLessEqual(seconds_held, killed - clicked + block + LONG_BY)

            self.restart_program("pelvaro-%d.log" % number)
            self.assert_given_back(frames, wall)
            if number == 0:
                heard, _ = self.play_and_listen("monitor-%d.wav" % number, seconds_held + block + 1.0)
                self.assertGreaterEqual(self.tone_heard(heard), 0.5 * seconds_held - 0.3, "the take's tone is played")
            saved = self.file_path("wieder-%d.wav" % number)
            self.save_as(saved, saved)
            channels, rate, width, saved_frames, samples = signal_check.read_wav(saved)
            self.assertEqual((channels, rate, width, saved_frames), (2, RATE, 2, frames))
            self.assertEqual(os.path.getsize(saved), 44 + frames * 4, "one PCM header, then the frames")
            self.assertGreaterEqual(signal_check.tone_seconds(samples, rate, frequency), 0.8 * seconds_held - 0.5)
            print("killed %s: %.2f s held for %.2f s from the capture's start to the kill (source block %.2f s)"
                  % (what, seconds_held, killed - seen, block), file=sys.stderr)
            # The user's close discards it; the next round starts afresh.
            self.close_and_wait()
            self.assertEqual(self.take_files(), [], "the user's close discards the take")
            if number < len(moments) - 1:
                self.restart_program("pelvaro-next-%d.log" % number)

    def test_full_disk_ends_the_take_and_keeps_it(self):
        # The cache folder on a file system of 3 MiB, about 8 s of sound, from the program's next start on.
        self.close_and_wait()
        folder = self.take_folder()
        os.makedirs(folder, mode=0o700, exist_ok=True)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m,mode=0700", "tmpfs", folder],
                                 capture_output=True, text=True, timeout=20)
        if mounted.returncode != 0:
            self.skipTest("no tmpfs can be mounted here: " + mounted.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", folder], timeout=20)
        self.restart_program("pelvaro-small-disk.log")
        block = self.source_block_seconds(SINE_SOURCE)
        started = self.start_recording()
        # So small a disk is told at the take's start; the take runs on meanwhile.
        self.assertEqual(self.program.dismiss_message(timeout=10),
                         "Noch weniger als eine Minute, dann ist der Datenträger voll.")
        # Ends by itself once the room is gone.
        message = self.program.dismiss_message(timeout=30)
        ended = time.monotonic() - started
        self.assertEqual(message, "Die Aufnahme wurde beendet: Der Datenträger ist voll.")
        self.assertTrue(self.program.alive(), "no signal killed pelvaro\n" + self.program.log())
        self.wait_caption("Aufnahme", timeout=2)
        self.assertTrue(self.program.enabled(self.program.menu_item("Abspielen")))
        saved = self.file_path("voll.wav")
        self.save_as(saved, saved)
        seconds = self.assert_tone_recording(saved, Span(ended - 1.0, ended), block)
        self.assertGreater(seconds, 4.0, "most of the disk was used")
        print("the disk was full after %.2f s; saved %.3f s" % (ended, seconds), file=sys.stderr)
        self.close_and_wait()
        self.assertEqual(self.take_files(), [])

    def mount_forgetful_disk(self, store, folder):
        """Mounts the forgetful disk on `folder`; answers a pipe's read end that ends when its daemon has
        ended, after its unmount, having put back what the last syncs left."""
        readable, writable = os.pipe()
        mounted = subprocess.run([FORGETFUL_DISK, store, folder], pass_fds=(writable,), capture_output=True,
                                 text=True, timeout=30)
        os.close(writable)
        if mounted.returncode != 0:
            os.close(readable)
            if os.environ.get("CI", "") not in ("", "0", "false") and os.path.exists("/dev/fuse"):
                self.fail("the forgetful disk could not be mounted: " + mounted.stderr.strip())
            self.skipTest("the forgetful disk could not be mounted: " + mounted.stderr.strip())
        return readable

    def cut_power(self, folder, ended):
        """Unmounts the forgetful disk and waits for its daemon to end: all that was not synced is gone."""
        subprocess.run(["umount", folder], check=True, timeout=30)
        os.read(ended, 1)  # the end of the pipe: the daemon has ended
        os.close(ended)

    def test_power_cut_loses_at_most_the_last_second(self):
        if FORGETFUL_DISK is None:
            self.skipTest("the forgetful disk was not built (libfuse3-dev)")
        self.close_and_wait()
        folder = self.take_folder()
        store = self.file_path("disk")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        os.makedirs(store, mode=0o700, exist_ok=True)
        ended = self.mount_forgetful_disk(store, folder)
        mounted = [True]

        def unmount():
            if mounted[0]:
                subprocess.run(["umount", "-l", folder], timeout=30)
        self.addCleanup(unmount)
        self.restart_program("pelvaro-on-the-disk.log")
        wall = time.time()
        self.start_recording()
        seen = time.monotonic()
        time.sleep(10.0)  # the take's length before the cut, not a wait for anything
        # What the take holds now, as its header tells through the kernel's cache: the loss is measured
        # against it, not against the test's clock and the server's latency.
        takes = self.take_files()
        self.assertEqual(len(takes), 1, "the take is in its file on the disk")
        captured = take_file_sizes(takes[0])[2] / 4 / RATE
        killed = time.monotonic()
        self.kill_program()
        self.cut_power(folder, ended)
        mounted[0] = False
        ended = self.mount_forgetful_disk(store, folder)
        mounted[0] = True

        takes = self.take_files()
        self.assertEqual(len(takes), 1, "one take file is left after the cut")
        frames = self.assert_left_take_file(takes[0])
        seconds_held = frames / RATE
        print("power cut %.2f s after the capture began: %.2f s captured, %.2f s given back"
              % (killed - seen, captured, seconds_held), file=sys.stderr)
        self.assertLessEqual(seconds_held, captured + 0.5, "nothing but the take's own sound")
        self.assertGreaterEqual(seconds_held, captured - 1.0, "at most the last second is lost")
        self.restart_program("pelvaro-after-the-cut.log")
        self.assert_given_back(frames, wall)
        saved = self.file_path("nach-dem-ausfall.wav")
        self.save_as(saved, saved)
        channels, rate, width, saved_frames, samples = signal_check.read_wav(saved)
        self.assertEqual((channels, rate, width, saved_frames), (2, RATE, 2, frames))
        self.assertGreaterEqual(signal_check.tone_seconds(samples, rate, SINE_FREQUENCY), 0.8 * seconds_held - 0.5)
        self.close_and_wait()
        self.assertEqual(self.take_files(), [], "the user's close discards the take")
    def test_take_file_cut_by_another_program_ends_the_take(self):
        started = self.start_recording()
        time.sleep(max(0.0, 2.0 - (time.monotonic() - started)))
        takes = self.take_files()
        self.assertEqual(len(takes), 1)
        # Another program cuts the take file to nothing.
        os.truncate(takes[0], 0)
        cut = time.monotonic()
        wait_until("the message", lambda: self.program.shown_window("alert"), 15)
        told = time.monotonic() - cut
        message = self.program.dismiss_message(timeout=5)
        self.assertTrue(self.program.alive(), "no signal killed pelvaro\n" + self.program.log())
        self.assertIsNotNone(message, "the take ends by itself")
        self.assertEqual(message.splitlines()[0],
                         "Die Aufnahme wurde beendet: Die Aufnahmedatei wurde von einem anderen Programm gekürzt.")
        self.wait_caption("Aufnahme", timeout=2)
        # What remains of the take is the program's to play and to save.
        if self.program.enabled(self.program.menu_item("Abspielen")):
            self.play_and_listen("monitor.wav", 5.0)
            self.assertTrue(self.program.alive(), "pelvaro lives through the playback\n" + self.program.log())
        saved = self.file_path("gekuerzt.wav")
        self.assertTrue(self.program.enabled(self.program.menu_item("Speichern")))
        self.save_as(saved, saved)
        channels, rate, width, frames, samples = signal_check.read_wav(saved)
        self.assertEqual((channels, rate, width), (2, RATE, 2))
        self.assertEqual(os.path.getsize(saved), 44 + frames * 4, "one PCM header, then the frames")
        if frames:
            self.assertGreaterEqual(signal_check.tone_seconds(samples, rate, SINE_FREQUENCY), 0.8 * frames / rate - 0.5,
                                    "what remains is the tone, no zeros in its place")
        print("take file cut %.2f s into the take; the message came %.2f s later; %.3f s remain"
              % (cut - started, told, frames / RATE), file=sys.stderr)
        self.assertIsNone(self.program.dismiss_message(timeout=0.5), "no further message")
        self.close_and_wait()

    def test_file_size_limit_ends_the_take_and_keeps_it(self):
        """Under a file size limit of 20 MB the window appears, and a take ends by itself at the limit."""
        self.close_and_wait()
        self.restart_program("pelvaro-limited.log", wrapper=("prlimit", "--fsize=%d" % FILE_SIZE_LIMIT))
        block = self.source_block_seconds(SINE_SOURCE)
        started = self.start_recording()
        # So short a take is told at its start how little room the limit leaves it.
        self.assertEqual(self.program.dismiss_message(timeout=10),
                         "Noch weniger als eine Minute, dann hat die Aufnahmedatei die größte Dateigröße erreicht, "
                         "die das System erlaubt.")
        message = self.program.dismiss_message(timeout=FILE_SIZE_LIMIT / (RATE * 4) + 30)
        ended = time.monotonic() - started
        self.assertTrue(self.program.alive(), "no signal killed pelvaro\n" + self.program.log())
        self.assertEqual(message, "Die Aufnahme wurde beendet: Die Aufnahmedatei hat die größte Dateigröße "
                                  "erreicht, die das System erlaubt.")
        self.wait_caption("Aufnahme", timeout=2)
        self.assertTrue(self.program.enabled(self.program.menu_item("Abspielen")))
        saved = self.file_path("begrenzt.wav")
        self.save_as(saved, saved)
        # The limit, not the clock, decides its length: what fits below it, all of it the tone.
        seconds = self.assert_tone_recording(saved, Span(0.0, ended), block)
        self.assertLessEqual(os.path.getsize(saved), FILE_SIZE_LIMIT)
        self.assertGreaterEqual(os.path.getsize(saved) + (1 << 20), FILE_SIZE_LIMIT, "the room below the limit is used")
        print("the file size limit ended the take after %.2f s; saved %.3f s" % (ended, seconds), file=sys.stderr)
        self.close_and_wait()
        self.assertEqual(self.take_files(), [])

    def test_frozen_cache_costs_the_take_nothing(self):
        # The cache folder on a loop file system of its own, frozen for 10 s during a take.
        self.close_and_wait()
        folder = self.take_folder()
        os.makedirs(folder, mode=0o700, exist_ok=True)
        store = self.file_path("cache.img")
        steps = [["truncate", "-s", "320M", store], ["mkfs.ext4", "-q", "-F", store],
                 ["mount", "-o", "loop", store, folder]]
        for step in steps:
            made = subprocess.run(step, capture_output=True, text=True, timeout=60)
            if made.returncode != 0:
                why = "no loop file system for the cache: %s: %s" % (" ".join(step), made.stderr.strip())
                if os.environ.get("CI") == "true" and os.path.exists("/dev/loop-control"):
                    self.fail(why)
                self.skipTest(why)
        self.addCleanup(subprocess.run, ["umount", "-l", folder], timeout=20)
        os.rmdir(os.path.join(folder, "lost+found"))
        os.chmod(folder, 0o700)
        self.restart_program("pelvaro-frozen-cache.log")
        block = self.source_block_seconds(SINE_SOURCE)
        started = self.start_recording()
        wait_until("the take file", lambda: self.take_files(), 10)
        # Thawed in any case, before the file system goes.
        self.addCleanup(subprocess.run, ["fsfreeze", "-u", folder], capture_output=True, timeout=20)
        subprocess.run(["fsfreeze", "-f", folder], check=True, timeout=20)
        frozen = time.monotonic()
        # The window answers meanwhile.
        while time.monotonic() - frozen < 10.0:
            self.assertTrue(self.program.menu_item("Stopp"), "the window answers while the disk is frozen")
            time.sleep(1.0)
        subprocess.run(["fsfreeze", "-u", folder], check=True, timeout=20)
        time.sleep(max(0.0, 13.0 - (time.monotonic() - started)))
        self.program.click_menu("Stopp")
        elapsed = time.monotonic() - started
        self.wait_caption("Aufnahme")
        message = self.program.dismiss_message(timeout=2)
        self.assertNotIn("Lücke", message or "", "no gap is told")
        self.assertTrue(self.program.alive(), "pelvaro lives\n" + self.program.log())
        saved = self.file_path("gefroren.wav")
        self.save_as(saved, saved)
        seconds = self.assert_tone_recording(saved, Span(elapsed, time.monotonic() - started), block)
        print("a take of %.2f s between the clicks with its disk frozen for 10 s; saved %.3f s"
              % (elapsed, seconds), file=sys.stderr)
        self.close_and_wait()
        self.assertEqual(self.take_files(), [])

    def test_another_programs_take_is_not_offered(self):
        self.start_recording()
        first = self.program
        second = window.Program(self.session, PELVARO, "second.log")
        self.addCleanup(second.end)
        self.assertIsNone(second.dismiss_message(timeout=2), "no take is offered")
        self.assertFalse(second.enabled(second.menu_item("Abspielen")))
        self.assertFalse(second.enabled(second.menu_item("Speichern")))
        held = self.take_files()
        self.assertEqual(len(held), 1)
        self.program = second
        self.close_and_wait()
        self.assertEqual(self.take_files(), held, "the other program's take is untouched")
        self.program = first
        self.program.click_menu("Stopp")
        self.wait_caption("Aufnahme")
        self.close_and_wait()
        self.assertEqual(self.take_files(), [])

    def test_record_play_save(self):
        program = self.program
        self.assertEqual(program.menu_captions(), ["Aufnahme", "Abspielen", "Speichern", "Info"])
        sine = self.source_description(SINE_SOURCE)
        monitor = self.source_description(NULL_MONITOR)
        self.assertEqual(program.combo_text(), sine, "the server's default source is selected at start")

        # Another input, then the tone again: each choice reads that input's level into the slider.
        self.pulse.pactl("set-source-volume", NULL_MONITOR, "%d%%" % LEVEL_OF_OTHER_INPUT)
        program.choose_input(monitor)
        wait_until("the monitor's level on the slider",
                   lambda: program.slider_value() == LEVEL_OF_OTHER_INPUT, 10)
        self.assertEqual(program.level_label(), "%d %%" % LEVEL_OF_OTHER_INPUT)
        program.choose_input(sine)
        wait_until("the tone's level on the slider", lambda: program.slider_value() == 100, 10)
        self.assertEqual(program.level_label(), "100 %")

        # The slider, with the keyboard: three line steps of 10 down, one page step of 2 up.
        program.click_slider_handle()
        start_value = program.slider_value()
        program.press("Left", "Left", "Left", "Prior")
        wanted = start_value - 30 + 2
        wait_until("the slider at %d" % wanted, lambda: program.slider_value() == wanted, 10)
        wait_until("the label to show the level", lambda: program.level_label() == "%d %%" % wanted, 10)
        self.assertEqual(set(self.pulse.volume_percents(SINE_SOURCE)), {wanted},
                         "the server reports the slider's level for the chosen input")
        self.assertEqual(set(self.pulse.volume_percents(NULL_MONITOR)), {LEVEL_OF_OTHER_INPUT},
                         "the other input is untouched")

        block = self.source_block_seconds(SINE_SOURCE)
        elapsed = self.record(2.0)
        self.assertTrue(program.enabled(program.menu_item("Abspielen")))
        self.assertTrue(program.enabled(program.menu_item("Speichern")))

        heard, listened = self.play_and_listen("monitor.wav", elapsed.latest + block + 1.0)

        saved = self.file_path("aufnahme.wav")
        self.save_as(saved, saved)
        seconds = self.assert_tone_recording(saved, elapsed, block)

        heard_seconds = self.tone_heard(heard)
        self.assertGreaterEqual(heard_seconds, 0.75 * seconds - 0.5,
                                "seconds of the 440 Hz tone on the null sink's monitor")
        print("recorded for %.2f s between the clicks; saved %.3f s (source block %.1f s); "
              "%.2f s of tone heard on the monitor in %.2f s" % (elapsed.seconds, seconds, block, heard_seconds, listened), file=sys.stderr)

        self.close_and_wait()

    def test_server_killed_during_recording(self):
        program = self.program
        block = self.source_block_seconds(SINE_SOURCE)
        until_kill, message, latency = self.record_for_ending(1.5, SINE_SOURCE, self.pulse.kill)
        # The window finished the recording by itself and said why; with the server gone no playback
        # stream can be made, so play stays off, and the recording can still be saved.
        self.assertEqual(message, "Die Aufnahme wurde beendet: Die Verbindung zum Sound-Server ist abgebrochen.")
        self.assertFalse(program.enabled(program.menu_item("Abspielen")))
        self.assertTrue(program.enabled(program.menu_item("Speichern")))

        # A name without extension gets ".wav", the first three characters of the default extension.
        saved = self.file_path("abbruch.wav")
        self.save_as(self.file_path("abbruch"), saved)
        seconds = self.assert_tone_recording(saved, until_kill, block)
        print("server killed %.2f s into the recording; message after %.2f s; saved %.3f s (source block %.1f s)"
              % (until_kill.seconds, latency, seconds, block), file=sys.stderr)

        self.close_and_wait()

    def test_terminated_during_recording_ends_cleanly(self):
        """A session's end or a shutdown ends the program with SIGTERM: it stops its capture and ends
        as after its last window, rather than being killed by the signal."""
        wall = time.time()
        self.start_recording()
        time.sleep(1.0)
        self.program.process.send_signal(signal.SIGTERM)
        code = self.program.wait_exit(20)
        self.assertIsNotNone(code, "pelvaro did not end after SIGTERM\n" + self.program.log())
        self.assertEqual(code, 0, "pelvaro's exit code after SIGTERM\n" + self.program.log())
        # Its take file stays, a valid WAV file, and the next start gives the take back.
        takes = self.take_files()
        self.assertEqual(len(takes), 1, "the take file is left after SIGTERM")
        frames = self.assert_left_take_file(takes[0])
        self.assertGreater(frames, 0)
        self.restart_program("pelvaro-after-sigterm.log")
        self.assert_given_back(frames, wall)
        self.close_and_wait()
        self.assertEqual(self.take_files(), [], "the user's close discards the take")

    def test_failed_start_after_a_given_back_take_keeps_it(self):
        """A take given back after a kill, then a record click while the server is held (SIGSTOP): the
        start fails, and the given-back take stays in its file, savable, until a start that runs."""
        wall = time.time()
        self.start_recording()
        time.sleep(1.5)
        self.kill_program()
        takes = self.take_files()
        self.assertEqual(len(takes), 1, "the killed take's file is left")
        frames = self.assert_left_take_file(takes[0])
        self.restart_program("pelvaro-given-back.log")
        self.assert_given_back(frames, wall)

        self.pulse.hold()
        try:
            self.program.click_menu("Aufnahme")
            text = self.program.dismiss_message(timeout=30)
        finally:
            self.pulse.go_on()
        self.assertEqual(text, "Aufnahme ist nicht möglich", "the start failed\n" + self.program.log())
        self.wait_caption("Aufnahme", timeout=5)
        self.assertEqual(self.take_files(), takes, "the given-back take's file is still there")
        self.assertTrue(self.program.enabled(self.program.menu_item("Speichern")))
        saved = self.file_path("nach-fehlstart.wav")
        self.save_as(saved, saved)
        channels, rate, width, saved_frames, samples = signal_check.read_wav(saved)
        self.assertEqual((channels, rate, width, saved_frames), (2, RATE, 2, frames), "the save gives the take")
        self.assertGreaterEqual(signal_check.tone_seconds(samples, rate, SINE_FREQUENCY), 0.8 * frames / RATE - 0.5)
        self.close_and_wait()
        self.assertEqual(self.take_files(), [], "the user's close discards the take")

    def test_terminated_while_the_start_up_message_shows(self):
        """With no sound server the start ends with its message; SIGTERM meanwhile ends the program at
        once, as it does whatever shows."""
        self.program.end()
        self.pulse.stop()
        self.program = window.Program(self.session, PELVARO, "pelvaro-no-server.log", wait_for_window=False)
        alert = wait_until("the start-up message", lambda: self.program.shown_window("alert"), 30)
        text = " ".join(window.name_of(a) for a in window.walk(alert)
                        if window.role_of(a) == "label" and window.name_of(a))
        self.assertEqual(text, "Aufnahmegerät kann nicht gestartet werden")
        signalled = time.monotonic()
        self.program.process.send_signal(signal.SIGTERM)
        code = self.program.wait_exit(20)
        took = time.monotonic() - signalled
        self.assertIsNotNone(code, "pelvaro did not end after SIGTERM\n" + self.program.log())
        self.assertEqual(code, 0, "pelvaro's exit code after SIGTERM\n" + self.program.log())
        print("ended %.2f s after SIGTERM during the start-up message" % took, file=sys.stderr)
        self.assertLess(took, 5.0, "ended within 5 s of SIGTERM")
        self.assertNotIn("still not ended", self.program.log(), "it ended by itself, not by its last resort")

    def test_source_loaded_while_running_is_listed(self):
        self.pulse.add_tone_source(NEW_SOURCE, NEW_FREQUENCY)
        added = time.monotonic()
        description = self.source_description(NEW_SOURCE)
        time.sleep(LISTED_WITHIN)
        names = self.input_names()
        self.assertIn(description, names, "listed within %.1f s of being loaded" % (time.monotonic() - added))
        self.assertEqual(names, [e["Description"] for e in self.pulse.objects("sources")], "in the server's order")
        self.assertEqual(self.program.combo_text(), self.source_description(SINE_SOURCE),
                         "the selection stays on its source")
        self.close_and_wait()

    def test_device_plugged_in_again_records_its_new_tone(self):
        program = self.program
        description = self.plug_in_and_choose(NEW_FREQUENCY)

        # Unplugged: the list falls back to the server's default source.
        self.pulse.remove_source(NEW_SOURCE)
        wait_until("the default source selected", lambda: program.combo_text() == self.source_description(SINE_SOURCE),
                   LISTED_WITHIN + 2)
        self.assertNotIn(description, self.input_names())

        # Plugged in again, now with another tone: chosen and recorded, the file carries the new tone.
        self.plug_in_and_choose(REPLUGGED_FREQUENCY)
        block = self.source_block_seconds(NEW_SOURCE)
        elapsed = self.record(2.0, source=NEW_SOURCE)
        saved = self.file_path("wieder.wav")
        self.save_as(saved, saved)
        self.assert_tone_recording(saved, elapsed, block, frequency=REPLUGGED_FREQUENCY)
        self.close_and_wait()

    def test_device_replugged_while_idle_is_chosen_again(self):
        program = self.program
        description = self.plug_in_and_choose(NEW_FREQUENCY)

        # Unplugged while idle: the default stands in, shown in the list.
        self.pulse.remove_source(NEW_SOURCE)
        wait_until("the default source shown", lambda: program.combo_text() == self.source_description(SINE_SOURCE),
                   LISTED_WITHIN + 2)

        # Plugged back with another tone and not picked again: it is the choice still, and recorded.
        self.pulse.add_tone_source(NEW_SOURCE, REPLUGGED_FREQUENCY)
        wait_until("the replugged device selected by itself", lambda: program.combo_text() == description,
                   LISTED_WITHIN + 2)
        block = self.source_block_seconds(NEW_SOURCE)
        elapsed = self.record(2.0, source=NEW_SOURCE)
        saved = self.file_path("zurueck.wav")
        self.save_as(saved, saved)
        self.assert_tone_recording(saved, elapsed, block, frequency=REPLUGGED_FREQUENCY)
        self.close_and_wait()

    def test_level_changed_elsewhere_shows_and_stays(self):
        program = self.program
        # A raw volume between two percent steps: writing the shown percent back would change it.
        self.pulse.pactl("set-source-volume", SINE_SOURCE, str(RAW_VOLUME))
        changed = time.monotonic()
        wanted = "%d %%" % round(100.0 * RAW_VOLUME / 65536)
        wait_until("the label to show " + wanted, lambda: program.level_label() == wanted, GIVE_UP_AFTER)
        shown_after = time.monotonic() - changed
        self.assertEqual(program.slider_value(), round(100.0 * RAW_VOLUME / 65536))
        time.sleep(1.0)
        raw = [int(v) for v in re.findall(r"(\d+) /", self.pulse.source(SINE_SOURCE)["Volume"])]
        self.assertTrue(raw and set(raw) == {RAW_VOLUME}, "the server keeps the volume pactl set: %r" % raw)
        print("level shown %.2f s after pactl set it" % shown_after, file=sys.stderr)
        self.close_and_wait()

    def notification_service(self):
        """A notification service on the desktop's bus for this test, recording what it was asked."""
        notifications = desktop.NotificationService(self.session.folder, DESKTOP.bus.address)
        self.addCleanup(notifications.stop)
        notifications.start()
        return notifications

    def test_muted_source_tells_its_silent_start(self):
        notifications = self.notification_service()
        self.pulse.pactl("set-source-mute", SINE_SOURCE, "1")
        before_click = time.monotonic()
        clicked = self.start_recording()
        shown = wait_until("the silent start's notification", notifications.notifications, GIVE_UP_AFTER)
        seen = time.monotonic()
        told = seen - clicked
        # The source hands out no more than its pipe holds ahead of the clock (under 0.1 s): told
        # sooner, the program judged fewer than 10 s.
        self.assertGreaterEqual(seen - before_click, SILENT_START_SECONDS - 0.2)
        self.assertEqual(shown, [dict(app="Pelvaro", replaces=0, icon="de.pelvaro.Pelvaro",
                                      summary="Von der Aufnahmequelle kommt kein Ton.",
                                      body="Sie ist auf dem Sound-Server stummgeschaltet.",
                                      hints={"desktop-entry": "de.pelvaro.Pelvaro", "image-path": "de.pelvaro.Pelvaro",
                                             "urgency": 1})])
        self.program.click_menu("Stopp")
        message = self.program.dismiss_message(timeout=10)
        self.assertTrue(message and message.startswith("Die Aufnahme ist still"), message)
        self.assertEqual(len(notifications.notifications()), 1, "one notification of its kind")
        print("silent start told %.2f s after the click" % told, file=sys.stderr)
        self.close_and_wait()

    def test_input_away_back_and_gone_are_told(self):
        notifications = self.notification_service()

        def shown(count, what, timeout=10):
            return wait_until(what, lambda: len(notifications.notifications()) >= count and notifications.notifications(),
                              timeout)

        self.plug_in_and_choose(NEW_FREQUENCY)
        self.start_recording(NEW_SOURCE)
        time.sleep(BEFORE_GLITCH)
        self.pulse.remove_source(NEW_SOURCE)
        shown(1, "the absence's notification")
        time.sleep(AWAY_SECONDS)
        self.pulse.add_tone_source(NEW_SOURCE, NEW_FREQUENCY)
        self.wait_reading_again(NEW_SOURCE, RESUMED_WITHIN)
        shown(2, "the return's notification")
        # Gone for good: its absence within the minute is not told again, its end is.
        self.pulse.remove_source(NEW_SOURCE)
        wait_until("the message", lambda: self.program.shown_window("alert"), RESUME_WAIT + 10)
        told = shown(3, "the end's notification")
        # The window's message, with the gap below its first line.
        first_line = self.program.dismiss_message(timeout=5).splitlines()[0]
        self.assertEqual(first_line, "Die Aufnahme wurde beendet: Die Aufnahmequelle ist nicht mehr verfügbar.")

        self.assertEqual(told[0]["summary"], "Die Aufnahmequelle ist weg.")
        self.assertEqual(told[0]["body"], "Die Aufnahme wartet bis zu 30 s auf sie.")
        back = re.fullmatch(r"Die Aufnahme läuft weiter; die Lücke von (\d+),(\d) s ist mit Stille gefüllt\.",
                            told[1]["summary"])
        self.assertIsNotNone(back, told[1]["summary"])
        self.assertGreaterEqual(int(back.group(1)) + int(back.group(2)) / 10, AWAY_SECONDS - GAP_SLACK)
        self.assertEqual((told[2]["summary"], told[2]["body"]), (first_line, ""))
        self.assertEqual([n["hints"]["urgency"] for n in told], [1, 1, 2], "the end is critical")
        for notification in told:
            self.assertEqual((notification["app"], notification["icon"], notification["hints"]["desktop-entry"]),
                             ("Pelvaro", "de.pelvaro.Pelvaro", "de.pelvaro.Pelvaro"))
        self.assertEqual(len(notifications.notifications()), 3, "one of each kind")
        self.close_and_wait()

    def test_chosen_input_removed_during_recording(self):
        program = self.program
        self.plug_in_and_choose(NEW_FREQUENCY)
        block = self.source_block_seconds(NEW_SOURCE)
        until_removed, message, latency = self.record_for_ending(
            2.0, NEW_SOURCE, lambda: self.pulse.remove_source(NEW_SOURCE))
        self.assertEqual(message, "Die Aufnahme wurde beendet: Die Aufnahmequelle ist nicht mehr verfügbar.")
        self.assertTrue(program.enabled(program.menu_item("Abspielen")))
        self.assertTrue(program.enabled(program.menu_item("Speichern")))
        self.assertEqual(program.combo_text(), self.source_description(SINE_SOURCE),
                         "the server's default source is selected again")

        saved = self.file_path("entfernt.wav")
        self.save_as(saved, saved)
        seconds = self.assert_tone_recording(saved, until_removed, block, frequency=NEW_FREQUENCY)
        print("source removed %.2f s into the recording; message after %.2f s; saved %.3f s"
              % (until_removed.seconds, latency, seconds), file=sys.stderr)
        self.close_and_wait()

    def test_server_restarted_while_idle_then_records(self):
        program = self.program
        sine = self.source_description(SINE_SOURCE)
        self.pulse.kill()
        time.sleep(0.5)
        self.assertTrue(program.alive(), "pelvaro survived the server's end\n" + program.log())
        # The click comes as soon as the server is back with its devices, before the library's own
        # reconnect may have come: the window still shows the old list, and the record command
        # connects at once.
        self.pulse.restart()
        block = self.source_block_seconds(SINE_SOURCE)
        elapsed = self.record(2.0)
        self.assertTrue(program.enabled(program.menu_item("Abspielen")))
        saved = self.file_path("neustart.wav")
        self.save_as(saved, saved)
        self.assert_tone_recording(saved, elapsed, block)
        self.assertIsNone(program.dismiss_message(timeout=0.5), "no message")
        # The library is connected again: list, selection and level are the server's.
        wait_until("the program's connection to the restarted server",
                   lambda: self.program_clients(), 10)
        wait_until("the tone's source selected", lambda: program.combo_text() == sine, 15)
        wait_until("the tone's level on the slider", lambda: program.slider_value() == 100, 10)
        self.close_and_wait()

    def test_device_replugged_during_recording_goes_on(self):
        self.plug_in_and_choose(NEW_FREQUENCY)
        # The same device comes back, now with another tone.
        self.record_through_absence(NEW_SOURCE, lambda: self.pulse.remove_source(NEW_SOURCE),
                                    lambda: self.pulse.add_tone_source(NEW_SOURCE, REPLUGGED_FREQUENCY),
                                    NEW_FREQUENCY, REPLUGGED_FREQUENCY, "umgesteckt.wav")

    def test_server_restarted_during_recording_goes_on(self):
        self.record_through_absence(SINE_SOURCE, self.pulse.kill, self.pulse.restart,
                                    SINE_FREQUENCY, SINE_FREQUENCY, "neu_gestartet.wav")

def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--pelvaro", required=True)
    parser.add_argument("--server-kind", choices=desktop.SERVER_KINDS, default="PulseAudio")
    parser.add_argument("--forgetful-disk")
    args, rest = parser.parse_known_args()
    global PELVARO, SERVER_KIND, FORGETFUL_DISK
    PELVARO = os.path.abspath(args.pelvaro)
    SERVER_KIND = args.server_kind
    FORGETFUL_DISK = os.path.abspath(args.forgetful_disk) if args.forgetful_disk else None
    missing = desktop.missing_programs(SERVER_KIND)
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        missing.append("pyatspi (python3-pyatspi)")
    if missing:
        print("%s cannot be tested: not installed: %s" % (SERVER_KIND, ", ".join(missing)))
        return 1 if os.environ.get("CI", "") not in ("", "0", "false") else 77
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
