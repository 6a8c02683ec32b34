#!/usr/bin/env python3
"""The tool's output formats and its plots.

Usage: test_formats.py TOOL [TestClass ...] (see toolsupport.py)
"""
import csv
import io
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import unittest
import wave

import toolsupport
from toolsupport import (BRAILLE, code_of, EMULATOR, ended_with, npy_codes, npy_comment,
                         numpy_or_skip, ok, pcm_codes, peak_rss_kib, read_text, rows, run,
                         wait_for_first_file, wav_codes, wav_comment)


class Formats(unittest.TestCase):
    def test_csv_header(self):
        # A row per scan: the time, then a column per entry of the list, in
        # its order (a channel listed twice twice), in volts or codes; --long:
        # a row per sample, with the library block each came in.
        cases = [(["acquire", "-n", "2"], "time_s,ch0_V", 2),
                 (["read", "-n", "2"], "time_s,ch0_V", 2),
                 (["acquire", "-c", "8,3,8", "-n", "2"], "time_s,ch8_V,ch3_V,ch8_V", 2),
                 (["scan", "-c", "15,0-1", "--codes"], "time_s,ch15_code,ch0_code,ch1_code", 1),
                 (["acquire", "-c", "8,3", "-n", "2", "--long"],
                  "index,time_s,channel,code,volts,block,tick", 4)]
        for args, header, count in cases:
            with self.subTest(args=args):
                text = ok(self, *args)
                self.assertEqual(text.splitlines()[0], header)
                self.assertEqual(len(text.splitlines()), 1 + count)

    def test_json_shape(self):
        result = json.loads(ok(self, "read", "-c", "9", "-n", "2", "--gain", "0",
                               "--format", "json"))
        for key, value in [("command", "read"), ("board", "sim"), ("base", "0x300"),
                           ("gain", 0), ("range_volts", 10), ("method", "ADChanVelk"),
                           ("samples", 2), ("complete", True)]:
            self.assertEqual(result[key], value, key)
        self.assertEqual(result["columns"],
                         ["index", "time_s", "channel", "code", "volts", "block", "tick"])
        self.assertEqual(len(result["rows"]), 2)
        for i, row in enumerate(result["rows"]):
            self.assertEqual(list(row), result["columns"])
            self.assertEqual((row["index"], row["time_s"], row["channel"], row["block"]),
                             (i, None, 9, 0))
            self.assertEqual(row["code"], code_of(-2.5, 0))

    def test_json_of_every_table(self):
        for args in (["info"], ["dio"], ["timer", "2", "--count", "5"], ["ao", "1"],
                     ["scan", "-c", "3"], ["trigger", "-n", "2"], ["burst", "-n", "2"]):
            with self.subTest(args=args):
                result = json.loads(ok(self, *args, "--format", "json"))
                self.assertEqual(result["command"], args[0])
                self.assertGreaterEqual(len(result["rows"]), 1)
                for row in result["rows"]:
                    self.assertEqual(list(row), result["columns"])

    def test_raw_is_the_codes(self):
        # The simulated board gives the same samples to the same calls.
        args = ["acquire", "-c", "0,1", "-n", "30", "--divisor", "100"]
        codes = [int(r[column]) for r in rows(ok(self, *args, "--codes"))
                 for column in ("ch0_code", "ch1_code")]
        raw = run(*args, "--format", "raw")
        self.assertEqual(raw.returncode, 0)
        self.assertEqual(list(struct.unpack("<60h", raw.stdout)), codes)


