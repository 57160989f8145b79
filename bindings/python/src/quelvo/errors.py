"""The library's result codes and the exceptions they become."""

import enum
from typing import Dict, Optional, Tuple, Type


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


class _CodedError(PlcError):
    """An error of one fixed code; raised by check(), or by a host that means that code."""

    _code: PlcResult

    def __init__(self, operation: str = "") -> None:
        super().__init__(self._code, operation)


class PlcFailed(_CodedError):
    """PLC_FAILED: the link could not be set up, or the PLC refused the request."""

    _code = PlcResult.PLC_FAILED


class PlcInvalidArgument(_CodedError):
    """PLC_INVALID_ARGUMENT: an address text, hexadecimal text, request or PLC type the library refuses."""

    _code = PlcResult.PLC_INVALID_ARGUMENT


class PlcNotSupported(_CodedError):
    """PLC_NOT_SUPPORTED: the PLC family or address kind has no such operation."""

    _code = PlcResult.PLC_NOT_SUPPORTED


class PlcSystemError(_CodedError):
    """PLC_SYSTEM_ERROR: memory, a socket option, the port configuration or a close failed."""

    _code = PlcResult.PLC_SYSTEM_ERROR


class PlcTimeout(_CodedError, TimeoutError):
    """PLC_TIMEOUT: no complete answer within 3000 ms; also a TimeoutError."""

    _code = PlcResult.PLC_TIMEOUT


class PlcBadResponse(_CodedError):
    """PLC_BAD_RESPONSE: the answer failed its framing, checksum or transaction check."""

    _code = PlcResult.PLC_BAD_RESPONSE


class PlcOutOfRange(_CodedError):
    """PLC_OUT_OF_RANGE: a bit, register or value out of range."""

    _code = PlcResult.PLC_OUT_OF_RANGE


class AlreadyOpen(PlcError):
    """PLC_ALREADY_OPEN: a link with this address text is open; .handle is its handle."""

    def __init__(self, handle: int, operation: str = "") -> None:
        super().__init__(PlcResult.PLC_ALREADY_OPEN, operation)
        self.handle = int(handle)


class PlcInvalidHandle(_CodedError):
    """PLC_INVALID_HANDLE: no open link has this handle (also any call on a closed object)."""

    _code = PlcResult.PLC_INVALID_HANDLE


class PlcDisconnected(_CodedError, ConnectionError):
    """PLC_DISCONNECTED: the peer closed the connection, or the device or network is gone.

    Also a ConnectionError.
    """

    _code = PlcResult.PLC_DISCONNECTED


# The exception of each code; AlreadyOpen needs the open link's handle and is raised apart.
_CODED: Tuple[Type[_CodedError], ...] = (
    PlcFailed,
    PlcInvalidArgument,
    PlcNotSupported,
    PlcSystemError,
    PlcTimeout,
    PlcBadResponse,
    PlcOutOfRange,
    PlcInvalidHandle,
    PlcDisconnected,
)
_BY_CODE: Dict[int, Type[_CodedError]] = {int(kind._code): kind for kind in _CODED}


def error_for(code: int, operation: str = "", handle: Optional[int] = None) -> PlcError:
    """The exception for a result other than PLC_OK: the code's own class, else PlcError."""
    if code == PlcResult.PLC_ALREADY_OPEN and handle is not None:
        return AlreadyOpen(handle, operation)
    kind = _BY_CODE.get(int(code))
    return kind(operation) if kind is not None else PlcError(code, operation)


def check(code: int, operation: str, handle: Optional[int] = None) -> None:
    """Raises the exception for a result other than PLC_OK."""
    if code != PlcResult.PLC_OK:
        raise error_for(code, operation, handle)
