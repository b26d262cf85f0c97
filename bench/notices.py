"""What the user sees while a take runs quietly, on each kind of sound server the machine has: how soon the
window answers a stop, and how soon the desktop is told what a take meets.

    figure stop_answer_seconds_<server> <click on "Stopp" in a steady take until the record command
        reads "Aufnahme" again>
    figure silent_start_told_seconds_<server> <click on "Aufnahme" with the input muted until the desktop's
        notification "Von der Aufnahmequelle kommt kein Ton." arrives>
    figure input_gone_told_seconds_<server> <the chosen input removed on the server in a steady take until
        the notification "Die Aufnahmequelle ist weg." arrives>
    figure first_clipping_told_seconds_<server> <the input's tone turned to a full-scale square wave in a
        steady take until the notification "Die Aufnahme ist übersteuert (bei ...)." arrives>

    /usr/bin/python3 bench/notices.py --build BUILD_DIR [--rounds N] [--kinds pulseaudio,pipewire]

Each figure is the median of its rounds, printed on standard error with its rounds, its goal and whether
the goal is met. A round runs each case in a program of its own (a home of its own, on the kind's private
server, on a private desktop as in wakeups.py), and a steady take is one that has run for STEADY_SECONDS,
well past the first second that a capture hands on as it comes. The stop is clicked in a take from the
null sink's monitor while a player plays a tone into the sink (a source that hands out its data as a
sound card's input does), and, for information, in one from the server's pipe source. The other cases
record pipe sources, fed in real time: the muted one, one removed, and one whose tone turns to a square
wave at full scale.

The desktop's notification service is python-dbusmock's; its calls are read every POLL_SECONDS, and the
record command's caption as often: a figure is late by at most about that much.

Lines that do not start with "figure" go to standard error. A missed goal is only reported; the exit code
is non-zero when a measurement cannot be made, and 77 when no server kind or desktop program is there.
"""

import argparse
import concurrent.futures
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import desktop  # noqa: E402
from desktop import wait_until  # noqa: E402
from program_bench import MeasurementFailed, find_executable  # noqa: E402
from wakeups import (KINDS, TonePlayer, add_kinds_option, click_record, info, measurable_kinds,  # noqa: E402
                     measured, program_on)

# Each figure's goal in seconds, by its name without its unit and server kind.
GOALS = {
    "stop_answer": 0.5,
    "silent_start_told": 12.0,
    "input_gone_told": 1.0,
    "first_clipping_told": 2.0,
}
# Past the capture's first second, handed on as it comes, and the server's settling of its latency.
STEADY_SECONDS = 3.0
POLL_SECONDS = 0.02
# How long a case waits for what it measures before the measurement counts as failed.
GIVE_UP_AFTER = 60.0

SILENT_START = "Von der Aufnahmequelle kommt kein Ton."
INPUT_GONE = "Die Aufnahmequelle ist weg."
CLIPPING = "Die Aufnahme ist übersteuert"
# The pipe sources of the cases that remove an input or make it clip.
GOING_SOURCE = "pelvaro_going"
CLIPPING_SOURCE = "pelvaro_clipping"


def told(notifications, before, summary, program):
    """Waits until the desktop is told `summary` (the start of a notification's summary) in a notification
    after the first `before`; answers the time it was seen."""
    def probe():
        if not program.alive():
            raise MeasurementFailed("pelvaro ended during the take:\n" + program.log())
        return any(n["summary"].startswith(summary) for n in notifications.notifications()[before:])
    wait_until("the notification %r" % summary, probe, GIVE_UP_AFTER, interval=POLL_SECONDS)
    return time.monotonic()


def steady_take(program):
    """Starts a take with a click and lets it run until it is steady."""
    click_record(program, "Stopp")
    time.sleep(STEADY_SECONDS)


def stop_answer_on(session, pelvaro, source):
    program = program_on(session, pelvaro, source)
    try:
        steady_take(program)
        return click_record(program, "Aufnahme")
    finally:
        program.end()


