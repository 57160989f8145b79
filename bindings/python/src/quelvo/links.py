"""The three PLC families' own exports, one class per family."""

import ctypes

from . import _native
from ._opened import Opened


class _FamilyLink(Opened):
    """What every family has: open by address text, the M text, raw sends."""

    def __init__(self, address: str) -> None:
        super().__init__(_native.text_argument(address))

    def get_m(self) -> str:
        """The M bits as '0'/'1' text: 160 characters (M0-M159), 16 from Siemens."""
        text = ctypes.create_string_buffer(_native.M_TEXT_BUFFER_SIZE)
        self._call("getM", text)
        return text.value.decode("ascii")

    def send(self, hex_text: str) -> None:
        """Sends a raw request given as hexadecimal text (whitespace allowed)."""
        self._call("sendString", _native.text_argument(hex_text))

    def send_bytes(self, data: bytes) -> None:
        """Sends a raw request given as bytes."""
        self._call("sendBytes", _native.bytes_argument(data), len(data))


class _RegisterLink(_FamilyLink):
    """The Mitsubishi families: M bits with a value, D registers."""

    def set_m(self, bit: int, value: int) -> None:
        """Writes M bit `bit`; any non-zero value sets it."""
        self._call("setM", bit, int(value))

    def set_d(self, register: int, value: int) -> None:
        self._call("setD", register, value)

    def get_d(self, register: int) -> int:
        value = ctypes.c_int32(0)
        self._call("getD", register, ctypes.byref(value))
        return value.value


class FxLink(_RegisterLink):
    """An FX PLC over its programming port: serial ("/dev/ttyUSB0:9600", "COM3:9600") or TCP."""

    _prefix = "mitsubishiPlc"


class Fx5uLink(_RegisterLink):
    """An FX5U PLC over Modbus TCP ("192.168.0.10:502")."""

    _prefix = "mitsubishiFX5UPlc"


class SiemensLink(_FamilyLink):
    """A Siemens PLC running the cell's command program ("192.168.0.20:2000")."""

    _prefix = "siemensPlc"

    def set_m(self, bit: int) -> None:
        """Sets command bit `bit`; the request carries no value."""
        self._call("setM", bit)
