"""Makes a platform wheel of quelvo from the pure one: the native library inside the package.

    python3 platform_wheel.py PURE_WHEEL LIBRARY PLATFORM_TAG OUT_DIR

PLATFORM_TAG is linux_x86_64 (libquelvo.so), win32 (the 32-bit quelvo.dll) or win_amd64
(the 64-bit one). The library's machine type is checked against the tag first: a wheel
that pip installs on a platform whose loader then refuses the file is worse than none.
"""

import base64
import hashlib
import os
import struct
import sys
import zipfile
from typing import Dict, List, Tuple

ELF_X86_64 = 62
PE_I386 = 0x14C
PE_AMD64 = 0x8664

# tag: (file name inside the package, file kind, machine type)
PLATFORMS: Dict[str, Tuple[str, str, int]] = {
    "linux_x86_64": ("libquelvo.so", "ELF64", ELF_X86_64),
    "win32": ("quelvo.dll", "PE", PE_I386),
    "win_amd64": ("quelvo.dll", "PE", PE_AMD64),
}


def machine_type(data: bytes) -> Tuple[str, int]:
    """("ELF64" or "ELF32", e_machine) of an ELF file, ("PE", Machine) of a PE file."""
    if data[:4] == b"\x7fELF":
        kind = "ELF64" if data[4] == 2 else "ELF32"
        order = "<" if data[5] == 1 else ">"
        return kind, struct.unpack_from(order + "H", data, 18)[0]
    if data[:2] == b"MZ" and len(data) >= 0x40:
        offset = struct.unpack_from("<I", data, 0x3C)[0]
        if data[offset : offset + 4] == b"PE\0\0":
            return "PE", struct.unpack_from("<H", data, offset + 4)[0]
    raise ValueError("neither an ELF nor a PE file")


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def make(pure_wheel: str, library: str, tag: str, out_dir: str) -> str:
    if tag not in PLATFORMS:
        raise SystemExit("platform_wheel: unknown platform tag %s (one of %s)" % (tag, ", ".join(PLATFORMS)))
    file_name, kind, machine = PLATFORMS[tag]
    with open(library, "rb") as f:
        native = f.read()
    found = machine_type(native)
    if found != (kind, machine):
        raise SystemExit(
            "platform_wheel: %s is %s machine 0x%x, not the %s machine 0x%x that %s needs"
            % (library, found[0], found[1], kind, machine, tag)
        )

    # quelvo-0.1.0-py3-none-any.whl -> quelvo-0.1.0-py3-none-TAG.whl
    base = os.path.basename(pure_wheel)
    stem = base[: -len(".whl")]
    name, version, python, abi, platform = stem.split("-")
    if platform != "any":
        raise SystemExit("platform_wheel: %s is not a pure wheel" % base)
    info = "%s-%s.dist-info" % (name, version)
    out = os.path.join(out_dir, "%s-%s-%s-%s-%s.whl" % (name, version, python, abi, tag))

    records: List[str] = []
    with zipfile.ZipFile(pure_wheel) as source, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as target:
        for entry in source.infolist():
            if entry.filename in (info + "/RECORD", info + "/WHEEL"):
                continue
            data = source.read(entry)
            target.writestr(entry, data)
            records.append(record_line(entry.filename, data))
        wheel_lines = []
        for line in source.read(info + "/WHEEL").decode("utf-8").splitlines():
            if line.startswith("Root-Is-Purelib:"):
                line = "Root-Is-Purelib: false"  # a binary inside: platlib, as for any extension
            elif line.startswith("Tag:"):
                line = "Tag: %s-%s-%s" % (python, abi, tag)
            wheel_lines.append(line)
        additions = [
            ("quelvo/" + file_name, native, 0o755),
            (info + "/WHEEL", ("\n".join(wheel_lines) + "\n").encode("utf-8"), 0o644),
        ]
        for entry_name, data, mode in additions:
            entry = zipfile.ZipInfo(entry_name, date_time=(2020, 1, 1, 0, 0, 0))
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.external_attr = (0o100000 | mode) << 16
            target.writestr(entry, data)
            records.append(record_line(entry_name, data))
        records.append(info + "/RECORD,,")
        target.writestr(info + "/RECORD", "\n".join(records) + "\n")
    return out


if __name__ == "__main__":
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    print(make(*sys.argv[1:]))
