"""Captures the velkio tool wrote, read back as velkio.Samples.

read_capture takes every file the tool writes samples in (csv, json, raw,
wav, npy, npz) and gives the Samples an acquisition of the binding returns:
codes, time, ticks, blocks, settings under the names of the tool's JSON, and
channels. Each file is held to a bound before it is read, then parsed and
checked whole; one that breaks a rule raises ValueError in one sentence
naming the file and the fault. Nothing is unpickled and no length a header
states is trusted beyond the bytes the file holds.
"""

from __future__ import annotations

import array
import ast
import errno
import io
import json
import math
import os
import re
import stat
import typing
import zipfile
from collections.abc import Sequence

import numpy as np

from . import _capi, _engine
from ._board import Board, Samples, channel_list_text, lround
from ._contract import (VELKIO_CHANNELS, VELKIO_GAIN_CODES, VELKIO_PACER_PRESCALE,
                        VELKIO_SAMPLE_MAX, VELKIO_SAMPLE_MIN)

# Files larger than this are refused before a byte is read (max_bytes= moves
# the bound): a 10^8-sample capture is 200 MB of raw or WAV.
MAX_CAPTURE_BYTES = 1 << 30
FORMATS = ("csv", "json", "raw", "wav", "npy", "npz")

_CODES_PER_RANGE = -VELKIO_SAMPLE_MIN  # codes from 0 V to the end of the input range
_FULL_RANGE_VOLTS = 10.0  # the input range at gain code 0: +-10 V
_WAV_SHIFT = 4  # a code's 12 bits sit at the top of the 16-bit PCM value
_COLUMNS = ("index", "time_s", "channel", "code", "volts", "block", "tick")
_OPEN_RIFF_SIZE = 0xFFFFFFFF  # a WAV whose length was not known when its header was written
_READ_PIECE = 1 << 20

# The settings the tool writes, by kind: reals come back as float whatever
# digits the file printed them with, and each is checked for its type.
_INTEGER_SETTINGS = frozenset((
    "gain", "conversion_ns", "bus_cycle_ns", "divisor", "average", "scans", "block_scans",
    "channel", "level_code", "pre", "search_samples", "ticks_missed", "pre_taken"))
_REAL_SETTINGS = frozenset((
    "range_volts", "clock_hz", "rate_hz", "period_s", "tick_rate_hz", "noise_factor",
    "scan_offset_jitter_s", "volts_per_code", "level_volts", "pacer_rate_hz",
    "full_scale_volts"))
_POSITIVE_SETTINGS = frozenset((
    "range_volts", "clock_hz", "rate_hz", "period_s", "tick_rate_hz", "volts_per_code",
    "pacer_rate_hz", "full_scale_volts", "divisor", "average", "block_scans"))
_TEXT_SETTINGS = frozenset((
    "command", "board", "library", "base", "road", "channels", "start_time", "slope", "method",
    "scan_offsets_s", "values"))
# What says how a file holds its values, not how the samples were taken.
_FORMAT_SETTINGS = ("values", "full_scale_volts")

# NPY types a file of the tool holds: samples, then its settings and lists.
_SAMPLE_DESCRS = {"<f4": "volts", "<i2": "codes"}
_MEMBER_DESCR = re.compile(r"<i8|<f8|\|b1|<U[1-9][0-9]{0,6}")

# A CSV row as the tool prints it (times by "%.10g", volts by "%.6f").
# At most 18 digits: longer is no count or code of the tool's, refused as no row before
# Python turns thousands of digits into an int, or an int64 column overflows.
_UINT = r"(?:0|[1-9][0-9]{0,17})"
_REAL = r"-?[0-9]+(?:\.[0-9]+)?(?:e[-+][0-9]+)?"
_CSV_ROW = re.compile(rf"({_UINT}),({_REAL})?,({_UINT}),(-?{_UINT}),({_REAL}),({_UINT}),({_UINT})?")
# A column of the CSV of a row per scan: a channel's volts or codes.
_SCAN_COLUMN = re.compile(r"ch(0|[1-9][0-9]?)_(V|code)")
_JSON_SPACE = re.compile(r"[ \t\n\r]*")

# Volts printed with six decimals are within half a microvolt of code * volts_per_code.
_PRINTED_VOLTS = 5e-7 * (1 + 1e-6) + 1e-12
# Reals printed with ten digits ("%.10g").
_PRINTED_REAL = 1e-9


def read_capture(path: str | os.PathLike[str], *, format: str | None = None,
                 channels: int | Sequence[int] | np.ndarray | None = None,
                 volts_per_code: float | None = None, gain: int | None = None,
                 rate_hz: float | None = None, max_bytes: int = MAX_CAPTURE_BYTES) -> Samples:
    """The samples of a file the velkio tool wrote, as velkio.Samples.

    path       a file of --format csv (a row per scan, of volts or --codes, or
               a row per sample, --long), json, raw, wav, npy or npz (values
               or --codes); the format is told by the file's first bytes (a
               raw file by the extension .raw), or by format.
    channels, volts_per_code (or gain, the code 0-3), rate_hz
               what a file does not hold: a raw file holds codes only, so it
               is refused without channels and volts_per_code or gain
               (rate_hz gives it a time axis); a CSV file holds no settings,
               so its header, volts, codes and times are read for them, and
               these fill what they cannot tell (the scale of a file of
               zeros, or of codes alone, the rate of one scan, the scan of a
               repeated channel in a row per sample). Where the file states one,
               the value given must agree with it.
    max_bytes  files larger are refused before they are read (default 1 GiB).

    Returns Samples as an acquisition does: codes (int16, (scans,) for one
    channel or (scans, channels)), volts, time (seconds from the first scan,
    from the crossing for a trigger; None where unpaced), ticks (the pacer
    tick of each scan where the file keeps them: CSV, JSON and NPZ of a
    streamed run; else None), blocks, channels and settings. What each
    format gives:

    json, npz  every setting of the run, times exact (from the ticks and the
               pacer on the streamed road, from each block's measured start on
               the block road), "complete" (False for a run stopped early).
    wav, npy   every setting but "complete", no ticks; times are scan k at
               k periods (from the crossing for a trigger, found in the
               samples by the search's rule), which on the block road
               (--blocks) leaves out the shift at each block start.

    Reals the files print to ten digits (rate_hz, period_s, level_volts,
    ...) come back as the values the pacer and the gain give, so that
    settings and times are an acquisition's to the bit; a streamed trigger
    adds pre_taken, as an acquisition does.
    csv        a row per sample (--long): the time_s, tick and block columns;
               settings are only what the columns tell: channels,
               volts_per_code, gain and range_volts (from volts / code),
               rate_hz and period_s (from time_s, to its ten digits, over
               the longest block), and road and average where the file has
               ticks; command, board, clock, divisor, start_time and the rest
               are not in a CSV file.
               A row per scan (the tool's default): the channels from the
               header (ch0_V, ...), the times from time_s, rate_hz and
               period_s from the longest run of evenly spaced times (to their
               ten digits); no ticks, and blocks are 0. Its volts hold no
               codes and no gain: without gain= or volts_per_code= the gain
               is the one at which every value is a whole code's volts, and
               where more than one is (codes all even at the file's own gain
               fit the next coarser, codes all within half the range the
               next finer: both are the same volts), the file is refused,
               as the volts do not tell which. Its codes (--codes, ch0_code,
               ...) hold no scale: gain= or volts_per_code= gives it.
    raw        codes only: channels, scale and rate as given; blocks are 0.

    A scan cut short at the end of a CSV of a row per sample or a JSON file
    (a list whose run timed out) is left out, and "complete" is then False
    (the tool leaves it out of a row per scan itself). Where the file
    does not hold a block column, blocks are worked out from block_scans.

    Raises ValueError, in one sentence naming the file, for a malformed
    file (cut short, wrong magic, a length past the end of the file, values
    that are not the tool's codes, a pickled array, a document of the wrong
    shape), one over max_bytes, a raw file without channels and a scale, or
    a value given that the file contradicts; OSError where it cannot be
    read.
    """
    stated = _Stated(channels, volts_per_code, gain, rate_hz)
    if format is not None and format not in FORMATS:
        raise ValueError(f"format must be one of {', '.join(FORMATS)}, not {format!r}")
    max_bytes = _capi.integer(max_bytes, "max_bytes", 0, 1 << 62)
    name = _shown(path)
    data = _read_bounded(path, name, max_bytes)
    kind = format or _format_of(path, data, name)
    return _READERS[kind](_File(name, data), stated)


# Reading the file.

def _shown(path: str | os.PathLike[str]) -> str:
    text = os.fsdecode(path)
    return text if text.isprintable() else repr(text)[1:-1]


def _size_text(size: int) -> str:
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale:
            return f"{size / scale:.4g} {unit}"
    return f"{size} bytes"


def _too_large(name: str, size: str, max_bytes: int) -> ValueError:
    return ValueError(f"{name} is {size}, over the {_size_text(max_bytes)} read_capture reads "
                      f"(max_bytes= raises the bound)")


