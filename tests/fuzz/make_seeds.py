#!/usr/bin/env python3
"""Writes the fuzz target's seed corpus: one input per exported function, the
function called once with ordinary arguments on a board that answers, and one
session that calls them all in turn.

An input is a run of calls. Each call is: the function's number (one byte,
modulo 20), the board's answers (mode byte, status, data and digital default
words, then a count and the queued status words, a count and the queued data
words), then the function's arguments as api_fuzzer.cpp reads them; a block's
count is a byte that says how large it may be (0: small) and a word. Words are
little-endian. Run it after a change of that layout:
    tests/fuzz/make_seeds.py tests/fuzz/corpus
"""
import pathlib
import struct
import sys


def words(*values):
    return b"".join(struct.pack("<H", v & 0xFFFF) for v in values)


def count(n):
    return b"\x00" + words(n)


def board():
    # Mode 1 leaves the ready bit set in the status default; the data words are
    # the samples -2032, -16, 0 and 256, then 291 from the default on.
    queued_data = [0xF010, 0xF7F0, 0xF800, 0xF100]
    return b"\x01" + words(0x0000, 0xF123, 0x005A) + words(0) + words(len(queued_data),
                                                                       *queued_data)


def call(which, args=b""):
    return bytes([which]) + board() + args


INTERRUPTS_ON = b"\x00"  # a call that may be entered with interrupts off gets them on

CALLS = [
    ("SetBaseAddressVelk", call(0, words(0x280))),
    ("TestVelk", call(1, INTERRUPTS_ON)),
    ("InitVelk", call(2)),
    ("IRQVelk", call(3, words(1))),
    ("SetADGainVelk", call(4, words(3))),
    ("SetTimerVelk", call(5, words(2, 3, 500) + INTERRUPTS_ON)),
    ("StopTimerVelk", call(6, words(1))),
    ("ADWaitReadVelk", call(7, words(99) + b"\x01")),
    ("SetADChanVelk", call(8, words(5))),
    ("ADVelk", call(9)),
    ("ADChanVelk", call(10, words(5))),
    ("ADChansVelk", call(11, count(3) + words(3, 7, 9))),
    ("ADChanMultiVelk", call(12, count(4) + words(3, 500) + INTERRUPTS_ON)),
    # 2 scans of channels 3, 7 and 9.
    ("ADChansMultiVelk", call(13, words(2) + count(3) + words(500, 3, 7, 9) + INTERRUPTS_ON)),
    ("DigInVelk", call(14)),
    ("DigOutVelk", call(15, words(0x1C3))),
    ("DAVelk", call(16, words(-2048))),
    ("DAMultiVelk", call(17, count(3) + words(0, -2048, 2047) + INTERRUPTS_ON)),
    # 3 samples of channel 0, divisor 500, rising through 100; the word after
    # the level (0) gives the signal that crosses.
    ("ADChanMultiSyncVelk", call(18, count(3) + words(0, 500, 1, 100, 0) + INTERRUPTS_ON)),
    ("ADChanMultiFastVelk", call(19, count(2) + words(7) + INTERRUPTS_ON)),
]


def main():
    folder = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "corpus")
    folder.mkdir(parents=True, exist_ok=True)
    for number, (_, data) in enumerate(CALLS):
        (folder / f"seed-{number:02d}").write_bytes(data)
    # The session: the base moved first, then every other function.
    (folder / "seed-session").write_bytes(b"".join(data for _, data in CALLS))


if __name__ == "__main__":
    main()
