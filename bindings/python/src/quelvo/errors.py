"""The library's result codes and the exceptions they become."""

import enum
from typing import Optional


class PlcResult(enum.IntEnum):
    PLC_OK = 0
    PLC_FAILED = 1
    PLC_INVALID_ARGUMENT = 2
    PLC_NOT_SUPPORTED = 3
    PLC_SYSTEM_ERROR = 4
    PLC_TIMEOUT = 5
    PLC_BAD_RESPONSE = 6
    PLC_OUT_OF_RANGE = 7
    PLC_ALREADY_OPEN = 9
    PLC_INVALID_HANDLE = 14
    PLC_DISCONNECTED = 15


_MEANINGS = {
    PlcResult.PLC_FAILED: "the link could not be set up, or the PLC refused the request",
    PlcResult.PLC_INVALID_ARGUMENT: "invalid argument (address text, hexadecimal text, request or PLC type)",
    PlcResult.PLC_NOT_SUPPORTED: "not supported by this PLC family or address kind",
    PlcResult.PLC_SYSTEM_ERROR: "system failure (memory, socket option, port configuration or close)",
    PlcResult.PLC_TIMEOUT: "no complete answer within 3000 ms",
    PlcResult.PLC_BAD_RESPONSE: "the answer failed its framing, checksum or transaction check",
    PlcResult.PLC_OUT_OF_RANGE: "bit, register or value out of range",
    PlcResult.PLC_ALREADY_OPEN: "a link with this address text is already open",
    PlcResult.PLC_INVALID_HANDLE: "no open link has this handle",
    PlcResult.PLC_DISCONNECTED: "the peer closed the connection, or the device or network is gone",
}


class PlcError(Exception):
    """A result other than PLC_OK: .code is the number, .name its name ("PLC_TIMEOUT")."""

    def __init__(self, code: int, operation: str = "") -> None:
        self.code = int(code)
        try:
            self.name = PlcResult(self.code).name
        except ValueError:
            self.name = "PLC_UNKNOWN"
        self.operation = operation
        meaning = _MEANINGS.get(self.code, "a result code this binding does not know")  # type: ignore[call-overload]
        where = operation + ": " if operation else ""
        super().__init__("%s%s (%d): %s" % (where, self.name, self.code, meaning))


class AlreadyOpen(PlcError):
    """PLC_ALREADY_OPEN: a link with this address text is open; .handle is its handle."""

    def __init__(self, handle: int, operation: str = "") -> None:
        super().__init__(PlcResult.PLC_ALREADY_OPEN, operation)
        self.handle = int(handle)


def check(code: int, operation: str, handle: Optional[int] = None) -> None:
    """Raises the exception for a result other than PLC_OK."""
    if code == PlcResult.PLC_OK:
        return
    if code == PlcResult.PLC_ALREADY_OPEN and handle is not None:
        raise AlreadyOpen(handle, operation)
    raise PlcError(code, operation)
