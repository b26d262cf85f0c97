#!/usr/bin/env python3
"""Prints the one line that ends ./test.sh: the sound servers the sound tests ran on, and those they could
not run on, with the reason. Reads the JUnit files that ctest wrote (--output-junit); a sound test is one
whose name ends with its server kind.

    sound-summary.py JUNIT...

Exits 1 under CI (CI set, not "false" or "0") when a kind did not run: there every kind must be tested.
"""

import os
import re
import shutil
import sys
import xml.etree.ElementTree as ElementTree

KINDS = {
    "PulseAudio": ("pulseaudio",),
    "PipeWire": ("pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon"),
}
CLIENT_TOOLS = ("pactl", "parecord", "paplay")


def count(paths):
    counts = {kind: {"passed": 0, "failed": 0, "skipped": 0} for kind in KINDS}
    for path in paths:
        if not os.path.exists(path):
            continue
        for case in ElementTree.parse(path).getroot().iter("testcase"):
            # gtest's value-parameterized names may carry "  # GetParam() = ..." after the kind.
            found = re.search(r"[/._](%s)(\s+#.*)?$" % "|".join(KINDS), case.get("name", ""))
            if not found:
                continue
            status = case.get("status")
            outcome = "passed" if status == "run" else "failed" if status == "fail" else "skipped"
            counts[found.group(1)][outcome] += 1
    return counts


def main(paths):
    counts = count(paths)
    ran, not_run = [], []
    for kind, tally in counts.items():
        missing = [p for p in KINDS[kind] + CLIENT_TOOLS if shutil.which(p) is None]
        if tally["passed"] + tally["failed"] > 0:
            text = "%d passed" % tally["passed"]
            if tally["failed"]:
                text += ", %d failed" % tally["failed"]
            if tally["skipped"]:
                text += ", %d skipped" % tally["skipped"]
            ran.append("%s (%s)" % (kind, text))
        elif missing:
            not_run.append("%s (not installed: %s)" % (kind, ", ".join(missing)))
        else:
            not_run.append("%s (no sound test ran%s)" % (kind, ", %d skipped" % tally["skipped"] if tally["skipped"] else ""))
    print("Sound tests ran on: %s; not run on: %s." % (" and ".join(ran) or "no server",
                                                        "; ".join(not_run) or "none"))
    under_ci = os.environ.get("CI", "") not in ("", "0", "false")
    return 1 if under_ci and not_run else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