def stop_answer(session, pelvaro, notifications):
    """The stop of a take from the null sink's monitor; beside it, for information, that of a take from the
    pipe source, whose server passes each write on at once and holds back nothing a stop waits for."""
    piped = stop_answer_on(session, pelvaro, desktop.SINE_SOURCE)
    info("%s: the stop of a take from the pipe source answered in %.3f s (information)"
         % (session.pulse.kind, piped))
    return stop_answer_on(session, pelvaro, desktop.NULL_MONITOR)


def silent_start_told(session, pelvaro, notifications):
    session.pulse.pactl("set-source-mute", desktop.SINE_SOURCE, "1")
    try:
        program = program_on(session, pelvaro, desktop.SINE_SOURCE)
        try:
            before = len(notifications.notifications())
            program.click_menu("Aufnahme")
            clicked = time.monotonic()
            return told(notifications, before, SILENT_START, program) - clicked
        finally:
            program.end()
    finally:
        session.pulse.pactl("set-source-mute", desktop.SINE_SOURCE, "0")


def told_in_steady_take(session, pelvaro, notifications, source, event, summary):
    """Records the pipe source `source`, plugged in for the case, in a steady take, and runs `event`, which
    makes happen what the desktop is to be told of. Answers the seconds from the start of `event` until
    the notification `summary` arrives."""
    session.pulse.add_tone_source(source, desktop.SINE_FREQUENCY)
    try:
        program = program_on(session, pelvaro, source)
        try:
            steady_take(program)
            before = len(notifications.notifications())
            # An event may take a while to return (a removal waits until the server no longer lists
            # the source): the notification is watched for beside it.
            with concurrent.futures.ThreadPoolExecutor(1) as beside:
                began = time.monotonic()
                happening = beside.submit(event)
                seconds = told(notifications, before, summary, program) - began
                happening.result()
            return seconds
        finally:
            program.end()
    finally:
        if source in session.pulse.tones:
            session.pulse.remove_source(source)


def input_gone_told(session, pelvaro, notifications):
    return told_in_steady_take(session, pelvaro, notifications, GOING_SOURCE,
                               lambda: session.pulse.remove_source(GOING_SOURCE), INPUT_GONE)


def first_clipping_told(session, pelvaro, notifications):
    return told_in_steady_take(session, pelvaro, notifications, CLIPPING_SOURCE,
                               lambda: session.pulse.clip_source(CLIPPING_SOURCE), CLIPPING)


CASES = (stop_answer, silent_start_told, input_gone_told, first_clipping_told)


def run(args, kinds):
    pelvaro = find_executable(args.build, "pelvaro")
    with desktop.Desktop() as place:
        # The program asks logind for a sleep lock while it records: the system bus leads nowhere here.
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(place.folder, "no-system-bus")
        notifications = desktop.NotificationService(place.folder, place.bus.address)
        notifications.start()
        try:
            for kind in kinds:
                measure_kind(args, kind, place, pelvaro, notifications)
        finally:
            notifications.stop()


def measure_kind(args, kind, place, pelvaro, notifications):
    session = desktop.Session(place, "notices-" + kind, KINDS[kind])
    session.pulse.start()
    try:
        seconds = {case.__name__: [] for case in CASES}
        with TonePlayer(session):
            for number in range(args.rounds):
                for case in CASES:
                    took = case(session, pelvaro, notifications)
                    info("%s, round %d: %s %.3f s" % (KINDS[kind], number + 1, case.__name__, took))
                    seconds[case.__name__].append(took)
    finally:
        session.pulse.stop()
    for name, values in seconds.items():
        median = statistics.median(values)
        goal = GOALS[name]
        info("%s_seconds_%s: median %.3f s of %s; goal <= %g s: %s"
             % (name, kind, median, ", ".join("%.3f" % v for v in values), goal,
                "met" if median <= goal else "MISSED"))
        print("figure %s_seconds_%s %.3f" % (name, kind, median), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the build folder that holds pelvaro")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of each case; the median counts (default 3)")
    add_kinds_option(parser)
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    kinds = measurable_kinds(parser, args, "notices")
    try:
        import dbusmock  # noqa: F401
    except ImportError:
        info("notices: missing python-dbusmock (python3-dbusmock)")
        return 77
    if not kinds:
        return 77
    return measured("notices", run, args, kinds)


if __name__ == "__main__":
    sys.exit(main())
