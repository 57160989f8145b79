"""Runs unittest modules as `python -m unittest -v` does and also writes each
case to a JUnit file, so that a summary counts the binding's cases one by one
and names a failing one.

    python junit_run.py JUNIT_XML MODULE...

Exits 0 when every case passed (a skipped case passes), 1 otherwise.
"""

import sys
import time
import traceback
import unittest
import xml.etree.ElementTree as ET
from types import TracebackType
from typing import Any, List, Optional, Tuple, Type, Union

# As the standard library's stubs name a sys.exc_info() result.
ExcInfo = Union[Tuple[Type[BaseException], BaseException, TracebackType], Tuple[None, None, None]]


class Case:
    def __init__(self, classname: str, name: str) -> None:
        self.classname = classname
        self.name = name
        self.seconds = 0.0
        self.problems: List[Tuple[str, str]] = []  # ("failure" or "error", traceback text)
        self.skipped: Optional[str] = None


def describe(err: ExcInfo) -> str:
    return "".join(traceback.format_exception(err[0], err[1], err[2]))


class JUnitResult(unittest.TextTestResult):
    """A text result that also keeps each case: one per test method, its
    subtests' failures folded into it."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.cases: List[Case] = []
        self.current: Optional[Case] = None
        self.started = 0.0

    def startTest(self, test: unittest.TestCase) -> None:
        self.started = time.monotonic()
        classname, _, name = test.id().rpartition(".")
        self.current = Case(classname, name)
        super().startTest(test)

    def stopTest(self, test: unittest.TestCase) -> None:
        super().stopTest(test)
        if self.current is not None:
            self.current.seconds = time.monotonic() - self.started
            self.cases.append(self.current)
            self.current = None

    def problem(self, test: unittest.TestCase, kind: str, text: str) -> None:
        if self.current is None:
            # A class or module set-up that failed: a case of its own.
            case = Case("", test.id())
            case.problems.append((kind, text))
            self.cases.append(case)
        else:
            self.current.problems.append((kind, text))

    def addFailure(self, test: unittest.TestCase, err: ExcInfo) -> None:
        self.problem(test, "failure", describe(err))
        super().addFailure(test, err)

    def addError(self, test: unittest.TestCase, err: ExcInfo) -> None:
        self.problem(test, "error", describe(err))
        super().addError(test, err)

    def addSubTest(self, test: unittest.TestCase, subtest: unittest.TestCase, err: Optional[ExcInfo]) -> None:
        if err is not None and err[0] is not None:
            kind = "failure" if issubclass(err[0], test.failureException) else "error"
            self.problem(test, kind, subtest.id() + "\n" + describe(err))
        super().addSubTest(test, subtest, err)

    def addSkip(self, test: unittest.TestCase, reason: str) -> None:
        if self.current is not None:
            self.current.skipped = reason
        super().addSkip(test, reason)

    def addUnexpectedSuccess(self, test: unittest.TestCase) -> None:
        self.problem(test, "failure", "passed, but was expected to fail")
        super().addUnexpectedSuccess(test)


def write_junit(path: str, suite_name: str, cases: List[Case]) -> None:
    failures = sum(1 for c in cases if any(kind == "failure" for kind, _ in c.problems))
    errors = sum(1 for c in cases if c.problems) - failures
    suite = ET.Element(
        "testsuite",
        name=suite_name,
        tests=str(len(cases)),
        failures=str(failures),
        errors=str(errors),
        skipped=str(sum(1 for c in cases if c.skipped is not None and not c.problems)),
        time="%.3f" % sum(c.seconds for c in cases),
    )
    for c in cases:
        element = ET.SubElement(suite, "testcase", classname=c.classname, name=c.name, time="%.3f" % c.seconds)
        for kind, text in c.problems:
            ET.SubElement(element, kind, message=text.strip().splitlines()[-1]).text = text
        if c.skipped is not None and not c.problems:
            ET.SubElement(element, "skipped", message=c.skipped)
    root = ET.Element("testsuites")
    root.append(suite)
    ET.ElementTree(root).write(path, encoding="utf-8", xml_declaration=True)


def main(argv: List[str]) -> int:
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    suite = unittest.defaultTestLoader.loadTestsFromNames(argv[2:])
    runner = unittest.TextTestRunner(verbosity=2, resultclass=JUnitResult)
    result = runner.run(suite)
    assert isinstance(result, JUnitResult)
    write_junit(argv[1], "python-binding", result.cases)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
