"""End-to-end tests of the built `pelvaro` on a real X display (Xvfb) with a private sound server.

The program is used as a person would use it: inputs picked in the drop-down list, the slider moved
with the keyboard, the menu commands clicked, the file name typed into the real save dialog, the window
closed. The checks look at what came out: the saved file, and what the sound server saw.

    pelvaro_e2e.py --pelvaro PATH [--server-kind PulseAudio|PipeWire] [unittest arguments, e.g. a test name]

Exit code 77 when a program the desktop or the server kind needs is missing; under CI (CI=true) that
is a failure instead, since there every kind must be tested.
"""

import argparse
import os
import re
import signal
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

RATE = 96000
LEVEL_OF_OTHER_INPUT = 40
# How far the frames in a recording may fall short of, or exceed, the time between the two clicks:
# capture starts and ends with the server's latency, and a stop drops what is still in flight. On top of
# that a source may hand over a whole block of its latency at once, ahead of the clock
# (see source_block_seconds).
SHORT_BY = 0.75
LONG_BY = 0.25

DESKTOP = None
window = None


def setUpModule():
    global DESKTOP, window
    DESKTOP = desktop.Desktop(keep_folder=os.environ.get("PELVARO_E2E_KEEP") == "1")
    DESKTOP.__enter__()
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

    def wait_caption(self, caption, timeout=10):
        wait_until("the record command to read " + caption, lambda: self.program.menu_item(caption), timeout)

    def record(self, seconds_before_stop, between=None):
        """Clicks "Aufnahme", waits until the server shows the capture, lets it run, runs `between` (if
        given) and clicks "Stopp". Answers the seconds from the start click to `between` or to the stop."""
        self.program.click_menu("Aufnahme")
        started = time.monotonic()
        self.wait_caption("Stopp")
        outputs = wait_until("the program's capture stream on the server",
                             lambda: self.program_streams("source-outputs"), 10)
        sine_index = str(self.pulse.source(SINE_SOURCE)["index"])
        self.assertEqual([o["Source"] for o in outputs], [sine_index], "the capture reads the chosen input")
        self.assertFalse(self.program.enabled(self.program.menu_item("Abspielen")))
        self.assertFalse(self.program.enabled(self.program.menu_item("Speichern")))
        self.assertFalse(self.program.enabled(self.program.find("combo box", root=self.program.frame)))
        time.sleep(max(0.0, seconds_before_stop - (time.monotonic() - started)))
        elapsed = time.monotonic() - started
        if between is not None:
            between()
        self.program.click_menu("Stopp")
        if between is None:
            elapsed = time.monotonic() - started
        self.wait_caption("Aufnahme")
        return elapsed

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

    def assert_tone_recording(self, path, clock_seconds, block_seconds):
        """The file is a 96000 Hz stereo 16-bit WAV whose length fits `clock_seconds` of recording from a
        source that delivers up to `block_seconds` ahead, and it carries the tone."""
        min_seconds = clock_seconds - SHORT_BY
        max_seconds = clock_seconds + block_seconds + LONG_BY
        channels, rate, width, frames, samples = signal_check.read_wav(path)
        self.assertEqual((channels, rate, width), (2, RATE, 2), "stereo, 96000 Hz, 16 bit")
        seconds = frames / rate
        self.assertGreaterEqual(seconds, min_seconds)
        self.assertLessEqual(seconds, max_seconds)
        self.assertEqual(os.path.getsize(path), 44 + frames * 4, "one PCM header, then the frames")
        tone = signal_check.tone_seconds(samples, rate, SINE_FREQUENCY)
        self.assertGreaterEqual(tone, 0.8 * seconds - 0.5, "seconds carrying the 440 Hz tone")
        return seconds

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

        # Play: the tone comes out of the null sink, whose monitor is recorded meanwhile.
        heard = self.file_path("monitor.wav")
        recorder = self.pulse.record_monitor(heard)
        try:
            wait_until("parecord on the monitor", lambda: any(
                s["properties"].get("application.process.id") == str(recorder.pid)
                for s in self.pulse.objects("source-outputs")), 10)
            program.click_menu("Abspielen")
            played_at = time.monotonic()
            wait_until("the program's playback stream on the server",
                       lambda: self.program_streams("sink-inputs"), 10)
            # Until the stream is gone or the longest image the recording can have has been played.
            while self.program_streams("sink-inputs") and time.monotonic() - played_at < elapsed + block + 1.0:
                time.sleep(0.1)
            listened = time.monotonic() - played_at
        finally:
            recorder.send_signal(signal.SIGINT)
            recorder.wait(10)

        saved = self.file_path("aufnahme.wav")
        self.save_as(saved, saved)
        seconds = self.assert_tone_recording(saved, elapsed, block)

        _, rate, _, _, samples = signal_check.read_wav(heard)
        heard_seconds = signal_check.tone_seconds(samples, rate, SINE_FREQUENCY)
        self.assertGreaterEqual(heard_seconds, 0.75 * seconds - 0.5,
                                "seconds of the 440 Hz tone on the null sink's monitor")
        print("recorded for %.2f s between the clicks; saved %.3f s (source block %.1f s); "
              "%.2f s of tone heard on the monitor in %.2f s" % (elapsed, seconds, block, heard_seconds, listened), file=sys.stderr)

        self.close_and_wait()

    def test_server_killed_during_recording(self):
        program = self.program

        def kill_server():
            self.pulse.kill()
            # The program keeps answering while its capture has lost the server.
            wait_until("the window to answer", lambda: program.menu_item("Stopp") is not None, 10)
            time.sleep(0.5)
            self.assertTrue(program.alive(), "pelvaro survived the server's end\n" + program.log())

        block = self.source_block_seconds(SINE_SOURCE)
        until_kill = self.record(1.5, between=kill_server)
        # With the server gone no playback stream can be made: the message says so, play stays off,
        # and the recording can still be saved.
        message = program.dismiss_message(timeout=10)
        self.assertIsNotNone(message, "an error message after the stop")
        self.assertIn("Fehler! Wave-Datei konnte nicht erzeugt werden", message)
        self.assertFalse(program.enabled(program.menu_item("Abspielen")))
        self.assertTrue(program.enabled(program.menu_item("Speichern")))

        # A name without extension gets ".wav", the first three characters of the default extension.
        saved = self.file_path("abbruch.wav")
        self.save_as(self.file_path("abbruch"), saved)
        seconds = self.assert_tone_recording(saved, until_kill, block)
        print("server killed %.2f s into the recording; saved %.3f s (source block %.1f s; message: %r)"
              % (until_kill, seconds, block, message), file=sys.stderr)

        self.close_and_wait()


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--pelvaro", required=True)
    parser.add_argument("--server-kind", choices=desktop.SERVER_KINDS, default="PulseAudio")
    args, rest = parser.parse_known_args()
    global PELVARO, SERVER_KIND
    PELVARO = os.path.abspath(args.pelvaro)
    SERVER_KIND = args.server_kind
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