def _read_bounded(path: str | os.PathLike[str], name: str, max_bytes: int) -> bytes:
    """The file's bytes, refused before reading where its length passes
    max_bytes; a pipe or device is read no further than one byte past it."""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOCTTY", 0))
    with open(fd, "rb", buffering=0) as file:
        status = os.fstat(fd)
        if stat.S_ISDIR(status.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), os.fsdecode(path))
        if stat.S_ISREG(status.st_mode) and status.st_size > max_bytes:
            raise _too_large(name, _size_text(status.st_size), max_bytes)
        pieces = []
        total = 0
        while total <= max_bytes:
            piece = file.read(min(_READ_PIECE, max_bytes + 1 - total))
            if not piece:
                break
            pieces.append(piece)
            total += len(piece)
        if total > max_bytes:
            raise _too_large(name, f"more than {_size_text(max_bytes)}", max_bytes)
        return b"".join(pieces)


def _format_of(path: str | os.PathLike[str], data: bytes, name: str) -> str:
    # A raw file has no mark of its own, and its codes may begin as a mark of
    # another format would: its extension decides first.
    if os.fsdecode(path).lower().endswith(".raw"):
        return "raw"
    if not data:
        raise ValueError(f"{name} is empty")
    if data.startswith(b"RIFF"):
        return "wav"
    if data.startswith(b"\x93NUMPY"):
        return "npy"
    if data.startswith((b"PK\x03\x04", b"PK\x05\x06")):
        return "npz"
    if data.lstrip(b" \t\r\n").startswith(b"{"):
        return "json"
    if data.startswith((b"index,", b"time_s,")):
        return "csv"
    raise ValueError(f"{name} begins as none of the files the velkio tool writes (csv, json, wav, "
                     f"npy, npz); a raw file is read with format=\"raw\" or the extension .raw")


class _File:
    """The bytes of one file and its name for the sentences."""

    def __init__(self, name: str, data: bytes) -> None:
        self.name = name
        self.data = data

    def error(self, text: str) -> ValueError:
        return ValueError(f"{self.name}: {text}")

    def text(self, encoding: str) -> str:
        try:
            return self.data.decode(encoding)
        except UnicodeDecodeError as error:
            raise self.error(f"byte {error.start} is not {encoding.upper()} text") from None


# What the caller states.

class _Stated:
    def __init__(self, channels: typing.Any, volts_per_code: float | None, gain: int | None,
                 rate_hz: float | None) -> None:
        self.channels: tuple[int, ...] | None = (
            None if channels is None else Board._channel_list(channels))
        scale = None
        if gain is not None:
            gain = _capi.integer(gain, "gain", 0, VELKIO_GAIN_CODES - 1)
            scale = _gain_volts_per_code(gain)
        if volts_per_code is not None:
            given = float(volts_per_code)
            if not (math.isfinite(given) and given > 0):
                raise ValueError(f"volts_per_code must be a positive number of volts, not "
                                 f"{volts_per_code!r}")
            if scale is not None and not _close(given, scale, _PRINTED_REAL):
                raise ValueError(f"volts_per_code {given:g} is not that of gain {gain} "
                                 f"({scale:g}): give one of them")
            scale = given
        self.gain = gain
        self.volts_per_code = scale
        self.rate_hz = None if rate_hz is None else float(rate_hz)
        if self.rate_hz is not None and not (math.isfinite(self.rate_hz) and self.rate_hz > 0):
            raise ValueError(f"rate_hz must be a positive number of hertz, not {rate_hz!r}")


def _gain_volts_per_code(gain: int) -> float:
    # As the board works it out: range_volts / 2048, range_volts = 10 / 2**gain.
    return _FULL_RANGE_VOLTS / (1 << gain) / _CODES_PER_RANGE


def _close(a: float, b: float, relative: float) -> bool:
    # An infinity is close to nothing (a clock of 1e-320 Hz gives an infinite tick).
    largest = max(abs(a), abs(b))
    return math.isfinite(largest) and abs(a - b) <= relative * largest


def _agree_channels(f: _File, channels: tuple[int, ...], stated: _Stated) -> None:
    if stated.channels is not None and stated.channels != channels:
        raise f.error(f"it holds channels {channel_list_text(channels)}, not the "
                      f"{channel_list_text(stated.channels)} given")


# Settings.

def _json_integer(f: _File, where: str) -> typing.Callable[[str], int]:
    """json's parse_int: integers of 64 bits, as the tool writes them; longer
    digits are refused before Python turns them into an int (thousands of
    digits raise a ValueError of its own, and a real cannot hold them)."""
    def integer(digits: str) -> int:
        value = int(digits) if len(digits) <= 20 else None
        if value is None or not -(1 << 63) <= value < 1 << 63:
            shown = digits if len(digits) <= 24 else f"{digits[:20]}... ({len(digits)} digits)"
            raise f.error(f"{where} holds the integer {shown}, beyond 64 bits")
        return value
    return integer


def _json_object(f: _File, text: str, where: str) -> dict[str, typing.Any]:
    """A JSON object of settings: no repeated key, no NaN, nothing nested."""
    def pairs(items: list[tuple[str, typing.Any]]) -> dict[str, typing.Any]:
        result: dict[str, typing.Any] = {}
        for key, value in items:
            if key in result:
                raise f.error(f"{where} names {key!r} twice")
            result[key] = value
        return result

    def constant(word: str) -> typing.NoReturn:
        raise f.error(f"{where} holds {word}, which is not JSON")

    try:
        value = json.loads(text, object_pairs_hook=pairs, parse_constant=constant,
                           parse_int=_json_integer(f, where))
    except RecursionError:
        raise f.error(f"{where} is nested too deeply") from None
    except json.JSONDecodeError as error:
        raise f.error(f"{where} is not JSON ({error.msg} at character {error.pos})") from None
    if not isinstance(value, dict):
        raise f.error(f"{where} is a JSON {type(value).__name__}, not an object of settings")
    for key, item in value.items():
        if isinstance(item, (dict, list)):
            raise f.error(f"{where}: the setting {key!r} is a JSON "
                          f"{'object' if isinstance(item, dict) else 'array'}, not a value")
    return value


def _check_settings(f: _File, settings: dict[str, typing.Any], where: str) -> dict[str, typing.Any]:
    """The settings with their types checked, reals as float, and the scan
    offsets as a list, as an acquisition gives them."""
    checked: dict[str, typing.Any] = {}
    for key, value in settings.items():
        # A name goes into sentences as it is: none of the tool's is unprintable.
        if not key.isprintable():
            raise f.error(f"{where} names a setting {key!r}, which is none of the tool's")
        if value is not None:
            if key in _INTEGER_SETTINGS:
                if type(value) is not int:
                    raise f.error(f"{where}: {key} is {value!r}, not a whole number")
            elif key in _REAL_SETTINGS:
                if type(value) not in (int, float) or not math.isfinite(value):
                    raise f.error(f"{where}: {key} is {value!r}, not a finite number")
                value = float(value)
            elif key in _TEXT_SETTINGS:
                if type(value) is not str:
                    raise f.error(f"{where}: {key} is {value!r}, not text")
            elif type(value) is float and not math.isfinite(value):
                # JSON's 1e999 reads as infinity: no value of the tool's, named or not.
                raise f.error(f"{where}: the setting {key!r} is {value!r}, not a finite number")
            if key in _POSITIVE_SETTINGS and not value > 0:
                raise f.error(f"{where}: {key} is {value!r}, not positive")
        checked[key] = value
    gain = checked.get("gain")
    if gain is not None and not 0 <= gain < VELKIO_GAIN_CODES:
        raise f.error(f"{where}: gain is {gain}, not a gain code 0-{VELKIO_GAIN_CODES - 1}")
    for key, allowed in (("road", ("stream", "blocks")), ("slope", ("rising", "falling"))):
        if checked.get(key) is not None and checked[key] not in allowed:
            raise f.error(f"{where}: {key} is {checked[key]!r}, not one of {', '.join(allowed)}")
    channel = checked.get("channel")
    if channel is not None and not 0 <= channel < VELKIO_CHANNELS:
        raise f.error(f"{where}: channel is {channel}, not a channel 0-{VELKIO_CHANNELS - 1}")
    if checked.get("pre") is not None and checked["pre"] < 0:
        raise f.error(f"{where}: pre is {checked['pre']}, not a count of samples")
    # More would also carry a scan's tick (index * average) past 64 bits.
    if checked.get("average") is not None and checked["average"] > _engine.MAX_AVERAGE:
        raise f.error(f"{where}: average is {checked['average']}, more than the "
                      f"{_engine.MAX_AVERAGE} ticks a sample averages")
    offsets = checked.get("scan_offsets_s")
    if offsets is not None:
        try:
            values = [float(part) for part in offsets.split(",")]
        except ValueError:
            values = [math.nan]
        if not all(math.isfinite(v) for v in values):
            raise f.error(f"{where}: scan_offsets_s is {offsets!r}, not a list of seconds")
        checked["scan_offsets_s"] = values
    return checked


def _listed_channels(f: _File, settings: dict[str, typing.Any], where: str) -> tuple[int, ...]:
    """The channel list the settings name: "channels" ("0-3,5"), or the one
    "channel" of a trigger, burst or read."""
    text = settings.get("channels")
    single = settings.get("channel")
    if text is None:
        if single is None:
            raise f.error(f"{where} names no channels")
        return (single,)
    listed: list[int] = []
    for part in text.split(","):
        match = re.fullmatch(r"([0-9]{1,2})(?:-([0-9]{1,2}))?", part)
        first = int(match.group(1)) if match else -1
        last = int(match.group(2)) if match and match.group(2) else first
        if not (match and 0 <= first <= last < VELKIO_CHANNELS):
            raise f.error(f"{where}: channels is {text!r}, not a list of channels "
                          f"0-{VELKIO_CHANNELS - 1}")
        listed.extend(range(first, last + 1))
    if single is not None and listed != [single]:
        raise f.error(f"{where}: channel {single} and channels {text!r} disagree")
    return tuple(listed)


