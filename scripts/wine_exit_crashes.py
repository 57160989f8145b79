#!/usr/bin/env python3
"""Reruns, once, the Wine tests that Wine broke before they started or after they had finished.

Under load, Wine 8 now and then kills a process with SIGSEGV while the process
exits: a Wine thread that is still starting looks up its TEB after the exit
has freed it. The test's own report is then complete and passing, the
library's detach has written its last console line, and ctest still counts a
crash. This script reads ctest's JUnit file, reruns each such test once with
ctest, and marks in the file each one that passes then as passed, so that the
file's counts are the run's. A test whose report is incomplete, or has a
failure in it, is never rerun.

The other case: under load Wine now and then fails to start a program at all.
Its output is then empty: not even the library's first console line at load,
so nothing of the test or of the library ran. Such a test is rerun once too.

And a test in whose output Wine says that a program lost its server ("wine
client error"): the server went away under the test, which then measured
Wine, not quelvo. It is rerun once.

    wine_exit_crashes.py JUNIT_XML   (in the ctest build directory)
"""
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

LAST_DETACH_LINE = "quelvoPlc_free"
WINE_SERVER_LOST = "wine client error:"


def ctest_pattern(name):
    """The test's name as a CMake regular expression that matches only it."""
    return "^" + "".join("\\" + ch if ch in "^$.[]*+?|()\\" else ch for ch in name) + "$"


def crashed_after_finishing(case):
    if case.get("status") != "fail":
        return False
    out = case.findtext("system-out") or ""
    lines = [line.rstrip() for line in out.splitlines() if line.strip()]
    if not lines or lines[-1] != LAST_DETACH_LINE:
        return False
    if any(line.startswith("[  FAILED  ]") for line in lines):
        return False
    # gtest's closing lines: every test ran, and none of them failed.
    return any(re.match(r"\[==========\] \d+ tests? from \d+ test suites? ran\.", line) for line in lines) and any(
        line.startswith("[  PASSED  ]") for line in lines
    )


def never_started(case):
    """Failed with no output at all: Wine did not start the program."""
    return case.get("status") == "fail" and not (case.findtext("system-out") or "").strip()


def lost_the_wine_server(case):
    """Failed where a program under test could no longer reach Wine's server."""
    return case.get("status") == "fail" and WINE_SERVER_LOST in (case.findtext("system-out") or "")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    tree = ET.parse(sys.argv[1])
    failed = [c for c in tree.getroot().iter("testcase") if c.get("status") == "fail"]
    passed_again = 0
    for case in failed:
        if crashed_after_finishing(case):
            why = "crashed in Wine's process exit after a complete, passing report"
        elif never_started(case):
            why = "printed nothing at all: Wine did not start it"
        elif lost_the_wine_server(case):
            why = "lost Wine's server"
        else:
            continue
        name = case.get("name")
        print(f"== {name}: {why}; running it again")
        rerun = subprocess.run(["ctest", "-R", ctest_pattern(name), "--no-tests=error", "--output-on-failure"])
        if rerun.returncode == 0:
            passed_again += 1
            case.set("status", "run")
            for failure in case.findall("failure"):
                case.remove(failure)
            out = case.find("system-out")
            if out is not None:
                out.text = (out.text or "") + f"\n(passed when run again: it {why})\n"
        else:
            print(f"== {name}: failed again")
    if passed_again:
        root = tree.getroot()
        root.set("failures", str(int(root.get("failures", "0")) - passed_again))
        tree.write(sys.argv[1], encoding="UTF-8", xml_declaration=True)
        print(f"== {passed_again} of {len(failed)} failed tests passed when run again")
    return 0


if __name__ == "__main__":
    sys.exit(main())
