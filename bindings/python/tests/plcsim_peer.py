"""Runs the plcsim command as the peer of a test: a free loopback port, control lines on stdin."""

import os
import queue
import subprocess
import tempfile
import threading
import time
from typing import List, Optional

from quelvo.cell import _KINDS

# Every kind the binding opens a cell of: a new family's kind is tested with the others.
KINDS = tuple(sorted(_KINDS))


def plcsim_path() -> str:
    path = os.environ.get("PLCSIM")
    if not path:
        raise RuntimeError("set PLCSIM to the plcsim program")
    return path


class Plcsim:
    """One simulated PLC of the cell; stop() or leaving a with block ends it."""

    def __init__(self, kind: str, delay_ms: int = 40, faults: Optional[List[str]] = None) -> None:
        self.kind = kind
        self._dir = tempfile.TemporaryDirectory()
        port_file = os.path.join(self._dir.name, "port")
        command = [plcsim_path(), kind, "--port", "0", "--port-file", port_file, "--delay", str(delay_ms), "--quiet"]
        for fault in faults or []:
            command += ["--fault", fault]
        self._process = subprocess.Popen(
            command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1
        )
        self._lines: "queue.Queue[str]" = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self._process.poll() is not None:
                self.stop()
                raise RuntimeError("plcsim %s did not start" % kind)
            time.sleep(0.02)
        with open(port_file) as f:
            self.address = "127.0.0.1:" + f.read().strip()

    def _read(self) -> None:
        assert self._process.stdout is not None
        for line in self._process.stdout:
            self._lines.put(line.rstrip("\n"))

    def control(self, line: str, echo: str) -> None:
        """Sends a control line and waits (at most 5 s) for the simulator's echo.

        The echo is the whole line or its end after the time of day: plcsim
        answers a fault line with "14:02:11.250  fault slow on".
        """
        assert self._process.stdin is not None
        self._process.stdin.write(line + "\n")
        self._process.stdin.flush()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                got = self._lines.get(timeout=0.1)
                if got == echo or got.endswith("  " + echo):
                    return
            except queue.Empty:
                pass
        raise RuntimeError("plcsim did not answer %r with %r" % (line, echo))

    def fault(self, name: str, on: bool) -> None:
        state = "on" if on else "off"
        self.control("fault %s %s" % (name, state), "fault %s %s" % (name, state))

    def stop(self) -> None:
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        for stream in (self._process.stdin, self._process.stdout):
            if stream is not None:
                try:
                    stream.close()
                except OSError:
                    pass
        self._dir.cleanup()

    def __enter__(self) -> "Plcsim":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()
