#!/usr/bin/env python3
"""Writes the seed corpus of the harnesses (fuzz/corpus/<harness>/) from the
frames the test suites use. Run it again after changing a harness's input
format: python3 fuzz/make_corpus.py"""
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

# Peer behaviour once an answer is used up (fake_wire.h EndMode) and send modes.
CLOSE, SILENT, RESET, RECV_TIMEOUT, ERROR, INTERRUPTED, WAIT_FAILS, TRICKLE = range(8)
WHOLE, SHORT, FAIL_A, FAIL_B = range(4)


def step(op, arg=0, answer=b"", chunk=0, end=CLOSE, send=WHOLE):
    """[op][arg][mode][length][answer]; a length of 255 and more takes a second byte."""
    n = len(answer)
    assert n <= 510
    length = bytes([n]) if n < 255 else bytes([255, n - 255])
    return bytes([op, arg, chunk | (end << 3) | (send << 6)]) + length + bytes(answer)


# ---- FX5U (Modbus TCP) ----

def mbap(transaction, pdu):
    return transaction.to_bytes(2, "big") + b"\x00\x00" + (len(pdu) + 1).to_bytes(2, "big") + b"\x01" + pdu


def coils(transaction, data):
    return mbap(transaction, bytes([0x01, len(data)]) + bytes(data))


def fx5u_seeds():
    status = [0] * 20
    status[4], status[5], status[6] = 0x80, 0x19, 0x04  # M39, M40, M43, M44, M50
    return {
        "set_get": step(1, 15, mbap(0, bytes.fromhex("05000FFF00")))
        + step(2, 0, coils(1, status))
        + step(3, 2, mbap(2, bytes.fromhex("0600020202")))
        + step(4, 5, mbap(3, bytes.fromhex("03020102"))),
        "register_byte_counts": step(4, 1, mbap(0, bytes.fromhex("03017F")))
        + step(4, 1, mbap(1, bytes.fromhex("030400000000")))
        + step(4, 1, mbap(2, bytes.fromhex("0300"))),
        "exception": step(1, 1, mbap(0, bytes.fromhex("8501"))) + step(4, 1, mbap(1, bytes.fromhex("8302"))),
        "wrong_transaction": step(2, 0, coils(0x99, status)),
        "split_and_trailing": step(2, 0, coils(0, status) + b"\xEE\xEE", chunk=3) + step(1, 3, mbap(1, bytes.fromhex("050003FF00"))),
        "silent": step(1, 1, b"", end=SILENT) + step(1, 1, mbap(1, bytes.fromhex("050001FF00"))),
        "peer_closes": step(2, 0, coils(0, status)[:9], end=CLOSE) + step(2, 0, b"", end=RESET),
        "oversized": step(2, 0, bytes.fromhex("0000000001000101") + b"\x00" * 40),
        # Length fields 250 (the answer fills all 256 bytes of the buffer) and 251 (one too many).
        "buffer_boundary": step(2, 0, coils(0, [0xFF] * 247)) + step(2, 0, coils(1, [0xAA] * 248)),
        "errors": step(1, 1, b"", send=FAIL_A) + step(1, 1, b"", send=FAIL_B) + step(1, 1, b"", send=SHORT)
        + step(2, 0, b"", end=RECV_TIMEOUT) + step(2, 0, b"", end=ERROR) + step(2, 0, coils(5, status), end=INTERRUPTED)
        + step(2, 0, b"", end=WAIT_FAILS) + step(2, 0, coils(7, status), end=TRICKLE),
        "raw_and_refused": step(5, 0x80, mbap(0, bytes.fromhex("03020001"))) + step(6, 0x12, mbap(0x1212, bytes.fromhex("03020001")))
        + step(7, 1),
        "close_reopen": step(0) + step(1, 1) + step(2) + step(4) + step(0) + step(1, 1, mbap(0, bytes.fromhex("050001FF00"))),
    }


# ---- FX programming port ----

def fx_frame(start, characters):
    body = characters.encode() + b"\x03"
    return bytes([start]) + body + ("%02X" % (sum(body) & 0xFF)).encode()


ACK, NAK = b"\x06", b"\x15"


