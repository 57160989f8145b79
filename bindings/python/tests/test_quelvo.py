"""The Python binding against the library and plcsim: declarations, marshalling, errors."""

import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from typing import Callable, Dict, List, NamedTuple, Optional, Tuple, Type, Union

import quelvo
from quelvo import _native

from plcsim_peer import KINDS, Plcsim

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
DEF_FILE = os.path.join(ROOT, "exports", "quelvo.def")
VOCABULARY_FILE = os.path.join(ROOT, "include", "quelvo_vocabulary.h")


class KindRow(NamedTuple):
    """What the cell of a kind is, for the tests that run on every kind."""

    # Its flags are bits of a 16-bit status word, not M bits.
    status_word: bool
    d_registers: bool
    # Each fault of its peer, the exception it must become and the standard exception it also is.
    faults: Tuple[Tuple[str, Type[quelvo.PlcError], Type[Exception]], ...]
    # The binding's link of its family; None where the binding offers none.
    link: Optional[Type[Union[quelvo.FxLink, quelvo.Fx5uLink, quelvo.SiemensLink]]]


# One row for each kind the binding opens a cell of (plcsim_peer.KINDS).
KIND_ROWS: Dict[str, KindRow] = {
    "fx": KindRow(
        status_word=False,
        d_registers=True,
        faults=(
            ("close", quelvo.PlcDisconnected, ConnectionError),
            ("bad-checksum", quelvo.PlcBadResponse, quelvo.PlcError),
        ),
        link=quelvo.FxLink,
    ),
    "fx5u": KindRow(
        status_word=False,
        d_registers=True,
        faults=(
            ("close", quelvo.PlcDisconnected, ConnectionError),
            ("exception", quelvo.PlcFailed, quelvo.PlcError),
            ("wrong-transaction", quelvo.PlcBadResponse, quelvo.PlcError),
        ),
        link=quelvo.Fx5uLink,
    ),
    "siemens": KindRow(
        status_word=True,
        d_registers=False,
        faults=(
            ("close", quelvo.PlcDisconnected, ConnectionError),
            ("wrong-first-byte", quelvo.PlcFailed, quelvo.PlcError),
        ),
        link=quelvo.SiemensLink,
    ),
}


def fx_tcp_frame(body: str) -> str:
    """An FX programming-port request over TCP: 0x82, body, ETX, two-digit checksum of body+ETX."""
    data = body.encode("ascii") + b"\x03"
    frame = b"\x82" + data + ("%02X" % (sum(data) & 0xFF)).encode("ascii")
    return " ".join("%02X" % b for b in frame)


# Raw requests per kind: text for send(), bytes for send_bytes(), and the bit
# text position each one moves (to the value given).
RAW_REQUESTS = {
    "fx": ((fx_tcp_frame("72108"), 33, "1"), (fx_tcp_frame("82108"), 33, "0")),  # force M33 on, off
    "fx5u": (("12 34 00 00 00 06 01 05 00 21 FF 00", 33, "1"), ("12 35 00 00 00 06 01 05 00 21 00 00", 33, "0")),
    "siemens": (("02 0A", 14, "1"), ("02 07", 15, "1")),  # weighing completed, traffic mode
}


def vocabulary_table(table: str) -> str:
    """The body of one table macro of quelvo_vocabulary.h: its continued lines."""
    with open(VOCABULARY_FILE) as f:
        match = re.search(r"^#define %s\(.*?\)((?:.*\\\n)*.*)$" % table, f.read(), re.MULTILINE)
    assert match, "no table %s in %s" % (table, VOCABULARY_FILE)
    return match.group(1)


def cell_flags() -> List[Tuple[int, int, str]]:
    """The vocabulary's status flags, status0 first: (flag, Mitsubishi M bit, label)."""
    rows = re.findall(r'\bX\((\d+), (\d+), "([^"]*)"\)', vocabulary_table("QUELVO_CELL_FLAGS"))
    flags = [(int(flag), int(bit), label) for flag, bit, label in rows]
    assert [flag for flag, _, _ in flags] == list(range(16)), flags
    return flags


