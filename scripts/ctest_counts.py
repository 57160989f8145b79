#!/usr/bin/env python3
"""Prints the passed and failed test cases of a ctest run, from its JUnit file.

    ctest_counts.py JUNIT_XML      prints "PASSED FAILED"

Counted as ctest counts them: a case skipped by its return code or output
passes, a case that could not run fails, a disabled case is not counted. Exits 1 when the file is missing or
unreadable, or holds no case.
"""
import sys
import xml.etree.ElementTree as ET


def counts(path):
    passed = failed = 0
    for case in ET.parse(path).getroot().iter("testcase"):
        status = case.get("status")
        if status == "disabled":
            continue
        skipped = case.find("skipped")
        # ctest marks a case that asked to be skipped "notrun" with its SKIP_ reason.
        if status == "run" or (status == "notrun" and skipped is not None and skipped.get("message", "").startswith("SKIP_")):
            passed += 1
        else:
            failed += 1
    return passed, failed


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        passed, failed = counts(sys.argv[1])
    except (OSError, ET.ParseError) as error:
        print(f"ctest_counts: {error}", file=sys.stderr)
        return 1
    if passed + failed == 0:
        print(f"ctest_counts: no test case in {sys.argv[1]}", file=sys.stderr)
        return 1
    print(passed, failed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
