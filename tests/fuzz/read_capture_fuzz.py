#!/usr/bin/env python3
"""Fuzzes velkio.read_capture with mutated files of every format the tool
writes, and checks what it promises of any file: Samples whose arrays agree
(int16 codes of the converter, finite volts of the codes' shape, scans x
channels, a finite time axis that never falls), or ValueError in one
printable sentence naming the file; never another exception, and an answer
within --timeout seconds. (The inputs are readable files: OSError breaks the
promise too.)

    read_capture_fuzz.py [--seconds S | --runs N] [--seed N] [--crash-dir DIR] CORPUS...
    read_capture_fuzz.py --replay PATH...

Each input is a seed of the corpus folders (or an earlier input that read
as Samples of a new kind or was refused in a new sentence) with one to four
mutations stacked: bits flipped, bytes set to 0, 0xff, 0x7f or 0x80, ranges
inserted, deleted or duplicated, the file cut or spliced to another, a
little-endian length field (RIFF chunk, NPY header, zip entry) moved by 1
or set to 0 or a huge value; in the text of CSV, JSON and the headers'
settings, digits changed, numbers made huge, a comma dropped, a line
duplicated; and, knowing the formats, a setting, a row, a WAV chunk or an
NPZ member changed or dropped, the file written back whole (its sizes and
CRCs right). It is written under the seed's extension (at times another)
and read with a random choice of the keyword options.

A file's name records the options it is read with:
NAME__gain=1__channels=0,1,2.raw is read with gain=1, channels=[0, 1, 2]
(keys: format, channels, gain, volts_per_code, rate_hz). A fuzzed input
that breaks the promise is written to CRASH_DIR/read_capture-crash-N.EXT,
with the options, what broke and the name to keep it under in the corpus
in read_capture-crash-N.txt; the run goes on to the end of its time and
then fails. An input that does not return for four times --timeout (stuck
where the alarm cannot interrupt) ends the run through faulthandler, and
stays in CRASH_DIR/read_capture-work, its options in its name. --replay
reads every file once (a folder: each file in it) and checks the same
promise; ctest runs it over the corpus.

Exit status: 0 every promise kept, 1 one broken, 2 a wrong command line,
77 no numpy for this interpreter (the test is skipped).
"""

import argparse
import faulthandler
import io
import json
import math
import os
import pathlib
import random
import re
import resource
import shutil
import signal
import sys
import time
import traceback
import zipfile

try:
    import numpy as np
except ImportError:
    print(f"skipped: {sys.executable} has no numpy, which velkio needs")
    sys.exit(77)

import velkio

FORMATS = ("csv", "json", "raw", "wav", "npy", "npz")
INTERESTING_BYTES = (0x00, 0xFF, 0x7F, 0x80)
# Numbers a mutation puts in place of one in the text: the edges of the codes,
# the counts, the floats, and digits past what Python turns into an int.
INTERESTING_NUMBERS = (
    b"0", b"-0", b"1", b"-1", b"2047", b"2048", b"-2048", b"-2049", b"4095", b"32767",
    b"65535", b"65536", b"4294967295", b"9223372036854775807", b"9223372036854775808",
    b"-9223372036854775809", b"1e308", b"1e309", b"-1e309", b"5e-324", b"1e-320", b"0.0",
    b"1.5", b"1e400", b"9" * 25, b"1" + b"0" * 400, b"7" * 5000, b"0." + b"0" * 400 + b"1")
# Text a mutation inserts: what breaks a row, a value or a document.
INTERESTING_TEXT = (
    b",", b"\n", b"\r\n", b"\r", b"-", b".", b"e", b"e-", b"e999", b" ", b"\t", b"\"", b"\\",
    b"[", b"]", b"{", b"}", b":", b"null", b"true", b"NaN", b"Infinity", b"\x00", b"\x01",
    b"\x7f", b"\xff", b"\xe9", b"\xc3\xa9", b"\xe2\x80\xa8", b"\\u0000", b"\\ud800", b"0x10",
    b"[" * 2000, b"{\"a\":" * 2000, b"(" * 300)
NUMBER = re.compile(rb"-?[0-9]+(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?")
MAX_INPUT = 1 << 16
# An input that makes read_capture ask for more memory than this breaks the
# promise (MemoryError) rather than the machine.
MEMORY_LIMIT = 4 << 30


class Hang(BaseException):
    """Raised by the alarm: not an Exception, so that no handler of
    read_capture takes it for the file's fault."""


def alarm(signum, frame):
    raise Hang()


# The options a file's name records.