class CsvLayouts(unittest.TestCase):
    """CSV's two layouts: a row per scan (the default), and a row per sample
    (--long)."""

    def test_a_row_per_scan_across_spans_and_blocks(self):
        # Blocks of over 4096 samples of scans of 3 are handed on in spans of
        # 4096, which end inside a scan: every row is whole, and holds the
        # codes raw has, the times --long has for each scan.
        for args in (["acquire", "-c", "0,8,5", "-n", "20000", "--divisor", "100"],
                     ["acquire", "-c", "0,8,5", "-n", "5000", "--blocks", "--divisor", "400"],
                     ["trigger", "-c", "0", "-n", "9000", "--level", "100"]):
            with self.subTest(args=args):
                long_rows = rows(ok(self, *args, "--long"))
                width = len(args[2].split(","))
                self.assertGreater(len({r["block"] for r in long_rows}), 1)
                scans = list(csv.reader(io.StringIO(ok(self, *args, "--codes"))))[1:]
                self.assertEqual({len(row) for row in scans}, {1 + width})
                raw = run(*args, "--format", "raw").stdout
                self.assertTrue([int(cell) for row in scans for cell in row[1:]] ==
                                list(struct.unpack("<%dh" % (len(raw) // 2), raw)),
                                "the codes differ from raw's")
                self.assertTrue([row[0] for row in scans] ==
                                [r["time_s"] for r in long_rows[::width]], "the times differ")

    def test_misused_options_are_refused_before_the_board(self):
        # With no board there (--sim-fault absent), a run would fail with
        # status 1: these stop first, with status 2 and nothing written.
        cases = [(["acquire", "--long", "--format", "json"],
                  "--long applies to --format csv (a row per sample rather than per scan); "
                  "json has a layout of its own"),
                 (["acquire", "--long", "-o", "/dev/null/x.npy"],
                  "--long applies to --format csv"),
                 (["read", "--long", "--codes"],
                  "--long and --codes: the long layout holds both codes and volts"),
                 (["info", "--long"], "--long applies to read, scan, acquire, trigger and burst"),
                 (["dio", "--codes"], "--codes applies to read, scan, acquire, trigger and burst"),
                 (["burst", "--codes", "--format", "raw"],
                  "--codes applies to --format csv, npy and npz, which hold volts otherwise")]
        for args, message in cases:
            with self.subTest(args=args):
                result = run("--sim-fault", "absent", *args)
                self.assertEqual(result.returncode, 2, result.stderr.decode())
                self.assertIn(message, result.stderr.decode().splitlines()[0])
                self.assertEqual(result.stdout, b"")


class CsvInPandas(unittest.TestCase):
    """A row per scan is what pandas.read_csv takes as it is."""

    def test_columns_of_volts(self):
        try:
            import pandas
        except ImportError:
            self.skipTest("pandas is not installed for this Python")
        samples = rows(ok(self, "acquire", "-c", "0,8", "-n", "50", "--long"))
        table = pandas.read_csv(io.StringIO(ok(self, "acquire", "-c", "0,8", "-n", "50")))
        self.assertEqual(list(table.columns), ["time_s", "ch0_V", "ch8_V"])
        self.assertEqual([str(kind) for kind in table.dtypes], ["float64"] * 3)
        # (pandas's own parser may differ from Python's in the last bit.)
        for column, values in (("time_s", [r["time_s"] for r in samples[::2]]),
                               ("ch0_V", [r["volts"] for r in samples[::2]]),
                               ("ch8_V", [r["volts"] for r in samples[1::2]])):
            for got, printed in zip(table[column].tolist(), values, strict=True):
                self.assertAlmostEqual(got, float(printed), delta=1e-12, msg=column)
        # Unpaced: the time column is empty, read as NaN, still a column of floats.
        table = pandas.read_csv(io.StringIO(ok(self, "read", "-c", "9", "-n", "3")))
        self.assertEqual(list(table.columns), ["time_s", "ch9_V"])
        self.assertTrue(table["time_s"].isna().all())
        self.assertEqual(str(table["time_s"].dtype), "float64")
        for got in table["ch9_V"].tolist():
            self.assertAlmostEqual(got, code_of(-2.5, 1) * 5 / 2048, delta=5e-7)
        self.assertEqual(len(table), 3)


def npy_parts(data):
    """The shape in an NPY file's header, and the codes its float32 volts
    stand for (read without NumPy: each value is code * volts_per_code)."""
    size = struct.unpack("<H", data[8:10])[0]
    header = data[10:10 + size].decode("latin-1")
    assert "'descr': '<f4'" in header, header
    shape = tuple(int(n) for n in re.search(r"'shape': \(([^)]*)\)", header).group(1)
                  .replace(" ", "").split(",") if n)
    step = json.loads(header.split("  # ", 1)[1])["volts_per_code"]
    values = data[10 + size:]
    volts = struct.unpack("<%df" % (len(values) // 4), values)
    codes = [round(v / step) for v in volts]
    assert all(struct.pack("<f", c * step) == struct.pack("<f", v)
               for c, v in zip(codes, volts)), "volts off the codes"
    return shape, codes


def wav_parts(data):
    """The channels, rate and codes of a WAV file the tool wrote."""
    with wave.open(io.BytesIO(data)) as w:
        frames = w.readframes(w.getnframes())
        return w.getnchannels(), w.getframerate(), pcm_codes(frames)


# Single-block runs of every sampling subcommand: (arguments, channels in a
# scan, paced).
SAMPLERS = [(["read", "-c", "9", "-n", "4"], 1, False),
            (["read", "--wait", "--divisor", "1000", "-n", "40"], 1, True),
            (["scan", "-c", "8,3-5"], 4, False),
            (["acquire", "-c", "0,8", "-n", "30"], 2, True),
            (["trigger", "-n", "40", "--level", "100"], 1, True),
            (["burst", "-n", "40"], 1, False)]


class SampleShape(unittest.TestCase):
    """Every subcommand's samples take the same road: each format has the same
    columns and shape whichever subcommand took them."""

    def test_every_format_of_every_sampler(self):
        for args, width, paced in SAMPLERS:
            with self.subTest(args=args), tempfile.TemporaryDirectory() as tmp:
                text = ok(self, *args, "--long")
                self.assertEqual(text.splitlines()[0], "index,time_s,channel,code,volts,block,tick")
                samples = rows(text)
                codes = [int(r["code"]) for r in samples]
                self.assertEqual([r["index"] for r in samples],
                                 [str(i) for i in range(len(samples))])
                self.assertEqual({r["block"] for r in samples}, {"0"})
                self.assertEqual(all(r["time_s"] != "" for r in samples), paced)
                self.assertEqual(len(codes) % width, 0)

                # A row per scan: its time that of the scan's samples, its
                # cells their volts (or codes) in the order of the list.
                first_scan = samples[:width]
                for flags, unit, column in (([], "V", "volts"), (["--codes"], "code", "code")):
                    scans = list(csv.reader(io.StringIO(ok(self, *args, *flags))))
                    self.assertEqual(scans[0], ["time_s"] + ["ch%s_%s" % (r["channel"], unit)
                                                             for r in first_scan])
                    self.assertEqual(len(scans), 1 + len(codes) // width)
                    self.assertEqual([row[0] for row in scans[1:]],
                                     [r["time_s"] for r in samples[::width]])
                    self.assertTrue([cell for row in scans[1:] for cell in row[1:]] ==
                                    [r[column] for r in samples], "the cells differ")

                document = json.loads(ok(self, *args, "--format", "json"))
                self.assertEqual(document["command"], args[0])
                self.assertEqual(document["columns"], text.splitlines()[0].split(","))
                self.assertEqual((document["samples"], document["complete"]), (len(codes), True))
                self.assertRegex(document["start_time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                self.assertEqual(document["block_scans"] * width >= len(codes), True)
                for row, sample in zip(document["rows"], samples):
                    self.assertEqual(list(row), document["columns"])
                    self.assertEqual(row["code"], int(sample["code"]))
                    self.assertEqual(row["time_s"] is not None, paced)
                self.assertEqual(len(document["rows"]), len(codes))

                raw = run(*args, "--format", "raw")
                self.assertEqual(raw.returncode, 0, raw.stderr.decode())
                self.assertEqual(list(struct.unpack("<%dh" % len(codes), raw.stdout)), codes)

                path = os.path.join(tmp, "samples.npy")
                ok(self, *args, "-o", path)  # the extension chooses the format
                with open(path, "rb") as f:
                    shape, values = npy_parts(f.read())
                self.assertEqual(shape, (len(codes),) if width == 1 else
                                 (len(codes) // width, width))
                self.assertEqual(values, codes)

                result = run(*args, "--format", "wav")
                if paced:
                    self.assertEqual(result.returncode, 0, result.stderr.decode())
                    channels, rate, values = wav_parts(result.stdout)
                    self.assertEqual((channels, rate), (width, round(document["rate_hz"])))
                    self.assertEqual(values, codes)
                else:
                    self.assertEqual(result.returncode, 2)
                    self.assertIn("--format wav: %s is not paced" % args[0],
                                  result.stderr.decode())


class NumpyArchive(unittest.TestCase):
    """NPZ: the samples and every setting as arrays numpy.load names."""
    ARGS = ["acquire", "-c", "0,8", "-n", "700", "--divisor", "400"]

    def check_archive(self, numpy, archive, reference, values):
        codes = [r["code"] for r in reference["rows"]]
        array = archive[values]
        self.assertEqual(array.dtype, numpy.int16 if values == "codes" else numpy.float32)
        self.assertEqual(array.shape, (len(codes) // 2, 2))
        if values == "codes":
            self.assertEqual(array.reshape(-1).tolist(), codes)
        else:
            volts = [r["volts"] for r in reference["rows"]]
            # (JSON's volts have 6 decimals; float32 holds them to 1e-6 V.)
            self.assertTrue(numpy.allclose(array.reshape(-1), volts, rtol=0, atol=1e-6))
        for key in ("command", "gain", "divisor", "block_scans", "road", "average"):
            self.assertEqual(archive[key][()], reference[key], key)
        for key in ("range_volts", "clock_hz", "rate_hz", "period_s"):  # JSON rounds them
            self.assertAlmostEqual(float(archive[key]), reference[key], delta=1e-9 * reference[key])
        self.assertRegex(str(archive["start_time"]), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(archive["channels"].tolist(), [0, 8])
        self.assertEqual(float(archive["volts_per_code"]), 5 / 2048)
        self.assertEqual((int(archive["first_tick"]), int(archive["ticks_per_scan"])), (0, 1))
        self.assertTrue(archive["complete"])
        settings = json.loads(str(archive["settings"]))
        self.assertEqual((settings["values"], settings["divisor"]), (values, 400))

    def test_each_value_kind_to_a_file_and_down_a_pipe(self):
        import zipfile
        numpy = numpy_or_skip(self)
        reference = json.loads(ok(self, *self.ARGS, "--format", "json"))
        for values, flags in (("volts", []), ("codes", ["--codes"])):
            with self.subTest(values), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "a.npz")
                ok(self, *self.ARGS, *flags, "-o", path)
                self.assertIsNone(zipfile.ZipFile(path).testzip())  # every checksum
                with numpy.load(path) as archive:
                    self.check_archive(numpy, archive, reference, values)
                # Down a pipe, which cannot be rewound: the same archive.
                piped = run(*self.ARGS, *flags, "--format", "npz")
                self.assertEqual(piped.returncode, 0, piped.stderr.decode())
                self.assertIsNone(zipfile.ZipFile(io.BytesIO(piped.stdout)).testzip())
                with numpy.load(io.BytesIO(piped.stdout)) as archive:
                    self.check_archive(numpy, archive, reference, values)

    def test_a_run_stopped_down_a_pipe_is_a_whole_archive(self):
        """Down a pipe the samples' header keeps the planned shape; the archive
        stays whole (every checksum right) and says the run is not complete."""
        import zipfile
        numpy = numpy_or_skip(self)
        tool = ended_with(self, subprocess.Popen(
            [*EMULATOR, toolsupport.TOOL, "acquire", "-c", "0", "-n", "100000000", "--divisor",
             "100", "--format", "npz"], stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        # From the descriptor itself: what a buffered read takes ahead,
        # communicate() would not see.
        head = os.read(tool.stdout.fileno(), 65536)
        tool.send_signal(signal.SIGINT)
        rest, error = tool.communicate(timeout=120)
        self.assertEqual(tool.returncode, 130, error.decode())
        archive = io.BytesIO(head + rest)
        self.assertIsNone(zipfile.ZipFile(archive).testzip())
        archive.seek(0)
        with numpy.load(archive) as loaded:
            self.assertFalse(loaded["complete"])
            self.assertEqual(int(loaded["scans"]), 100000000)

    def test_a_run_in_blocks_says_where_each_began(self):
        numpy = numpy_or_skip(self)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "b.npz")
            ok(self, "acquire", "-c", "0", "-n", "3000", "--blocks", "-o", path)
            with numpy.load(path) as archive:
                self.assertEqual(archive["block_first_scan"].tolist(), [0, 1250, 2500])
                starts = archive["block_start_s"]
                self.assertEqual(starts[0], 0)
                # Each block starts a period and the block's closing and opening after
                # the one before: never sooner than 1250 periods.
                self.assertTrue((numpy.diff(starts) > 1250 * 200e-6).all())
                self.assertEqual(int(archive["first_tick"]), -1)

    def test_codes_apply_to_the_formats_that_hold_volts(self):
        for name in ("json", "raw", "wav"):
            with self.subTest(name):
                result = run("acquire", "-n", "5", "--codes", "--format", name)
                self.assertEqual(result.returncode, 2)
                self.assertIn("--codes applies to --format csv, npy and npz",
                              result.stderr.decode())


class FormatRules(unittest.TestCase):
    """Which formats each subcommand takes: those of its kind of output."""
    SAMPLERS = "applies to read, scan, acquire, trigger and burst"
    NO_SAMPLES = "has no samples to write"
    CASES = [
        (["info"], {"raw": NO_SAMPLES, "wav": NO_SAMPLES, "npy": NO_SAMPLES, "npz": NO_SAMPLES}),
        (["dio"], {"raw": NO_SAMPLES, "wav": NO_SAMPLES, "npy": NO_SAMPLES, "npz": NO_SAMPLES}),
        (["timer", "2", "--count", "5"], {"raw": NO_SAMPLES, "wav": NO_SAMPLES,
                                          "npy": NO_SAMPLES, "npz": NO_SAMPLES}),
        # Values written, not samples taken: no sample formats but raw.
        (["ao", "5"], {"wav": SAMPLERS, "npy": SAMPLERS, "npz": SAMPLERS}),
        (["read"], {"wav": "read is not paced"}),
        (["read", "--wait", "--divisor", "1000"], {}),
        (["scan"], {"wav": "scan is not paced"}),
        (["acquire", "-n", "5"], {}),
        (["burst", "-n", "5"], {"wav": "burst is not paced"}),
    ]

    def test_each_format_with_each_subcommand(self):
        for args, refused in self.CASES:
            for name in ("csv", "json", "raw", "wav", "npy", "npz"):
                for how in (["--format", name], ["-o", "/dev/null/x." + name.upper()]):
                    with self.subTest(args=args, how=how):
                        result = run(*args, *how)
                        if name in refused:
                            self.assertEqual(result.returncode, 2, result.stderr.decode())
                            self.assertIn(refused[name], result.stderr.decode())
                            self.assertEqual(result.stdout, b"")
                        elif how[0] == "--format":
                            self.assertEqual(result.returncode, 0, result.stderr.decode())
                            self.assertNotEqual(result.stdout, b"")
                        else:
                            # Accepted: it goes on to open the file, which cannot be.
                            self.assertEqual(result.returncode, 1, result.stderr.decode())
                            self.assertIn("/dev/null/x.", result.stderr.decode())


class AnalysisFormats(unittest.TestCase):
    """WAV and NPY hold the samples and parameters CSV and JSON give."""
    CASES = [(["acquire", "-c", "0", "-n", "3000", "--rate", "8000"], 1),
             (["acquire", "-c", "0,8,5", "-n", "700", "--divisor", "400"], 3),
             (["trigger", "-c", "0", "-n", "1500", "--level", "100"], 1)]

    def test_wav_and_npy_read_back(self):
        import wave
        numpy = numpy_or_skip(self)
        for args, width in self.CASES:
            with self.subTest(args=args), tempfile.TemporaryDirectory() as tmp:
                reference = json.loads(ok(self, *args, "--format", "json"))
                codes = [r["code"] for r in reference["rows"]]
                # The format follows the extension when --format is not given.
                ok(self, *args, "-o", os.path.join(tmp, "a.wav"))
                ok(self, *args, "-o", os.path.join(tmp, "a.npy"))
                with wave.open(os.path.join(tmp, "a.wav")) as w:
                    self.assertEqual((w.getnchannels(), w.getsampwidth()), (width, 2))
                    self.assertEqual(w.getframerate(), round(reference["rate_hz"]))
                    frames = w.readframes(w.getnframes())
                self.assertEqual(pcm_codes(frames), codes)
                # numpy.load gives volts, as the JSON's volts column has them.
                array = numpy.load(os.path.join(tmp, "a.npy"))
                self.assertEqual(array.dtype, numpy.float32)
                shape = (len(codes),) if width == 1 else (len(codes) // width, width)
                self.assertEqual(array.shape, shape)
                volts = [r["volts"] for r in reference["rows"]]
                # (JSON's volts have 6 decimals; float32 holds them to 1e-6 V.)
                self.assertTrue(numpy.allclose(array.reshape(-1), volts, rtol=0, atol=1e-6))
                self.assertEqual(npy_codes(os.path.join(tmp, "a.npy"), numpy), codes)
                for params in (wav_comment(os.path.join(tmp, "a.wav")),
                               npy_comment(os.path.join(tmp, "a.npy"))):
                    for key in ("command", "channels", "channel", "gain", "range_volts",
                                "divisor", "clock_hz", "rate_hz", "block_scans", "level_code"):
                        if key in reference:
                            self.assertEqual(params[key], reference[key], key)
                    self.assertAlmostEqual(params["volts_per_code"], 5 / 2048)
                    self.assertRegex(params["start_time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

    def test_sox_reads_the_wav(self):
        if shutil.which("soxi") is None:
            self.skipTest("sox is not installed")
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "a.wav")
            ok(self, "acquire", "-c", "0-1", "-n", "1000", "--rate", "10000", "-o", path)
            info = subprocess.run(["soxi", path], capture_output=True, text=True)
            self.assertEqual(info.returncode, 0, info.stderr)
            self.assertRegex(info.stdout, r"Channels\s*: 2")
            self.assertRegex(info.stdout, r"Sample Rate\s*: 10000")
            self.assertRegex(info.stdout, r"Duration\s*: 00:00:00.10 = 1000 samples")

    def test_a_signal_leaves_headers_with_the_true_length(self):
        import wave
        numpy = numpy_or_skip(self)
        for extension in ("wav", "npy", "npz", "json", "csv"):
            with self.subTest(extension), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "cut." + extension)
                tool = ended_with(self, subprocess.Popen(
                    [*EMULATOR, toolsupport.TOOL, "acquire", "-c", "0,8", "--continuous",
                     "--divisor", "100", "-o", path], stderr=subprocess.PIPE))
                wait_for_first_file(tmp, 65536)
                tool.send_signal(signal.SIGINT)
                _, error = tool.communicate(timeout=120)
                self.assertEqual(tool.returncode, 130, error.decode())
                kept = int(error.decode().split(": ")[2].split()[0])
                self.assertEqual(kept % 2, 0)  # whole scans
                complete = run("acquire", "-c", "0,8", "-n", str(kept // 2), "--divisor", "100",
                               "--format", "raw")
                codes = list(struct.unpack("<%dh" % kept, complete.stdout))
                if extension == "wav":
                    got = wav_codes(path)
                elif extension == "npy":
                    got = npy_codes(path, numpy)
                elif extension == "npz":
                    with numpy.load(path) as archive:
                        self.assertFalse(archive["complete"])
                        step = float(archive["volts_per_code"])
                        got = numpy.rint(archive["volts"] / step).astype(int).reshape(-1).tolist()
                elif extension == "json":
                    with open(path) as f:
                        data = json.load(f)
                    self.assertEqual((data["samples"], data["complete"]), (kept, False))
                    got = [r["code"] for r in data["rows"]]
                else:
                    got = [round(float(r[column]) / (5 / 2048)) for r in rows(read_text(path))
                           for column in ("ch0_V", "ch8_V")]
                self.assertTrue(got == codes, "the kept samples differ")


def riff_chunks(data):
    """The chunks of a RIFF file as {id: size}, checked to fill the file exactly
    as its RIFF size says."""
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", data[:12]
    assert struct.unpack("<I", data[4:8])[0] == len(data) - 8, "RIFF size"
    chunks, at = {}, 12
    while at < len(data):
        name, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        chunks[name] = size
        at += 8 + size + (size & 1)
    assert at == len(data), "chunks past the end"
    return chunks


class StopMidScan(unittest.TestCase):
    """A run stopped in the middle of a scan: the formats of whole frames (WAV,
    NPY, CSV's row per scan) keep the whole scans only, the others (raw, CSV
    --long) every sample stored, and each header tells the length the file
    holds."""
    OUTPUTS = [("wav", []), ("npy", []), ("csv", []), ("csv", ["--long"]), ("raw", [])]

    def check(self, extension, path, codes, width, flags=()):
        """The file at path holds the frames of codes (a whole number of
        scans of width), with a header that says so."""
        scans = len(codes) // width
        if extension == "wav":
            with open(path, "rb") as f:
                data = f.read()
            self.assertEqual(riff_chunks(data)[b"data"], 2 * width * scans)
            with wave.open(path) as w:
                self.assertEqual((w.getnchannels(), w.getnframes()), (width, scans))
                frames = w.readframes(scans)
            self.assertTrue(pcm_codes(frames) == codes[:width * scans], "the frames differ")
        elif extension == "npy":
            numpy = numpy_or_skip(self)
            self.assertEqual(numpy.load(path).shape, (scans, width))
            self.assertTrue(npy_codes(path, numpy) == codes[:width * scans], "the scans differ")
        elif extension == "raw":
            with open(path, "rb") as f:
                data = f.read()
            self.assertEqual(list(struct.unpack("<%dh" % (len(data) // 2), data)), codes)
        elif "--long" in flags:
            self.assertEqual([int(r["code"]) for r in rows(read_text(path))], codes)
        else:
            lines = list(csv.reader(io.StringIO(read_text(path))))
            self.assertEqual(len(lines[0]), 1 + width)
            self.assertEqual({len(line) for line in lines[1:]} - {1 + width}, set())
            got = [round(float(cell) / (5 / 2048)) for line in lines[1:] for cell in line[1:]]
            self.assertTrue(got == codes[:width * scans], "the scans differ")

    def test_a_time_out(self):
        # The forced list of 16 times out after its first sample.
        args = ["acquire", "--blocks", "-c", "0-15", "--divisor", "100", "--force", "-n", "3"]
        stored = [r["code"] for r in json.loads(run(*args, "--format", "json").stdout)["rows"]]
        self.assertEqual(len(stored), 1)
        for extension, flags in self.OUTPUTS:
            with self.subTest(extension, flags=flags), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "cut." + extension)
                result = run(*args, *flags, "-o", path)
                self.assertEqual(result.returncode, 1, result.stderr.decode())
                line = result.stderr.decode().splitlines()[-1]
                self.assertIn("acquire timed out", line)
                whole = extension in ("wav", "npy", "csv") and "--long" not in flags
                kept = 0 if whole else 1
                self.assertIn("; %d samples kept in %s" % (kept, path), line)
                self.assertEqual(os.listdir(tmp), ["cut." + extension])
                self.check(extension, path, stored[:kept], 16, flags)

    def test_a_signal(self):
        # A list of 3 stopped by a signal: whatever sample the run stopped at,
        # the whole scans are kept where frames are whole.
        for extension, flags in self.OUTPUTS:
            with self.subTest(extension, flags=flags), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "cut." + extension)
                tool = ended_with(self, subprocess.Popen(
                    [*EMULATOR, toolsupport.TOOL, "acquire", "-c", "0,8,5", "--continuous",
                     "--divisor", "100", *flags, "-o", path], stderr=subprocess.PIPE))
                wait_for_first_file(tmp, 65536)
                tool.send_signal(signal.SIGTERM)
                _, error = tool.communicate(timeout=120)
                self.assertEqual(tool.returncode, 143, error.decode())
                kept = int(re.search(r"(\d+) samples kept", error.decode())[1])
                if extension in ("wav", "npy", "csv") and "--long" not in flags:
                    self.assertEqual(kept % 3, 0)
                complete = run("acquire", "-c", "0,8,5", "-n", str(kept // 3 + 1),
                               "--divisor", "100", "--format", "raw")
                codes = list(struct.unpack("<%dh" % (len(complete.stdout) // 2),
                                           complete.stdout))[:kept]
                self.check(extension, path, codes, 3, flags)


class Plot(unittest.TestCase):
    def chart_lines(self, text):
        lines = text.splitlines()
        self.assertTrue(any(ord(c) in BRAILLE for line in lines for c in line), text)
        return lines

    def test_chart_fits_the_width(self):
        for columns in (40, 80, 133):
            with self.subTest(columns=columns):
                text = ok(self, "acquire", "-n", "400", "--rate", "10000", "--plot",
                          env={"COLUMNS": str(columns)})
                lines = self.chart_lines(text)
                self.assertNotIn("time_s,", text)  # the chart takes the place of the data
                self.assertEqual(max(len(line) for line in lines), columns)
                # Minimum and maximum of the 4 V sine label the axis.
                self.assertTrue(any(line.strip().startswith("3.99") for line in lines), text)
                self.assertTrue(any(line.strip().startswith("-3.99") for line in lines), text)

    def test_chart_with_data_in_a_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "scan.json")
            text = ok(self, "acquire", "-c", "0,8", "-n", "50", "--plot", "--format", "json",
                      "-o", path, env={"COLUMNS": "60"})
            lines = self.chart_lines(text)
            self.assertIn("channel 0", lines)
            self.assertIn("channel 8", lines)  # one chart per channel of the list
            with open(path) as f:
                self.assertEqual(len(json.load(f)["rows"]), 100)

    def test_a_long_capture_is_decimated_as_it_comes(self):
        # 2 * 10^6 samples, 8 s of the 50 Hz sine: the chart still shows its
        # extremes, and a run of 10^7 samples draws in the memory of a
        # run that draws nothing.
        text = ok(self, "acquire", "-n", "2000000", "--divisor", "10", "--plot",
                  env={"COLUMNS": "70"})
        lines = self.chart_lines(text)
        self.assertEqual(max(len(line) for line in lines), 70)
        self.assertTrue(any(line.strip().startswith("3.99") for line in lines), text)
        self.assertTrue(any(line.strip().startswith("-3.99") for line in lines), text)
        self.assertEqual(lines[-1].split(), ["0", "s", "8", "s"])
        with tempfile.TemporaryDirectory() as tmp:
            plain = peak_rss_kib("acquire", "-n", "1000000", "-o", os.path.join(tmp, "a.raw"))
        plotted = peak_rss_kib("acquire", "-n", "10000000", "--divisor", "10", "--plot")
        self.assertLess(plotted, plain + 8 * 1024, (plain, plotted))

    def test_every_sample_subcommand_plots(self):
        for args in (["read", "-n", "3"], ["scan"], ["trigger", "-n", "50"], ["burst"],
                     ["ao", "--wave", "triangle"]):
            with self.subTest(args=args):
                self.chart_lines(ok(self, *args, "--plot", env={"COLUMNS": "50"}))


def riff_walk(data, start, end):
    """The chunks from start to end of a RIFF body, as (id, offset of the
    body, size), read here from the bytes: an odd-sized body is followed by a
    zero pad byte its size does not count, and the chunks fill start..end
    exactly."""
    chunks, at = [], start
    while at < end:
        assert end - at >= 8, "a chunk header cut short at byte %d" % at
        name, size = struct.unpack("<4sI", data[at:at + 8])
        at += 8
        assert size <= end - at, "the chunk %r at byte %d runs past its end" % (name, at - 8)
        chunks.append((name, at, size))
        at += size
        if size % 2:
            assert data[at:at + 1] == b"\0", "the chunk %r of odd size %d has no pad" % (name, size)
            at += 1
    assert at == end, "the chunks run past the end"
    return chunks


def wav_layout(data):
    """The fmt chunk's fields, the ICMT comment's bytes and the data chunk's
    bytes of a WAV file that holds fmt, LIST INFO with ICMT, and data in this
    order, each field and size checked against the bytes around it."""
    assert struct.unpack("<4sI4s", data[:12]) == (b"RIFF", len(data) - 8, b"WAVE"), data[:12]
    chunks = riff_walk(data, 12, len(data))
    assert [c[0] for c in chunks] == [b"fmt ", b"LIST", b"data"], chunks
    (_, fmt_at, fmt_size), (_, list_at, list_size), (_, data_at, data_size) = chunks
    assert fmt_size == 16, fmt_size
    assert data[list_at:list_at + 4] == b"INFO"
    entries = riff_walk(data, list_at + 4, list_at + list_size)
    assert [e[0] for e in entries] == [b"ICMT"], entries
    (_, comment_at, comment_size), = entries
    return (struct.unpack("<HHIIHH", data[fmt_at:fmt_at + 16]),
            data[comment_at:comment_at + comment_size], data[data_at:data_at + data_size])


def comment_text(comment):
    """The text of an INFO string: what comes before its terminating NUL, after
    which there are only NULs."""
    text, nul, rest = comment.partition(b"\0")
    assert nul == b"\0" and rest.strip(b"\0") == b"", comment[-8:]
    return text


class WavHeader(unittest.TestCase):
    """Every field of a WAV file's header, read here from its bytes: the RIFF
    header, the fmt chunk, the comment with the run's settings and the data
    chunk, for one channel and a list; Python's wave module and sox read the
    same rate, channels and frames."""
    CASES = [(["acquire", "-c", "0", "-n", "300", "--rate", "8000"], 1),
             (["acquire", "-c", "0-2", "-n", "250", "--divisor", "400"], 3)]
    NOT_SETTINGS = ("columns", "rows", "samples", "complete", "start_time")

    def test_every_field(self):
        for args, width in self.CASES:
            with self.subTest(args=args), tempfile.TemporaryDirectory() as tmp:
                reference = json.loads(ok(self, *args, "--format", "json"))
                path = os.path.join(tmp, "x.wav")
                ok(self, *args, "-o", path)
                with open(path, "rb") as f:
                    form, comment, frames = wav_layout(f.read())
                rate = round(reference["rate_hz"])  # the header holds whole hertz
                scans = reference["samples"] // width
                # PCM, channels, rate, bytes a second, bytes a frame, bits a sample.
                self.assertEqual(form, (1, width, rate, rate * 2 * width, 2 * width, 16))
                settings = json.loads(comment_text(comment))
                for key, value in reference.items():
                    if key not in self.NOT_SETTINGS:
                        self.assertEqual(settings[key], value, key)
                self.assertEqual(settings["values"], "codes * 16")
                # The 12-bit code's full scale at the top of 16 bits: the input range.
                self.assertEqual(settings["full_scale_volts"], reference["range_volts"])
                self.assertEqual(len(frames), 2 * width * scans)
                codes = [16 * r["code"] for r in reference["rows"]]
                self.assertTrue(list(struct.unpack("<%dh" % len(codes), frames)) == codes)

                with wave.open(path) as w:
                    self.assertEqual((w.getframerate(), w.getnchannels(), w.getsampwidth(),
                                      w.getnframes()), (rate, width, 2, scans))
                if shutil.which("soxi") is None:
                    self.skipTest("sox is not installed")
                said = [subprocess.run(["soxi", flag, path], capture_output=True, text=True,
                                       check=True).stdout.strip() for flag in ("-r", "-c", "-s")]
                self.assertEqual(said, [str(rate), str(width), str(scans)])

    def test_a_comment_of_either_parity_keeps_every_chunk_whole(self):
        """The comment's length follows the settings (here the digits of the
        scan count): odd or even, every chunk is padded to an even length
        that its size does not count, the LIST chunk's size is that of its
        entries, and the RIFF size is the file's length less 8."""
        parities = set()
        for scans in ("10", "100", "1000"):
            with self.subTest(scans=scans):
                result = run("acquire", "-c", "0-2", "-n", scans, "--format", "wav")
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                # wav_layout walks every chunk and entry, with its pad.
                _, comment, frames = wav_layout(result.stdout)
                parities.add(len(comment_text(comment)) % 2)
                self.assertEqual(len(frames), 6 * int(scans))
        self.assertEqual(parities, {0, 1})


# The dots of a braille cell: (across, down) and its bit.
DOT_BITS = {(0, 0): 0x01, (0, 1): 0x02, (0, 2): 0x04, (0, 3): 0x40,
            (1, 0): 0x08, (1, 1): 0x10, (1, 2): 0x20, (1, 3): 0x80}


def chart_dots(text):
    """The dots a one-chart plot sets, as (x, y) from its top left, with the
    dots across and down the chart has."""
    cells = [[ord(c) - BRAILLE.start for c in line if ord(c) in BRAILLE]
             for line in text.splitlines()]
    cells = [row for row in cells if row]
    dots = {(2 * column + dx, 4 * row + dy)
            for row, line in enumerate(cells) for column, bits in enumerate(line)
            for (dx, dy), bit in DOT_BITS.items() if bits & bit}
    return dots, 2 * len(cells[0]), 4 * len(cells)


class PlotDecimation(unittest.TestCase):
    """Where a dot column stands for a run of samples, it spans their minimum
    to their maximum: a single sample up and a single sample down within one
    column's run both show, whichever comes first, wherever in the run."""
    # (samples, the one at +9.5 V, the one at -9.5 V): 10 samples a dot
    # column at 60 columns, 12.34, and 200 (the chart's buckets merged on the way).
    CASES = [(1000, 503, 506), (1000, 506, 503), (1000, 995, 998), (1234, 600, 601),
             (20000, 10013, 10170), (20000, 10170, 10013)]

    def test_a_spike_each_way_within_one_column(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "volts.txt")
            for count, up, down in self.CASES:
                with self.subTest(count=count, up=up, down=down):
                    volts = ["0"] * count
                    volts[up], volts[down] = "9.5", "-9.5"
                    with open(path, "w") as f:
                        f.write("\n".join(volts) + "\n")
                    text = ok(self, "ao", "--file", path, "--plot", env={"COLUMNS": "60"})
                    dots, across, depth = chart_dots(text)
                    self.assertLess(across, count, text)
                    top = {x for x, y in dots if y == 0}
                    bottom = {x for x, y in dots if y == depth - 1}
                    # One column reaches the top, and it reaches the bottom
                    # too (the next one may join it from there).
                    (column,) = top
                    self.assertIn(bottom, ({column}, {column, column + 1}), text)


class CsvQuoting(unittest.TestCase):
    """A text cell that holds a comma, a quote or a line break is quoted, so
    that a CSV reader reads the same text back: here the path of the library,
    copied into a directory of such a name, which the path starts with."""
    NAMES = ["a,b", '"', '"q"', 'say "hi"', "two\nlines", '","\n', "plain"]

    def check(self, names):
        built = json.loads(ok(self, "info", "--format", "json"))["rows"][0]["library"]
        with tempfile.TemporaryDirectory() as tmp:
            for name in names:
                with self.subTest(name=name):
                    os.mkdir(os.path.join(tmp, name))
                    library = os.path.join(name, os.path.basename(built))
                    shutil.copy(built, os.path.join(tmp, library))
                    text = ok(self, "info", env={"VELKIO_LIBDIR": name}, cwd=tmp)
                    (row,) = list(csv.DictReader(io.StringIO(text, newline="")))
                    self.assertEqual(row["library"], library)

    def test_the_library_path_reads_back(self):
        self.check(self.NAMES)

    def test_a_carriage_return_is_quoted(self):
        # A CSV reader ends a record at a bare carriage return as at a newline.
        self.check(["one\rline", "crlf\r\n"])


if __name__ == "__main__":
    toolsupport.main()
