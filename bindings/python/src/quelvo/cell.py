"""The conveyor cell: one of the three families chosen by its PlcType."""

import ctypes
import enum
from typing import Dict, NamedTuple, Tuple, Union

from . import _native
from ._opened import Opened


class PlcType(enum.IntEnum):
    PLC_TYPE_MITSUBISHI = 0
    PLC_TYPE_SIEMENS = 1
    PLC_TYPE_MITSUBISHI_FX5U = 4


_KINDS = {
    "fx": PlcType.PLC_TYPE_MITSUBISHI,
    "siemens": PlcType.PLC_TYPE_SIEMENS,
    "fx5u": PlcType.PLC_TYPE_MITSUBISHI_FX5U,
}


# The name of each status flag, status0 first: the cell's labels in snake case.
FLAG_NAMES: Tuple[str, ...] = (
    "cell_ready",
    "door_open",
    "door_closed",
    "test_mode",
    "a_running_forward",
    "a_backing_off",
    "b_running_forward",
    "b_backing_off",
    "c_running_forward",
    "c_backing_off",
    "tags_read",
    "tag_reading_failed",
    "barcode_scanned",
    "barcode_scan_failed",
    "weighing_completed",
    "traffic_mode",
)


class CellStatus(NamedTuple):
    """The cell's status: flags[0] is status0 ... flags[15] is status15; bit_text what was read.

    Each flag is also an attribute named after it (status.door_open is flags[1] as a bool).
    """

    flags: Tuple[int, ...]
    bit_text: str

    def named(self) -> Dict[str, bool]:
        """Every flag by its name, in the order of the flags."""
        return {name: bool(flag) for name, flag in zip(FLAG_NAMES, self.flags)}

    @property
    def cell_ready(self) -> bool:
        return bool(self.flags[0])

    @property
    def door_open(self) -> bool:
        return bool(self.flags[1])

    @property
    def door_closed(self) -> bool:
        return bool(self.flags[2])

    @property
    def test_mode(self) -> bool:
        return bool(self.flags[3])

    @property
    def a_running_forward(self) -> bool:
        return bool(self.flags[4])

    @property
    def a_backing_off(self) -> bool:
        return bool(self.flags[5])

    @property
    def b_running_forward(self) -> bool:
        return bool(self.flags[6])

    @property
    def b_backing_off(self) -> bool:
        return bool(self.flags[7])

    @property
    def c_running_forward(self) -> bool:
        return bool(self.flags[8])

    @property
    def c_backing_off(self) -> bool:
        return bool(self.flags[9])

    @property
    def tags_read(self) -> bool:
        return bool(self.flags[10])

    @property
    def tag_reading_failed(self) -> bool:
        return bool(self.flags[11])

    @property
    def barcode_scanned(self) -> bool:
        return bool(self.flags[12])

    @property
    def barcode_scan_failed(self) -> bool:
        return bool(self.flags[13])

    @property
    def weighing_completed(self) -> bool:
        return bool(self.flags[14])

    @property
    def traffic_mode(self) -> bool:
        return bool(self.flags[15])

    @classmethod
    def from_record(cls, record: _native.PlcStatus) -> "CellStatus":
        flags = tuple(int(getattr(record, "status%d" % i)) for i in range(16))
        return cls(flags, record.bitText.decode("ascii"))

    def to_record(self) -> _native.PlcStatus:
        if len(self.flags) != 16:
            raise ValueError("quelvo: a CellStatus has 16 flags, not %d" % len(self.flags))
        record = _native.PlcStatus()
        text = self.bit_text.encode("ascii")
        if len(text) >= _native.BIT_TEXT_SIZE:
            raise ValueError("quelvo: bit text longer than %d characters" % (_native.BIT_TEXT_SIZE - 1))
        record.bitText = text
        for i, flag in enumerate(self.flags):
            setattr(record, "status%d" % i, flag)
        return record


