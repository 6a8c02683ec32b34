"""velkio.read_capture: every file the tool writes samples in, read back as the
Samples of its run (checked against the tool's JSON of the same run, and
against the binding's own acquisition), and malformed files, each refused
with ValueError in one sentence naming the file.

The tool's runs take a simulated board of their own, fast (VELKIO_SIM_FAST),
so the same arguments give the same samples every time."""

import csv
import io
import json
import os
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import time
import wave
import zipfile

import numpy as np
import pytest

import velkio

TOOL = os.environ.get("VELKIO_TEST_TOOL")
needs_tool = pytest.mark.skipif(TOOL is None, reason="VELKIO_TEST_TOOL is not set")

# Runs of the tool, each a different road to its files.
RUNS = {
    "list": ["acquire", "-c", "0,8", "-n", "1300"],      # streamed, two chunks
    "averaged": ["acquire", "-c", "0", "-n", "7", "--rate", "20"],
    "trigger": ["trigger", "-c", "0", "-n", "1300", "--pre", "40", "--level-volts", "1"],
    "falling": ["trigger", "-c", "0", "-n", "60", "--pre", "5", "--level-volts", "-1",
                "--falling"],
    "blocks": ["acquire", "-c", "0,5", "-n", "1300", "--blocks"],
    "block trigger": ["trigger", "-c", "0", "-n", "1300", "--level-volts", "1", "--blocks"],
    "paced read": ["read", "-c", "3", "-n", "20", "--wait", "--rate", "1000"],
    "gain 3": ["--gain", "3", "acquire", "-c", "15,2", "-n", "10"],
    "scan": ["scan", "-c", "0-2,5"],
    "burst": ["burst", "-c", "3", "-n", "100"],
}
UNPACED = ("scan", "burst")
# Formats, and the options that choose them.
FORMATS = {"csv": [], "csv codes": ["--codes"], "csv long": ["--long"], "json": [], "raw": [],
           "wav": [], "npy": [], "npz": [], "npy codes": ["--codes"], "npz codes": ["--codes"]}


@pytest.fixture(scope="module")
def libdir(sim):
    return os.path.dirname(sim.path)


def tool_env(libdir):
    return {**os.environ, "VELKIO_SIM_FAST": "1", "VELKIO_LIBDIR": libdir}


def run_tool(libdir, path, *arguments):
    done = subprocess.run([TOOL, "--sim-board", "private", *arguments, "-o", str(path)],
                          capture_output=True, text=True, timeout=120, env=tool_env(libdir))
    assert done.returncode == 0, done.stderr
    return path


class Reference:
    """A run as the tool's JSON states it, read with the json module alone."""

    def __init__(self, path):
        document = json.loads(path.read_text())
        rows = document["rows"]
        listed = document.get("channels")
        if listed is None:
            # A run of one channel names it alone.
            self.channels = (document["channel"],)
        else:
            self.channels = tuple(
                c for part in listed.split(",")
                for c in range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))
        width = len(self.channels)
        shape = (-1,) if width == 1 else (-1, width)
        self.codes = np.array([r["code"] for r in rows], dtype=np.int16).reshape(shape)
        self.volts = np.array([r["volts"] for r in rows]).reshape(shape)
        scans = rows[::width]
        self.time = None if scans[0]["time_s"] is None else np.array(
            [r["time_s"] for r in scans])
        self.ticks = None if scans[0]["tick"] is None else np.array([r["tick"] for r in scans])
        self.blocks = np.array([r["block"] for r in scans])
        self.document = document

    @property
    def settings(self):
        return {key: value for key, value in self.document.items()
                if key not in ("columns", "rows", "samples", "complete")}


@pytest.fixture(scope="module")
def reference(tmp_path_factory, libdir):
    made = {}

    def make(run):
        if run not in made:
            path = tmp_path_factory.mktemp("reference") / "run.json"
            made[run] = Reference(run_tool(libdir, path, *RUNS[run]))
        return made[run]

    return make


def volts_tell_the_gain(codes, gain):
    """Whether the volts of codes at gain are no other gain's whole codes:
    gain - 1 has them where every code is even, gain + 1 where every code
    lies within half the range."""
    coarser = gain > 0 and not (codes % 2).any()
    finer = gain < 3 and ((codes >= -1024) & (codes < 1024)).all()
    return not (coarser or finer)


def read_raw_as_the_reference_states(path, ref):
    settings = ref.settings
    return velkio.read_capture(path, channels=ref.channels, gain=settings["gain"],
                               rate_hz=settings.get("rate_hz"))


@needs_tool
@pytest.mark.parametrize("form", FORMATS)
@pytest.mark.parametrize("run", RUNS)
def test_every_format_reads_back_as_the_tools_json_of_the_same_run(
        tmp_path, libdir, reference, run, form):
    if form == "wav" and run in UNPACED:
        pytest.skip("the tool writes no WAV of unpaced samples")
    kind = form.split()[0]
    # CSV's row per sample (--long) holds ticks and blocks; its row per scan neither.
    scan_rows = kind == "csv" and form != "csv long"
    ref = reference(run)
    path = run_tool(libdir, tmp_path / f"run.{kind}", *RUNS[run], *FORMATS[form])
    if kind == "raw":
        capture = read_raw_as_the_reference_states(path, ref)
    elif (form == "csv long" and not ref.codes.any()) or form == "csv codes" or (
            form == "csv" and not volts_tell_the_gain(ref.codes, ref.settings["gain"])):
        # A CSV file holds no gain: its volts tell it, but not volts of 0,
        # nor a row per scan of volts of whole codes at two gains, nor codes.
        with pytest.raises(ValueError, match="give gain= or volts_per_code="):
            velkio.read_capture(path)
        capture = velkio.read_capture(path, gain=ref.settings["gain"])
    else:
        capture = velkio.read_capture(path)

    assert capture.codes.dtype == np.int16
    np.testing.assert_array_equal(capture.codes, ref.codes)
    # The JSON prints volts to six decimals, rounding halves either way.
    np.testing.assert_allclose(capture.volts, ref.volts, rtol=0, atol=5e-7 + 1e-12)
    assert capture.channels == ref.channels
    settings = ref.settings
    assert capture.settings["volts_per_code"] == settings["range_volts"] / 2048
    if ref.time is None:
        assert capture.time is None and capture.rate_hz is None
    else:
        # The rate of a CSV file comes from its time column's ten digits.
        assert capture.rate_hz == pytest.approx(settings["rate_hz"],
                                                rel=1e-7 if kind == "csv" else 1e-12)
        if kind == "raw":
            expected = np.arange(len(ref.time)) / settings["rate_hz"]
        elif kind in ("wav", "npy") and settings.get("road") == "blocks":
            # An even grid: the shift at each block start is not in the file.
            expected = np.arange(len(ref.time)) * settings["period_s"]
            first_block = ref.blocks == 0
            np.testing.assert_allclose(expected[first_block], ref.time[first_block],
                                       rtol=1e-9, atol=1e-12)
        else:
            expected = ref.time
        np.testing.assert_allclose(capture.time, expected, rtol=1e-9, atol=1e-12)
    if kind in ("csv", "json", "npz") and not scan_rows and ref.ticks is not None:
        np.testing.assert_array_equal(capture.ticks, ref.ticks)
    else:
        assert capture.ticks is None
    np.testing.assert_array_equal(
        capture.blocks, np.zeros_like(ref.blocks) if kind == "raw" or scan_rows else ref.blocks)
    if kind in ("json", "wav", "npy", "npz"):
        for key, value in settings.items():
            got = capture.settings[key]
            if key == "scan_offsets_s":
                assert got == pytest.approx([float(v) for v in value.split(",")], rel=1e-5)
            elif key != "start_time":   # of another run
                assert got == (pytest.approx(value, rel=1e-9) if isinstance(value, float)
                               else value), key
        if settings.get("command") == "trigger" and settings.get("road") == "stream":
            # The crossing: time 0, after the samples kept before it.
            assert ref.time[capture.settings["pre_taken"]] == 0
    if kind in ("json", "npz"):
        assert capture.settings["complete"] is True