def options_of(path):
    """The keyword options a file's name records (NAME__KEY=VALUE....EXT)."""
    stem = path.name[:-len(path.suffix)] if path.suffix else path.name
    options = {}
    for part in stem.split("__")[1:]:
        key, _, value = part.partition("=")
        if key == "format":
            options[key] = value
        elif key == "channels":
            options[key] = [int(c) for c in value.split(",")]
        elif key == "gain":
            options[key] = int(value)
        elif key in ("volts_per_code", "rate_hz"):
            options[key] = float(value)
        else:
            raise ValueError(f"{path.name}: an option {part!r} read_capture does not take")
    return options


def options_text(options):
    """The name's record of the options: __KEY=VALUE for each."""
    parts = []
    for key in ("format", "channels", "gain", "volts_per_code", "rate_hz"):
        if key in options:
            value = options[key]
            if key == "channels":
                value = ",".join(map(str, [value] if isinstance(value, int) else value))
            parts.append(f"__{key}={value}")
    return "".join(parts)


# The promise.

class Broken(Exception):
    """A broken promise: what broke, and a key for the fault (one input is
    kept of each)."""

    def __init__(self, what, key):
        super().__init__(what)
        self.what = what
        self.key = key


def innermost(error):
    """Where in velkio an exception came from: file:line of its last frame
    in the package (else its last frame)."""
    frames = traceback.extract_tb(error.__traceback__)
    inside = [f for f in frames if f"{os.sep}velkio{os.sep}" in f.filename] or frames
    if not inside:
        return "?"
    return f"{os.path.basename(inside[-1].filename)}:{inside[-1].lineno}"


def check_samples(samples):
    """What broke in a returned Samples, or None."""
    if not isinstance(samples, velkio.Samples):
        return f"returned {type(samples).__name__}, not Samples"
    codes, channels = samples.codes, samples.channels
    if not (isinstance(channels, tuple) and channels
            and all(type(c) is int and 0 <= c < 16 for c in channels)):
        return f"channels {channels!r} are not a list of channels 0-15"
    if not isinstance(codes, np.ndarray) or codes.dtype != np.int16:
        return f"codes are {type(codes).__name__} {getattr(codes, 'dtype', '')}, not int16"
    width = len(channels)
    if (codes.ndim != 1) if width == 1 else (codes.ndim != 2 or codes.shape[1] != width):
        return f"codes have shape {codes.shape} for {width} channels"
    if codes.size and (codes.min() < -2048 or codes.max() > 2047):
        return f"a code ({int(codes.min())} to {int(codes.max())}) lies outside -2048..2047"
    scans = codes.shape[0]
    if not isinstance(samples.settings, dict):
        return "settings are not a dict"
    unreal = [key for key, value in samples.settings.items()
              if type(value) is float and not math.isfinite(value)]
    if unreal:
        return (f"the setting {unreal[0]!r:.60} is {samples.settings[unreal[0]]!r}, not a "
                f"finite number")
    scale = samples.settings.get("volts_per_code")
    if type(scale) is not float or not (math.isfinite(scale) and scale > 0):
        return f"volts_per_code is {scale!r}, not a positive number"
    with np.errstate(all="ignore"):
        volts = samples.volts
    if volts.shape != codes.shape or not np.isfinite(volts).all():
        return f"volts of shape {volts.shape} are not finite values of each code"
    for name in ("blocks", "ticks", "time"):
        column = getattr(samples, name)
        if column is None and name != "blocks":
            continue
        dtype = np.float64 if name == "time" else np.int64
        if not isinstance(column, np.ndarray) or column.dtype != dtype or column.shape != (
                scans,):
            return (f"{name} is {type(column).__name__} {getattr(column, 'dtype', '')} "
                    f"{getattr(column, 'shape', '')}, not {np.dtype(dtype)} of {scans} scans")
    if samples.time is not None:
        if not np.isfinite(samples.time).all():
            return "a time is not finite"
        if (np.diff(samples.time) < 0).any():
            at = int(np.flatnonzero(np.diff(samples.time) < 0)[0])
            return (f"the time falls from scan {at} to {at + 1} ({samples.time[at]!r} to "
                    f"{samples.time[at + 1]!r})")
    return None


def read(path, options, timeout):
    """Reads path with options under an alarm: the Samples, or the sentence
    of a ValueError; raises Broken where the promise is not kept."""
    signal.setitimer(signal.ITIMER_REAL, timeout)
    try:
        try:
            samples = velkio.read_capture(path, **options)
            fault = check_samples(samples)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    except Hang:
        raise Broken(f"no answer within {timeout:g} s", "hang") from None
    except ValueError as error:
        sentence = str(error)
        if type(error) is not ValueError:
            raise Broken(f"{type(error).__name__} (a ValueError of another kind) at "
                         f"{innermost(error)}: {sentence!r}",
                         f"{type(error).__name__} {innermost(error)}") from None
        if not sentence.startswith(str(path)):
            raise Broken(f"a ValueError that does not name the file, from {innermost(error)}: "
                         f"{sentence!r}", f"unnamed {innermost(error)}") from None
        if not sentence.isprintable():
            raise Broken(f"a ValueError with a raw control byte, from {innermost(error)}: "
                         f"{sentence!r}", f"control {innermost(error)}") from None
        return sentence[len(str(path)):]
    except Exception as error:  # anything else breaks the promise: say which and where
        raise Broken(f"{type(error).__name__} at {innermost(error)}: {error!s:.300}",
                     f"{type(error).__name__} {innermost(error)}") from None
    if fault is not None:
        raise Broken(f"the Samples returned: {fault}",
                     "samples " + re.sub(r"[-+.e0-9]+", "#", fault)[:40])
    return samples