def _named_channels(f: _File, settings: dict[str, typing.Any], stated: _Stated,
                    where: str) -> tuple[int, ...]:
    """The channels the settings name, or, where they name none (a read's),
    the ones given."""
    if settings.get("channels") is None and settings.get("channel") is None:
        if stated.channels is None:
            raise f.error(f"{where} does not say which channels it holds: give channels=")
        return stated.channels
    channels = _listed_channels(f, settings, where)
    _agree_channels(f, channels, stated)
    return channels


def _scale(f: _File, settings: dict[str, typing.Any], stated: _Stated, where: str) -> float:
    """Volts per code, exactly as the board works it out from the gain, after
    checking the settings agree with it and with what the caller states; the
    settings get volts_per_code, gain and range_volts."""
    gain = settings.get("gain")
    stored = settings.get("volts_per_code")
    scale = None if gain is None else _gain_volts_per_code(gain)
    if scale is not None and stored is not None and not _close(stored, scale, _PRINTED_REAL):
        raise f.error(f"{where}: volts_per_code {stored:g} is not that of gain {gain} "
                      f"({scale:g})")
    if scale is None:
        scale = stored
    if scale is None:
        raise f.error(f"{where} gives neither gain nor volts_per_code")
    range_volts = settings.get("range_volts")
    if range_volts is not None and not _close(range_volts, scale * _CODES_PER_RANGE,
                                              _PRINTED_REAL):
        raise f.error(f"{where}: range_volts {range_volts:g} is not {_CODES_PER_RANGE} codes "
                      f"of {scale:g} V")
    if stated.volts_per_code is not None and not _close(stated.volts_per_code, scale,
                                                        _PRINTED_REAL):
        raise f.error(f"it was taken at {scale:g} V a code, not the {stated.volts_per_code:g} "
                      f"given")
    settings["volts_per_code"] = scale
    if gain is not None:
        settings["range_volts"] = scale * _CODES_PER_RANGE
    return scale


class _Pacing(typing.NamedTuple):
    period_s: float
    tick_period_s: float  # of one pacer tick: period_s / average
    average: int


def _pacing(f: _File, settings: dict[str, typing.Any], stated: _Stated,
            where: str) -> _Pacing | None:
    """The period of the scans and of the pacer's ticks, None for unpaced
    samples. The settings print reals to ten digits: where the pacer's clock
    and divisor give the same period, the period is theirs, exactly, as the
    acquisition works it out, and rate_hz, period_s and tick_rate_hz follow."""
    period = settings.get("period_s")
    rate = settings.get("rate_hz")
    if period is None:
        if rate is not None:
            raise f.error(f"{where} gives rate_hz but not period_s")
        if stated.rate_hz is not None:
            raise f.error(f"it holds unpaced samples, which rate_hz={stated.rate_hz:g} does "
                          f"not apply to")
        return None
    if rate is not None and not _close(rate * period, 1.0, 10 * _PRINTED_REAL):
        raise f.error(f"{where}: rate_hz {rate:g} is not 1 / period_s ({1 / period:g})")
    average = settings.get("average") or 1
    tick = period / average
    clock, divisor = settings.get("clock_hz"), settings.get("divisor")
    if clock is not None and divisor is not None:
        exact_tick = VELKIO_PACER_PRESCALE * float(divisor) / clock
        if _close(exact_tick * average, period, 10 * _PRINTED_REAL):
            tick = exact_tick
            period = exact_tick * average
            settings["period_s"] = period
            settings["rate_hz"] = 1 / period
            if settings.get("tick_rate_hz") is not None:
                settings["tick_rate_hz"] = 1 / exact_tick
    # A tick so short that its rate, or a period so long that the time of a
    # 64-bit count of scans, is no finite number.
    if not (tick > 0 and math.isfinite(1 / tick) and math.isfinite(period * 2.0**63)):
        raise f.error(f"{where}: period_s {period:g} gives no finite rate and times")
    if stated.rate_hz is not None and not _close(stated.rate_hz * period, 1.0, 1e-6):
        raise f.error(f"its samples come at {1 / period:.10g} Hz, not the "
                      f"{stated.rate_hz:.10g} Hz given")
    settings.setdefault("rate_hz", 1 / period)
    return _Pacing(period, tick, average)


def _streamed(settings: dict[str, typing.Any]) -> bool:
    return settings.get("road") == "stream"


def _crossing(f: _File, codes: np.ndarray, settings: dict[str, typing.Any]) -> int:
    """Where a streamed trigger's crossing lies among its samples: after the
    samples before it (pre, or fewer where the search had not seen that many),
    at the first pair of samples strictly either side of the level, as the
    search takes it; 0 for any other run."""
    pre = settings.get("pre") or 0
    if settings.get("command") != "trigger" or not _streamed(settings) or pre == 0 or (
            len(codes) == 0):
        return 0
    level, slope = settings.get("level_code"), settings.get("slope")
    if level is None or slope is None:
        raise f.error("its settings give a trigger's pre but not its level_code and slope")
    level = min(max(level, VELKIO_SAMPLE_MIN + 1), VELKIO_SAMPLE_MAX - 1)
    window = codes[:pre + 1].astype(np.int32)
    before, after = window[:-1], window[1:]
    crossed = (before < level) & (after > level) if slope == "rising" else (
        (before > level) & (after < level))
    found = np.flatnonzero(crossed)
    if found.size == 0:
        raise f.error(f"no {slope} crossing of code {level} lies within its first {pre + 1} "
                      f"samples, where the trigger's crossing is")
    return int(found[0]) + 1


def _chunk_scans(settings: dict[str, typing.Any]) -> int | None:
    """The scans of each block where a file keeps no block column: every
    block of a run is block_scans long (a streamed trigger's first holds its
    pre samples too) but the last."""
    scans = settings.get("block_scans")
    if scans is None:
        return None
    if settings.get("command") == "trigger" and _streamed(settings):
        scans = max(scans, (settings.get("pre") or 0) + 1)
    return scans


def _settings_axes(f: _File, codes: np.ndarray, settings: dict[str, typing.Any],
                   pacing: _Pacing | None,
                   ticks: np.ndarray | None = None) -> tuple[np.ndarray | None, np.ndarray]:
    """The time axis and blocks of a file with settings but no columns of
    them (wav, npy, raw; npz on the streamed road): from the ticks where kept,
    else scan k at k periods; time 0 at a trigger's crossing."""
    scans = len(codes)
    chunk = _chunk_scans(settings)
    index = np.arange(scans, dtype=np.int64)
    blocks = index // chunk if chunk else np.zeros(scans, dtype=np.int64)
    if pacing is None:
        return None, blocks
    crossing = _crossing(f, codes, settings) if codes.ndim == 1 else 0
    if settings.get("command") == "trigger" and _streamed(settings) and scans:
        settings["pre_taken"] = crossing
    if ticks is not None:
        origin = ticks[crossing] if settings.get("command") == "trigger" and scans else 0
        return (ticks - origin) * pacing.tick_period_s, blocks
    if _streamed(settings):
        return (index - crossing) * pacing.average * pacing.tick_period_s, blocks
    return (index - crossing) * pacing.period_s, blocks


def _exact_settings(settings: dict[str, typing.Any], width: int) -> None:
    """Reals the file prints to ten digits (the scan offsets to six), replaced
    by the values an acquisition works out from the run's other settings,
    where the printed ones are those."""
    def exact(key: str, value: float, relative: float = _PRINTED_REAL) -> None:
        if type(settings.get(key)) is float and _close(settings[key], value, relative):
            settings[key] = value

    scale, level = settings.get("volts_per_code"), settings.get("level_code")
    if scale is not None and level is not None:
        exact("level_volts", level * scale)
    if settings.get("bus_cycle_ns") is not None:
        exact("scan_offset_jitter_s", settings["bus_cycle_ns"] * 1e-9)
    if settings.get("average") is not None:
        exact("noise_factor", 1 / math.sqrt(settings["average"]))
    offsets = settings.get("scan_offsets_s")
    timing = [settings.get(key) for key in ("clock_hz", "conversion_ns", "bus_cycle_ns")]
    if offsets is None or None in timing or len(offsets) != width or timing[0] % 1:
        return
    try:
        computed = _engine.scan_offsets_s((int(timing[0]), timing[1], timing[2]), width)
    except (ValueError, TypeError, OverflowError):
        return
    if all(abs(a - b) <= 1e-5 * abs(b) for a, b in zip(offsets, computed)):
        settings["scan_offsets_s"] = list(computed)


def _finish(codes: np.ndarray, channels: tuple[int, ...], settings: dict[str, typing.Any],
            time: np.ndarray | None, blocks: np.ndarray,
            ticks: np.ndarray | None = None) -> Samples:
    for key in _FORMAT_SETTINGS:
        settings.pop(key, None)
    settings.setdefault("channels", channel_list_text(channels))
    _exact_settings(settings, len(channels))
    codes = np.ascontiguousarray(codes, dtype=np.int16)
    if codes.ndim == 2 and codes.shape[1] == 1:
        codes = codes.reshape(-1)
    return Samples(codes, None if time is None else np.asarray(time, dtype=np.float64),
                   np.asarray(blocks, dtype=np.int64), settings, channels,
                   None if ticks is None else np.asarray(ticks, dtype=np.int64))


