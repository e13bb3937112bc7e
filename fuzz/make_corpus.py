#!/usr/bin/env python3
"""Writes the seed corpus of valid packets (and a few near misses) to corpus/packet/."""
import os
import struct

MAGIC = b"<KESTRO:CORVEL:IPC:1.0>"


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


def lp(data):
    return struct.pack("<i", len(data)) + data


def packet(context, command, body):
    header = lp(context) + lp(command) + struct.pack("<iH", len(body), crc16(body))
    return MAGIC + struct.pack("<iH", len(header), crc16(header)) + header + body


def message(msg_id, name, payload):
    return struct.pack("<q", msg_id) + lp(name) + lp(payload)


def status(names):
    return struct.pack("<i", len(names)) + b"".join(lp(n) for n in names)


assert crc16(b"123456789") == 0x906E and crc16(b"abc") == 0x9E25

seeds = {
    "registration": packet(b"c", b"MESSAGE", message(0, b"", b"a")),
    "message": packet(b"c", b"MESSAGE", message(1, b"b", b"hi")),
    "forward": packet(b"c", b"MESSAGE", message(0, b"a", b"hi")),
    "broadcast": packet(b"c", b"MESSAGE", message(2, b"", b"hi")),
    "result-ok": packet(b"c", b"RESULT", message(1, b"OK", b"")),
    "result-no-recipient": packet(b"ctx", b"RESULT", message(9, b"NO RECIPIENT", b"")),
    "status": packet(b"c", b"STATUS", status([b"a", b"b"])),
    "status-empty": packet(b"c", b"STATUS", status([])),
    "minimal": packet(b"", b"X", b"\0\0\0\0"),
    "two-packets": packet(b"c", b"STATUS", status([b"a"]))
    + packet(b"c", b"MESSAGE", message(3, b"a", b"payload")),
    "garbage-then-packet": b"<<KESTRO:x\xff" + packet(b"c", b"MESSAGE", message(4, b"z", b"..")),
    "short-body": packet(b"c", b"MESSAGE", b"\x01\x00\x00\x00\x00"),
}

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "packet")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