# Mutations: each takes the random source, the bytes and the other seeds.

def flip_bits(rng, data, others):
    for _ in range(rng.randint(1, 4)):
        if data:
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    return data


def interesting_byte(rng, data, others):
    if data:
        data[rng.randrange(len(data))] = rng.choice(INTERESTING_BYTES)
    return data


def random_byte(rng, data, others):
    if data:
        data[rng.randrange(len(data))] = rng.randrange(256)
    return data


def insert_bytes(rng, data, others):
    at = rng.randint(0, len(data))
    data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
    return data


def delete_range(rng, data, others):
    if data:
        at = rng.randrange(len(data))
        del data[at:at + rng.choice((1, 2, 4, rng.randint(1, max(1, len(data) // 4))))]
    return data


def duplicate_range(rng, data, others):
    if data:
        at = rng.randrange(len(data))
        piece = data[at:at + rng.randint(1, max(1, min(len(data), 512)))]
        where = rng.randint(0, len(data))
        data[where:where] = piece * rng.choice((1, 1, 2, 8))
    return data


def truncate(rng, data, others):
    return data[:rng.randint(0, len(data))]


def splice(rng, data, others):
    other = rng.choice(others)
    return data[:rng.randint(0, len(data))] + other[rng.randint(0, len(other)):]


def insert_other(rng, data, others):
    other = rng.choice(others)
    at = rng.randrange(len(other) + 1)
    piece = other[at:at + rng.randint(1, 256)]
    where = rng.randint(0, len(data))
    data[where:where] = piece
    return data


def length_fields(data):
    """(offset, width) of the little-endian lengths of the formats: the RIFF
    size and each chunk's, NPY header lengths, zip entries' sizes, name
    lengths and offsets."""
    fields = []
    if data.startswith(b"RIFF") and len(data) >= 12:
        fields.append((4, 4))
        at = 12
        while at + 8 <= len(data) and len(fields) < 64:
            fields.append((at + 4, 4))
            size = int.from_bytes(data[at + 4:at + 8], "little")
            if data[at:at + 4] == b"LIST":
                # Its INFO entries, after the word INFO.
                fields.extend((at + 12 + inner.start() + 4, 4) for inner in re.finditer(
                    rb"ICMT|INAM|ISFT", data[at + 12:at + 8 + size]))
            at += 8 + size + size % 2
    for found in re.finditer(rb"\x93NUMPY", data):
        fields.append((found.start() + 8, 2))
    for found in re.finditer(rb"PK\x03\x04", data):
        start = found.start()
        fields.extend([(start + 18, 4), (start + 22, 4), (start + 26, 2), (start + 28, 2)])
    for found in re.finditer(rb"PK\x01\x02", data):
        start = found.start()
        fields.extend([(start + 20, 4), (start + 24, 4), (start + 28, 2), (start + 30, 2),
                       (start + 42, 4)])
    for found in re.finditer(rb"PK\x05\x06", data):
        start = found.start()
        fields.extend([(start + 8, 2), (start + 10, 2), (start + 12, 4), (start + 16, 4)])
    for found in re.finditer(rb"PK\x06\x06|PK\x07\x08|\x01\x00\x18\x00|\x01\x00\x10\x00", data):
        fields.append((found.start() + 4, 8))
    return [(at, width) for at, width in fields if at + width <= len(data)]


def change_length(rng, data, others):
    fields = length_fields(data)
    if not fields or rng.random() < 0.2:
        width = rng.choice((2, 4, 8))
        if len(data) < width:
            return data
        fields = [(rng.randrange(len(data) - width + 1), width)]
    at, width = rng.choice(fields)
    value = int.from_bytes(data[at:at + width], "little")
    top = (1 << (8 * width)) - 1
    value = rng.choice((value + 1, value - 1, 0, 1, top, top >> 1, (top >> 1) + 1,
                        len(data), len(data) - at, value * 2, value + len(data),
                        rng.randrange(top + 1))) & top
    data[at:at + width] = value.to_bytes(width, "little")
    return data


def change_digit(rng, data, others):
    digits = [m.start() for m in re.finditer(rb"[0-9]", data)]
    for _ in range(rng.randint(1, 3)):
        if digits:
            data[rng.choice(digits)] = rng.choice(b"0123456789-.e")
    return data


def change_number(rng, data, others):
    numbers = list(NUMBER.finditer(data))
    if numbers:
        found = rng.choice(numbers)
        data[found.start():found.end()] = rng.choice(INTERESTING_NUMBERS)
    return data


def insert_text(rng, data, others):
    at = rng.randint(0, len(data))
    data[at:at] = rng.choice(INTERESTING_TEXT)
    return data


def drop_separator(rng, data, others):
    found = [m.start() for m in re.finditer(rb"[,:\"\[\]{}\n]", data)]
    if found:
        del data[rng.choice(found)]
    return data


def change_line(rng, data, others):
    lines = data.split(b"\n")
    if len(lines) < 2:
        return data
    at = rng.randrange(len(lines))
    choice = rng.randrange(4)
    if choice == 0:
        lines.insert(at, lines[at])
    elif choice == 1:
        del lines[at]
    elif choice == 2:
        other = rng.randrange(len(lines))
        lines[at], lines[other] = lines[other], lines[at]
    else:
        lines[at:at + 1] = [lines[at]] * rng.choice((3, 50))
    return bytearray(b"\n".join(lines))


BYTE_MUTATIONS = (flip_bits, interesting_byte, random_byte, insert_bytes, delete_range,
                  duplicate_range, truncate, splice, insert_other, change_length)
TEXT_MUTATIONS = (change_digit, change_number, insert_text, drop_separator, change_line)


# Mutations that know the formats: a setting or a row changed, a chunk or a
# member dropped, the file written back whole (sizes and CRCs right), so that
# what follows the checks of the layout is reached too.

SETTING_KEYS = (
    "command", "road", "gain", "range_volts", "clock_hz", "conversion_ns", "bus_cycle_ns",
    "divisor", "rate_hz", "period_s", "average", "tick_rate_hz", "noise_factor",
    "scan_offsets_s", "scan_offset_jitter_s", "channels", "channel", "scans", "block_scans",
    "volts_per_code", "level_code", "level_volts", "slope", "pre", "search_samples", "values",
    "full_scale_volts", "complete", "samples", "ticks_missed", "pre_taken", "method")
SETTING_VALUES = (
    0, 1, -1, 2, 3, 4, 16, 500, 2047, -2048, 65536, 1 << 31, 1 << 53, 1 << 62, (1 << 63) - 1,
    -(1 << 63), 0.0, -0.0, 5e-324, 1e-300, 1e-9, 0.0002, 0.5, 1.5, 5000.0, 1e300,
    1.7976931348623157e308, "", "stream", "blocks", "trigger", "acquire", "read", "burst",
    "rising", "falling", "codes", "volts", "codes * 16", "0-15", "0,0", "15-0", "0-2", "3",
    "0,1,2", "1e-5,2e-5", "0,1.2e-05,2.4e-05", "nan", "\x01", True, False, None)
COLUMNS = ("index", "time_s", "channel", "code", "volts", "block", "tick")


def new_value(rng, current):
    """A value in place of current: near it, of its type, or any."""
    roll = rng.random()
    if type(current) in (int, float) and roll < 0.4:
        return rng.choice((current + 1, current - 1, current * 2, -current, current * 1e6,
                           current / 3, current * (1 << 40)))
    if current is not None and roll < 0.8:
        alike = [v for v in SETTING_VALUES if type(v) is type(current)]
        if alike:
            return rng.choice(alike)
    return rng.choice(SETTING_VALUES)


def partners(key, value):
    """The settings that follow from one, as the tool writes them beside it
    (None: left out), so that a change gets past the checks of the pair."""
    if type(value) not in (int, float):
        return {}
    with np.errstate(all="ignore"):
        if key in ("period_s", "rate_hz") and value:
            other = 1 / value
            return {"rate_hz" if key == "period_s" else "period_s":
                    other if math.isfinite(other) else None}
        if key == "volts_per_code":
            return {"range_volts": value * 2048, "gain": None}
        if key == "gain" and type(value) is int and 0 <= value <= 3:
            return {"range_volts": 10 / (1 << value), "volts_per_code": 10 / (1 << value) / 2048}
        if key == "level_code":
            return {"level_volts": value * 5 / 2048}  # at gain 1, the seeds' own
    return {}


def change_settings(rng, settings):
    for _ in range(rng.choice((1, 1, 2, 3))):
        keys = [key for key in settings if key not in ("rows", "columns")]
        if keys and rng.random() < 0.2:
            del settings[rng.choice(keys)]
            continue
        key = rng.choice(keys) if keys and rng.random() < 0.7 else rng.choice(SETTING_KEYS)
        settings[key] = new_value(rng, settings.get(key))
        if rng.random() < 0.5:
            for other, value in partners(key, settings[key]).items():
                if value is None:
                    settings.pop(other, None)
                elif other in settings:
                    settings[other] = value


def json_text(value):
    return json.dumps(value, indent=1).encode()


def json_document(rng, data, others):
    try:
        document = json.loads(data)
    except ValueError:
        return data
    rows = document.get("rows") if isinstance(document, dict) else None
    if not isinstance(rows, list) or not rows or rng.random() < 0.5:
        if isinstance(document, dict):
            change_settings(rng, document)
        return bytearray(json_text(document))
    at = rng.randrange(len(rows))
    roll = rng.randrange(5)
    if roll == 0:
        del rows[at]
    elif roll == 1:
        rows.insert(at, dict(rows[at]) if isinstance(rows[at], dict) else rows[at])
    elif roll == 2:
        rows[at:] = rows[at:][::-1]
    elif isinstance(rows[at], dict):
        key = rng.choice(COLUMNS)
        for row in rows[at:at + rng.choice((1, len(rows)))]:
            if isinstance(row, dict):
                row[key] = new_value(rng, row.get(key))
    return bytearray(json_text(document))


def wav_chunks(data):
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        return None
    chunks, at = [], 12
    while at + 8 <= len(data):
        size = int.from_bytes(data[at + 4:at + 8], "little")
        chunks.append([bytes(data[at:at + 4]), bytes(data[at + 8:at + 8 + size])])
        at += 8 + size + size % 2
    return chunks


def wav_join(chunks):
    body = b"WAVE" + b"".join(name + len(part).to_bytes(4, "little") + part + b"\0" * (
        len(part) % 2) for name, part in chunks)
    return bytearray(b"RIFF" + len(body).to_bytes(4, "little") + body)


def wav_structure(rng, data, others):
    chunks = wav_chunks(data)
    if not chunks:
        return data
    roll = rng.randrange(6)
    at = rng.randrange(len(chunks))
    name, body = chunks[at]
    if roll == 0:
        del chunks[at]
    elif roll == 1:
        chunks.insert(rng.randrange(len(chunks) + 1), list(chunks[at]))
    elif roll == 2 or (name == b"LIST" and body[:4] == b"INFO"):
        # The settings comment: ICMT of the INFO list.
        for number, (inner_name, inner_body) in enumerate(chunks):
            if inner_name != b"LIST":
                continue
            entries = wav_chunks(b"RIFF\0\0\0\0WAVE" + inner_body[4:]) or []
            for entry in entries:
                if entry[0] == b"ICMT":
                    try:
                        settings = json.loads(entry[1].split(b"\0")[0])
                    except ValueError:
                        continue
                    if isinstance(settings, dict):
                        change_settings(rng, settings)
                        entry[1] = json.dumps(settings).encode() + b"\0"
            chunks[number][1] = inner_body[:4] + wav_join(entries)[12:]
    elif name == b"fmt " and len(body) >= 16:
        field, width = rng.choice(((0, 2), (2, 2), (4, 4), (8, 4), (12, 2), (14, 2)))
        value = rng.choice((0, 1, 2, 3, 16, 32, 3, 5000, 4000, 65535, 0xFFFFFFFF))
        chunks[at][1] = body[:field] + (value & ((1 << 8 * width) - 1)).to_bytes(
            width, "little") + body[field + width:]
    elif name == b"data" and len(body) >= 2:
        samples = bytearray(body)
        spot = rng.randrange(len(samples) // 2) * 2
        samples[spot:spot + 2] = (rng.choice((-2048, 2047, -2049, 2048, 1, 0x7FFF)) * 16
                                  & 0xFFFF).to_bytes(2, "little")
        chunks[at][1] = bytes(samples)
    joined = wav_join(chunks)
    if rng.random() < 0.1:
        joined[4:8] = b"\xff\xff\xff\xff"  # a WAV of no stated length
    return joined


NPY_DESCRS = ("<f4", "<i2", "<i8", "<f8", "|b1", "<U8", ">f4", "<i4", "<U1", "O", "|u1", "<c8")


def npy_parts(data):
    """The header's dictionary and comment, and the data, of an NPY file."""
    if len(data) < 10 or data[:6] != b"\x93NUMPY":
        return None
    length = int.from_bytes(data[8:10], "little")
    header = bytes(data[10:10 + length]).decode("latin-1")
    close = header.find("}")
    if close < 0:
        return None
    return header[:close + 1], header[close + 1:].strip(), bytes(data[10 + length:])


def npy_join(dictionary, comment, body):
    header = dictionary + (" " + comment if comment else "")
    header += " " * (-(10 + len(header) + 1) % 64) + "\n"
    return bytearray(b"\x93NUMPY\x01\x00" + len(header.encode("latin-1")).to_bytes(2, "little")
                     + header.encode("latin-1") + body)


def npy_structure(rng, data, others):
    parts = npy_parts(data)
    if parts is None:
        return data
    dictionary, comment, body = parts
    roll = rng.randrange(4)
    if roll == 0 and comment.startswith("#"):
        try:
            settings = json.loads(comment[1:])
        except ValueError:
            return data
        if isinstance(settings, dict):
            change_settings(rng, settings)
            comment = "# " + json.dumps(settings)
    elif roll == 1:
        dictionary = re.sub(r"'descr': '[^']*'", f"'descr': '{rng.choice(NPY_DESCRS)}'",
                            dictionary)
    elif roll == 2:
        shape = rng.choice(("()", "(0,)", "(1,)", "(3,)", "(8,)", "(2, 3)", "(0, 3)", "(6, 3)",
                            "(3, 1)", "(1, 1, 1)", "(-1,)", "(4294967296,)", "(8, 0)"))
        dictionary = re.sub(r"'shape': \([^)]*\)", f"'shape': {shape}", dictionary)
    else:
        values = bytearray(body)
        if len(values) >= 4:
            spot = rng.randrange(len(values) // 4) * 4
            values[spot:spot + 4] = rng.choice((
                b"\x00\x00\xc0\x7f", b"\x00\x00\x80\x7f", b"\x00\x00\x80\xff",
                b"\xff\xff\x7f\x7f", b"\x00\xf8\xff\x07", b"\x01\x00\x00\x00"))
        body = bytes(values)
    return npy_join(dictionary, comment, body)


def npz_structure(rng, data, others):
    try:
        archive = zipfile.ZipFile(io.BytesIO(bytes(data)))
        members = {info.filename: archive.read(info) for info in archive.infolist()}
    except Exception:  # not an archive this can take apart: left as it is
        return data
    if not members:
        return data
    name = rng.choice(sorted(members))
    roll = rng.randrange(6)
    if roll == 0:
        del members[name]
    elif roll == 1 and "settings.npy" in members:
        # A setting changed in the settings' JSON and in its own member alike.
        try:
            settings = json.loads(np.load(io.BytesIO(members["settings.npy"])).item())
        except Exception:  # a member already damaged: left as it is
            return data
        if not isinstance(settings, dict):
            return data
        change_settings(rng, settings)
        members["settings.npy"] = npy_bytes(np.array(json.dumps(settings)))
        for key, value in settings.items():
            if value is None:
                members.pop(f"{key}.npy", None)
            elif f"{key}.npy" in members or rng.random() < 0.5:
                members[f"{key}.npy"] = npy_bytes(np.array(value))
    elif roll == 2:
        # The arrays of the run: ticks, blocks, channels, complete.
        key = rng.choice(("first_tick", "ticks_per_scan", "block_first_scan", "block_start_s",
                          "complete", "channels"))
        value = rng.choice((
            np.array(rng.choice((-1, 0, 1, 2, 1 << 62, (1 << 63) - 1))),
            np.array(rng.choice((True, False))), np.array([0, 9, 18], dtype=np.int64),
            np.array([0, 2, 1], dtype=np.int64), np.array([], dtype=np.int64),
            np.array([0.0, 0.26, 0.52]), np.array([0.0, -5.0, 1e308]), np.array([0, 1, 2]),
            np.array([0.0, np.nan]), np.array([5]), np.array([16]), np.array(0.5)))
        members[f"{key}.npy"] = npy_bytes(value)
    elif roll == 3:
        members[name] = bytes(npy_structure(rng, bytearray(members[name]), others))
    elif roll == 4:
        members[name] = bytes(rng.choice(BYTE_MUTATIONS + TEXT_MUTATIONS)(
            rng, bytearray(members[name]), others))
    else:
        other = rng.choice([o for o in others if o[:2] == b"PK"] or [data])
        try:
            archive = zipfile.ZipFile(io.BytesIO(bytes(other)))
            info = rng.choice(archive.infolist())
            members[info.filename] = archive.read(info)
        except Exception:  # not an archive this can take apart: nothing taken
            pass
    written = io.BytesIO()
    with zipfile.ZipFile(written, "w", zipfile.ZIP_STORED) as archive:
        for key, value in members.items():
            archive.writestr(key, value)
    return bytearray(written.getvalue())


def npy_bytes(array):
    written = io.BytesIO()
    np.lib.format.write_array(written, array, allow_pickle=False)
    return written.getvalue()


def structure(rng, data, others):
    """The mutation of the format the bytes begin as (the bytes as they are
    where it cannot take them apart)."""
    try:
        if data[:4] == b"RIFF":
            return wav_structure(rng, data, others)
        if data[:6] == b"\x93NUMPY":
            return npy_structure(rng, data, others)
        if data[:2] == b"PK":
            return npz_structure(rng, data, others)
        if data.lstrip()[:1] == b"{":
            return json_document(rng, data, others)
    except Exception:  # an input it cannot take apart (nested too deeply, a huge number)
        return data
    return change_line(rng, data, others)


def mutate(rng, data, others, text):
    data = bytearray(data)
    for _ in range(rng.choice((1, 1, 1, 2, 2, 3, 4))):
        if rng.random() < 0.3:
            data = structure(rng, data, others)
            continue
        kinds = TEXT_MUTATIONS if (text and rng.random() < 0.6) or rng.random() < 0.15 else (
            BYTE_MUTATIONS)
        data = rng.choice(kinds)(rng, data, others)
    return bytes(data[:MAX_INPUT])


def choose_options(rng, recorded, extension):
    options = dict(recorded) if rng.random() < 0.6 else {}
    roll = rng.random()
    if roll < 0.15 and extension in FORMATS:
        options["format"] = extension
    elif roll < 0.22:
        options["format"] = rng.choice(FORMATS)
    if rng.random() < 0.15:
        options["channels"] = rng.choice((rng.randrange(16), [rng.randrange(16)],
                                          list(range(rng.randint(1, 4))),
                                          [rng.randrange(16) for _ in range(rng.randint(2, 5))]))
    if rng.random() < 0.15:
        options["gain"] = rng.randrange(4)
        options.pop("volts_per_code", None)
    if rng.random() < 0.1:
        gain = rng.randrange(4)
        options["volts_per_code"] = rng.choice((10 / (1 << gain) / 2048, 0.001, 1e-6, 2.5))
        if options.get("gain") is not None and options["volts_per_code"] != 10 / (
                1 << options["gain"]) / 2048:
            del options["gain"]
    if rng.random() < 0.12:
        options["rate_hz"] = rng.choice((5000.0, 2500.0, 38.14697265625, 1.0, 1e6, 1e-3))
    return options


# Running.

class Seed:
    def __init__(self, path):
        self.path = path
        self.data = path.read_bytes()
        self.extension = path.suffix[1:].lower()
        self.options = options_of(path)
        self.text = self.extension in ("csv", "json") or self.data[:1] in (b"{", b"i", b"t")


def corpus_files(paths):
    files = []
    for path in map(pathlib.Path, paths):
        files.extend(sorted(p for p in path.iterdir() if p.is_file()) if path.is_dir()
                     else [path])
    return files


def limit_memory():
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    if hard == resource.RLIM_INFINITY or hard > MEMORY_LIMIT:
        if soft == resource.RLIM_INFINITY or soft > MEMORY_LIMIT:
            resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, hard))


def replay(paths, timeout):
    files = corpus_files(paths)
    if not files:
        print(f"replay: no files in {' '.join(paths)}")
        return 1
    broken = 0
    outcomes = {"read": 0, "refused": 0}
    for path in files:
        try:
            options = options_of(path)
        except ValueError as error:
            broken += 1
            print(f"replay: {error}")
            continue
        try:
            result = read(path, options, timeout)
        except Broken as fault:
            broken += 1
            print(f"broken promise: {path} {options_text(options) or '(no options)'}: "
                  f"{fault.what}")
            continue
        outcomes["read" if isinstance(result, velkio.Samples) else "refused"] += 1
    print(f"replay: {len(files)} files, {outcomes['read']} read as Samples, "
          f"{outcomes['refused']} refused in a sentence naming the file, {broken} broke the "
          f"promise")
    return 1 if broken else 0


def next_crash_number(folder):
    numbers = [int(m.group(1)) for p in folder.glob("read_capture-crash-*")
               if (m := re.fullmatch(r"read_capture-crash-([0-9]+)\..*", p.name))]
    return max(numbers, default=0) + 1


def fuzz(arguments):
    try:
        seeds = [Seed(p) for p in corpus_files(arguments.corpus)]
    except ValueError as error:
        print(f"read_capture: {error}")
        return 2
    if not seeds:
        print(f"no seeds in {' '.join(arguments.corpus)}")
        return 1
    rng = random.Random(arguments.seed)
    crash_dir = pathlib.Path(arguments.crash_dir)
    crash_dir.mkdir(parents=True, exist_ok=True)
    # Each input is written here, its options in its name, and removed once read.
    work = crash_dir / "read_capture-work"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    print(f"read_capture: {len(seeds)} seeds, seed {arguments.seed}, "
          f"{arguments.runs or 'unbounded'} runs in at most {arguments.seconds:g} s; an input "
          f"stuck for {4 * arguments.timeout:g} s ends the run and stays in {work}",
          flush=True)
    # (data, extension, options, text) of inputs that reached something new:
    # Samples of a new kind, and refusals in a new sentence.
    pools = {"read": [], "refused": []}
    signatures = set()
    sentences = set()
    faults = {}
    counts = {"read": 0, "refused": 0}
    start = time.monotonic()
    armed = -math.inf
    runs = 0
    others = [s.data for s in seeds]
    while time.monotonic() - start < arguments.seconds and runs < (arguments.runs or math.inf):
        runs += 1
        roll = rng.random()
        pool = pools["read"] if roll < 0.3 else pools["refused"] if roll < 0.5 else None
        if pool:
            base, extension, recorded, text = rng.choice(pool)
        else:
            seed = rng.choice(seeds)
            base, extension, recorded, text = seed.data, seed.extension, seed.options, seed.text
        data = mutate(rng, base, others, text)
        if rng.random() < 0.1:
            extension = rng.choice(FORMATS + ("dat",))
        options = choose_options(rng, recorded, extension)
        path = work / f"input{options_text(options)}.{extension}"
        path.write_bytes(data)
        # The watchdog, armed afresh only every other timeout (arming costs
        # more than a read): it ends the run once an input takes two to four
        # timeouts, which only one stuck beyond the alarm's reach can.
        if time.monotonic() - armed > 2 * arguments.timeout:
            faulthandler.dump_traceback_later(4 * arguments.timeout, exit=True)
            armed = time.monotonic()
        try:
            result = read(path, options, arguments.timeout)
        except Broken as fault:
            if fault.key in faults:
                faults[fault.key][1] += 1
            else:
                number = next_crash_number(crash_dir)
                kept = crash_dir / f"read_capture-crash-{number}.{extension}"
                kept.write_bytes(data)
                (crash_dir / f"read_capture-crash-{number}.txt").write_text(
                    f"options: {options!r}\nwhat broke: {fault.what}\n"
                    f"keep it in the corpus as: regression-NAME{options_text(options)}."
                    f"{extension}\n")
                faults[fault.key] = [fault.what, 1, kept]
                print(f"broken promise: {fault.what} (options {options!r}; the input is in "
                      f"{kept})", flush=True)
            path.unlink()
            continue
        path.unlink()
        kind = "read" if isinstance(result, velkio.Samples) else "refused"
        if kind == "read":
            counts["read"] += 1
            signature = (extension, options.get("format"), tuple(sorted(result.settings)),
                         result.codes.ndim, result.time is None, result.ticks is None,
                         len(result.channels), len(result.codes) > 0)
            new = signature not in signatures
            signatures.add(signature)
        else:
            counts["refused"] += 1
            sentence = re.sub(r"-?[0-9][0-9.e+-]*", "#", result)[:120]
            new = sentence not in sentences
            sentences.add(sentence)
        if new:
            entry = (data, extension, options, extension in ("csv", "json") or text)
            pool = pools[kind]
            if len(pool) < 1000:
                pool.append(entry)
            else:
                pool[rng.randrange(len(pool))] = entry
    faulthandler.cancel_dump_traceback_later()
    elapsed = time.monotonic() - start
    shutil.rmtree(work, ignore_errors=True)
    print(f"read_capture: {runs} inputs in {elapsed:.0f} s ({runs / max(elapsed, 1e-9):.0f}/s): "
          f"{counts['read']} read as Samples ({len(signatures)} kinds), {counts['refused']} "
          f"refused ({len(sentences)} distinct sentences), {sum(f[1] for f in faults.values())} "
          f"broke the promise ({len(faults)} distinct); {len(pools['read'])} and "
          f"{len(pools['refused'])} of them kept to mutate")
    for what, count, kept in faults.values():
        print(f"    {count} inputs: {what} (the first is in {kept})")
    return 1 if faults else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("paths", nargs="+", metavar="CORPUS|PATH",
                        help="seed folders (or files); with --replay, the files to read")
    parser.add_argument("--replay", action="store_true",
                        help="read each file once with the options its name records")
    parser.add_argument("--seconds", type=float, default=60, help="time to fuzz (default 60)")
    parser.add_argument("--runs", type=int, default=0, help="stop after this many inputs")
    parser.add_argument("--seed", type=int, default=1, help="of the random choices (default 1)")
    parser.add_argument("--timeout", type=float, default=5,
                        help="seconds an input may take (default 5)")
    parser.add_argument("--crash-dir", default=str(pathlib.Path(__file__).resolve().parents[2]
                                                   / "build-fuzz"),
                        help="where inputs that break the promise go (default build-fuzz)")
    arguments = parser.parse_args()
    arguments.corpus = arguments.paths
    signal.signal(signal.SIGALRM, alarm)
    limit_memory()
    sys.exit(replay(arguments.paths, arguments.timeout) if arguments.replay else fuzz(arguments))


if __name__ == "__main__":
    main()