def compare(a: CellStatus, b: CellStatus) -> bool:
    """True when the two statuses have the same 16 flags (the bit texts are not compared)."""
    first, second = a.to_record(), b.to_record()
    return _native.library().quelvoPlc_comparePlcStatus(ctypes.byref(first), ctypes.byref(second)) == 1


def plc_type(kind: Union[str, int]) -> int:
    """"fx", "siemens", "fx5u" or a PlcType value; other numbers go to the library to judge."""
    if isinstance(kind, str):
        try:
            return _KINDS[kind.lower()]
        except KeyError:
            raise ValueError("quelvo: kind %r is not one of fx, siemens, fx5u" % kind) from None
    return int(kind)


class Cell(Opened):
    """A conveyor cell: Cell("fx5u", "192.168.0.10:502"); closes on leaving a with block."""

    _prefix = "quelvoPlc"

    def __init__(self, kind: Union[str, int], address: str) -> None:
        self.type = plc_type(kind)
        super().__init__(self.type, _native.text_argument(address))

    # Generic operations
    def set_m(self, bit: int, value: int) -> None:
        """Writes M bit `bit` (Siemens: the bit only, whatever the value)."""
        self._call("setM", bit, int(value))

    def send_command(self, hex_text: str) -> None:
        """Sends a raw request of the cell's family given as hexadecimal text."""
        self._call("sendCommand", _native.text_argument(hex_text))

    def get_data(self, register: int) -> int:
        """Reads D register `register` (PLC_NOT_SUPPORTED on Siemens)."""
        value = ctypes.c_int32(0)
        self._call("getData", register, ctypes.byref(value))
        return value.value

    def set_data(self, register: int, value: int) -> None:
        """Writes D register `register` (PLC_NOT_SUPPORTED on Siemens)."""
        self._call("setData", register, value)

    def status(self) -> CellStatus:
        """Reads the status block and decodes the 16 flags."""
        record = _native.PlcStatus()
        self._call("getPlcStatus", ctypes.byref(record))
        return CellStatus.from_record(record)

    # Modes: any non-zero value means on
    def set_test_mode(self, on: int) -> None:
        self._call("setTestMode", int(on))

    def set_traffic_mode(self, value: int) -> None:
        self._call("setTrafficMode", int(value))

    def set_barcode_mode(self, value: int) -> None:
        self._call("setBarcodeMode", int(value))

    def set_weigh_mode(self, value: int) -> None:
        self._call("setWeighMode", int(value))

    def set_non_closed_mode(self, value: int) -> None:
        self._call("setNonClosedMode", int(value))

    # Named operations: each writes one command bit
    def initialize(self) -> None:
        self._call("initialize")

    def open_door(self) -> None:
        self._call("openDoor")

    def close_door(self) -> None:
        self._call("closeDoor")

    def read_tags_success(self) -> None:
        self._call("readTagsSuccess")

    def read_tags_failed(self) -> None:
        self._call("readTagsFailed")

    def scan_barcode_success(self) -> None:
        self._call("scanBarcodeSuccess")

    def scan_barcode_failed(self) -> None:
        self._call("scanBarcodeFailed")

    def weighing_completed(self) -> None:
        self._call("weighingCompleted")

    def a_forward(self) -> None:
        self._call("a_forward")

    def a_stop(self) -> None:
        self._call("a_stop")

    def a_back_off(self) -> None:
        self._call("a_backOff")

    def b_forward(self) -> None:
        self._call("b_forward")

    def b_stop(self) -> None:
        self._call("b_stop")

    def b_back_off(self) -> None:
        self._call("b_backOff")

    def b_rollback(self) -> None:
        self._call("b_rollback")

    def c_forward(self) -> None:
        self._call("c_forward")

    def c_stop(self) -> None:
        self._call("c_stop")

    def c_back_off(self) -> None:
        self._call("c_backOff")
