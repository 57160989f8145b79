#!/usr/bin/env python3
"""Reruns, once, the Wine tests that crashed only after they had finished.

Under load, Wine 8 now and then kills a process with SIGSEGV while the process
exits: a Wine thread that is still starting looks up its TEB after the exit
has freed it. The test's own report is then complete and passing, the
library's detach has written its last console line, and ctest still counts a
crash. This script reads ctest's JUnit file, reruns each such test once with
ctest, and prints the run's summary line with the reruns' results in it.
A test whose report is incomplete, or has a failure in it, is never rerun.

    wine_exit_crashes.py JUNIT_XML   (in the ctest build directory)
"""
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

LAST_DETACH_LINE = "quelvoPlc_free"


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


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    cases = list(ET.parse(sys.argv[1]).getroot().iter("testcase"))
    counted = [c for c in cases if c.get("status") != "disabled"]
    failed = [c for c in counted if c.get("status") == "fail"]
    still_failing = len(failed)
    for case in failed:
        if not crashed_after_finishing(case):
            continue
        name = case.get("name")
        print(f"== {name}: crashed in Wine's process exit after a complete, passing report; running it again")
        rerun = subprocess.run(["ctest", "-R", ctest_pattern(name), "--output-on-failure"])
        if rerun.returncode == 0:
            still_failing -= 1
        else:
            print(f"== {name}: failed again")
    if still_failing != len(failed):
        total = len(counted)
        print(
            f"after the reruns: {100 * (total - still_failing) // total}% tests passed, "
            f"{still_failing} tests failed out of {total}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