def fx_seeds():
    status = [0] * 20
    status[0], status[2], status[4], status[5], status[6] = 0x01, 0xFF, 0x80, 0x19, 0x04
    m_block = fx_frame(0x02, "".join("%02X" % b for b in status))
    seeds = {}
    for line, config in (("tcp", 0), ("serial", 1)):
        pre = bytes([config])
        seeds[line + "_operations"] = pre + step(0, 0, ACK) + step(1, 0, ACK) + step(2, 0, m_block) + step(3, 1, ACK) \
            + step(4, 1, fx_frame(0x02, "AB00")) + step(5, 1, ACK) + step(6, 2, ACK) + step(7, 3)
        seeds[line + "_refusals"] = pre + step(0, 0, ACK) + step(1, 1, NAK) + step(2, 0, b"\x82" + m_block[1:]) \
            + step(2, 0, m_block[:40] + b"\x03" + m_block[41:]) + step(2, 0, m_block[:-1] + b"0") \
            + step(4, 1, fx_frame(0x02, "AG00"))
        seeds[line + "_split_late"] = pre + step(0, 0, ACK) + step(2, 0, m_block, chunk=5) \
            + step(2, 0, m_block[:20], end=SILENT) + step(4, 2, fx_frame(0x02, "1234") + ACK)
        seeds[line + "_handshake_fails"] = pre + step(0, 0, NAK) + step(0, 0, b"", end=SILENT) + step(0, 0, b"", end=RESET) \
            + step(0, 0, ACK, send=FAIL_A) + step(0, 0, ACK)
        seeds[line + "_link_errors"] = pre + step(0, 0, ACK) + step(1, 1, b"", send=FAIL_B) + step(2, 0, b"", end=ERROR) \
            + step(2, 0, m_block, end=RECV_TIMEOUT, chunk=7) + step(2, 0, m_block[:3], end=INTERRUPTED) \
            + step(1, 1, ACK, end=TRICKLE) + step(2, 0, b"", end=WAIT_FAILS) + step(0) + step(4)
    return seeds


# ---- Siemens ----

def siemens_seeds():
    return {
        "operations": step(1, 255, b"\x02") + step(2, 0, b"\x01\x05\x80") + step(3, 2, b"\x02") + step(4, 1, b"\x01")
        + step(7, 1),
        "refusals": step(1, 9, b"\x03") + step(2, 0, b"\x02\x05\x80") + step(4, 0x40, b"\x00"),
        "split_and_extra": step(2, 0, b"\x01\x05\x80\xEE\xEE", chunk=1) + step(1, 3, b"\x02"),
        "failures": step(2, 0, b"\x01", end=SILENT) + step(2, 0, b"\x01\x05", end=CLOSE) + step(1, 1, b"", end=RESET)
        + step(1, 1, b"\x02", send=FAIL_A) + step(2, 0, b"\x01\x05\x80", end=TRICKLE) + step(0) + step(2) + step(0)
        + step(2, 0, b"\x01\x00\x00"),
    }


# ---- cell ----

def cell_seeds():
    status = [0] * 20
    status[4], status[5], status[6] = 0x80, 0x19, 0x04
    fx_block = fx_frame(0x02, "".join("%02X" % b for b in status))
    seeds = {}
    for name, kind, opened, status_answer, command in (
        ("fx_tcp", 0, ACK, fx_block, ACK),
        ("fx_serial", 1, ACK, fx_block, ACK),
        ("siemens", 2, b"", b"\x01\x05\x80", b"\x02"),
        ("fx5u", 3, b"", coils(0, status), mbap(1, bytes.fromhex("050009FF00"))),
    ):
        seeds[name] = bytes([kind]) + step(0, 0, opened) + step(1, 0, status_answer) + step(3, 1, command) \
            + step(4, 1, command) + step(5, 3) + step(6, 0) + step(7, 4) + step(2, 0, status_answer) + step(0) + step(1)
    return seeds


# ---- host texts ----

def address_seeds():
    texts = ["192.168.0.10:502", "192.168.0.10:502abc", "192.168.0.10", ":502", "192.168.0.10:", "192.168.0.10:abc",
             "plc.local:502", "COM3:9600", "COM3", "c:115200", "/dev/ttyUSB0:9600", "/dev/pts/4: -9600",
             "127.0.0.1: +502", "127.0.0.1:-0", "127.0.0.1:65535", "127.0.0.1:65536", "127.0.0.1:0502",
             "255.255.255.255:00000000000000001", "1.2.3.4:5" + "6" * 22, "1.2.3.4:5" + "6" * 23]
    return {"text_%02d" % i: t.encode() for i, t in enumerate(texts)}


def hex_seeds():
    cases = [(4, "0a1B"), (3, "abc"), (8, "12"), (0, ""), (2, "0G"), (255, "01 05\t00 0A\r\n"), (3, "010"),
             (3, "   "), (4, "01G5"), (2, "05"), (5, " 0 5 "), (2, "06"), (4, "0203"),
             (255, fx_frame(0x02, "7" + "00" + "08").hex()), (255, "00000000000601030000 0001"), (4, "02 0A"),
             (255, "0000000000FC0103" + "00" * 250), (200, "F" * 199)]
    return {"text_%02d" % i: bytes([limit]) + text.encode() for i, (limit, text) in enumerate(cases)}


def main():
    sets = {
        "fuzz_fx5u_answer": fx5u_seeds(),
        "fuzz_fx_answer": fx_seeds(),
        "fuzz_siemens_answer": siemens_seeds(),
        "fuzz_cell_status": cell_seeds(),
        "fuzz_address": address_seeds(),
        "fuzz_hex_text": hex_seeds(),
    }
    for harness, seeds in sets.items():
        folder = os.path.join(CORPUS, harness)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