def _shaped(codes: np.ndarray, width: int) -> np.ndarray:
    return codes if width == 1 else codes.reshape(-1, width)


def _check_codes(f: _File, codes: np.ndarray, what: str) -> None:
    outside = np.flatnonzero((codes < VELKIO_SAMPLE_MIN) | (codes > VELKIO_SAMPLE_MAX))
    if outside.size:
        at = int(outside[0])
        raise f.error(f"{what} {int(codes.reshape(-1)[at])} (value {at}) lies outside the "
                      f"converter's codes {VELKIO_SAMPLE_MIN} to {VELKIO_SAMPLE_MAX}")


# raw: little-endian int16 codes.

def _read_raw(f: _File, stated: _Stated) -> Samples:
    if stated.channels is None or stated.volts_per_code is None:
        raise f.error("a raw file holds the codes alone, so give read_capture its channels= "
                      "and gain= or volts_per_code= (and rate_hz= for paced samples)")
    width = len(stated.channels)
    if len(f.data) % 2:
        raise f.error(f"its {len(f.data)} bytes are not whole 16-bit codes")
    codes = np.frombuffer(f.data, dtype="<i2")
    if codes.size % width:
        raise f.error(f"its {codes.size} codes are not whole scans of {width} channels")
    _check_codes(f, codes, "the code")
    settings: dict[str, typing.Any] = {"channels": channel_list_text(stated.channels)}
    if stated.gain is not None:
        settings["gain"] = stated.gain
        settings["range_volts"] = stated.volts_per_code * _CODES_PER_RANGE
    settings["volts_per_code"] = stated.volts_per_code
    time = None
    if stated.rate_hz is not None:
        settings["rate_hz"] = stated.rate_hz
        settings["period_s"] = 1 / stated.rate_hz
        time = np.arange(codes.size // width, dtype=np.int64) * settings["period_s"]
    return _finish(_shaped(codes, width), stated.channels, settings, time,
                   np.zeros(codes.size // width, dtype=np.int64))


# wav: RIFF WAVE, 16-bit PCM, codes * 16, the settings in LIST/INFO/ICMT.

def _u16(data: bytes, at: int) -> int:
    return int.from_bytes(data[at:at + 2], "little")


def _u32(data: bytes, at: int) -> int:
    return int.from_bytes(data[at:at + 4], "little")


def _chunk_name(identifier: bytes) -> str:
    return repr(identifier.decode("latin-1"))


def _read_wav(f: _File, stated: _Stated) -> Samples:
    data = f.data
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise f.error("it is not a RIFF WAVE file")
    riff_size = _u32(data, 4)
    # A WAV written where it could not be rewound keeps the largest sizes:
    # its data then runs to the end of the file.
    open_length = riff_size == _OPEN_RIFF_SIZE
    end = len(data) if open_length else 8 + riff_size
    if end > len(data):
        raise f.error(f"its RIFF header gives {end} bytes but the file holds {len(data)}: it "
                      f"was cut short")
    if end < len(data) and not (end + 1 == len(data) and riff_size % 2):
        raise f.error(f"{len(data) - end} bytes follow the end of its RIFF chunk")
    form = None
    sound: tuple[int, int] | None = None
    comment: bytes | None = None
    at = 12
    while at < end:
        if end - at < 8:
            raise f.error(f"the chunk header at byte {at} is cut short")
        identifier, size, body = data[at:at + 4], _u32(data, at + 4), at + 8
        if size > end - body:
            if not (open_length and identifier == b"data"):
                raise f.error(f"its {_chunk_name(identifier)} chunk at byte {at} gives "
                              f"{size} bytes, past the end of the file")
            size = end - body
        if identifier == b"fmt ":
            if form is not None:
                raise f.error("it has two fmt chunks")
            form = _wav_format(f, data[body:body + size])
        elif identifier == b"data":
            if sound is not None:
                raise f.error("it has two data chunks")
            sound = (body, size)
        elif identifier == b"LIST" and size >= 4 and data[body:body + 4] == b"INFO":
            found = _info_comment(f, data, body + 4, body + size)
            if found is not None:
                if comment is not None:
                    raise f.error("it has two ICMT comments")
                comment = found
        # Bodies are padded to an even length; a pad missing at the very end
        # is forgiven.
        at = min(body + size + size % 2, end)
    if form is None:
        raise f.error("it has no fmt chunk")
    if sound is None:
        raise f.error("it has no data chunk")
    if comment is None:
        raise f.error("it has no settings comment (LIST INFO ICMT): the velkio tool writes one")
    text, _, padding = comment.partition(b"\0")
    if padding.strip(b"\0"):
        raise f.error("its ICMT comment holds bytes after its terminating NUL")
    where = "its ICMT comment"
    settings = _check_settings(f, _json_object(f, _File(f.name, text).text("utf-8"), where),
                               where)
    if settings.get("values") != "codes * 16":
        raise f.error(f"{where} says its values are {settings.get('values')!r}, not "
                      f"'codes * 16'")
    channels = _named_channels(f, settings, stated, where)
    width = len(channels)
    scale = _scale(f, settings, stated, where)
    full_scale = settings.get("full_scale_volts")
    if full_scale is not None and not _close(full_scale, scale * (32768 >> _WAV_SHIFT),
                                             _PRINTED_REAL):
        raise f.error(f"{where}: full_scale_volts {full_scale:g} is not "
                      f"{32768 >> _WAV_SHIFT} codes of {scale:g} V")
    pacing = _pacing(f, settings, stated, where)
    if pacing is None:
        raise f.error(f"{where} gives no period_s, which every WAV of the tool has")
    channels_in_file, rate_in_file = form
    if channels_in_file != width:
        raise f.error(f"its fmt chunk gives {channels_in_file} channels where {where} lists "
                      f"{width} ({channel_list_text(channels)})")
    if abs(rate_in_file - 1 / pacing.period_s) > 0.5 + 1e-9 * rate_in_file:
        raise f.error(f"its fmt chunk gives {rate_in_file} Hz, not {1 / pacing.period_s:g} Hz "
                      f"to the nearest hertz")
    start, size = sound
    if size % (2 * width):
        raise f.error(f"its data chunk of {size} bytes is not whole frames of {width} "
                      f"channels")
    values = np.frombuffer(data, dtype="<i2", count=size // 2, offset=start)
    wrong = np.flatnonzero(values % (1 << _WAV_SHIFT))
    if wrong.size:
        at = int(wrong[0])
        raise f.error(f"the PCM value {int(values[at])} (frame {at // width}) is not a code "
                      f"* {1 << _WAV_SHIFT}: not the tool's samples")
    codes = _shaped(values >> _WAV_SHIFT, width)
    time, blocks = _settings_axes(f, codes, settings, pacing)
    return _finish(codes, channels, settings, time, blocks)


def _wav_format(f: _File, body: bytes) -> tuple[int, int]:
    if len(body) < 16:
        raise f.error(f"its fmt chunk holds {len(body)} bytes, fewer than 16")
    tag, channels, rate = _u16(body, 0), _u16(body, 2), _u32(body, 4)
    byte_rate, frame, bits = _u32(body, 8), _u16(body, 12), _u16(body, 14)
    if tag != 1 or bits != 16:
        raise f.error(f"its samples are not 16-bit integer PCM (format {tag}, {bits} bits)")
    if channels == 0 or frame != 2 * channels or byte_rate != rate * frame & 0xFFFFFFFF:
        raise f.error(f"its fmt chunk is inconsistent ({channels} channels, frames of {frame} "
                      f"bytes, {byte_rate} bytes a second at {rate} Hz)")
    return channels, rate


def _info_comment(f: _File, data: bytes, at: int, end: int) -> bytes | None:
    comment = None
    while at < end:
        if end - at < 8:
            raise f.error(f"the INFO entry at byte {at} is cut short")
        identifier, size, body = data[at:at + 4], _u32(data, at + 4), at + 8
        if size > end - body:
            raise f.error(f"its INFO entry {_chunk_name(identifier)} at byte {at} gives {size} "
                          f"bytes, past the end of its LIST chunk")
        if identifier == b"ICMT":
            if comment is not None:
                raise f.error("it has two ICMT comments")
            comment = data[body:body + size]
        at = min(body + size + size % 2, end)
    return comment


# npy: NumPy format 1.0, the settings as a comment after the header's dictionary.

class _Npy(typing.NamedTuple):
    descr: str
    shape: tuple[int, ...]
    comment: str
    offset: int  # of the data


def _npy_header(f: _File, data: bytes, what: str) -> _Npy:
    if len(data) < 10 or data[:6] != b"\x93NUMPY":
        raise f.error(f"{what} is not a NumPy array (NPY)")
    if data[6:8] != b"\x01\x00":
        raise f.error(f"{what} is NPY version {data[6]}.{data[7]}; the tool writes 1.0")
    length = _u16(data, 8)
    if 10 + length > len(data):
        raise f.error(f"the header of {what} gives {length} bytes, past "
                      f"{'the end of the file' if what == 'the file' else 'its end'}")
    header = data[10:10 + length].decode("latin-1")
    if not header.endswith("\n"):
        raise f.error(f"the header of {what} does not end its line")
    close = header.find("}")
    rest = header[close + 1:].strip()
    if close < 0 or (rest and not rest.startswith("#")):
        raise f.error(f"the header of {what} is not NumPy's dictionary")
    try:
        fields = ast.literal_eval(header[:close + 1])
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
        raise f.error(f"the header of {what} is not NumPy's dictionary") from None
    if not isinstance(fields, dict) or set(fields) != {"descr", "fortran_order", "shape"}:
        raise f.error(f"the header of {what} is not NumPy's dictionary of descr, "
                      f"fortran_order and shape")
    descr, order, shape = fields["descr"], fields["fortran_order"], fields["shape"]
    if not isinstance(descr, str):
        raise f.error(f"{what} has no type NumPy names in a string")
    if not descr.isprintable():
        raise f.error(f"{what} has the type {descr!r}, which is none NumPy names")
    if "O" in descr:
        raise f.error(f"{what} holds Python objects (a pickle), which read_capture never "
                      f"loads")
    if order is not False:
        raise f.error(f"{what} is not in C order")
    if not (isinstance(shape, tuple) and len(shape) <= 2
            and all(type(n) is int and n >= 0 for n in shape)):
        raise f.error(f"the shape of {what} is {shape!r}, not one or two dimensions")
    return _Npy(descr, shape, rest[1:].strip(), 10 + length)


def _npy_values(f: _File, data: bytes, npy: _Npy, dtype: np.dtype, what: str,
                shorter: bool = False) -> np.ndarray:
    """The array after the header, its data exactly what the shape needs (or,
    with shorter, whole rows up to it)."""
    count = math.prod(npy.shape)
    needed = count * dtype.itemsize
    held = len(data) - npy.offset
    row = dtype.itemsize * (npy.shape[1] if len(npy.shape) == 2 else 1)
    if held < needed and shorter and held % row == 0:
        shape = (held // row,) + npy.shape[1:]
    elif held != needed:
        fault = "was cut short" if held < needed else f"has {held - needed} bytes after them"
        raise f.error(f"{what} has shape {npy.shape}, {needed} bytes of data, and {fault} "
                      f"({held} bytes follow its header)")
    else:
        shape = npy.shape
    return np.frombuffer(data, dtype=dtype, count=math.prod(shape), offset=npy.offset).reshape(
        shape)


def _sample_codes(f: _File, values: np.ndarray, descr: str, scale: float, what: str) -> np.ndarray:
    """The codes of the samples array: as stored, or from volts, each of which
    must be code * volts_per_code rounded to float32, exactly."""
    if _SAMPLE_DESCRS[descr] == "codes":
        codes = values.astype(np.int16)
        _check_codes(f, codes, "the code")
        return codes
    flat = values.reshape(-1)
    with np.errstate(invalid="ignore", over="ignore"):   # NaN and infinities are refused below
        nearest = np.rint(flat.astype(np.float64) / scale)
        good = np.isfinite(nearest) & (nearest >= VELKIO_SAMPLE_MIN) & (
            nearest <= VELKIO_SAMPLE_MAX)
        nearest[~good] = 0
        good &= (nearest * scale).astype(np.float32) == flat
    wrong = np.flatnonzero(~good)
    if wrong.size:
        at = int(wrong[0])
        raise f.error(f"{what} value {float(flat[at])!r} (value {at}) is no code times "
                      f"volts_per_code {scale:g}: not the tool's volts")
    return nearest.astype(np.int16).reshape(values.shape)


def _read_npy(f: _File, stated: _Stated) -> Samples:
    npy = _npy_header(f, f.data, "the file")
    if npy.descr not in _SAMPLE_DESCRS:
        raise f.error(f"the file holds {npy.descr} values, not float32 volts (<f4) or int16 "
                      f"codes (<i2)")
    if not npy.comment:
        raise f.error("its header has no settings comment: the velkio tool writes one")
    where = "its header's comment"
    settings = _check_settings(f, _json_object(f, npy.comment, where), where)
    if settings.get("values") != _SAMPLE_DESCRS[npy.descr]:
        raise f.error(f"{where} says its values are {settings.get('values')!r}, but it "
                      f"holds {_SAMPLE_DESCRS[npy.descr]}")
    channels = _named_channels(f, settings, stated, where)
    _check_shape(f, npy.shape, len(channels), "the file")
    scale = _scale(f, settings, stated, where)
    pacing = _pacing(f, settings, stated, where)
    values = _npy_values(f, f.data, npy, np.dtype(npy.descr), "the file")
    codes = _sample_codes(f, values, npy.descr, scale, "the")
    time, blocks = _settings_axes(f, codes, settings, pacing)
    return _finish(codes, channels, settings, time, blocks)


def _check_shape(f: _File, shape: tuple[int, ...], width: int, what: str) -> None:
    expected = "(scans,)" if width == 1 else f"(scans, {width})"
    if len(shape) != (1 if width == 1 else 2) or (width > 1 and shape[1] != width):
        raise f.error(f"{what} has shape {shape}, not {expected} for channels of {width}")


# npz: NumPy's zip archive of NPY members, stored.

_NPZ_ARRAYS = ("channels", "first_tick", "ticks_per_scan", "block_first_scan",
               "block_start_s", "complete", "settings")


def _npz_members(f: _File) -> dict[str, bytes]:
    try:
        archive = zipfile.ZipFile(io.BytesIO(f.data))
        infos = archive.infolist()
    except Exception as error:  # zipfile raises many kinds for a damaged archive
        raise f.error(f"it is not a readable zip archive ({error})") from None
    total = 0
    names: set[str] = set()
    for info in infos:
        if not info.filename.endswith(".npy") or info.filename in names:
            raise f.error(f"its member {info.filename!r} is not one NumPy array (.npy)")
        if not info.filename.isprintable():
            raise f.error(f"its member {info.filename!r} is named as no setting is")
        names.add(info.filename)
        if (info.compress_type != zipfile.ZIP_STORED or info.flag_bits & 1
                or info.compress_size != info.file_size):
            raise f.error(f"its member {info.filename!r} is compressed or encrypted; the "
                          f"tool stores its members as they are")
        total += info.file_size
        if total > len(f.data):
            raise f.error(f"its members give {total} bytes or more, past the end of the file")
    members = {}
    for info in infos:
        try:
            members[info.filename[:-4]] = archive.read(info)
        except Exception as error:  # a bad checksum, a local header that disagrees
            raise f.error(f"its member {info.filename!r} cannot be read ({error})") from None
    return members


def _npz_array(f: _File, members: dict[str, bytes], key: str, kind: str,
               ndim: int) -> np.ndarray:
    what = f"its member {key}.npy"
    data = members[key]
    npy = _npy_header(f, data, what)
    if not _MEMBER_DESCR.fullmatch(npy.descr) or not npy.descr.startswith(kind):
        raise f.error(f"{what} holds {npy.descr} values, not {kind}")
    if len(npy.shape) != ndim:
        raise f.error(f"{what} has shape {npy.shape}, not {ndim} dimensions")
    values = _npy_values(f, data, npy, np.dtype(npy.descr), what)
    if npy.descr == "|b1" and not np.isin(values.view(np.uint8), (0, 1)).all():
        raise f.error(f"{what} holds a byte that is not a truth value")
    return values


def _npz_scalar(f: _File, members: dict[str, bytes], key: str) -> typing.Any:
    descr = _npy_header(f, members[key], f"its member {key}.npy").descr
    return _npz_array(f, members, key, descr[:2], 0).item()


def _read_npz(f: _File, stated: _Stated) -> Samples:
    members = _npz_members(f)
    sample_keys = [key for key in ("volts", "codes") if key in members]
    if len(sample_keys) != 1:
        raise f.error("it holds no samples (volts.npy or codes.npy)" if not sample_keys else
                      "it holds both volts.npy and codes.npy")
    for key in _NPZ_ARRAYS[:3] + ("complete", "settings"):
        if key not in members:
            raise f.error(f"it has no member {key}.npy")
    where = "its member settings.npy"
    text = _npz_array(f, members, "settings", "<U", 0).item()
    settings = _check_settings(f, _json_object(f, text, where), where)
    # Each setting is also a member of its own name, to full precision:
    # those values replace the JSON's printed ones where they agree.
    for key in members:
        if key in _NPZ_ARRAYS or key in sample_keys:
            continue
        if settings.get(key) is None:
            raise f.error(f"its member {key}.npy is no setting of {where}")
        value = _npz_scalar(f, members, key)
        _agree_member(f, key, value, settings[key])
        if key in _REAL_SETTINGS:
            settings[key] = value
    for key, value in settings.items():
        if value is not None and key not in ("channels", "values") and key not in members:
            raise f.error(f"it has no member {key}.npy for the setting {key} of {where}")
    (sample_key,) = sample_keys
    if settings.get("values") != sample_key:
        raise f.error(f"{where} says its values are {settings.get('values')!r}, but it holds "
                      f"{sample_key}")
    channels = tuple(int(c) for c in _npz_array(f, members, "channels", "<i8", 1))
    if not channels or not all(0 <= c < VELKIO_CHANNELS for c in channels):
        raise f.error(f"its member channels.npy is {list(channels)}, not a list of channels "
                      f"0-{VELKIO_CHANNELS - 1}")
    named = settings.get("channels") is not None or settings.get("channel") is not None
    if named and _listed_channels(f, settings, where) != channels:
        raise f.error(f"its member channels.npy, {list(channels)}, is not the list {where} "
                      f"names")
    _agree_channels(f, channels, stated)
    complete = bool(_npz_array(f, members, "complete", "|b1", 0).item())
    settings["complete"] = complete
    scale = _scale(f, settings, stated, where)
    pacing = _pacing(f, settings, stated, where)

    what = f"its member {sample_key}.npy"
    npy = _npy_header(f, members[sample_key], what)
    descr = {"volts": "<f4", "codes": "<i2"}[sample_key]
    if npy.descr != descr:
        raise f.error(f"{what} holds {npy.descr} values, not {descr}")
    _check_shape(f, npy.shape, len(channels), what)
    # Written where it could not be rewound, a run stopped early keeps the
    # planned shape in the member's header, and the member holds the scans
    # taken.
    values = _npy_values(f, members[sample_key], npy, np.dtype(descr), what,
                         shorter=not complete)
    codes = _sample_codes(f, values, descr, scale, "its")
    scans = len(codes)

    first_tick = _npz_array(f, members, "first_tick", "<i8", 0).item()
    per_scan = _npz_array(f, members, "ticks_per_scan", "<i8", 0).item()
    blocked = "block_first_scan" in members or "block_start_s" in members
    if per_scan > 0:
        if (pacing is None or not _streamed(settings) or first_tick < 0 or blocked
                or per_scan != pacing.average):
            raise f.error(f"its ticks (first_tick {first_tick}, ticks_per_scan {per_scan}) "
                          f"do not fit a streamed run of its settings")
        if first_tick + max(scans - 1, 0) * per_scan >= 1 << 63:
            raise f.error("its ticks run past a 64-bit count")
        ticks = first_tick + np.arange(scans, dtype=np.int64) * per_scan
        time, blocks = _settings_axes(f, codes, settings, pacing, ticks)
        return _finish(codes, channels, settings, time, blocks, ticks)
    if per_scan != 0 or first_tick != -1 or _streamed(settings):
        raise f.error(f"its ticks (first_tick {first_tick}, ticks_per_scan {per_scan}) do not "
                      f"fit a run that keeps none")
    if pacing is None:
        if blocked:
            raise f.error("it gives block starts for unpaced samples")
        time, blocks = _settings_axes(f, codes, settings, None)
        return _finish(codes, channels, settings, time, blocks)
    for key in ("block_first_scan", "block_start_s"):
        if key not in members:
            raise f.error(f"it has no member {key}.npy, which a paced run in blocks has")
    time, blocks = _block_axes(f, members, scans, pacing.period_s)
    return _finish(codes, channels, settings, time, blocks)


def _agree_member(f: _File, key: str, member: typing.Any, setting: typing.Any) -> None:
    if key in _REAL_SETTINGS:
        agrees = type(member) is float and _close(member, setting, _PRINTED_REAL)
    elif key == "scan_offsets_s":
        try:
            agrees = [float(v) for v in member.split(",")] == setting
        except (AttributeError, ValueError):
            agrees = False
    else:
        agrees = type(member) is type(setting) and member == setting
    if not agrees:
        raise f.error(f"its member {key}.npy, {member!r}, is not the setting {key}, "
                      f"{setting!r}")


def _block_axes(f: _File, members: dict[str, bytes], scans: int,
                period_s: float) -> tuple[np.ndarray, np.ndarray]:
    """Each block's scans at its measured start plus whole periods."""
    firsts = _npz_array(f, members, "block_first_scan", "<i8", 1)
    starts = _npz_array(f, members, "block_start_s", "<f8", 1)
    if len(firsts) != len(starts) or (scans > 0) != (len(firsts) > 0) or (
            len(firsts) and (firsts[0] != 0 or firsts[-1] >= scans
                             or (np.diff(firsts) <= 0).any())):
        raise f.error(f"its block starts (block_first_scan {firsts.tolist()[:8]}) are not "
                      f"those of {scans} scans")
    if not np.isfinite(starts).all():
        raise f.error("its member block_start_s holds a value that is not a number of seconds")
    index = np.arange(scans, dtype=np.int64)
    blocks = np.searchsorted(firsts, index, side="right") - 1
    time = starts[blocks] + (index - firsts[blocks]) * period_s
    if not np.isfinite(time).all() or (np.diff(time) < 0).any():
        raise f.error(f"its member block_start_s, {starts.tolist()[:8]}, does not start each "
                      f"block after the scans of the one before")
    return time, blocks.astype(np.int64)


# csv (--long) and json: a row per sample.

class _Rows:
    """The columns of the rows as they are read, each checked for its type."""

    def __init__(self) -> None:
        self.time = array.array("d")
        self.channel = array.array("q")
        self.code = array.array("q")
        self.volts = array.array("d")
        self.block = array.array("q")
        self.tick = array.array("q")
        self.timed = 0
        self.ticked = 0

    def add(self, f: _File, where: str, index: int, time: float | None, channel: int,
            code: int, volts: float, block: int, tick: int | None) -> None:
        if index != len(self.code):
            raise f.error(f"{where} has index {index} where {len(self.code)} comes next")
        if not 0 <= channel < VELKIO_CHANNELS:
            raise f.error(f"{where} names channel {channel}, not one of "
                          f"0-{VELKIO_CHANNELS - 1}")
        if not VELKIO_SAMPLE_MIN <= code <= VELKIO_SAMPLE_MAX:
            raise f.error(f"{where} has the code {code}, outside the converter's codes "
                          f"{VELKIO_SAMPLE_MIN} to {VELKIO_SAMPLE_MAX}")
        if not (math.isfinite(volts) and (time is None or math.isfinite(time))):
            raise f.error(f"{where} has a time or volts that is not a finite number")
        if block >= 1 << 62 or (tick is not None and tick >= 1 << 62):
            raise f.error(f"{where} has a block or tick beyond a 64-bit count")
        self.timed += time is not None
        self.ticked += tick is not None
        self.time.append(math.nan if time is None else time)
        self.channel.append(channel)
        self.code.append(code)
        self.volts.append(volts)
        self.block.append(block)
        self.tick.append(-1 if tick is None else tick)


def _read_csv(f: _File, stated: _Stated) -> Samples:
    text = f.text("ascii")
    header, newline, body = text.partition("\n")
    header = header.rstrip("\r")
    if not header.startswith("time_s,") and header != ",".join(_COLUMNS):
        raise f.error(f"its first line is neither of the tool's header rows: "
                      f"{','.join(_COLUMNS)} (a row per sample), or time_s then ch0_V or "
                      f"ch0_code for each channel of the list (a row per scan)")
    if body and not body.endswith("\n"):
        raise f.error("its last row has no end of line: the file was cut short")
    if header.startswith("time_s,"):
        return _read_scan_rows(f, header, body, stated)
    rows = _Rows()
    for number, line in enumerate(io.StringIO(body), start=2):
        match = _CSV_ROW.fullmatch(line.rstrip("\r\n"))
        where = f"line {number}"
        if match is None:
            raise f.error(f"{where} is not a row of the tool's columns {','.join(_COLUMNS)}")
        index, time, channel, code, volts, block, tick = match.groups()
        rows.add(f, where, int(index), None if time is None else float(time), int(channel),
                 int(code), float(volts), int(block), None if tick is None else int(tick))
    if not rows.code:
        raise f.error("it holds no samples")
    settings: dict[str, typing.Any] = {}
    return _rows_capture(f, rows, settings, stated, lambda i: f"line {i + 2}", None)


# csv of a row per scan: time_s, then the volts (or codes) of each entry of the list.

def _read_scan_rows(f: _File, header: str, body: str, stated: _Stated) -> Samples:
    """The CSV the tool writes by default: its header names the channels,
    each row holds a scan at its time (empty where unpaced). It holds no
    block, tick or setting; the scale comes from the volts (or is given, for
    codes), the rate from the times."""
    columns = header.split(",")[1:]
    found = [_SCAN_COLUMN.fullmatch(name) for name in columns]
    for name, match in zip(columns, found):
        if match is None:
            raise f.error(f"its header row names a column {name!r}, not the volts (chN_V) or "
                          f"codes (chN_code) of a channel 0-{VELKIO_CHANNELS - 1}")
    units = {match.group(2) for match in found if match}
    if len(units) > 1:
        raise f.error("its header row mixes columns of volts (chN_V) and of codes (chN_code)")
    channels = tuple(int(match.group(1)) for match in found if match)
    outside = [c for c in channels if c >= VELKIO_CHANNELS]
    if outside:
        raise f.error(f"its header row names channel {outside[0]}, not one of "
                      f"0-{VELKIO_CHANNELS - 1}")
    _agree_channels(f, channels, stated)
    holds_codes = units == {"code"}
    width = len(channels)
    cell = rf"-?{_UINT}" if holds_codes else _REAL
    row = re.compile(rf"(?:{_REAL})?(?:,{cell}){{{width}}}")
    times = array.array("d")
    values = array.array("q" if holds_codes else "d")
    timed = 0
    convert = int if holds_codes else float
    for number, line in enumerate(body.split("\n")[:-1], start=2):
        line = line.rstrip("\r")
        if row.fullmatch(line) is None:
            raise f.error(f"line {number} is not a row of the tool's columns {header}")
        time, _, rest = line.partition(",")
        timed += bool(time)
        times.append(float(time) if time else math.nan)
        values.extend(map(convert, rest.split(",")))
    scans = len(times)
    if not scans:
        raise f.error("it holds no samples")
    if 0 < timed < scans:
        raise f.error("its time_s is empty in some rows only")
    time_column = np.frombuffer(times, dtype=np.float64) if timed else None

    def line_of(cell: int) -> str:
        return f"line {cell // width + 2}"

    if time_column is not None and not np.isfinite(time_column).all():
        at = int(np.flatnonzero(~np.isfinite(time_column))[0])
        raise f.error(f"{line_of(at * width)} has a time that is not a finite number")
    if holds_codes:
        codes = np.frombuffer(values, dtype=np.int64)
        outside = np.flatnonzero((codes < VELKIO_SAMPLE_MIN) | (codes > VELKIO_SAMPLE_MAX))
        if outside.size:
            at = int(outside[0])
            raise f.error(f"{line_of(at)} has the code {int(codes[at])}, outside the "
                          f"converter's codes {VELKIO_SAMPLE_MIN} to {VELKIO_SAMPLE_MAX}")
        if stated.volts_per_code is None:
            raise f.error("it holds codes, and no scale: give gain= or volts_per_code=")
        scale = stated.volts_per_code
    else:
        scale, codes = _scan_scale(f, np.frombuffer(values, dtype=np.float64), stated, line_of)
    settings: dict[str, typing.Any] = {}
    for gain in range(VELKIO_GAIN_CODES):
        if _close(scale, _gain_volts_per_code(gain), _PRINTED_REAL):
            scale = _gain_volts_per_code(gain)
            settings["gain"] = gain
            settings["range_volts"] = scale * _CODES_PER_RANGE
    settings["volts_per_code"] = scale
    settings["channels"] = channel_list_text(channels)
    settings.update(_scan_pacing(f, time_column, stated))
    _pacing(f, settings, stated, "its columns")
    return _finish(_shaped(codes, width), channels, settings, time_column,
                   np.zeros(scans, dtype=np.int64))


def _scan_scale(f: _File, volts: np.ndarray, stated: _Stated,
                line_of: typing.Callable[[int], str]) -> tuple[float, np.ndarray]:
    """Volts per code, and the codes, of volts printed "%.6f": the scale given,
    at which every value must be a code's volts; else the one gain at which
    every value is. The volts of gain g are those of gain g + 1 with even
    codes, so more than one gain fits a file whose codes at its own gain are
    all even (at a coarser gain) or all within half the range (at a finer
    one): the volts then do not tell the gain, and the file is refused."""
    if not np.isfinite(volts).all():
        at = int(np.flatnonzero(~np.isfinite(volts))[0])
        raise f.error(f"{line_of(at)} has volts that are not a finite number")

    def codes_at(scale: float) -> tuple[np.ndarray, np.ndarray]:
        nearest = np.rint(volts / scale)
        fits = ((np.abs(volts - nearest * scale) <= _PRINTED_VOLTS)
                & (nearest >= VELKIO_SAMPLE_MIN) & (nearest <= VELKIO_SAMPLE_MAX))
        return nearest.astype(np.int64), fits

    if stated.volts_per_code is not None:
        codes, fits = codes_at(stated.volts_per_code)
        off = np.flatnonzero(~fits)
        if off.size:
            at = int(off[0])
            raise f.error(f"{line_of(at)} gives {volts[at]:.6f} V, the volts of no code at the "
                          f"{stated.volts_per_code:g} V a code given")
        return stated.volts_per_code, codes
    fitting = [gain for gain in range(VELKIO_GAIN_CODES)
               if codes_at(_gain_volts_per_code(gain))[1].all()]
    if not fitting:
        raise f.error("its volts are code * volts_per_code for none of the gains 0-3: give "
                      "volts_per_code=")
    if len(fitting) > 1:
        raise f.error(f"its volts are those of whole codes at gains "
                      f"{', '.join(map(str, fitting[:-1]))} and {fitting[-1]} alike, so they "
                      f"do not tell the gain: give gain= or volts_per_code=")
    scale = _gain_volts_per_code(fitting[0])
    return scale, codes_at(scale)[0]


def _scan_pacing(f: _File, time: np.ndarray | None,
                 stated: _Stated) -> dict[str, typing.Any]:
    """The period the time_s of the scans tells: over the longest run of
    evenly spaced scans (a block, or the ticks between two missed), each
    printed time within half a unit of its tenth digit; the rate given for a
    single scan."""
    if time is None:
        return {}
    steps = np.diff(time)
    period = None
    if steps.size:
        if (steps < 0).any():
            raise f.error("its time_s does not rise from scan to scan")
        slack = _PRINTED_REAL * np.maximum(np.abs(time[:-1]), np.abs(time[1:]))
        least = int(np.argmin(steps))
        even = steps - steps[least] <= slack + slack[least]
        # The longest run of even steps, from step first to step last.
        edges = np.flatnonzero(np.diff(np.concatenate(([0], even.astype(np.int8), [0]))))
        starts, ends = edges[::2], edges[1::2]
        longest = int(np.argmax(ends - starts))
        first, last = int(starts[longest]), int(ends[longest])
        period = (time[last] - time[first]) / (last - first)
        if not period > 0:
            raise f.error("its time_s does not rise from scan to scan")
    if period is None:
        if stated.rate_hz is None:
            return {}
        period = 1 / stated.rate_hz
    return {"period_s": period, "rate_hz": 1 / period}


def _read_json(f: _File, stated: _Stated) -> Samples:
    text = f.text("utf-8")
    document, rows = _JsonDocument(f, text).read()
    for key in ("columns", "rows", "samples", "complete"):
        if key not in document:
            raise f.error(f"it has no {key!r}, which every JSON of the tool's samples has")
    if document["columns"] != list(_COLUMNS):
        raise f.error(f"its columns are {document['columns']!r}, not the tool's "
                      f"{list(_COLUMNS)}")
    samples, complete = document.pop("samples"), document.pop("complete")
    del document["columns"], document["rows"]
    if type(samples) is not int or samples != len(rows.code):
        raise f.error(f"it gives 'samples': {samples!r} for {len(rows.code)} rows")
    if type(complete) is not bool:
        raise f.error(f"its 'complete' is {complete!r}, not true or false")
    for key, value in document.items():
        if isinstance(value, (dict, list)):
            raise f.error(f"its setting {key!r} is not a value")
    where = "its settings"
    settings = _check_settings(f, document, where)
    settings["complete"] = complete
    return _rows_capture(f, rows, settings, stated, lambda i: f"rows[{i}]", where)


class _JsonDocument:
    """The tool's JSON object, its rows taken one at a time into columns."""

    def __init__(self, f: _File, text: str) -> None:
        self.f = f
        self.text = text
        self.decoder = json.JSONDecoder(object_pairs_hook=self._object,
                                        parse_constant=self._constant,
                                        parse_int=_json_integer(f, "it"))
        self.rows = _Rows()

    def _object(self, pairs: list[tuple[str, typing.Any]]) -> dict[str, typing.Any]:
        result = dict(pairs)
        if len(result) != len(pairs):
            raise self.f.error("an object of it names a key twice")
        return result

    def _constant(self, word: str) -> typing.NoReturn:
        raise self.f.error(f"it holds {word}, which is not JSON")

    def _space(self, at: int) -> int:
        return _JSON_SPACE.match(self.text, at).end()  # type: ignore[union-attr]

    def _expect(self, at: int, characters: str, what: str) -> int:
        at = self._space(at)
        if at >= len(self.text) or self.text[at] not in characters:
            line = self.text.count("\n", 0, at) + 1
            found = "the end" if at >= len(self.text) else repr(self.text[at])
            raise self.f.error(f"line {line}: {what} is expected, not {found}")
        return at

    def _value(self, at: int) -> tuple[typing.Any, int]:
        try:
            return self.decoder.raw_decode(self.text, at)
        except RecursionError:
            raise self.f.error("it is nested too deeply") from None
        except json.JSONDecodeError as error:
            raise self.f.error(f"line {error.lineno}: {error.msg}, so it is not JSON") from None

    def read(self) -> tuple[dict[str, typing.Any], _Rows]:
        document: dict[str, typing.Any] = {}
        at = self._expect(0, "{", "an object of settings and rows")
        while True:
            at = self._expect(at + 1, '"', "a key")
            key, at = self._value(at)
            at = self._expect(at, ":", "':'") + 1
            if key in document:
                raise self.f.error(f"it names {key!r} twice")
            if key == "rows":
                at = self._rows(self._expect(at, "[", "the array of rows"))
                document[key] = None
            else:
                document[key], at = self._value(self._space(at))
            at = self._expect(at, ",}", "',' or '}'")
            if self.text[at] == "}":
                break
        if self._space(at + 1) != len(self.text):
            raise self.f.error("more follows its object")
        return document, self.rows

    def _rows(self, at: int) -> int:
        at = self._space(at + 1)
        if self.text.startswith("]", at):
            return at + 1
        while True:
            row, at = self._value(self._space(at))
            self._row(row)
            at = self._expect(at, ",]", "',' or ']' after a row")
            if self.text[at] == "]":
                return at + 1
            at += 1

    def _row(self, row: typing.Any) -> None:
        where = f"rows[{len(self.rows.code)}]"
        if not isinstance(row, dict) or set(row) != set(_COLUMNS):
            raise self.f.error(f"{where} is not an object of the columns {', '.join(_COLUMNS)}")
        values = [row[key] for key in _COLUMNS]
        for key, value in zip(_COLUMNS, values):
            integral = key in ("index", "channel", "code", "block", "tick")
            optional = key in ("time_s", "tick")
            if value is None and optional:
                continue
            if type(value) is int if integral else type(value) in (int, float):
                continue
            raise self.f.error(f"{where}: {key} is {value!r}, not "
                               f"{'a whole number' if integral else 'a number'}")
        index, time, channel, code, volts, block, tick = values
        if index < 0 or block < 0 or (tick is not None and tick < 0):
            raise self.f.error(f"{where} has a negative index, block or tick")
        self.rows.add(self.f, where, index, None if time is None else float(time), channel,
                      code, float(volts), block, tick)


def _rows_capture(f: _File, rows: _Rows, settings: dict[str, typing.Any], stated: _Stated,
                  row_name: typing.Callable[[int], str], where: str | None) -> Samples:
    """Samples from the columns: scans of the channel list, each scan's rows
    at one time, tick and block; the scale and pacing from the settings, or
    from the columns where the file has none (CSV)."""
    count = len(rows.code)
    for name, present in (("time_s", rows.timed), ("tick", rows.ticked)):
        if 0 < present < count:
            raise f.error(f"its {name} is empty in some rows only")
    if rows.ticked and not rows.timed:
        raise f.error("its rows have ticks but no times")
    channel = np.frombuffer(rows.channel, dtype=np.int64)
    time_column = np.frombuffer(rows.time, dtype=np.float64) if rows.timed else None
    tick_column = np.frombuffer(rows.tick, dtype=np.int64) if rows.ticked else None
    block_column = np.frombuffer(rows.block, dtype=np.int64)

    if where is not None and (settings.get("channels") is not None
                              or settings.get("channel") is not None):
        channels = _named_channels(f, settings, stated, where)
    elif stated.channels is not None:
        channels = stated.channels
    else:
        channels = _csv_channels(channel, time_column, tick_column)
    width = len(channels)
    scans = count // width
    if scans * width < count:
        settings["complete"] = False  # a scan cut short: left out
    whole = scans * width
    listed = np.tile(np.asarray(channels, dtype=np.int64), max(-(-count // width), 1))[:count]
    wrong = np.flatnonzero(channel != listed)
    if wrong.size:
        at = int(wrong[0])
        raise f.error(f"{row_name(at)} names channel {int(channel[at])} where the list "
                      f"{channel_list_text(channels)} has {int(listed[at])}")
    per_scan = {}
    for name, column in (("time_s", time_column), ("tick", tick_column),
                         ("block", block_column)):
        if column is None:
            continue
        shaped = column[:whole].reshape(scans, width)
        differs = np.flatnonzero((shaped != shaped[:, :1]).any(axis=1))
        if differs.size:
            at = int(differs[0]) * width
            raise f.error(f"the rows of one scan, from {row_name(at)}, differ in {name}")
        per_scan[name] = shaped[:, 0].copy()
    blocks = per_scan["block"]
    if scans and (blocks[0] != 0 or not np.isin(np.diff(blocks), (0, 1)).all()):
        raise f.error("its blocks do not count up from 0 one at a time")
    ticks = per_scan.get("tick")
    if ticks is not None and (np.diff(ticks) <= 0).any():
        raise f.error("its ticks do not rise from scan to scan")
    if "time_s" in per_scan and (np.diff(per_scan["time_s"]) < 0).any():
        raise f.error("its time_s does not rise from scan to scan")

    codes = np.frombuffer(rows.code, dtype=np.int64)
    volts = np.frombuffer(rows.volts, dtype=np.float64)
    if where is not None and (settings.get("gain") is not None
                              or settings.get("volts_per_code") is not None):
        scale = _scale(f, settings, stated, where)
    else:
        scale = _csv_scale(f, codes, volts, stated)
    if where is None:
        settings.update(_csv_pacing(f, per_scan.get("time_s"), ticks, blocks, stated))
    off = np.flatnonzero(np.abs(volts - codes * scale) > _PRINTED_VOLTS)
    if off.size:
        at = int(off[0])
        raise f.error(f"{row_name(at)} gives {volts[at]:.6f} V for the code {int(codes[at])}, "
                      f"not {codes[at] * scale:.6f} V at {scale:g} V a code")
    for gain in range(VELKIO_GAIN_CODES):
        if _close(scale, _gain_volts_per_code(gain), _PRINTED_REAL):
            scale = _gain_volts_per_code(gain)
            settings.setdefault("gain", gain)
            settings.setdefault("range_volts", scale * _CODES_PER_RANGE)
    settings["volts_per_code"] = scale
    settings.setdefault("channels", channel_list_text(channels))
    pacing = _pacing(f, settings, stated, where or "its columns")
    if where is not None and (pacing is None) != (time_column is None):
        raise f.error("its settings and its time_s column disagree on whether the samples "
                      "were paced")
    time = per_scan.get("time_s")
    if where is not None and ticks is not None and pacing is not None and _streamed(settings):
        time = _tick_time(f, time, ticks, pacing, settings, row_name, width)
    shaped = _shaped(codes[:whole], width)
    return _finish(shaped, channels, settings, time, blocks, ticks)


def _tick_time(f: _File, printed: np.ndarray, ticks: np.ndarray, pacing: _Pacing,
               settings: dict[str, typing.Any], row_name: typing.Callable[[int], str],
               width: int) -> np.ndarray:
    """A streamed run's times from its ticks and the pacer's tick period,
    exactly as the acquisition works them out, the origin (the first tick, or
    a trigger's crossing) where the printed times put it; each printed time
    must agree with its tick."""
    if not len(ticks):
        return printed
    tick_s = pacing.tick_period_s
    first = ticks[0] - float(printed[0]) / tick_s
    if not abs(first) < 1 << 62:
        raise f.error(f"its first time, {printed[0]:.10g} s, is that of no tick near its "
                      f"tick {int(ticks[0])}")
    origin = lround(first)
    if origin != 0 and settings.get("command") != "trigger":
        raise f.error(f"its first time, {printed[0]:.10g} s, is not that of its tick "
                      f"{int(ticks[0])} from the first")
    exact = (ticks - origin) * tick_s
    off = np.flatnonzero(np.abs(exact - printed) > _PRINTED_REAL * np.maximum(
        np.abs(exact), tick_s))
    if off.size:
        at = int(off[0])
        raise f.error(f"the time {printed[at]:.10g} s of {row_name(at * width)} is not that of "
                      f"its tick {int(ticks[at])}")
    if settings.get("command") == "trigger":
        crossing = np.flatnonzero(ticks == origin)
        if not crossing.size:
            raise f.error("no row is at the trigger's crossing, time 0")
        settings["pre_taken"] = int(crossing[0])
    return exact


def _csv_channels(channel: np.ndarray, time: np.ndarray | None,
                  ticks: np.ndarray | None) -> tuple[int, ...]:
    """A CSV file's channel list: the rows of its first scan, those at the
    first time (and tick); for unpaced rows, one channel read again and
    again, else one scan of a list."""
    if time is not None:
        # A scan's rows share a tick (where kept; exact) and a time.
        same = (time == time[0]) if ticks is None else (ticks == ticks[0])
        width = int(np.argmin(same)) if not same.all() else len(same)
    else:
        width = 1 if (channel == channel[0]).all() else len(channel)
    return tuple(int(c) for c in channel[:width])


def _csv_scale(f: _File, codes: np.ndarray, volts: np.ndarray, stated: _Stated) -> float:
    """Volts per code from the volts and code columns: the gain whose scale
    prints every code's volts as the file does."""
    fits = [scale for scale in (_gain_volts_per_code(g) for g in range(VELKIO_GAIN_CODES))
            if (np.abs(volts - codes * scale) <= _PRINTED_VOLTS).all()]
    if stated.volts_per_code is not None:
        if fits and not any(_close(stated.volts_per_code, s, _PRINTED_REAL) for s in fits):
            raise f.error(f"its volts are those of {fits[0]:g} V a code, not the "
                          f"{stated.volts_per_code:g} given")
        return stated.volts_per_code
    if not fits:
        raise f.error("its volts are code * volts_per_code for none of the gains 0-3: give "
                      "volts_per_code=")
    if len(fits) > 1:
        raise f.error("every code in it is 0, so its volts do not tell the gain: give gain= "
                      "or volts_per_code=")
    return fits[0]


def _csv_pacing(f: _File, time: np.ndarray | None, ticks: np.ndarray | None,
                blocks: np.ndarray, stated: _Stated) -> dict[str, typing.Any]:
    """What a CSV file's time_s and tick columns tell of its pacing: the
    period from the longest span of evenly spaced scans (ticks, or a block),
    the road and the ticks averaged where it has ticks."""
    settings: dict[str, typing.Any] = {}
    if time is None:
        return settings
    period = None
    if ticks is not None:
        steps = np.diff(ticks)
        average = int(steps.min()) if steps.size else 1
        settings["road"] = "stream"
        settings["average"] = average
        if steps.size:
            period = (time[-1] - time[0]) / float(ticks[-1] - ticks[0]) * average
    else:
        edges = np.flatnonzero(np.diff(blocks)) + 1
        starts = np.concatenate(([0], edges))
        ends = np.concatenate((edges, [len(blocks)]))
        longest = int(np.argmax(ends - starts)) if len(starts) else 0
        first, last = int(starts[longest]), int(ends[longest]) - 1
        if last > first:
            period = (time[last] - time[first]) / (last - first)
    if period is not None and not period > 0:
        raise f.error("its time_s does not rise from scan to scan")
    if period is None:
        if stated.rate_hz is None:
            return settings
        period = 1 / stated.rate_hz
    settings["period_s"] = period
    settings["rate_hz"] = 1 / period
    return settings


_READERS: dict[str, typing.Callable[[_File, _Stated], Samples]] = {
    "csv": _read_csv, "json": _read_json, "raw": _read_raw, "wav": _read_wav,
    "npy": _read_npy, "npz": _read_npz}