# Where each status flag comes from in the bit text a Mitsubishi family read.
MITSUBISHI_FLAG_POSITIONS = tuple(bit for _, bit, _ in cell_flags())


def wait_until(probe: Callable[[], bool], what: str, seconds: float = 3.0) -> None:
    deadline = time.monotonic() + seconds
    while not probe():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


class DeclarationTest(unittest.TestCase):
    def test_every_export_is_declared_with_the_def_files_name_and_argument_bytes(self) -> None:
        with open(DEF_FILE) as f:
            exported = set(re.findall(r"^\s+(_\w+@\d+)\s*=", f.read(), re.MULTILINE))
        declared = {_native.decorated_name(name, args) for name, args in _native.DECLARATIONS}
        self.assertEqual(sorted(exported - declared), [], "exports of the def file not declared")
        self.assertEqual(sorted(declared - exported), [], "declarations not in the def file")
        self.assertEqual(len(_native.DECLARATIONS), len(declared), "an export declared twice")
        for name, args in _native.DECLARATIONS:
            for arg in args:
                # The 4-byte rule holds only for int32 and pointer arguments.
                is_pointer = issubclass(arg, (ctypes._Pointer, ctypes.c_char_p))
                self.assertTrue(arg is ctypes.c_int32 or is_pointer, "%s: %r" % (name, arg))

    def test_result_codes_types_and_cell_operations_are_the_vocabularys(self) -> None:
        results = {n: int(v) for n, v in re.findall(r"\bX\((PLC_\w+), (\d+),", vocabulary_table("QUELVO_RESULTS"))}
        self.assertEqual({r.name: r.value for r in quelvo.PlcResult}, results)
        types = {n: int(v) for n, v in re.findall(r"\bX\((PLC_TYPE_\w+), (\d+)\)", vocabulary_table("QUELVO_PLC_TYPES"))}
        self.assertEqual({t.name: t.value for t in quelvo.PlcType}, types)
        row = r"\b[CX]\((\w+), \d+,"
        commands = tuple(re.findall(row, vocabulary_table("QUELVO_CELL_COMMAND_ROWS")))
        self.assertEqual(_native.CELL_COMMANDS, commands)
        modes = re.findall(row, vocabulary_table("QUELVO_CELL_TEST_MODE") + vocabulary_table("QUELVO_CELL_MODE_ROWS"))
        self.assertEqual(_native.CELL_MODES, tuple(modes))

    def test_status_record_is_laid_out_as_the_header_says(self) -> None:
        self.assertEqual(ctypes.sizeof(_native.PlcStatus), 228)
        self.assertEqual(_native.PlcStatus.bitText.offset, 0)
        for i in range(16):
            self.assertEqual(getattr(_native.PlcStatus, "status%d" % i).offset, 164 + 4 * i)

    def test_the_package_under_test_is_the_installed_wheel(self) -> None:
        if os.environ.get("QUELVO_EXPECT_INSTALLED") != "1":
            self.skipTest("run from the source tree")
        self.assertIn("site-packages", quelvo.__file__)
        # The wheel carries its library: found inside the package with no variable set.
        self.assertNotIn("QUELVO_LIBRARY", os.environ)
        inside = os.path.join(os.path.dirname(os.path.abspath(quelvo.__file__)), _native.library_file_name())
        self.assertEqual(quelvo.library().path, inside)

    def test_library_lookup_order(self) -> None:
        library = _native.library().path
        package = os.path.dirname(quelvo.__file__)
        probe = "import quelvo; print(quelvo.library().path)"
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copytree(package, os.path.join(tmp, "quelvo"))
            beside = os.path.join(tmp, "quelvo", _native.library_file_name())
            base = {k: v for k, v in os.environ.items() if k not in ("QUELVO_LIBRARY", "LD_LIBRARY_PATH")}
            base["PYTHONPATH"] = tmp
            cases: List[Tuple[str, Dict[str, str], bool, int, str]] = [
                ("system rules", {"LD_LIBRARY_PATH": os.path.dirname(library)}, False, 0, "libquelvo.so"),
                ("QUELVO_LIBRARY", {"QUELVO_LIBRARY": library}, True, 0, library),
                ("beside the package", {}, True, 0, beside),
                ("QUELVO_LIBRARY wins and fails alone", {"QUELVO_LIBRARY": tmp + "/missing.so"}, True, 1, "missing.so"),
            ]
            for what, env, copy_beside, status, expected in cases:
                with self.subTest(what):
                    if copy_beside:
                        shutil.copy(library, beside)
                    elif os.path.exists(beside):
                        os.remove(beside)
                    run = subprocess.run(
                        [sys.executable, "-c", probe], env={**base, **env}, capture_output=True, text=True, cwd=tmp
                    )
                    self.assertEqual(run.returncode, status, run.stderr)
                    self.assertIn(expected, run.stdout if status == 0 else run.stderr)


