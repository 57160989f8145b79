#!/usr/bin/python3
"""plcsim's FX5U side checked by an independent Modbus TCP client, Debian's
pymodbus: reads, writes and the exceptions 01, 02 and 03 through its client;
frames no well-behaved client sends (another protocol identifier, a length
field above 254, a request with a byte too many) built with its framer and
sent on a socket of their own.

usage: check_plcsim_fx5u.py PATH_TO_PLCSIM
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

from pymodbus.client import ModbusTcpClient
from pymodbus.bit_write_message import WriteSingleCoilRequest
from pymodbus.register_write_message import WriteSingleRegisterRequest
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.factory import ClientDecoder

UNIT = 1
WAIT_S = 5.0  # bounds every wait below
failures = []


def check(what, ok, detail=""):
    print(("ok      " if ok else "FAILED  ") + what + (": " + detail if detail and not ok else ""))
    if not ok:
        failures.append(what)


def start_plcsim(plcsim, workdir):
    port_file = os.path.join(workdir, "port")
    proc = subprocess.Popen([plcsim, "fx5u", "--port", "0", "--port-file", port_file, "--no-cell", "--quiet"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        if os.path.exists(port_file):
            text = open(port_file).read().strip()
            if text:
                return proc, int(text)
        time.sleep(0.05)
    proc.kill()
    raise SystemExit("plcsim did not start")


def exception_of(response):
    return getattr(response, "exception_code", None) if response.isError() else None


def client_checks(port):
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=2)
    check("connect", client.connect())
    try:
        check("write coil 5 on", not client.write_coil(5, True, slave=UNIT).isError())
        check("write coil 6 off", not client.write_coil(6, False, slave=UNIT).isError())
        bits = client.read_coils(0, 16, slave=UNIT)
        check("read coils 0..15", not bits.isError() and bits.bits[5] and not bits.bits[6], str(bits))
        many = client.read_coils(0, 2000, slave=UNIT)
        check("read 2000 coils", not many.isError() and len(many.bits) == 2000 and many.bits[5], str(many))
        check("write register 100", not client.write_register(100, 4242, slave=UNIT).isError())
        regs = client.read_holding_registers(99, 3, slave=UNIT)
        check("read registers 99..101", not regs.isError() and regs.registers == [0, 4242, 0], str(regs))
        most = client.read_holding_registers(0, 125, slave=UNIT)
        check("read 125 registers", not most.isError() and len(most.registers) == 125, str(most))
        # The exceptions a Modbus server answers with.
        check("exception 01 for Read Input Registers",
              exception_of(client.read_input_registers(0, 1, slave=UNIT)) == 1)
        check("exception 02 for coils past the last", exception_of(client.read_coils(8190, 4, slave=UNIT)) == 2)
        check("exception 03 for 126 registers", exception_of(client.read_holding_registers(0, 126, slave=UNIT)) == 3)
        check("exception 03 for 2001 coils", exception_of(client.read_coils(0, 2001, slave=UNIT)) == 3)
    finally:
        client.close()


def frame(request, transaction):
    request.transaction_id = transaction
    request.unit_id = UNIT
    request.protocol_id = 0
    return bytearray(ModbusSocketFramer(ClientDecoder()).buildPacket(request))


def receive_answer(sock, seconds):
    """The bytes that arrive within `seconds`, or None when the server closed."""
    sock.settimeout(seconds)
    data = b""
    try:
        while True:
            piece = sock.recv(512)
            if not piece:
                return None if not data else data
            data += piece
            if len(data) >= 6 and len(data) >= 6 + int.from_bytes(data[4:6], "big"):
                return data
    except socket.timeout:
        return data


def raw_checks(port):
    good = frame(WriteSingleRegisterRequest(7, 0x1234), 0x0101)

    with socket.create_connection(("127.0.0.1", port), timeout=WAIT_S) as sock:
        foreign = frame(WriteSingleRegisterRequest(8, 0x5678), 0x0202)
        foreign[2:4] = b"\x00\x01"  # not the Modbus protocol
        sock.sendall(foreign)
        check("protocol identifier 1 is not answered", receive_answer(sock, 0.5) == b"")
        sock.sendall(good)
        check("the next request is answered", receive_answer(sock, WAIT_S) == bytes(good))

    with socket.create_connection(("127.0.0.1", port), timeout=WAIT_S) as sock:
        padded = frame(WriteSingleCoilRequest(9, True), 0x0303)
        padded[4:6] = b"\x00\x07"  # a byte too many for Write Single Coil
        padded.append(0x00)
        sock.sendall(padded)
        check("write single coil with an extra byte is not answered", receive_answer(sock, 0.5) == b"")
        sock.sendall(good)
        check("the next request is answered", receive_answer(sock, WAIT_S) == bytes(good))

    with socket.create_connection(("127.0.0.1", port), timeout=WAIT_S) as sock:
        long = frame(WriteSingleRegisterRequest(10, 1), 0x0404)
        long[4:6] = b"\x01\x00"  # 256: longer than any Modbus frame
        sock.sendall(long + good)
        check("a length field above 254 closes the connection", receive_answer(sock, WAIT_S) is None)

    # Nothing of the refused frames reached the memory.
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=2)
    client.connect()
    regs = client.read_holding_registers(7, 4, slave=UNIT)
    coils = client.read_coils(9, 1, slave=UNIT)
    client.close()
    check("refused frames changed nothing", not regs.isError() and regs.registers == [0x1234, 0, 0, 0]
          and not coils.isError() and not coils.bits[0], str(regs))


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    with tempfile.TemporaryDirectory() as workdir:
        proc, port = start_plcsim(sys.argv[1], workdir)
        try:
            client_checks(port)
            raw_checks(port)
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=WAIT_S)
            except subprocess.TimeoutExpired:
                proc.kill()
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