@needs_tool
@pytest.mark.parametrize("form", ["npz", "json", "wav", "npy"])
def test_settings_and_time_axis_are_those_of_the_bindings_own_acquisition(
        tmp_path, libdir, board, form):
    """The same run through the binding gives the same settings (but for when
    it ran and what only a live acquisition knows), and the same times, to
    the last bit: the file's printed reals are taken back to the values the
    pacer and the gain give."""
    with velkio.Board("sim", library=board.path) as velk:
        # 8000 Hz is divisor 313, 7987.220447284345 Hz: more digits than the files print.
        for run, acquire in [(["acquire", "-c", "0,8", "-n", "1300", "--rate", "8000"],
                              lambda: velk.acquire([0, 8], 1300, rate_hz=8000)),
                             (["acquire", "-c", "3", "-n", "7", "--rate", "20"],
                              lambda: velk.acquire(3, 7, rate_hz=20))]:
            taken = acquire()
            capture = velkio.read_capture(run_tool(libdir, tmp_path / f"run.{form}", *run))
            # (and which file of the library each loaded, as each found it)
            live_only = {"start_time", "ticks_missed", "complete", "library"}
            assert {k: v for k, v in capture.settings.items() if k not in live_only} == {
                k: v for k, v in taken.settings.items() if k not in live_only}
            assert capture.time.tolist() == taken.time.tolist()
            assert capture.blocks.tolist() == taken.blocks.tolist()
            if form in ("npz", "json"):
                assert capture.ticks.tolist() == taken.ticks.tolist()


def stop_with_sigint(libdir, arguments, output, through_pipe):
    """Runs the tool until it has written 64 KiB, then sends it SIGINT; the
    samples it says it kept. The child takes SIGINT as it comes (whatever
    this process ignores), and neither a file nor the pipe takes more than
    64 MiB, so a run that does not stop cannot fill the disk."""
    bound = 64 << 20

    def child():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (bound, bound))

    stderr_path = output.parent.parent / "stderr"
    command = [TOOL, "--sim-board", "private", *arguments, "-o",
               "-" if through_pipe else str(output)]
    with open(stderr_path, "wb") as stderr:
        tool = subprocess.Popen(command, stdout=subprocess.PIPE if through_pipe else None,
                                stderr=stderr, env=tool_env(libdir), preexec_fn=child)
    try:
        if through_pipe:
            written = bytearray()
            while piece := tool.stdout.read1(1 << 16):
                written += piece
                if len(written) - len(piece) < 1 << 16 <= len(written):
                    tool.send_signal(signal.SIGINT)
                assert len(written) < bound, "the tool did not stop"
            output.write_bytes(bytes(written))
        else:
            for _ in range(6000):
                if tool.poll() is not None or sum(
                        p.stat().st_size for p in output.parent.iterdir()) >= 1 << 16:
                    break
                time.sleep(0.01)
            tool.send_signal(signal.SIGINT)
        status = tool.wait(timeout=60)
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait()
    said = stderr_path.read_text()
    kept = re.search(r"(\d+) samples kept", said)
    assert status == 128 + signal.SIGINT and kept, said
    return int(kept.group(1))


@needs_tool
@pytest.mark.parametrize("form, through_pipe", [
    ("npz", False), ("npy", False), ("wav", False), ("json", False), ("csv", False),
    ("wav", True),   # written where it cannot be rewound: a RIFF header of no length
])
def test_a_continuous_run_stopped_by_sigint_reads_back_whole(tmp_path, libdir, form,
                                                             through_pipe):
    (tmp_path / "out").mkdir()
    output = tmp_path / "out" / f"long.{form}"
    kept = stop_with_sigint(libdir, ["acquire", "-c", "0,8", "--continuous", "--format", form],
                            output, through_pipe)
    capture = velkio.read_capture(output)
    scans = kept // 2
    assert capture.codes.shape == (scans, 2) and capture.channels == (0, 8)
    # One grid from the first tick to the last, every tick taken.
    tick_s = 4 * 500 / 10e6
    if form != "csv":
        assert capture.settings["scans"] is None
        assert capture.settings["period_s"] == tick_s
    if form in ("npz", "json"):
        assert capture.ticks.tolist() == list(range(scans))
    if form == "csv":   # the time column's ten digits; a row per scan holds no ticks
        assert capture.ticks is None
        np.testing.assert_allclose(capture.time, np.arange(scans) * tick_s, rtol=1e-9)
    else:
        assert capture.time.tolist() == (np.arange(scans) * tick_s).tolist()
    if form in ("npz", "json"):
        assert capture.settings["complete"] is False


