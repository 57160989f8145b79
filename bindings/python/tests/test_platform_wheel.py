"""platform_wheel.py: the library's machine type must match the tag, and the wheel it writes is whole."""

import base64
import hashlib
import os
import struct
import tempfile
import unittest
import zipfile
from typing import Tuple

import platform_wheel


def elf(elf_class: int, machine: int) -> bytes:
    header = b"\x7fELF" + bytes([elf_class, 1]) + b"\0" * 10
    return header + struct.pack("<HH", 3, machine) + b"\0" * 40


def pe(machine: int) -> bytes:
    data = bytearray(b"MZ" + b"\0" * 0x3E)
    struct.pack_into("<I", data, 0x3C, 0x40)
    return bytes(data) + b"PE\0\0" + struct.pack("<H", machine) + b"\0" * 20


def pure_wheel(folder: str) -> str:
    path = os.path.join(folder, "quelvo-0.1.0-py3-none-any.whl")
    with zipfile.ZipFile(path, "w") as wheel:
        wheel.writestr("quelvo/__init__.py", "")
        wheel.writestr(
            "quelvo-0.1.0.dist-info/WHEEL",
            "Wheel-Version: 1.0\nGenerator: bdist_wheel\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
        )
        wheel.writestr("quelvo-0.1.0.dist-info/RECORD", "quelvo/__init__.py,,\n")
    return path


class PlatformWheelTest(unittest.TestCase):
    # tag, library bytes, whether the tag accepts them
    CASES: Tuple[Tuple[str, bytes, bool], ...] = (
        ("linux_x86_64", elf(2, platform_wheel.ELF_X86_64), True),
        ("linux_x86_64", elf(1, 3), False),  # a 32-bit x86 .so
        ("linux_x86_64", pe(platform_wheel.PE_AMD64), False),
        ("win32", pe(platform_wheel.PE_I386), True),
        ("win32", pe(platform_wheel.PE_AMD64), False),  # the 64-bit DLL in the 32-bit wheel
        ("win_amd64", pe(platform_wheel.PE_AMD64), True),
        ("win_amd64", pe(platform_wheel.PE_I386), False),
        ("win_amd64", b"not a library at all", False),
    )

    def test_the_machine_type_decides_and_the_wheel_is_whole(self) -> None:
        for tag, library, accepted in self.CASES:
            with self.subTest(tag=tag, library=library[:6]), tempfile.TemporaryDirectory() as folder:
                source = pure_wheel(folder)
                native = os.path.join(folder, "library")
                with open(native, "wb") as f:
                    f.write(library)
                out = os.path.join(folder, "out")
                os.mkdir(out)
                if not accepted:
                    with self.assertRaises((SystemExit, ValueError)):
                        platform_wheel.make(source, native, tag, out)
                    self.assertEqual(os.listdir(out), [])
                    continue
                made = platform_wheel.make(source, native, tag, out)
                self.assertEqual(os.path.basename(made), "quelvo-0.1.0-py3-none-%s.whl" % tag)
                file_name = platform_wheel.PLATFORMS[tag][0]
                with zipfile.ZipFile(made) as wheel:
                    self.assertEqual(wheel.read("quelvo/" + file_name), library)
                    info = wheel.read("quelvo-0.1.0.dist-info/WHEEL").decode()
                    self.assertIn("Root-Is-Purelib: false\n", info)
                    self.assertIn("Tag: py3-none-%s\n" % tag, info)
                    self.assertNotIn("py3-none-any", info)
                    record = wheel.read("quelvo-0.1.0.dist-info/RECORD").decode().splitlines()
                    listed = {line.split(",")[0]: line for line in record}
                    self.assertEqual(set(listed), set(wheel.namelist()))
                    for name in wheel.namelist():
                        if name.endswith("/RECORD"):
                            continue
                        data = wheel.read(name)
                        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
                        self.assertEqual(listed[name], "%s,sha256=%s,%d" % (name, digest, len(data)))


if __name__ == "__main__":
    unittest.main()
