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
from typing import Callable, Dict, List, Optional, Tuple, Type, Union

import quelvo
from quelvo import _native

from plcsim_peer import KINDS, Plcsim

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
DEF_FILE = os.path.join(ROOT, "exports", "quelvo.def")

# Where each status flag comes from in the bit text the family read.
MITSUBISHI_FLAG_POSITIONS = (44, 39, 40, 43, 50, 51, 52, 53, 54, 55, 56, 57, 60, 61, 62, 63)
LINKS: Dict[str, Type[Union[quelvo.FxLink, quelvo.Fx5uLink, quelvo.SiemensLink]]] = {
    "fx": quelvo.FxLink,
    "fx5u": quelvo.Fx5uLink,
    "siemens": quelvo.SiemensLink,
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
        self.assertEqual(len(exported), 53)
        self.assertEqual(declared, exported)
        self.assertEqual(len(_native.DECLARATIONS), 53)
        for name, args in _native.DECLARATIONS:
            for arg in args:
                # The 4-byte rule holds only for int32 and pointer arguments.
                is_pointer = issubclass(arg, (ctypes._Pointer, ctypes.c_char_p))
                self.assertTrue(arg is ctypes.c_int32 or is_pointer, "%s: %r" % (name, arg))

    def test_status_record_is_laid_out_as_the_header_says(self) -> None:
        self.assertEqual(ctypes.sizeof(_native.PlcStatus), 228)
        self.assertEqual(_native.PlcStatus.bitText.offset, 0)
        for i in range(16):
            self.assertEqual(getattr(_native.PlcStatus, "status%d" % i).offset, 164 + 4 * i)

    def test_the_package_under_test_is_the_installed_wheel(self) -> None:
        if os.environ.get("QUELVO_EXPECT_INSTALLED") != "1":
            self.skipTest("run from the source tree")
        self.assertIn("site-packages", quelvo.__file__)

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

    def assert_flags_follow_bit_text(self, status: quelvo.CellStatus) -> None:
        positions = range(16) if self.kind == "siemens" else MITSUBISHI_FLAG_POSITIONS
        self.assertEqual(len(status.bit_text), 16 if self.kind == "siemens" else 160)
        self.assertEqual(len(status.flags), 16)
        self.assertEqual(list(status.flags), [int(status.bit_text[p]) for p in positions])

    def test_a_whole_cell_cycle_moves_the_flags(self) -> None:
        with quelvo.Cell(self.kind, self.sim.address) as cell:
            cell.initialize()
            ready = self.wait_for_flags(cell, {0: 1, 1: 0, 2: 1, 4: 0})
            self.assert_flags_follow_bit_text(ready)
            steps: List[Tuple[Callable[[], None], Dict[int, int]]] = [
                (lambda: cell.set_test_mode(1), {3: 1}),
                (lambda: cell.set_test_mode(0), {3: 0}),
                (lambda: cell.set_traffic_mode(1), {15: 1}),
                (cell.open_door, {1: 1, 2: 0}),
                (cell.a_forward, {4: 1, 5: 0}),
                (cell.a_back_off, {4: 0, 5: 1}),
                (cell.a_stop, {4: 0, 5: 0}),
                (cell.b_forward, {6: 1, 7: 0}),
                (cell.b_back_off, {6: 0, 7: 1}),
                (cell.b_stop, {6: 0, 7: 0}),
                (cell.b_rollback, {6: 0, 7: 1}),
                (cell.c_forward, {8: 1, 9: 0}),
                (cell.c_back_off, {8: 0, 9: 1}),
                (cell.c_stop, {8: 0, 9: 0}),
                (cell.read_tags_failed, {10: 0, 11: 1}),
                (cell.read_tags_success, {10: 1, 11: 0}),
                (cell.scan_barcode_failed, {12: 0, 13: 1}),
                (cell.scan_barcode_success, {12: 1, 13: 0}),
                (cell.weighing_completed, {14: 1}),
                (cell.close_door, {1: 0, 2: 1}),
            ]
            for step, expected in steps:
                step()
                status = self.wait_for_flags(cell, expected)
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
            if self.kind == "siemens":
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
            quelvo.Cell(2, self.sim.address)  # a PlcType the library refuses
        self.assertEqual(caught.exception.name, "PLC_INVALID_ARGUMENT")
        with self.assertRaises(ValueError):
            quelvo.Cell("fx3u", self.sim.address)

    def test_a_silent_peer_times_out(self) -> None:
        with Plcsim(self.kind) as sim, quelvo.Cell(self.kind, sim.address) as cell:
            cell.status()
            sim.fault("silent", True)
            started = time.monotonic()
            with self.assertRaises(quelvo.PlcError) as caught:
                cell.status()
            elapsed = time.monotonic() - started
            self.assertEqual((caught.exception.code, caught.exception.name), (5, "PLC_TIMEOUT"))
            self.assertIn("PLC_TIMEOUT (5)", str(caught.exception))
            self.assertGreater(elapsed, 2.9)
            self.assertLess(elapsed, 6.0)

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
        link_class = LINKS[self.kind]
        with link_class(self.sim.address) as link:
            with self.assertRaises(quelvo.AlreadyOpen) as refused:
                link_class(self.sim.address)
            self.assertEqual(refused.exception.handle, link.handle)

            (text, text_position, text_value), (raw, raw_position, raw_value) = RAW_REQUESTS[self.kind]
            link.send(text)
            wait_until(lambda: link.get_m()[text_position] == text_value, "the bit of the hexadecimal request")
            link.send_bytes(bytes.fromhex(raw))
            wait_until(lambda: link.get_m()[raw_position] == raw_value, "the bit of the raw bytes")
            self.assertEqual(len(link.get_m()), 16 if self.kind == "siemens" else 160)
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