@needs_tool
@pytest.mark.parametrize("kind", ["csv", "json", "wav", "npy", "npz"])
def test_damaged_files_of_the_tool_raise_value_error_or_read(tmp_path, libdir, kind):
    """Every cut and a spread of single flipped bytes of a small file of each
    format: each read either gives Samples or raises ValueError naming the
    file, never another exception."""
    whole = run_tool(libdir, tmp_path / f"whole.{kind}", "acquire", "-c", "0,8", "-n", "12",
                     "--format", kind).read_bytes()
    damaged = tmp_path / f"damaged.{kind}"
    chances = random.Random(kind)
    variants = [whole[:cut] for cut in range(0, len(whole), max(1, len(whole) // 300))]
    for at in chances.sample(range(len(whole)), min(len(whole), 300)):
        flipped = bytearray(whole)
        flipped[at] ^= 1 << chances.randrange(8)
        variants.append(bytes(flipped))
    refused = 0
    for variant in variants:
        damaged.write_bytes(variant)
        try:
            velkio.read_capture(damaged)
        except ValueError as error:
            assert str(error).startswith(str(damaged)) and "\n" not in str(error), error
            refused += 1
    assert refused > len(variants) // 2


# Files made here, small enough to show each fault.

SETTINGS = {"command": "acquire", "board": "sim", "library": "libvelkio-sim.so.1",
            "base": "0x300", "gain": 1, "range_volts": 5.0, "clock_hz": 1e7,
            "conversion_ns": 4000, "bus_cycle_ns": 1000, "divisor": 500, "rate_hz": 5000.0,
            "period_s": 0.0002, "road": "stream", "average": 1, "channels": "0,8", "scans": 3,
            "start_time": "2026-01-01T00:00:00Z", "block_scans": 1250}
VOLTS_PER_CODE = 5 / 2048
CODES = np.array([[109, -1434], [212, -1434], [313, 2047]], dtype=np.int16)


def settings_json(values, **changed):
    return json.dumps({**SETTINGS, "volts_per_code": VOLTS_PER_CODE, "values": values,
                       **changed})


def rows(codes=CODES, channels=(0, 8)):
    """(index, time_s, channel, code, volts, block, tick) of each sample, as
    the tool prints them."""
    flat = codes.reshape(-1)
    width = len(channels)
    return [(i, f"{i // width * 0.0002:.10g}", channels[i % width], int(code),
             f"{code * VOLTS_PER_CODE:.6f}", 0, i // width) for i, code in enumerate(flat)]


def csv_text(samples=None):
    lines = ["index,time_s,channel,code,volts,block,tick"]
    lines += [",".join(str(v) for v in row) for row in (samples or rows())]
    return "\n".join(lines) + "\n"


def scan_csv_text(codes=CODES, channels=(0, 8), unit="V", times=None):
    """The CSV of a row per scan as the tool prints it: time_s, then each
    channel's volts ("%.6f") or codes; times in seconds, None where unpaced."""
    codes = np.asarray(codes).reshape(len(codes), -1)
    times = [scan * 0.0002 for scan in range(len(codes))] if times is None else times
    lines = ["time_s," + ",".join(f"ch{c}_{unit}" for c in channels)]
    for when, scan in zip(times, codes, strict=True):
        cells = [str(int(c)) if unit == "code" else f"{c * VOLTS_PER_CODE:.6f}" for c in scan]
        lines.append(",".join(["" if when is None else f"{when:.10g}", *cells]))
    return "\n".join(lines) + "\n"


def json_text(samples=None, **changed):
    samples = rows() if samples is None else samples
    head = ",\n".join(f"  {json.dumps(k)}: {json.dumps(v)}"
                      for k, v in {**SETTINGS, **changed}.items())
    body = ",\n".join(
        f'    {{"index": {i}, "time_s": {t}, "channel": {c}, "code": {code}, '
        f'"volts": {v}, "block": {b}, "tick": {tick}}}'
        for i, t, c, code, v, b, tick in samples)
    return (f'{{\n{head},\n  "columns": ["index", "time_s", "channel", "code", "volts", '
            f'"block", "tick"],\n  "rows": [\n{body}\n  ],\n  "samples": {len(samples)},\n'
            f'  "complete": true\n}}\n')


def chunk(identifier, body):
    return identifier + struct.pack("<I", len(body)) + body + b"\0" * (len(body) % 2)


def wav_bytes(values=None, comment=None, channels=2, rate=5000, bits=16, extra=b"",
              tail=b""):
    values = CODES * 16 if values is None else values
    comment = (settings_json("codes * 16", full_scale_volts=5.0).encode() + b"\0"
               if comment is None else comment)
    frame = channels * bits // 8
    form = struct.pack("<HHIIHH", 1, channels, rate, rate * frame, frame, bits)
    body = (b"WAVE" + chunk(b"fmt ", form) + chunk(b"LIST", b"INFO" + chunk(b"ICMT", comment))
            + extra + chunk(b"data", np.asarray(values, dtype="<i2").tobytes()) + tail)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def npy_bytes(values, comment, order=False, version=b"\x01\x00"):
    """NPY of values with comment after the header's dictionary, as the tool
    writes it (on a version 1.0 header but for version)."""
    values = np.asarray(values)
    header = (f"{{'descr': '{values.dtype.str}', 'fortran_order': {order}, "
              f"'shape': {values.shape}, }}")
    if comment:
        header += "  # " + comment
    header += " " * (63 - (10 + len(header)) % 64) + "\n"
    return b"\x93NUMPY" + version + struct.pack("<H", len(header)) + header.encode() + (
        values.tobytes())


def npz_members(values="volts", samples=None, **changed):
    settings = {**SETTINGS, "volts_per_code": VOLTS_PER_CODE, **changed}
    if samples is None:
        samples = (CODES * VOLTS_PER_CODE).astype("<f4") if values == "volts" else CODES
    members = {values: samples}
    for key, value in settings.items():
        if key != "channels":
            members[key] = np.array(value)
    members.update(channels=np.array([0, 8], dtype=np.int64), first_tick=np.array(0),
                   ticks_per_scan=np.array(1), complete=np.array(True),
                   settings=np.array(json.dumps({**settings, "values": values})))
    return members


def npz_bytes(members, compression=zipfile.ZIP_STORED):
    """The archive of members (arrays, or the bytes of one), each NAME.npy
    but for a name with an extension of its own."""
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", compression) as z:
        for key, value in members.items():
            member = io.BytesIO()
            if isinstance(value, bytes):
                member.write(value)
            else:
                np.lib.format.write_array(member, np.asarray(value), allow_pickle=False)
            z.writestr(key if "." in key else key + ".npy", member.getvalue())
    return archive.getvalue()


def pickled_npy():
    member = io.BytesIO()
    np.save(member, np.array([{"a": 1}], dtype=object), allow_pickle=True)
    return member.getvalue()


def with_size(data, identifier, size):
    """data with the size of its chunk identifier made size."""
    at = data.index(identifier)
    return data[:at + 4] + struct.pack("<I", size) + data[at + 8:]


def flipped(data, at):
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


def text_npy(comment):
    return npy_bytes((CODES * VOLTS_PER_CODE).astype("<f4"), comment)


VOLTS_NPY = text_npy(settings_json("volts"))
WAV = wav_bytes()
NPZ = npz_bytes(npz_members())


MADE = [
    ("made.csv", csv_text(), {}),
    ("scans.csv", scan_csv_text(), {}),
    ("scans.csv", scan_csv_text(unit="code"), {"gain": 1}),
    ("scans.csv", scan_csv_text(unit="code"), {"volts_per_code": VOLTS_PER_CODE}),
    ("made.json", json_text(), {}),
    ("made.wav", WAV, {}),
    ("made.npy", VOLTS_NPY, {}),
    ("made.npy", npy_bytes(CODES, settings_json("codes")), {}),
    ("made.npz", NPZ, {}),
    ("made.raw", CODES.tobytes(), {"channels": [0, 8], "gain": 1, "rate_hz": 5000}),
    ("made.raw", CODES.tobytes(), {"channels": [0, 8], "volts_per_code": VOLTS_PER_CODE,
                                   "rate_hz": 5000}),
    # An unknown chunk of odd size before the data, with its pad byte; a pad
    # byte missing at the very end of the file is forgiven.
    ("odd.wav", wav_bytes(extra=chunk(b"note", b"abc")), {}),
    ("odd-end.wav", wav_bytes(tail=b"note\x03\0\0\0abc"), {}),
    ("named.bin", WAV, {}),      # the first bytes tell the format, not the name
    # A clock whose tick is no finite time: the printed period stands.
    ("clock.json", json_text(clock_hz=1e-320), {}),
]


@pytest.mark.parametrize("name, content, keywords", MADE,
                         ids=[f"{i}-{case[0]}" for i, case in enumerate(MADE)])
def test_the_files_made_here_read_as_their_codes(tmp_path, name, content, keywords):
    path = tmp_path / name
    path.write_bytes(content.encode() if isinstance(content, str) else content)
    capture = velkio.read_capture(path, **keywords)
    np.testing.assert_array_equal(capture.codes, CODES)
    assert capture.channels == (0, 8) and capture.rate_hz == 5000
    assert capture.time.tolist() == [0, 0.0002, 0.0004]
    assert capture.settings["volts_per_code"] == VOLTS_PER_CODE
    assert capture.settings["channels"] == "0,8"


def test_a_wav_of_no_stated_length_runs_to_the_end_of_the_file(tmp_path):
    """Written where it could not be rewound, a WAV keeps the largest sizes."""
    data = bytearray(wav_bytes())
    data[4:8] = b"\xff\xff\xff\xff"
    at = data.index(b"data")
    data[at + 4:at + 8] = struct.pack("<I", 0xFFFFFFFF - at)
    path = tmp_path / "open.wav"
    path.write_bytes(bytes(data))
    np.testing.assert_array_equal(velkio.read_capture(path).codes, CODES)
    path.write_bytes(bytes(data[:-2]))   # a frame cut short
    with pytest.raises(ValueError, match="not whole frames"):
        velkio.read_capture(path)


def test_an_npz_stopped_early_where_it_could_not_be_rewound_holds_the_scans_taken(tmp_path):
    """Its samples' header keeps the planned shape; the member holds fewer
    whole scans, and complete says the run was stopped."""
    members = npz_members()
    volts = np.lib.format.header_data_from_array_1_0(members["volts"])
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, {**volts, "shape": (1000, 2)})
    members["volts"] = header.getvalue() + members["volts"][:2].tobytes()
    members["complete"] = np.array(False)
    del members["scans"]
    members["settings"] = np.array(json.dumps({**SETTINGS, "scans": None,
                                               "volts_per_code": VOLTS_PER_CODE,
                                               "values": "volts"}))
    path = tmp_path / "stopped.npz"
    path.write_bytes(npz_bytes(members))
    capture = velkio.read_capture(path)
    np.testing.assert_array_equal(capture.codes, CODES[:2])
    assert capture.settings["complete"] is False
    members["complete"] = np.array(True)    # the same file claiming a whole run
    path.write_bytes(npz_bytes(members))
    with pytest.raises(ValueError, match="cut short"):
        velkio.read_capture(path)


def test_a_csv_file_tells_what_its_columns_can(tmp_path):
    path = tmp_path / "columns.csv"
    # One scan of a channel listed three times reads as three scans of it,
    # unless the list is given.
    path.write_text(csv_text([(i, "", 3, 7 + i, f"{(7 + i) * VOLTS_PER_CODE:.6f}", 0, "")
                              for i in range(3)]))
    assert velkio.read_capture(path).codes.shape == (3,)
    assert velkio.read_capture(path, channels=[3, 3, 3]).codes.shape == (1, 3)
    # Codes of 0 do not tell the gain.
    zeros = [(i, "", 3, 0, "0.000000", 0, "") for i in range(3)]
    path.write_text(csv_text(zeros))
    with pytest.raises(ValueError, match="give gain= or volts_per_code="):
        velkio.read_capture(path)
    assert velkio.read_capture(path, gain=3).settings["range_volts"] == 1.25
    # A paced run of one scan has no rate in its times.
    path.write_text(csv_text(rows()[:2]))
    assert velkio.read_capture(path).rate_hz is None
    assert velkio.read_capture(path, rate_hz=5000).rate_hz == 5000


def test_a_csv_file_of_a_row_per_scan_tells_what_its_header_and_cells_can(tmp_path):
    path = tmp_path / "scans.csv"
    # The header gives the list, a channel listed twice too.
    path.write_text(scan_csv_text([[7, -1434, 1500]], channels=(3, 3, 3), times=[None]))
    capture = velkio.read_capture(path)
    assert capture.codes.tolist() == [[7, -1434, 1500]] and capture.channels == (3, 3, 3)
    assert capture.time is None and capture.rate_hz is None
    # Volts of even codes within half the range are the volts of whole codes
    # at the gains either side too.
    path.write_text(scan_csv_text([[2, -4], [6, 100]]))
    with pytest.raises(ValueError, match="at gains 0, 1, 2 and 3 alike, so they do not tell the "
                                         "gain: give gain= or volts_per_code="):
        velkio.read_capture(path)
    capture = velkio.read_capture(path, gain=1)
    assert capture.codes.tolist() == [[2, -4], [6, 100]]
    assert capture.settings["range_volts"] == 5.0
    assert velkio.read_capture(path, gain=2).codes.tolist() == [[4, -8], [12, 200]]
    # Times with a jump (a new block): the rate of the longest evenly spaced
    # run, the times as printed, every block 0.
    times = [0, 0.0002, 0.0004, 0.0006, 0.0013, 0.0015]
    path.write_text(scan_csv_text(np.tile(CODES, (2, 1)), times=times))
    capture = velkio.read_capture(path)
    assert capture.rate_hz == pytest.approx(5000, rel=1e-9)
    assert capture.time.tolist() == times and capture.blocks.tolist() == [0] * 6
    np.testing.assert_array_equal(capture.codes, np.tile(CODES, (2, 1)))
    # A paced run of one scan has no rate in its times.
    path.write_text(scan_csv_text(CODES[:1]))
    assert velkio.read_capture(path).rate_hz is None
    assert velkio.read_capture(path, rate_hz=5000).rate_hz == 5000


GIVEN = [
    ("made.raw", CODES.tobytes(), {}, "give read_capture its channels= and gain= or "
                                      "volts_per_code="),
    ("made.raw", CODES.tobytes(), {"channels": [0, 8]}, "channels= and gain="),
    ("made.npz", NPZ, {"channels": [0, 5]}, "holds channels 0,8, not the 0,5 given"),
    ("made.npz", NPZ, {"gain": 2}, "not the 0.0012207 given"),
    ("made.wav", WAV, {"rate_hz": 8000}, "at 5000 Hz, not the 8000 Hz given"),
    ("made.csv", csv_text([(0, "", 3, 1, "0.002441", 0, "")]), {"rate_hz": 100}, "unpaced"),
    ("scans.csv", scan_csv_text(times=[None] * 3), {"rate_hz": 100}, "unpaced"),
    ("scans.csv", scan_csv_text(unit="code"), {}, "holds codes, and no scale: give gain= or "
                                                  "volts_per_code="),
    ("scans.csv", scan_csv_text(), {"channels": [0, 5]}, "holds channels 0,8, not the 0,5 given"),
    ("scans.csv", scan_csv_text(), {"gain": 2}, "line 2 gives -3.500977 V, the volts of no "
                                                "code at the 0.0012207 V a code given"),
    ("scans.csv", scan_csv_text(), {"rate_hz": 4000}, "at 5000 Hz, not the 4000 Hz given"),
]


@pytest.mark.parametrize("name, content, keywords, words", GIVEN,
                         ids=[f"{case[0]}-{'-'.join(case[2]) or 'nothing'}" for case in GIVEN])
def test_what_is_given_must_be_what_the_file_lacks_or_agree_with_it(tmp_path, name, content,
                                                                     keywords, words):
    path = tmp_path / name
    path.write_bytes(content.encode() if isinstance(content, str) else content)
    with pytest.raises(ValueError, match=re.escape(words)) as refused:
        velkio.read_capture(path, **keywords)
    assert str(refused.value).startswith(str(path))


GOOD_ROWS = rows()
MALFORMED = [
    # Any file.
    ("empty.json", b"", "is empty"),
    ("unknown.dat", b"\x00\x01\x02\x03", "begins as none of the files"),
    # CSV.
    ("cut.csv", csv_text()[:-5], "cut short"),
    ("header.csv", csv_text().replace("index,", "idx,"), "begins as none"),
    ("columns.csv", csv_text().replace("block,tick", "tick,block"), "header row"),
    ("row.csv", csv_text().replace(",109,", ",1O9,"), "line 2 is not a row"),
    ("index.csv", csv_text().replace("\n2,", "\n7,"), "index 7 where 2 comes next"),
    ("code.csv", csv_text().replace(",2047,", ",4095,"), "outside the converter's codes"),
    ("volts.csv", csv_text().replace("0.266113", "0.266120"), "for none of the gains"),
    ("scan.csv", csv_text().replace("\n1,0,8", "\n1,0.0001,8"),
     "from line 2, differ in time_s"),
    ("channel.csv", csv_text().replace("\n3,0.0002,8", "\n3,0.0002,9"), "names channel 9"),
    ("ascii.csv", csv_text().replace("index", "index", 1).encode() + b"\xe9\n",
     "not ASCII"),
    # CSV of a row per scan.
    ("scans-cut.csv", scan_csv_text()[:-3], "cut short"),
    ("scans-header.csv", scan_csv_text().replace("ch8_V", "ch8_mV"), "a column 'ch8_mV'"),
    ("scans-mixed.csv", scan_csv_text().replace("ch8_V", "ch8_code"), "mixes columns"),
    ("scans-channel.csv", scan_csv_text().replace("ch8_V", "ch16_V"), "names channel 16"),
    ("scans-row.csv", scan_csv_text().replace(",0.517578,-3.500977\n", ",0.517578\n"),
     "line 3 is not a row"),
    ("scans-time.csv", scan_csv_text().replace("\n0,", "\n,"), "empty in some rows only"),
    ("scans-falls.csv", scan_csv_text().replace("\n0.0004,", "\n0.0001,"), "does not rise"),
    ("scans-volts.csv", scan_csv_text().replace("0.266113", "0.266120"),
     "for none of the gains"),
    ("scans-code.csv", scan_csv_text(unit="code").replace(",2047", ",4095"),
     "line 4 has the code 4095, outside the converter's codes"),
    ("scans-empty.csv", scan_csv_text().split("\n")[0] + "\n", "holds no samples"),
    # JSON.
    ("cut.json", json_text()[:300], "is expected, not the end"),
    ("array.json", "[" + json_text() + "]", "begins as none"),
    ("rows.json", json_text().replace('"rows": [', '"rows": {"a": ['), "the array of rows"),
    ("row.json", json_text().replace(', "tick": 0}', "}", 1), "not an object of the columns"),
    ("type.json", json_text().replace('"code": 109', '"code": 109.5'), "not a whole number"),
    ("samples.json", json_text().replace('"samples": 6', '"samples": 7'), "'samples': 7"),
    ("columns.json", json_text().replace('"tick"],', '"ticks"],'), "its columns are"),
    ("missing.json", json_text().replace('"complete": true', '"finished": true'),
     "has no 'complete'"),
    ("twice.json", json_text().replace('"board": "sim"', '"gain": 1'), "twice"),
    ("nan.json", json_text().replace('"rate_hz": 5000', '"rate_hz": NaN'), "not JSON"),
    ("deep.json", json_text().replace('"board": "sim"', '"board": ' + "[" * 100000),
     "nested too deeply"),
    ("nested.json", json_text().replace('"board": "sim"', '"board": {"a": 1}'),
     "not a value"),
    ("after.json", json_text() + "{}", "more follows"),
    ("gain.json", json_text(gain=7), "not a gain code"),
    ("list.json", json_text(channels="0,5"), "names channel 8 where the list 0,5 has 5"),
    ("volts.json", json_text().replace('"volts": 0.517578', '"volts": 0.5'),
     "gives 0.500000 V for the code 212"),
    ("tick.json", json_text([r[:6] + (r[6] * 2,) for r in GOOD_ROWS]),
     "is not that of its tick"),
    ("rising.json", json_text([r[:6] + (2 - r[6],) for r in GOOD_ROWS]), "do not rise"),
    # WAV.
    ("magic.wav", b"RIFX" + WAV[4:], "begins as none"),
    ("form.wav", WAV[:8] + b"AVI " + WAV[12:], "not a RIFF WAVE file"),
    ("cut.wav", WAV[:-3], "cut short"),
    ("header.wav", WAV[:30], "cut short"),
    ("data.wav", with_size(WAV, b"data", 14), "past the end of the file"),
    ("comment.wav", with_size(WAV, b"ICMT", 4000), "past the end of its LIST chunk"),
    ("values.wav", wav_bytes(values=CODES * 16 + 1), "is not a code * 16"),
    ("nocomment.wav", wav_bytes().replace(b"ICMT", b"INAM"), "no settings comment"),
    ("float.wav", wav_bytes(bits=32), "not 16-bit integer PCM"),
    ("text.wav", wav_bytes(comment=b"taken on Tuesday\0"), "is not JSON"),
    ("channels.wav", wav_bytes(channels=1, values=CODES.reshape(-1) * 16),
     "gives 1 channels"),
    ("rate.wav", wav_bytes(rate=4000), "gives 4000 Hz"),
    ("twice.wav", wav_bytes(extra=chunk(b"data", b"")), "two data chunks"),
    ("kind.wav", wav_bytes(comment=settings_json("volts").encode() + b"\0"),
     "not 'codes * 16'"),
    # NPY.
    ("magic.npy", b"\x93NUMPX" + VOLTS_NPY[6:], "begins as none"),
    ("cut.npy", VOLTS_NPY[:-3], "cut short"),
    ("after.npy", VOLTS_NPY + b"\0\0\0\0", "4 bytes after them"),
    ("length.npy", VOLTS_NPY[:8] + b"\xff\xff" + VOLTS_NPY[10:], "past the end of the file"),
    ("pickle.npy", pickled_npy(), "a pickle"),
    ("plain.npy", npy_bytes(CODES, ""), "no settings comment"),
    ("values.npy", npy_bytes((CODES * VOLTS_PER_CODE + 1e-4).astype("<f4"),
                             settings_json("volts")), "not the tool's volts"),
    ("kind.npy", npy_bytes(CODES, settings_json("volts")), "says its values are 'volts'"),
    ("shape.npy", npy_bytes(CODES.reshape(2, 3), settings_json("codes")),
     "not (scans, 2)"),
    ("order.npy", npy_bytes(CODES, settings_json("codes"), order=True), "not in C order"),
    ("version.npy", npy_bytes(CODES, settings_json("codes"), version=b"\x02\x00"),
     "version 2.0"),
    ("dict.npy", VOLTS_NPY.replace(b"'fortran_order'", b"'fortran'_order"),
     "not NumPy's dictionary"),
    ("type.npy", npy_bytes(CODES.astype("<i4"), settings_json("codes")), "holds <i4 values"),
    ("comment.npy", text_npy('{"gain": 1} x'), "is not JSON"),
    # NPZ.
    ("cut.npz", NPZ[:-30], "not a readable zip archive"),
    ("magic.npz", b"PX" + NPZ[2:], "begins as none"),
    ("deflated.npz", npz_bytes(npz_members(), zipfile.ZIP_DEFLATED), "compressed"),
    ("checksum.npz", flipped(NPZ, NPZ.index(b"\x93NUMPY") + 130), "Bad CRC-32"),
    ("missing.npz", npz_bytes({k: v for k, v in npz_members().items() if k != "settings"}),
     "no member settings.npy"),
    ("pickle.npz", npz_bytes({**npz_members(), "board": pickled_npy()}), "a pickle"),
    ("member.npz", npz_bytes({**npz_members(), "rate_hz": np.array(4000.0)}),
     "rate_hz.npy, 4000.0, is not the setting"),
    ("extra.npz", npz_bytes({**npz_members(), "owner": np.array("me")}),
     "owner.npy is no setting"),
    ("values.npz", npz_bytes(npz_members(samples=np.full((3, 2), 0.1, "<f4"))),
     "not the tool's volts"),
    ("codes.npz", npz_bytes(npz_members("codes", samples=CODES.astype("<f4"))),
     "not <i2"),
    ("channels.npz", npz_bytes({**npz_members(), "channels": np.array([0, 9])}),
     "is not the list"),
    ("ticks.npz", npz_bytes({**npz_members(), "ticks_per_scan": np.array(2)}),
     "do not fit a streamed run"),
    ("length.npz", npz_bytes({**npz_members(), "gain": VOLTS_NPY[:8] + b"\xff\xff"}),
     "gain.npy gives 65535 bytes, past its end"),
    ("name.npz", npz_bytes({**npz_members(), "notes.txt": np.array(1)}), "not one NumPy"),
    # Raw.
    ("odd.raw", CODES.tobytes()[:-1], "whole 16-bit codes"),
    ("scans.raw", CODES.tobytes()[:-2], "whole scans of 2 channels"),
    ("code.raw", np.array([0, 0x7FFF], "<i2").tobytes(), "outside the converter's codes"),
    # Numbers past what the reader's arithmetic holds, and what they would
    # have made of the samples: refused in a sentence, not raised from within.
    ("digits.csv", csv_text().replace(",109,", "," + "9" * 5000 + ","), "line 2 is not a row"),
    ("digits-scans.csv", scan_csv_text(unit="code").replace(",2047", "," + "9" * 19),
     "line 4 is not a row"),
    ("digits.json", json_text().replace('"code": 109', '"code": ' + "9" * 5000),
     "it holds the integer 99999999999999999999... (5000 digits), beyond 64 bits"),
    ("huge.json", json_text(divisor=10**400), "(401 digits), beyond 64 bits"),
    ("huge.npy", text_npy(settings_json("volts", rate_hz=10**19)),
     "its header's comment holds the integer 10000000000000000000, beyond 64 bits"),
    ("infinite.json", json_text().replace('"board": "sim"', '"board": "sim", "owner": 1e999'),
     "the setting 'owner' is inf, not a finite number"),
    ("falls.csv", csv_text().replace("\n4,0.0004,", "\n4,0.0001,").replace(
        "\n5,0.0004,", "\n5,0.0001,"), "its time_s does not rise from scan to scan"),
    ("average.npy", text_npy(settings_json("volts", average=1 << 62)),
     "average is 4611686018427387904, more than the 16777216 ticks a sample averages"),
    ("short.npy", text_npy(settings_json("volts", period_s=5e-324, rate_hz=None)),
     "period_s 4.94066e-324 gives no finite rate and times"),
    ("long.npy", text_npy(settings_json("volts", period_s=1.7e308, rate_hz=1 / 1.7e308)),
     "period_s 1.7e+308 gives no finite rate and times"),
    ("first.json", json_text([(i, "1e10", *row) for i, _, *row in rows()],
                             period_s=1e-300, rate_hz=None, clock_hz=None),
     "its first time, 1e+10 s, is that of no tick near its tick 0"),
    ("starts.npz", npz_bytes({**npz_members(road="blocks"), "first_tick": np.array(-1),
                              "ticks_per_scan": np.array(0), "block_first_scan": np.array([0, 2]),
                              "block_start_s": np.array([0.0, 0.0001])}),
     "block_start_s, [0.0, 0.0001], does not start each block after the scans of the one before"),
    ("type-byte.npy", VOLTS_NPY.replace(b"'<f4'", b"'<f\x01'"), "has the type '<f\\x01'"),
    ("key-byte.npz", npz_bytes({k: v for k, v in npz_members(**{"ow\x01ner": 1}).items()
                                if k != "ow\x01ner"}),
     "settings.npy names a setting 'ow\\x01ner', which is none of the tool's"),
    ("name-byte.npz", npz_bytes({**npz_members(), "ow\x01ner": np.array(1)}),
     "its member 'ow\\x01ner.npy' is named as no setting is"),
]


@pytest.mark.parametrize("name, content, words", MALFORMED,
                         ids=[case[0] for case in MALFORMED])
def test_a_malformed_file_raises_value_error_in_one_sentence(tmp_path, name, content, words):
    path = tmp_path / name
    path.write_bytes(content.encode() if isinstance(content, str) else content)
    keywords = {"channels": [0, 8], "gain": 1} if name.endswith(".raw") else {}
    with pytest.raises(ValueError) as refused:
        velkio.read_capture(path, **keywords)
    sentence = str(refused.value)
    assert words in sentence
    # One line, no raw control byte of the file in it.
    assert sentence.startswith(str(path)) and sentence.isprintable()


def test_a_file_over_the_bound_is_refused_before_it_is_read(tmp_path):
    path = tmp_path / "big.wav"
    path.write_bytes(WAV)
    with pytest.raises(ValueError, match=r"big\.wav is .*, over the 100 bytes read_capture "
                                         r"reads \(max_bytes= raises the bound\)"):
        velkio.read_capture(path, max_bytes=100)
    assert velkio.read_capture(path, max_bytes=len(WAV)).codes.shape == (3, 2)
    # A pipe is read no further than one byte past the bound.
    fifo = tmp_path / "pipe.wav"
    os.mkfifo(fifo)
    writer = subprocess.Popen(["sh", "-c", 'cat "$0" "$0" > "$1"', str(path), str(fifo)])
    try:
        with pytest.raises(ValueError, match="more than 100 bytes"):
            velkio.read_capture(fifo, max_bytes=100)
    finally:
        writer.kill()
        writer.wait()


class TestOddChunksInTheToolsWav:
    """A WAV file of the tool with a chunk of odd size added, followed by the
    pad byte its size does not count, reads as the file did."""

    @needs_tool
    @pytest.mark.parametrize("where", ["before the data", "in the INFO list"])
    def test_reads_as_the_file_did(self, tmp_path, libdir, where):
        path = run_tool(libdir, tmp_path / "run.wav", "acquire", "-c", "0,8", "-n", "20")
        data = path.read_bytes()
        if where == "before the data":
            at = data.index(b"data")
            body = data[12:at] + chunk(b"junk", b"abc") + data[at:]
        else:
            at = data.index(b"LIST")
            size = struct.unpack("<I", data[at + 4:at + 8])[0]
            entries = chunk(b"INAM", b"abc") + data[at + 12:at + 8 + size]
            body = data[12:at] + chunk(b"LIST", b"INFO" + entries) + data[at + 8 + size:]
        changed = tmp_path / "changed.wav"
        changed.write_bytes(b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WAVE" + body)
        before, after = velkio.read_capture(path), velkio.read_capture(changed)
        np.testing.assert_array_equal(after.codes, before.codes)
        assert (after.channels, after.rate_hz, after.settings) == (
            before.channels, before.rate_hz, before.settings)


# A shared board of this module's own, whose channels give DC levels (volts),
# each a different way between two codes at gain code 2 (+-2.5 V).
LEVELS = {2: 1.2345, 5: -0.4321, 13: 1.5}
LEVEL_GAIN = 2
LEVEL_STEP = 2.5 / 2048
LEVEL_RATE = 1e7 / (4 * 313)  # divisor 313 at the board's 10 MHz: 7987.22 Hz
LEVEL_SCANS = 60


@pytest.fixture(scope="module")
def levels_board(libdir):
    if TOOL is None:
        pytest.skip("VELKIO_TEST_TOOL is not set")
    name = f"capture-levels-{os.getpid()}"

    def tool(*arguments):
        done = subprocess.run([TOOL, "--sim-board", name, *arguments], capture_output=True,
                              text=True, timeout=120, env=tool_env(libdir))
        assert done.returncode == 0, done.stderr
    try:
        for channel, volts in LEVELS.items():
            tool("sim", "--channel", str(channel), "--wave", "dc", "--offset", str(volts),
                 "--noise", "0")
        yield tool
    finally:
        tool("sim", "--remove", name)


def wave_reader(path, flags):
    with wave.open(str(path)) as w:
        assert w.getsampwidth() == 2
        pcm = np.frombuffer(w.readframes(w.getnframes()), "<i2").reshape(-1, w.getnchannels())
        # The converter's full scale is the file's: the input range.
        return pcm / 32768 * 2.5, w.getframerate(), w.getnchannels()


def sox_reader(path, flags):
    if shutil.which("sox") is None:
        pytest.skip("sox is not installed")
    said = [subprocess.run(["soxi", flag, str(path)], capture_output=True, text=True,
                           check=True).stdout.strip() for flag in ("-r", "-c", "-s")]
    # Each line of -t dat: the time, then a value of each channel, full scale 1.
    lines = subprocess.run(["sox", str(path), "-t", "dat", "-"], capture_output=True, text=True,
                           check=True).stdout.splitlines()
    values = np.array([[float(v) for v in line.split()[1:]] for line in lines
                       if not line.startswith(";")])
    assert len(values) == int(said[2])
    return values * 2.5, int(said[0]), int(said[1])


def numpy_reader(path, flags):
    kind = "codes" if flags else "volts"
    dtype = np.int16 if flags else np.float32
    if path.suffix == ".npy":
        array = np.load(path)
        assert array.dtype == dtype
        # NumPy reads no comment: the rate and the channels' numbers are not its.
        return array * LEVEL_STEP if flags else array, None, array.shape[1]
    with np.load(path) as archive:
        assert archive[kind].dtype == dtype
        step = float(archive["volts_per_code"])
        values = archive[kind] * step if flags else archive[kind]
        return values, float(archive["rate_hz"]), tuple(archive["channels"].tolist())


def json_reader(path, flags):
    document = json.loads(path.read_text())
    volts = np.array([r["volts"] for r in document["rows"]]).reshape(-1, len(LEVELS))
    listed = tuple(int(c) for c in document["channels"].split(","))
    assert tuple(r["channel"] for r in document["rows"][:len(LEVELS)]) == listed
    return volts, document["rate_hz"], listed


def csv_reader(path, flags):
    with open(path, newline="") as f:
        table = list(csv.reader(f))
    header, body = table[0], table[1:]
    assert header == ["time_s"] + [f"ch{c}_V" for c in LEVELS]
    values = np.array([[float(cell) for cell in row] for row in body])
    period = values[1, 0] - values[0, 0]
    return values[:, 1:], 1 / period, tuple(int(name[2:-2]) for name in header[1:])


def pandas_reader(path, flags):
    pandas = pytest.importorskip("pandas")
    frame = pandas.read_csv(path)
    assert list(frame.columns) == ["time_s"] + [f"ch{c}_V" for c in LEVELS]
    times = frame["time_s"].to_numpy()
    return (frame.iloc[:, 1:].to_numpy(), 1 / (times[1] - times[0]),
            tuple(int(name[2:-2]) for name in frame.columns[1:]))


def capture_reader(path, flags):
    given = {"channels": list(LEVELS), "gain": LEVEL_GAIN, "rate_hz": LEVEL_RATE}
    capture = velkio.read_capture(path, **(given if path.suffix == ".raw" else {}))
    return capture.volts, capture.rate_hz, capture.channels


READERS = [("wav", [], wave_reader), ("wav", [], sox_reader),
           ("npy", [], numpy_reader), ("npy", ["--codes"], numpy_reader),
           ("npz", [], numpy_reader), ("npz", ["--codes"], numpy_reader),
           ("json", [], json_reader), ("csv", [], csv_reader), ("csv", [], pandas_reader)]
READERS += [(kind, flags, capture_reader) for kind, flags in [
    ("wav", []), ("npy", []), ("npy", ["--codes"]), ("npz", []), ("npz", ["--codes"]),
    ("json", []), ("raw", []), ("csv", []), ("csv", ["--long"])]]


class TestEveryReaderSeesTheBoardsLevels:
    """Each reader of each format sees the volts the board was set to give,
    within half a code, and the rate and channels the file states."""

    @pytest.mark.parametrize("kind, flags, reader", READERS,
                             ids=[f"{k}{''.join(f)}-{r.__name__}" for k, f, r in READERS])
    def test_volts_rate_and_channels(self, tmp_path, levels_board, kind, flags, reader):
        path = tmp_path / f"levels.{kind}"
        levels_board("--gain", str(LEVEL_GAIN), "acquire", "-c", ",".join(map(str, LEVELS)),
                     "-n", str(LEVEL_SCANS), "--divisor", "313", *flags, "-o", str(path))
        volts, rate, channels = reader(path, flags)
        assert volts.shape == (LEVEL_SCANS, len(LEVELS))
        # Half a code, and what float32 and six decimals add.
        np.testing.assert_allclose(volts, np.tile(list(LEVELS.values()), (LEVEL_SCANS, 1)),
                                   rtol=0, atol=LEVEL_STEP / 2 + 1e-6)
        if rate is not None:
            # A WAV header holds whole hertz, the JSON ten digits.
            assert rate == (round(LEVEL_RATE) if isinstance(rate, int) else
                            pytest.approx(LEVEL_RATE, rel=1e-9))
        assert channels == (len(LEVELS) if isinstance(channels, int) else tuple(LEVELS))

    @pytest.mark.parametrize("kind, flags", [
        ("csv", []), ("csv", ["--long"]), ("csv", ["--codes"]), ("json", []), ("wav", []),
        ("npy", []), ("npy", ["--codes"]), ("npz", []), ("npz", ["--codes"]), ("raw", [])])
    def test_played_back_at_the_recorded_volts(self, tmp_path, levels_board, kind, flags):
        path = tmp_path / f"levels.{kind}"
        levels_board("--gain", str(LEVEL_GAIN), "acquire", "-c", ",".join(map(str, LEVELS)),
                     "-n", "3", "--divisor", "313", *flags, "-o", str(path))
        # What a file does not hold, given: the scale of codes, raw's channels.
        given = {"gain": LEVEL_GAIN} if "--codes" in flags or kind == "raw" else {}
        if kind == "raw":
            given["channels"] = list(LEVELS)
        samples = velkio.read_capture(path, **given)
        with velkio.Board("sim") as board:
            board.bench.loop_analog(9)
            board.gain = 1  # +-5 V: each output code reads back exactly, as two codes
            for channel, volts in LEVELS.items():
                assert len(board.write_analog(samples, channel=channel)) == 3
                # Half an output code, and half a code of the recording.
                assert board.read(9) == pytest.approx(volts, abs=(10 / 2048 + LEVEL_STEP) / 2)
            with pytest.raises(ValueError, match="choose one with channel="):
                board.write_analog(samples)
            with pytest.raises(ValueError, match="not 7"):
                board.write_analog(samples, channel=7)
            with pytest.raises(ValueError, match="chooses among the channels of Samples"):
                board.write_analog([1.0], channel=2)
