#!/usr/bin/env python3
"""Prints the passed and failed test cases of a JUnit file: a ctest run's
(ctest --output-junit), or a test runner's of its own (the bindings' checks).

    ctest_counts.py JUNIT_XML            prints "PASSED FAILED"
    ctest_counts.py --failed JUNIT_XML   prints each failed case, one a line

Counted as ctest counts them: a case skipped by its return code or output
passes, a case that could not run fails, a disabled case is not counted. A
case with no ctest status fails when it holds a failure or an error, and
passes otherwise (skipped too). Exits 1 when the file is missing or
unreadable, or holds no case.
"""
import sys
import xml.etree.ElementTree as ET


def outcomes(path):
    """(name, passed) of each counted case."""
    cases = []
    for case in ET.parse(path).getroot().iter("testcase"):
        status = case.get("status")
        if status == "disabled":
            continue
        name = case.get("name", "?")
        classname = case.get("classname")
        if classname and classname != name:  # ctest names a case twice
            name = classname + "." + name
        if status is None:
            passed = case.find("failure") is None and case.find("error") is None
        else:
            skipped = case.find("skipped")
            # ctest marks a case that asked to be skipped "notrun" with its SKIP_ reason.
            passed = status == "run" or (
                status == "notrun" and skipped is not None and skipped.get("message", "").startswith("SKIP_")
            )
        cases.append((name, passed))
    return cases


def main():
    args = sys.argv[1:]
    failed_only = bool(args) and args[0] == "--failed"
    if failed_only:
        args = args[1:]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        cases = outcomes(args[0])
    except (OSError, ET.ParseError) as error:
        print(f"ctest_counts: {error}", file=sys.stderr)
        return 1
    if not cases:
        print(f"ctest_counts: no test case in {args[0]}", file=sys.stderr)
        return 1
    if failed_only:
        for name, passed in cases:
            if not passed:
                print(name)
        return 0
    passed = sum(1 for _, ok in cases if ok)
    print(passed, len(cases) - passed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