class StatusNamesTest(unittest.TestCase):
    def test_flag_names_are_the_cells_labels_in_snake_case(self) -> None:
        expected = tuple(re.sub(r"[^a-z0-9]+", "_", label.lower()).strip("_") for _, _, label in cell_flags())
        self.assertEqual(quelvo.FLAG_NAMES, expected)

    def test_each_named_attribute_is_its_flag_and_the_tuple_stays(self) -> None:
        for i, name in enumerate(quelvo.FLAG_NAMES):
            with self.subTest(name):
                flags = tuple(1 if j == i else 0 for j in range(16))
                status = quelvo.CellStatus(flags, "")
                self.assertIs(getattr(status, name), True)
                others = [n for n in quelvo.FLAG_NAMES if n != name and getattr(status, n)]
                self.assertEqual(others, [])
                self.assertEqual(status.flags[i], 1)
                self.assertEqual(status.named(), {n: n == name for n in quelvo.FLAG_NAMES})
        status = quelvo.CellStatus(tuple(range(16)), "text")
        flags, bit_text = status
        self.assertEqual((flags, bit_text), (tuple(range(16)), "text"))


class ExceptionTest(unittest.TestCase):
    # code, exception class, the standard exception it also is
    CASES: Tuple[Tuple[int, Type[quelvo.PlcError], Type[Exception]], ...] = (
        (1, quelvo.PlcFailed, quelvo.PlcError),
        (2, quelvo.PlcInvalidArgument, quelvo.PlcError),
        (3, quelvo.PlcNotSupported, quelvo.PlcError),
        (4, quelvo.PlcSystemError, quelvo.PlcError),
        (5, quelvo.PlcTimeout, TimeoutError),
        (6, quelvo.PlcBadResponse, quelvo.PlcError),
        (7, quelvo.PlcOutOfRange, quelvo.PlcError),
        (14, quelvo.PlcInvalidHandle, quelvo.PlcError),
        (15, quelvo.PlcDisconnected, ConnectionError),
    )

    def test_each_code_raises_its_own_subclass_of_plc_error(self) -> None:
        from quelvo.errors import check

        for code, kind, standard in self.CASES:
            with self.subTest(kind.__name__):
                with self.assertRaises(standard) as caught:
                    check(code, "quelvoPlc_openDoor")
                error = caught.exception
                self.assertIs(type(error), kind)
                assert isinstance(error, quelvo.PlcError)
                self.assertEqual((error.code, error.name), (code, quelvo.PlcResult(code).name))
                self.assertEqual(error.operation, "quelvoPlc_openDoor")
                self.assertTrue(str(error).startswith("quelvoPlc_openDoor: %s (%d): " % (error.name, code)), str(error))
                # A host can raise one itself, e.g. in a stand-in for the cell.
                self.assertEqual(kind().code, code)  # type: ignore[call-arg]
        with self.assertRaises(quelvo.AlreadyOpen) as refused:
            check(9, "quelvoPlc_open", 42)
        self.assertEqual((refused.exception.code, refused.exception.handle), (9, 42))
        with self.assertRaises(quelvo.PlcError) as unknown:
            check(99, "quelvoPlc_open")
        self.assertIs(type(unknown.exception), quelvo.PlcError)
        self.assertEqual(unknown.exception.name, "PLC_UNKNOWN")
        check(0, "quelvoPlc_open")

    def test_a_refused_connection_raises_plc_failed(self) -> None:
        import socket

        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        with self.assertRaises(quelvo.PlcFailed):
            quelvo.Cell("fx5u", "127.0.0.1:%d" % port)


