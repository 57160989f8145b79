"""quelvo for Python: the conveyor cell PLC library over ctypes.

    import quelvo
    with quelvo.Cell("fx5u", "192.168.0.10:502") as cell:
        cell.initialize()
        cell.open_door()
        if cell.status().door_open:
            ...
"""

from ._native import PlcStatus, library
from .cell import FLAG_NAMES, Cell, CellStatus, PlcType, compare
from .errors import (
    AlreadyOpen,
    PlcBadResponse,
    PlcDisconnected,
    PlcError,
    PlcFailed,
    PlcInvalidArgument,
    PlcInvalidHandle,
    PlcNotSupported,
    PlcOutOfRange,
    PlcResult,
    PlcSystemError,
    PlcTimeout,
)
from .links import Fx5uLink, FxLink, SiemensLink

__all__ = [
    "AlreadyOpen",
    "Cell",
    "CellStatus",
    "FLAG_NAMES",
    "Fx5uLink",
    "FxLink",
    "PlcBadResponse",
    "PlcDisconnected",
    "PlcError",
    "PlcFailed",
    "PlcInvalidArgument",
    "PlcInvalidHandle",
    "PlcNotSupported",
    "PlcOutOfRange",
    "PlcResult",
    "PlcSystemError",
    "PlcTimeout",
    "PlcStatus",
    "PlcType",
    "SiemensLink",
    "compare",
    "library",
]
__version__ = "0.1.0"
