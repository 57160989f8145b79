"""quelvo for Python: the conveyor cell PLC library over ctypes.

    import quelvo
    with quelvo.Cell("fx5u", "192.168.0.10:502") as cell:
        cell.initialize()
        cell.open_door()
        print(cell.status().flags)
"""

from ._native import PlcStatus, library
from .cell import Cell, CellStatus, PlcType, compare
from .errors import AlreadyOpen, PlcError, PlcResult
from .links import Fx5uLink, FxLink, SiemensLink

__all__ = [
    "AlreadyOpen",
    "Cell",
    "CellStatus",
    "Fx5uLink",
    "FxLink",
    "PlcError",
    "PlcResult",
    "PlcStatus",
    "PlcType",
    "SiemensLink",
    "compare",
    "library",
]
__version__ = "0.1.0"