class CellTestBase(unittest.TestCase):
    kind = ""
    sim: Plcsim

    @classmethod
    def setUpClass(cls) -> None:
        cls.sim = Plcsim(cls.kind)

    @classmethod
    def tearDownClass(cls) -> None:
        cls.sim.stop()

    def wait_for_flags(self, cell: quelvo.Cell, expected: Dict[int, int]) -> quelvo.CellStatus:
        last: Optional[quelvo.CellStatus] = None

        def matches() -> bool:
            nonlocal last
            last = cell.status()
            return all(last.flags[i] == v for i, v in expected.items())

        try:
            wait_until(matches, "flags %r" % expected)
        except AssertionError:
            self.fail("flags %r never showed; last %r" % (expected, last))
        assert last is not None
        return last

    def row(self) -> KindRow:
        if self.kind not in KIND_ROWS:
            self.fail("KIND_ROWS of test_quelvo.py has no row of kind %r" % self.kind)
        return KIND_ROWS[self.kind]

    def assert_flags_follow_bit_text(self, status: quelvo.CellStatus) -> None:
        positions = range(16) if self.row().status_word else MITSUBISHI_FLAG_POSITIONS
        self.assertEqual(len(status.bit_text), 16 if self.row().status_word else 160)
        self.assertEqual(len(status.flags), 16)
        self.assertEqual(list(status.flags), [int(status.bit_text[p]) for p in positions])

    def test_a_whole_cell_cycle_moves_the_flags(self) -> None:
        with quelvo.Cell(self.kind, self.sim.address) as cell:
            cell.initialize()
            ready = self.wait_for_flags(cell, {0: 1, 1: 0, 2: 1, 4: 0})
            self.assert_flags_follow_bit_text(ready)
            self.assertTrue(ready.cell_ready and ready.door_closed and not ready.door_open)
            # Each step and the named flags it must show (the names are the page's labels).
            steps: List[Tuple[Callable[[], None], Dict[str, bool]]] = [
                (lambda: cell.set_test_mode(1), {"test_mode": True}),
                (lambda: cell.set_test_mode(0), {"test_mode": False}),
                (lambda: cell.set_traffic_mode(1), {"traffic_mode": True}),
                (cell.open_door, {"door_open": True, "door_closed": False}),
                (cell.a_forward, {"a_running_forward": True, "a_backing_off": False}),
                (cell.a_back_off, {"a_running_forward": False, "a_backing_off": True}),
                (cell.a_stop, {"a_running_forward": False, "a_backing_off": False}),
                (cell.b_forward, {"b_running_forward": True, "b_backing_off": False}),
                (cell.b_back_off, {"b_running_forward": False, "b_backing_off": True}),
                (cell.b_stop, {"b_running_forward": False, "b_backing_off": False}),
                (cell.b_rollback, {"b_running_forward": False, "b_backing_off": True}),
                (cell.c_forward, {"c_running_forward": True, "c_backing_off": False}),
                (cell.c_back_off, {"c_running_forward": False, "c_backing_off": True}),
                (cell.c_stop, {"c_running_forward": False, "c_backing_off": False}),
                (cell.read_tags_failed, {"tags_read": False, "tag_reading_failed": True}),
                (cell.read_tags_success, {"tags_read": True, "tag_reading_failed": False}),
                (cell.scan_barcode_failed, {"barcode_scanned": False, "barcode_scan_failed": True}),
                (cell.scan_barcode_success, {"barcode_scanned": True, "barcode_scan_failed": False}),
                (cell.weighing_completed, {"weighing_completed": True}),
                (cell.close_door, {"door_open": False, "door_closed": True}),
            ]
            for step, named in steps:
                step()
                status = self.wait_for_flags(cell, {quelvo.FLAG_NAMES.index(n): int(v) for n, v in named.items()})
                self.assertEqual({n: getattr(status, n) for n in named}, named)
            self.assert_flags_follow_bit_text(status)
            # Modes that the cell model does not show: the calls themselves must go through.
            cell.set_barcode_mode(1)
            cell.set_weigh_mode(0)
            cell.set_non_closed_mode(1)
            cell.set_m(7, 0)

            self.assertTrue(quelvo.compare(status, status))
            self.assertTrue(quelvo.compare(status, status._replace(bit_text="")))
            self.assertFalse(quelvo.compare(status, ready))
            flipped = list(status.flags)
            flipped[15] ^= 1
            self.assertFalse(quelvo.compare(status, quelvo.CellStatus(tuple(flipped), status.bit_text)))

    def test_registers(self) -> None:
        with quelvo.Cell(self.kind, self.sim.address) as cell:
            if not self.row().d_registers:
                calls: Tuple[Callable[[], object], ...] = (lambda: cell.get_data(100), lambda: cell.set_data(100, 1))
                for call in calls:
                    with self.assertRaises(quelvo.PlcError) as caught:
                        call()
                    self.assertEqual((caught.exception.code, caught.exception.name), (3, "PLC_NOT_SUPPORTED"))
                return
            cell.set_data(100, 4242)
            self.assertEqual(cell.get_data(100), 4242)
            self.sim.control("set-d 101 65535", "D101 = 65535")
            self.assertEqual(cell.get_data(101), 65535)
            with self.assertRaises(quelvo.PlcError) as caught:
                cell.set_data(100, 65536)
            self.assertEqual(caught.exception.name, "PLC_OUT_OF_RANGE")

    def test_errors_carry_the_librarys_code(self) -> None:
        cell = quelvo.Cell(self.kind, self.sim.address)
        handle = cell.handle
        cell.close()
        with self.assertRaises(quelvo.PlcError) as caught:
            cell.open_door()
        self.assertEqual((caught.exception.code, caught.exception.name), (14, "PLC_INVALID_HANDLE"))
        self.assertEqual(quelvo.library().quelvoPlc_openDoor(handle), 14)
        cell.close()  # a second close is harmless

        with quelvo.Cell(self.kind, self.sim.address) as cell:
            with self.assertRaises(quelvo.PlcError) as caught:
                cell.send_command("0G")
            self.assertEqual(caught.exception.name, "PLC_INVALID_ARGUMENT")
            with self.assertRaises(ValueError):
                cell.send_command("02\x000A")
        with self.assertRaises(quelvo.PlcError) as caught:
            # A PlcType the library refuses: the lowest code no family has.
            known = {int(v) for v in re.findall(r"\bX\(PLC_TYPE_\w+, (\d+)\)", vocabulary_table("QUELVO_PLC_TYPES"))}
            quelvo.Cell(min(set(range(len(known) + 1)) - known), self.sim.address)
        self.assertEqual(caught.exception.name, "PLC_INVALID_ARGUMENT")
        with self.assertRaises(ValueError):
            quelvo.Cell("fx3u", self.sim.address)

    def test_a_silent_peer_times_out(self) -> None:
        with Plcsim(self.kind) as sim, quelvo.Cell(self.kind, sim.address) as cell:
            cell.status()
            sim.fault("silent", True)
            started = time.monotonic()
            with self.assertRaises(TimeoutError) as caught:
                cell.status()
            elapsed = time.monotonic() - started
            self.assertIsInstance(caught.exception, quelvo.PlcTimeout)
            assert isinstance(caught.exception, quelvo.PlcError)
            self.assertEqual((caught.exception.code, caught.exception.name), (5, "PLC_TIMEOUT"))
            self.assertIn("PLC_TIMEOUT (5)", str(caught.exception))
            self.assertGreater(elapsed, 2.9)
            self.assertLess(elapsed, 6.0)

    def test_each_fault_of_the_peer_raises_its_own_exception(self) -> None:
        for fault, kind, standard in self.row().faults:
            with self.subTest(fault), Plcsim(self.kind) as sim, quelvo.Cell(self.kind, sim.address) as cell:
                cell.status()
                sim.fault(fault, True)
                with self.assertRaises(standard) as caught:
                    cell.status()
                self.assertIs(type(caught.exception), kind)
        with quelvo.Cell(self.kind, self.sim.address) as cell:
            with self.assertRaises(quelvo.PlcInvalidArgument):
                cell.send_command("0G")
            if not self.row().d_registers:
                with self.assertRaises(quelvo.PlcNotSupported):
                    cell.get_data(100)
            else:
                with self.assertRaises(quelvo.PlcOutOfRange):
                    cell.set_data(100, 65536)
        with self.assertRaises(quelvo.PlcInvalidHandle):
            cell.initialize()

    def test_a_second_open_raises_already_open_with_the_first_handle(self) -> None:
        with quelvo.Cell(self.kind, self.sim.address) as first:
            kinds: Tuple[Union[str, int], ...] = (self.kind, "fx5u", quelvo.PlcType.PLC_TYPE_SIEMENS)
            for kind in kinds:
                with self.subTest(kind=kind), self.assertRaises(quelvo.AlreadyOpen) as refused:
                    quelvo.Cell(kind, self.sim.address)
                self.assertEqual(refused.exception.handle, first.handle)
                self.assertEqual((refused.exception.code, refused.exception.name), (9, "PLC_ALREADY_OPEN"))
            first.initialize()  # the first cell is untouched

    def test_leaving_a_with_block_closes_the_cell(self) -> None:
        with self.assertRaises(RuntimeError):
            with quelvo.Cell(self.kind, self.sim.address) as cell:
                handle = cell.handle
                raise RuntimeError("leaving early")
        self.assertTrue(cell.closed)
        self.assertEqual(quelvo.library().quelvoPlc_initialize(handle), 14)
        with quelvo.Cell(self.kind, self.sim.address) as again:  # no AlreadyOpen: the address is free
            again.initialize()

    def test_the_family_link(self) -> None:
        link_class = self.row().link
        if link_class is None:
            self.skipTest("the binding offers no link of the %s family" % self.kind)
        with link_class(self.sim.address) as link:
            with self.assertRaises(quelvo.AlreadyOpen) as refused:
                link_class(self.sim.address)
            self.assertEqual(refused.exception.handle, link.handle)

            (text, text_position, text_value), (raw, raw_position, raw_value) = RAW_REQUESTS[self.kind]
            link.send(text)
            wait_until(lambda: link.get_m()[text_position] == text_value, "the bit of the hexadecimal request")
            link.send_bytes(bytes.fromhex(raw))
            wait_until(lambda: link.get_m()[raw_position] == raw_value, "the bit of the raw bytes")
            self.assertEqual(len(link.get_m()), 16 if self.row().status_word else 160)
            with self.assertRaises(quelvo.PlcError) as caught:
                link.send_bytes(b"")
            self.assertEqual(caught.exception.name, "PLC_INVALID_ARGUMENT")

            if isinstance(link, quelvo.SiemensLink):
                link.set_m(4)  # barcode scanned
                wait_until(lambda: link.get_m()[12] == "1", "status bit 12")
                return
            link.set_m(34, 1)
            self.assertEqual(link.get_m()[34], "1")
            link.set_m(34, 0)
            self.assertEqual(link.get_m()[34], "0")
            link.set_d(7, 513)
            self.assertEqual(link.get_d(7), 513)


for _kind in KINDS:
    globals()["CellTest_" + _kind] = type("CellTest_" + _kind, (CellTestBase,), {"kind": _kind})
del CellTestBase


if __name__ == "__main__":
    unittest.main()
