"""What a cell and a family link share: the handle, the calls through it, close."""

import ctypes
from types import TracebackType
from typing import Any, Optional, Type, TypeVar

from . import _native
from .errors import PlcResult, PlcError, check

_Self = TypeVar("_Self", bound="Opened")


class Opened:
    """An open handle of one export family; closes on leaving a with block."""

    _prefix = ""

    def __init__(self, *open_arguments: Any) -> None:
        self._closed = True
        self._handle = 0
        handle = ctypes.c_int32(0)
        operation = self._prefix + "_open"
        result = _native.library().functions[operation](ctypes.byref(handle), *open_arguments)
        check(result, operation, handle.value)
        self._handle = handle.value
        self._closed = False

    @property
    def handle(self) -> int:
        """The library's handle of this link (kept after close, for messages)."""
        return self._handle

    @property
    def closed(self) -> bool:
        return self._closed

    def _call(self, operation: str, *arguments: Any) -> None:
        check(self._invoke(operation, *arguments), self._prefix + "_" + operation)

    def _invoke(self, operation: str, *arguments: Any) -> int:
        if self._closed:
            # The library hands out a closed link's number again (it is the socket's), so a
            # closed object must not reach whatever link holds it now.
            return PlcResult.PLC_INVALID_HANDLE
        return int(_native.library().functions[self._prefix + "_" + operation](self._handle, *arguments))

    def close(self) -> None:
        """Closes the link; closing a closed object does nothing."""
        if self._closed:
            return
        self._call("close")
        self._closed = True

    def __enter__(self: _Self) -> _Self:
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        try:
            self.close()
        except PlcError:
            # Leaving on an error already: that one is what the caller needs to see.
            if value is None:
                raise

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return "<%s handle=%d %s>" % (type(self).__name__, self._handle, state)
