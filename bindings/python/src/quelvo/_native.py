"""Finds and loads libquelvo.so / quelvo.dll and declares every one of its exports for ctypes."""

import ctypes
import os
import struct
import sys
import threading
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Type

PlcHandle = ctypes.c_int32
_INT = ctypes.c_int32
_HANDLE_OUT = ctypes.POINTER(ctypes.c_int32)
_INT_OUT = ctypes.POINTER(ctypes.c_int32)
_TEXT = ctypes.c_char_p  # NUL-terminated 8-bit text, in or out
_BYTES = ctypes.POINTER(ctypes.c_uint8)

BIT_TEXT_SIZE = 164
M_TEXT_BUFFER_SIZE = 161  # 160 characters and the NUL; Siemens needs 17


class PlcStatus(ctypes.Structure):
    """The decoded cell status as the library fills it: 228 bytes, every field 4-aligned."""

    _fields_ = [("bitText", ctypes.c_char * BIT_TEXT_SIZE)] + [
        ("status%d" % i, ctypes.c_int32) for i in range(16)
    ]


_STATUS = ctypes.POINTER(PlcStatus)

_MITSUBISHI_FAMILY: List[Tuple[str, Tuple[Any, ...]]] = [
    ("open", (_HANDLE_OUT, _TEXT)),
    ("close", (_INT,)),
    ("setM", (_INT, _INT, _INT)),
    ("getM", (_INT, _TEXT)),
    ("setD", (_INT, _INT, _INT)),
    ("getD", (_INT, _INT, _INT_OUT)),
    ("sendString", (_INT, _TEXT)),
    ("sendBytes", (_INT, _BYTES, _INT)),
]

_SIEMENS_FAMILY: List[Tuple[str, Tuple[Any, ...]]] = [
    ("open", (_HANDLE_OUT, _TEXT)),
    ("close", (_INT,)),
    ("setM", (_INT, _INT)),
    ("getM", (_INT, _TEXT)),
    ("sendString", (_INT, _TEXT)),
    ("sendBytes", (_INT, _BYTES, _INT)),
]

# Cell operations that write one command bit and take the handle only.
CELL_COMMANDS: Tuple[str, ...] = (
    "initialize",
    "openDoor",
    "closeDoor",
    "readTagsSuccess",
    "readTagsFailed",
    "scanBarcodeSuccess",
    "scanBarcodeFailed",
    "weighingCompleted",
    "a_forward",
    "a_stop",
    "a_backOff",
    "b_forward",
    "b_stop",
    "b_backOff",
    "b_rollback",
    "c_forward",
    "c_stop",
    "c_backOff",
)

# Cell operations that take the handle and one value.
CELL_MODES: Tuple[str, ...] = (
    "setTestMode",
    "setTrafficMode",
    "setBarcodeMode",
    "setWeighMode",
    "setNonClosedMode",
)

_CELL: List[Tuple[str, Tuple[Any, ...]]] = (
    [
        ("open", (_HANDLE_OUT, _INT, _TEXT)),
        ("close", (_INT,)),
        ("setM", (_INT, _INT, _INT)),
        ("sendCommand", (_INT, _TEXT)),
        ("getData", (_INT, _INT, _INT_OUT)),
        ("setData", (_INT, _INT, _INT)),
        ("getPlcStatus", (_INT, _STATUS)),
        ("comparePlcStatus", (_STATUS, _STATUS)),
    ]
    + [(name, (_INT, _INT)) for name in CELL_MODES]
    + [(name, (_INT,)) for name in CELL_COMMANDS]
)

# Every export: (name, argument types). Each returns an int32 (a PlcResult,
# or 1/0 from comparePlcStatus).
DECLARATIONS: List[Tuple[str, Tuple[Any, ...]]] = (
    [("mitsubishiPlc_" + n, a) for n, a in _MITSUBISHI_FAMILY]
    + [("mitsubishiFX5UPlc_" + n, a) for n, a in _MITSUBISHI_FAMILY]
    + [("siemensPlc_" + n, a) for n, a in _SIEMENS_FAMILY]
    + [("quelvoPlc_" + n, a) for n, a in _CELL]
)


def argument_bytes(argtypes: Sequence[Any]) -> int:
    """Bytes of arguments a 32-bit stdcall export pops: every argument is an int32 or a pointer."""
    return 4 * len(argtypes)


def decorated_name(name: str, argtypes: Sequence[Any]) -> str:
    """The name 32-bit Windows exports a stdcall function under: _name@bytes."""
    return "_%s@%d" % (name, argument_bytes(argtypes))


def uses_decorated_names() -> bool:
    return sys.platform == "win32" and struct.calcsize("P") == 4


def library_file_name() -> str:
    return "quelvo.dll" if sys.platform == "win32" else "libquelvo.so"


def system_library_names() -> List[str]:
    """The names the system's rules are asked for: on Linux the runtime's libquelvo.so.0 (all a runtime
    package installs), then the development link libquelvo.so."""
    return ["quelvo.dll"] if sys.platform == "win32" else ["libquelvo.so.0", "libquelvo.so"]


def library_candidates() -> List[str]:
    """Where the library is looked for, in order: QUELVO_LIBRARY, beside the package, the system's rules."""
    explicit = os.environ.get("QUELVO_LIBRARY")
    if explicit:
        # An explicit choice that fails must not quietly load another build.
        return [explicit]
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), library_file_name())
    candidates = []
    if os.path.isfile(beside):
        candidates.append(beside)
    return candidates + system_library_names()


class Library:
    """The loaded library, one attribute per export under its plain name."""

    def __init__(self, path: str) -> None:
        loader: Type[ctypes.CDLL] = ctypes.CDLL
        if sys.platform == "win32":
            loader = ctypes.WinDLL
        self.path = path
        self.dll = loader(path)
        decorated = uses_decorated_names()
        self.functions: Dict[str, Callable[..., int]] = {}
        for name, argtypes in DECLARATIONS:
            symbol = decorated_name(name, argtypes) if decorated else name
            function = self.dll[symbol]
            function.argtypes = list(argtypes)
            function.restype = ctypes.c_int32
            self.functions[name] = function
            setattr(self, name, function)

    def __getattr__(self, name: str) -> Callable[..., int]:
        raise AttributeError("quelvo: %s is not an export of the library" % name)


_library: Optional[Library] = None
_library_lock = threading.Lock()


def library() -> Library:
    """The library, loaded on first use."""
    global _library
    with _library_lock:
        if _library is None:
            errors = []
            for candidate in library_candidates():
                try:
                    _library = Library(candidate)
                    break
                except OSError as error:
                    errors.append("%s: %s" % (candidate, error))
            else:
                raise OSError(
                    "quelvo: cannot load the library (set QUELVO_LIBRARY to its path): " + "; ".join(errors)
                )
        return _library


def text_argument(text: str) -> bytes:
    """An address or hexadecimal text as the C side reads it; a NUL inside would silently cut it short."""
    data = text.encode("utf-8")
    if b"\0" in data:
        raise ValueError("quelvo: text contains a NUL character: %r" % text)
    return data


def bytes_argument(data: bytes) -> "ctypes.Array[ctypes.c_uint8]":
    return (ctypes.c_uint8 * len(data)).from_buffer_copy(data)
