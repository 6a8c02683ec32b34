#!/usr/bin/env python3
"""The subcommands, each on the simulated board: info, the sample
subcommands, the outputs, demo and sim.

Usage: test_commands.py TOOL [TestClass ...] (see toolsupport.py)
"""
import csv
import io
import json
import math
import os
import re
import stat
import struct
import subprocess
import tempfile
import unittest

import toolsupport
from toolsupport import (BRAILLE, code_of, EMULATOR, fails, ok, read_text, rows, run,
                         SimBoardCase, SimBoardFilesCase)


DC_VOLTS = {8 + i: -3.5 + i for i in range(8)}


class Info(unittest.TestCase):
    def test_initialised_board_is_idle(self):
        (row,) = rows(ok(self, "info"))
        self.assertEqual(row["board"], "sim")
        self.assertTrue(row["library"].endswith("libvelkio-sim.so.1"), row["library"])
        self.assertEqual((row["base"], row["ports"]), ("0x300", "0x300-0x30f"))
        self.assertEqual((row["init"], row["gain"], row["ready_bit"]), ("0", "1", "0"))

    def test_missing_or_dead_board_is_reported(self):
        # An empty bus reads all ones, ready bit included; a converter that
        # never finishes leaves it clear.
        cases = [(["--sim-fault", "absent", "info"], "no board answers at ports 0x300-0x30f"),
                 (["--sim-fault", "absent", "info", "--no-init"], "no board answers"),
                 (["--sim-fault", "absent", "--base", "0x280", "demo"],
                  "no board answers at ports 0x280-0x28f"),
                 (["--sim-fault", "never-ready", "info"], "never reports a finished conversion"),
                 (["--sim-fault", "never-ready", "demo"], "never reports a finished conversion")]
        for args, message in cases:
            with self.subTest(args=args):
                result, _ = fails(self, *args, message=message)
                if "info" in args:
                    self.assertEqual(result.stdout, b"")
        # Without the conversion check a dead converter is not seen.
        (row,) = rows(ok(self, "--sim-fault", "never-ready", "info", "--no-init"))
        self.assertEqual(row["ready_bit"], "0")

    def test_base_and_gain(self):
        (row,) = rows(ok(self, "info", "--base", "0x280", "--gain", "3", "--no-init"))
        self.assertEqual((row["base"], row["ports"]), ("0x280", "0x280-0x28f"))
        self.assertEqual((row["init"], row["gain"]), ("skipped", "3"))
        self.assertAlmostEqual(float(row["range_volts"]), 1.25)


class Samples(unittest.TestCase):
    def test_read_dc_channels_at_each_gain(self):
        for gain in range(4):
            for channel, volts in DC_VOLTS.items():
                with self.subTest(gain=gain, channel=channel):
                    (row,) = rows(ok(self, "read", "-c", str(channel), "--gain", str(gain),
                                     "--long"))
                    self.assertEqual(int(row["channel"]), channel)
                    self.assertEqual(int(row["code"]), code_of(volts, gain))
                    step = 10.0 / 2 ** gain / 2048
                    self.assertAlmostEqual(float(row["volts"]), int(row["code"]) * step, places=5)
                    self.assertEqual(row["time_s"], "")

    def test_read_methods(self):
        for method in ([], ["--select"], ["--wait", "--rate", "2000"]):
            with self.subTest(method=method):
                samples = rows(ok(self, "read", "-c", "12", "-n", "4", *method, "--codes",
                                  "--format", "csv"))
                self.assertEqual([int(r["ch12_code"]) for r in samples], [code_of(0.5, 1)] * 4)

    def test_read_wait_times_come_from_the_pacer(self):
        samples = rows(ok(self, "read", "--wait", "--divisor", "1000", "-n", "3"))
        self.assertEqual([float(r["time_s"]) for r in samples], [0, 0.0004, 0.0008])

    def test_scan_lists_channels_in_order(self):
        # One row: a column per entry of the list, in its order, a channel
        # listed twice twice; no time, as nothing paces a scan.
        header, row = csv.reader(io.StringIO(ok(self, "scan", "--codes")))
        self.assertEqual(header, ["time_s"] + ["ch%d_code" % c for c in range(16)])
        self.assertEqual(row[0], "")
        self.assertEqual([int(code) for code in row[9:]],
                         [code_of(DC_VOLTS[c], 1) for c in range(8, 16)])
        header, row = csv.reader(io.StringIO(ok(self, "scan", "-c", "15,9-10,15", "--codes")))
        self.assertEqual(header, ["time_s", "ch15_code", "ch9_code", "ch10_code", "ch15_code"])
        self.assertEqual([int(code) for code in row[1:]],
                         [code_of(DC_VOLTS[c], 1) for c in (15, 9, 10, 15)])

    def test_acquire_one_channel_is_paced(self):
        # 400 samples at 10 kHz: two periods of the 4 V, 50 Hz sine on channel 0.
        samples = rows(ok(self, "acquire", "-c", "0", "-n", "400", "--rate", "10000"))
        self.assertEqual(len(samples), 400)
        for i in (0, 1, 399):
            self.assertAlmostEqual(float(samples[i]["time_s"]), i * 1e-4, places=9)
        volts = [float(r["ch0_V"]) for r in samples]
        self.assertAlmostEqual(max(volts), 4.0, delta=0.01)
        self.assertAlmostEqual(min(volts), -4.0, delta=0.01)
        # Two periods: the sine rises through 0 V twice.
        rising = sum(1 for a, b in zip(volts, volts[1:]) if a < 0 <= b)
        self.assertEqual(rising, 2)

    def test_acquire_scans_of_a_list(self):
        samples = rows(ok(self, "acquire", "-c", "8,15,2", "-n", "3", "--divisor", "500",
                          "--codes"))
        self.assertEqual(list(samples[0]), ["time_s", "ch8_code", "ch15_code", "ch2_code"])
        self.assertEqual([float(r["time_s"]) for r in samples], [0.0, 0.0002, 0.0004])
        self.assertEqual({(int(r["ch8_code"]), int(r["ch15_code"])) for r in samples},
                         {(code_of(-3.5, 1), code_of(3.5, 1))})

    def test_rate_and_clock_give_the_divisor(self):
        # The nearest divisor: clock / (4 * rate), rounded.
        cases = [(["--clock", "4000000", "--rate", "1000"], 1000),
                 (["--rate", "6000"], 417),   # 416.67
                 (["--rate", "7000"], 357),   # 357.14
                 (["--rate", "4000.5"], 625)]  # 624.92
        for args, divisor in cases:
            with self.subTest(args=args):
                result = json.loads(ok(self, "acquire", "-n", "2", *args, "--format", "json"))
                clock = result["clock_hz"]
                self.assertEqual(result["divisor"], divisor)
                self.assertAlmostEqual(result["rate_hz"], clock / (4 * divisor), places=6)
                self.assertEqual([r["time_s"] for r in result["rows"]],
                                 [0, float("%.10g" % (4 * divisor / clock))])

    def test_subcommands_leave_the_pacer_stopped(self):
        # The simulated library writes the board's state at exit: counter 0
        # stopped means no conversion is paced any more. A counter the user
        # programs keeps running, as the timer subcommand says.
        cases = [(["read", "--wait", "--divisor", "500", "-n", "3"], 0, 0),
                 (["read", "--wait", "--rate", "3000", "--budget", "1"], 1, 0),
                 (["acquire", "-n", "5"], 0, 0),
                 (["acquire", "-c", "0-3", "-n", "5"], 0, 0),
                 (["--sim-fault", "never-ready", "acquire", "-n", "2"], 1, 0),
                 (["trigger", "-n", "5"], 0, 0),
                 (["trigger", "-c", "12", "--divisor", "10"], 1, 0),
                 (["demo"], 0, 0),
                 (["timer", "0", "--count", "4"], 0, 1)]
        for args, status, running in cases:
            with self.subTest(args=args), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "state")
                result = run(*args, env={"VELK_SIM_EXIT_STATE": path})
                self.assertEqual(result.returncode, status, result.stderr.decode())
                with open(path) as f:
                    state = {" ".join(line.split()[:2]): line.split() for line in f}
                self.assertEqual(state["counter 0"][7], str(running), state["counter 0"])

    def test_trigger_starts_past_the_level(self):
        cases = [
            (["--level", "500"], 500, True),
            # The 50 Hz sine meets 500 exactly at every hundredth tick of the
            # even 5 kHz grid: a level it passes between ticks.
            (["--level", "450", "--falling"], 450, False),
            (["--level-volts", "-2"], code_of(-2, 1), True),
            (["--level-volts", "-2", "--gain", "0"], code_of(-2, 0), True),
        ]
        for args, level, rising in cases:
            with self.subTest(args=args):
                result = json.loads(ok(self, "trigger", "-c", "0", "-n", "20", *args,
                                       "--format", "json"))
                self.assertEqual(result["level_code"], level)
                codes = [r["code"] for r in result["rows"]]
                self.assertEqual(len(codes), 20)
                self.assertEqual(result["rows"][0]["time_s"], 0)
                if rising:
                    self.assertGreater(codes[0], level)
                    self.assertLess(codes[0], level + 100)  # it just crossed
                    self.assertGreater(codes[1], codes[0])
                else:
                    self.assertLess(codes[0], level)
                    self.assertGreater(codes[0], level - 100)
                    self.assertLess(codes[1], codes[0])

    def test_burst_reads_the_data_register(self):
        samples = rows(ok(self, "burst", "-c", "3", "-n", "5"))
        self.assertEqual(len(samples), 5)
        self.assertEqual(list(samples[0]), ["time_s", "ch3_V"])
        self.assertEqual({r["time_s"] for r in samples}, {""})  # not paced


class Outputs(unittest.TestCase):
    def test_single_values(self):
        cases = [(["1024"], 1024, 5.0), (["--volts", "-2.5"], -512, -2.5),
                 (["-2048"], -2048, -10.0), (["0x7ff"], 2047, 9.995117)]
        for args, code, volts in cases:
            with self.subTest(args=args):
                (row,) = rows(ok(self, "ao", *args))
                self.assertEqual(int(row["code"]), code)
                self.assertAlmostEqual(float(row["volts"]), volts, places=5)

    def test_readback_through_the_loopback(self):
        for code in (-2048, -700, 0, 1229, 2047):
            with self.subTest(code=code):
                (row,) = rows(ok(self, "ao", str(code), "--readback", "4"))
                self.assertEqual(int(row["readback_channel"]), 4)
                self.assertEqual(int(row["readback_code"]), code)  # gain code 0
        # At gain code 2 (+-2.5 V) output code 205 (1.000977 V) reads as 820.
        (row,) = rows(ok(self, "ao", "--volts", "1", "--readback", "4", "--gain", "2"))
        self.assertEqual((int(row["code"]), int(row["readback_code"])), (205, 820))

    def test_waveform_block(self):
        samples = rows(ok(self, "ao", "--wave", "sine", "--amplitude", "4", "--offset", "1",
                          "--points", "8", "--cycles", "2"))
        expected = [code_of(1 + 4 * math.sin(2 * math.pi * 2 * i / 8), 0) for i in range(8)]
        self.assertEqual([int(r["code"]) for r in samples], expected)
        square = rows(ok(self, "ao", "--wave", "square", "--points", "4", "--amplitude", "2"))
        self.assertEqual([int(r["code"]) for r in square], [code_of(v, 0) for v in (2, 2, -2, -2)])

    def test_block_from_files(self):
        with tempfile.TemporaryDirectory() as tmp:
            # A column of volts, each to the nearest output code.
            volts = os.path.join(tmp, "volts.txt")
            with open(volts, "w") as f:
                f.write("# a ramp\n-0.5\n\n 1e-2 \n9.995\n")
            self.assertEqual([int(r["code"]) for r in rows(ok(self, "ao", "--file", volts))],
                             [-102, 2, 2047])
            # Codes as the output takes them, and A/D codes at the gain they were taken with.
            codes = os.path.join(tmp, "codes.txt")
            with open(codes, "w") as f:
                f.write("# a ramp\n-100\n\n0x10 \n2047\n")
            self.assertEqual([int(r["code"]) for r in
                              rows(ok(self, "ao", "--file", codes, "--codes", "dac"))],
                             [-100, 16, 2047])
            self.assertEqual([int(r["code"]) for r in
                              rows(ok(self, "--gain", "2", "ao", "--file", codes, "--codes",
                                      "adc"))],
                             [-25, 4, 512])  # a quarter of the range: half-codes away from 0
            raw = os.path.join(tmp, "block.raw")
            ok(self, "acquire", "-n", "50", "--format", "raw", "-o", raw)
            with open(raw, "rb") as f:
                captured = list(struct.unpack("<50h", f.read()))
            # Taken at the library's gain code 1 (+-5 V): half the output's volts a code.
            self.assertEqual([int(r["code"]) for r in
                              rows(ok(self, "ao", "--file", raw, "--codes", "adc"))],
                             [half_away(c / 2) for c in captured])
            self.assertEqual([int(r["code"]) for r in
                              rows(ok(self, "ao", "--file", raw, "--codes", "dac"))], captured)

    def test_digital_port(self):
        (row,) = rows(ok(self, "dio"))
        self.assertEqual((row["direction"], row["value"], row["hex"], row["bits"]),
                         ("in", "165", "0xa5", "10100101"))
        out, back = rows(ok(self, "dio", "--write", "0x5a", "--read", "--loopback"))
        self.assertEqual((out["direction"], out["value"], out["bits"]), ("out", "90", "01011010"))
        self.assertEqual((back["direction"], back["value"]), ("in", "90"))
        out, back = rows(ok(self, "dio", "-w", "7", "-r"))
        self.assertEqual(back["value"], "165")  # no loopback: the input pattern

    def test_timer(self):
        (row,) = rows(ok(self, "timer", "2", "--rate", "1000"))
        self.assertEqual((row["counter"], row["action"], row["mode"], row["count"]),
                         ("2", "set", "3", "10000"))
        self.assertEqual((float(row["rate_hz"]), row["running"]), (1000, "1"))
        self.assertEqual(float(row["output_hz"]), 1000)
        # The nearest count: clock / rate, rounded.
        for rate, count in (("6000", 1667), ("7000", 1429), ("2999.9", 3333)):
            with self.subTest(rate=rate):
                (row,) = rows(ok(self, "timer", "2", "--rate", rate))
                self.assertEqual(int(row["count"]), count)
                self.assertAlmostEqual(float(row["rate_hz"]), 1e7 / count, places=4)
                self.assertAlmostEqual(float(row["output_hz"]), 1e7 / count, places=4)
        (row,) = rows(ok(self, "timer", "0", "--mode", "2", "--count", "65536", "--clock", "65536"))
        self.assertEqual((row["count"], float(row["output_hz"])), ("65536", 1))
        (row,) = rows(ok(self, "timer", "2", "--mode", "0", "--count", "100"))
        self.assertEqual((row["rate_hz"], row["running"]), ("", "1"))  # one shot, no rate
        (row,) = rows(ok(self, "timer", "2", "--stop"))
        self.assertEqual((row["action"], row["mode"], row["running"]), ("stop", "", "0"))


def half_away(value):
    """value to the nearest whole number, halves away from zero, as the tool rounds."""
    return int(math.copysign(math.floor(abs(value) + 0.5), value))


class Playback(SimBoardFilesCase):
    """A recording plays on the analog output at the volts it recorded, in
    every format the tool writes: channels 5 and 6 held at two levels are
    taken at gain code 1 (+-5 V), played with ao --file and read back through
    the board's loop at the same gain, where the output's codes read exactly."""
    LEVELS = {5: 3.999, 6: -1.2345}
    OUTPUT_STEP = 10.0 / 2048
    # (format, options of the capture, options of the playback)
    CASES = [("csv", [], []), ("csv", ["--long"], []), ("csv", ["--codes"], ["--codes", "adc"]),
             ("json", [], []), ("wav", [], []), ("npy", [], []), ("npy", ["--codes"], []),
             ("npz", [], []), ("npz", ["--codes"], []), ("raw", [], ["--codes", "adc"])]

    def setUp(self):
        super().setUp()
        for channel, volts in self.LEVELS.items():
            self.sim("--channel", str(channel), "--wave", "dc", "--offset", str(volts),
                     "--noise", "0")

    def played(self, path, *options):
        (row,) = json.loads(ok(self, "--gain", "1", "ao", "--file", path, "--readback", "3",
                               *options, "--format", "json", env=self.env))["rows"]
        return row

    def test_round_trip_keeps_the_volts(self):
        for number, (fmt, taken, given) in enumerate(self.CASES):
            # raw holds no scan: one channel.
            channels = ["5"] if fmt == "raw" else ["5-6"]
            path = os.path.join(self.tmp, "c%d.%s" % (number, fmt))
            ok(self, "--gain", "1", "acquire", "-c", *channels, "-n", "1", "--divisor", "1000",
               *taken, "-o", path, env=self.env)
            for channel, volts in self.LEVELS.items():
                if fmt == "raw" and channel != 5:
                    continue
                pick = [] if fmt == "raw" else ["--file-channel", str(channel)]
                with self.subTest(format=fmt, taken=taken, channel=channel):
                    row = self.played(path, *given, *pick)
                    self.assertEqual(row["code"], code_of(code_of(volts, 1) * 5.0 / 2048, 0))
                    self.assertLessEqual(abs(row["readback_volts"] - volts),
                                         self.OUTPUT_STEP, row)

    def test_a_column_of_volts_and_a_foreign_wav(self):
        column = self.file("volts.txt", "3.999\n")
        self.assertEqual(self.played(column)["code"], code_of(3.999, 0))
        # A WAV of float samples from elsewhere: full scale is 10 V.
        data = struct.pack("<f", 0.25)
        wav = self.file("float.wav", b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE" +
                        b"fmt " + struct.pack("<IHHIIHH", 16, 3, 1, 8000, 32000, 4, 32) +
                        b"data" + struct.pack("<I", len(data)) + data)
        self.assertEqual(self.played(wav)["code"], code_of(2.5, 0))

    def test_what_cannot_be_played_is_refused_before_the_board(self):
        several = os.path.join(self.tmp, "several.npy")
        ok(self, "acquire", "-c", "5-6", "-n", "2", "--divisor", "1000", "-o", several,
           env=self.env)
        raw = os.path.join(self.tmp, "codes.raw")
        ok(self, "acquire", "-c", "5", "-n", "2", "--divisor", "1000", "-o", raw, env=self.env)
        over = self.file("over.txt", "1\n10.5\n")
        cases = [
            (["--file", several], "it holds 2 channels (5-6): choose one with --file-channel"),
            (["--file", several, "--file-channel", "7"], "it holds channels 5-6, not 7"),
            (["--file", raw], "raw codes without their scale: say which converter gave them "
                              "with --codes adc (at --gain) or --codes dac"),
            (["--file", several, "--codes", "adc"],
             "a NPY file states its volts: --codes applies to a file of bare codes"),
            (["--file", over], "value 2 is 10.5 V, outside the analog output's -10 V to "
                               "+9.995 V"),
            (["--codes", "dac", "5"], "--codes and --file-channel apply to --file"),
        ]
        before = self.sim()["state"]
        for args, message in cases:
            with self.subTest(args=args):
                result = run("ao", *args, env=self.env)
                self.assertEqual(result.returncode, 2, result.stderr.decode())
                self.assertIn(message, result.stderr.decode())
        self.assertEqual(self.sim()["state"]["da_word"], before["da_word"])


class Demo(unittest.TestCase):
    def test_demo_tours_the_board(self):
        text = ok(self, "demo", env={"COLUMNS": "100"})
        for step in range(1, 8):
            self.assertIn("\n%d/7  " % step, text)
        table = [line.split() for line in text.splitlines()
                 if line.startswith("    ") and line.split()[:1] and line.split()[0].isdigit()
                 and len(line.split()) >= 4 and line.split()[3] == "V"]
        self.assertEqual([int(fields[0]) for fields in table], list(range(16)))
        self.assertEqual(int(table[15][1]), code_of(3.5, 1))
        self.assertIn("starts here", text)
        self.assertIn("reads code 1229", text)
        self.assertIn("the input reads 0x5a", text)
        self.assertIn("counter 2 is running at 1000 Hz", text)
        self.assertIn("Summary: all 7 steps passed", text)
        charts = [line for line in text.splitlines() if any(ord(c) in BRAILLE for c in line)]
        self.assertGreaterEqual(len(charts), 16)  # two charts of 8 rows
        self.assertEqual({len(line) for line in charts}, {100})


class Sim(SimBoardCase):
    """velkio sim shows, changes, saves and loads the board's configuration."""

    def test_changes_reach_the_next_run(self):
        shown = self.sim("--channel", "3", "--wave", "dc", "--offset", "1.5")
        self.assertEqual(shown["board"], self.name)
        self.assertEqual(shown["configuration"]["channels"][3]["wave"], "dc")
        (row,) = rows(ok(self, "read", "-c", "3", "--codes", env=self.env))
        self.assertEqual(row["ch3_code"], str(code_of(1.5, 1)))
        self.sim("--fault", "never-ready")
        self.assertEqual(run("read", "-c", "3", env=self.env).returncode, 1)
        self.sim("--fault", "none", "--loop-analog", "15")
        ok(self, "ao", "1000", env=self.env)
        (row,) = rows(ok(self, "--gain", "0", "read", "-c", "15", "--codes", env=self.env))
        self.assertEqual(row["ch15_code"], "1000")
        shown = self.sim("--reset")
        self.assertEqual(shown["state"]["time_ns"], 0)
        self.assertIsNone(shown["configuration"]["analog_loopback"])

    def test_saved_configuration_loads_to_the_same_capture(self):
        with tempfile.TemporaryDirectory() as tmp:
            recording = os.path.join(tmp, "r.raw")
            with open(recording, "wb") as f:
                f.write(struct.pack("<8h", *[-1000, -500, 0, 500, 1000, 500, 0, -500]))
            saved = os.path.join(tmp, "board.json")
            self.sim("--channel", "2", "--wave", "sine", "--amplitude", "1.5", "--noise", "0.1",
                     "--frequency", "300", "--seed", "7", "--conversion-ns", "3000")
            self.sim("--channel", "4", "--play", recording, "--play-rate", "2000",
                     "--playback", "hold", "--profile", "realistic", "--noise-lsb", "0.5",
                     "--save", saved)
            with open(saved) as f:
                config = json.load(f)
            self.assertEqual(config["channels"][4]["wave"], "recording")
            self.assertEqual(config["channels"][4]["playback"], "hold")
            self.assertEqual(config["seed"], 7)
            self.assertEqual(config["analog"]["noise_lsb"], 0.5)
            self.assertEqual(config["analog"]["offset_lsb"], 1.5)
            first = self.sim("--reset", "--load", saved)
            self.assertEqual(first["configuration"], config)
            expected = self.capture()
            self.sim("--reset")
            self.assertNotEqual(self.capture(), expected)
            self.sim("--reset", "--load", saved)
            self.assertEqual(self.capture(), expected)
            with open(saved, "w") as f:
                f.write('{"faults": ["melted"]}')
            result = run("sim", "--load", saved, env=self.env)
            self.assertEqual(result.returncode, 2)
            self.assertIn("faults[0]: 'melted' is not one of never-ready, absent", result.stderr.decode())


class SimChecks(SimBoardCase):
    """velkio sim checks every option before it changes the board, and saves
    through the careful writer of -o."""

    def test_one_bad_option_leaves_the_board_as_it_was(self):
        with tempfile.TemporaryDirectory() as tmp:
            recording = os.path.join(tmp, "r.raw")
            with open(recording, "wb") as f:
                f.write(struct.pack("<4h", 0, 500, 1000, 500))
            self.sim("--channel", "4", "--play", recording, "--play-rate", "1000")
            bad_load = os.path.join(tmp, "bad.json")
            with open(bad_load, "w") as f:
                json.dump({"bus_cycle_ns": 2000, "seed": 9,
                           "channels": [{"channel": 99, "wave": "dc"}]}, f)
            too_fast = os.path.join(tmp, "fast.json")  # faster than the board's 1 ns
            with open(too_fast, "w") as f:
                json.dump({"seed": 9, "channels": [{"channel": 1, "wave": "recording",
                                                     "volts": [0.5], "sample_rate_hz": 1e300}]}, f)
            before = self.sim()["configuration"]
            cases = [
                (["--conversion-ns", "7000", "--fault", "melted"], 2),
                (["--reset", "--seed", "5", "--abandon", "maybe"], 2),
                (["--digital-input", "7", "--dnl-lsb", "2"], 2),  # past the board's bound
                (["--conversion-ns", "7000", "--load", bad_load], 2),
                (["--seed", "5", "--channel", "4", "--amplitude", "1"], 2),  # plays a recording
                (["--reset", "--channel", "1", "--play", os.path.join(tmp, "missing.wav")], 2),
                (["--conversion-ns", "7000", "--save", os.path.join(tmp, "no", "b.json")], 1),
                (["--seed", "5", "--channel", "1", "--play", recording, "--play-rate", "1e300"], 2),
                (["--seed", "5", "--channel", "1", "--frequency", "2e9"], 2),
                (["--conversion-ns", "7000", "--load", too_fast], 2),
            ]
            for args, status in cases:
                with self.subTest(args=args):
                    result = run("sim", *args, env=self.env)
                    self.assertEqual(result.returncode, status, result.stderr.decode())
                    self.assertTrue(result.stderr.startswith(b"velkio: "), result.stderr)
                    self.assertEqual(self.sim()["configuration"], before)
            self.assertEqual(sorted(os.listdir(tmp)), ["bad.json", "fast.json", "r.raw"])

    def test_a_valid_change_then_a_bad_one_changes_nothing(self):
        """The changes before a bad value or file are not made either, board
        and state alike; a bad command line makes no board at all."""
        with tempfile.TemporaryDirectory() as tmp:
            missing = os.path.join(tmp, "missing")
            bad_config = os.path.join(tmp, "bad.json")
            with open(bad_config, "w") as f:
                f.write('{"seed": 3, "faults": ["melted"]}')
            valid = ["--reset", "--channel", "2", "--wave", "square", "--amplitude", "1",
                     "--clock", "2000000", "--digital-input", "9", "--seed", "4",
                     "--loop-analog", "3", "--profile", "realistic"]
            wrong = [["--fault", "bogus"], ["--abandon", "maybe"], ["--loop-analog", "16"],
                     ["--loop-digital", "maybe"], ["--conversion-ns", "-1"],
                     ["--bus-cycle-ns", "0"], ["--gain-error", "0.5"], ["--dnl-lsb", "1"],
                     ["--offset-lsb", "3000"], ["--phase", "nan"], ["--load", bad_config],
                     ["--load", missing], ["--play", missing], ["--play", tmp]]
            for tail in wrong:
                with self.subTest(tail=tail, board="none yet"):
                    result = run("sim", *valid, *tail, env=self.env)
                    self.assertEqual(result.returncode, 2, result.stderr.decode())
                    self.assertFalse(os.path.exists(self.path()))
            # A board in use: its state (outputs, counters, time) changed from power-on.
            ok(self, "ao", "1000", env=self.env)
            ok(self, "timer", "0", "--count", "4", env=self.env)
            ok(self, "acquire", "-n", "20", env=self.env)
            before = self.sim()
            self.assertNotEqual(before["state"]["da_word"], 0x800)
            unwritable = os.path.join(missing, "b.json")
            for tail, status in [(tail, 2) for tail in wrong] + [(["--save", unwritable], 1)]:
                with self.subTest(tail=tail):
                    result = run("sim", *valid, *tail, env=self.env)
                    self.assertEqual(result.returncode, status, result.stderr.decode())
                    self.assertEqual(self.sim(), before)
            self.assertNotEqual(self.sim(*valid)["configuration"], before["configuration"])

    def path(self):
        return "/dev/shm/velkio-sim-" + self.name

    def test_a_save_that_fails_changes_neither_board_nor_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            saved = os.path.join(tmp, "bench.json")
            ok(self, "sim", "--save", saved, env=self.env)
            kept = read_text(saved)
            recording = os.path.join(tmp, "r.raw")
            with open(recording, "wb") as f:
                f.write(struct.pack("<h", 100) * 100000)  # a configuration of megabytes
            before = self.sim()
            # Files of at most 64 KiB, a longer write refused (EFBIG) rather than killed.
            limited = ("sh", "-c", 'trap "" XFSZ; exec "$@"', "sh", "prlimit", "--fsize=65536")
            result = run("sim", "--channel", "3", "--play", recording, "--play-rate", "1000",
                         "--seed", "8", "--save", saved, env=self.env, prefix=limited)
            self.assertEqual(result.returncode, 1, result.stderr.decode())
            self.assertEqual(result.stderr.decode(),
                             "velkio: cannot write %s: file too large\n" % saved)
            self.assertEqual(read_text(saved), kept)
            self.assertEqual(sorted(os.listdir(tmp)), ["bench.json", "r.raw"])
            self.assertEqual(self.sim(), before)
            # Without the limit the same run saves what it leaves on the board.
            after = self.sim("--channel", "3", "--play", recording, "--play-rate", "1000",
                             "--seed", "8", "--save", saved)
            with open(saved) as f:
                self.assertEqual(json.load(f), after["configuration"])

    def test_save_refuses_a_block_device(self):
        with tempfile.TemporaryDirectory() as tmp:
            device = None
            if os.geteuid() == 0:
                image = os.path.join(tmp, "disk.img")
                with open(image, "wb") as f:
                    f.truncate(1 << 20)
                attach = subprocess.run(["losetup", "-f", "--show", image], capture_output=True)
                if attach.returncode == 0:
                    device = attach.stdout.decode().strip()
            if device is None:
                device = os.path.join(tmp, "block")
                try:  # a loop device's number: refused before it is ever opened
                    os.mknod(device, 0o600 | stat.S_IFBLK, os.makedev(7, 250))
                except OSError:
                    self.skipTest("no block device can be made here")
            try:
                result = run("sim", "--save", device, env=self.env)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode(),
                                 "velkio: cannot write %s: it is neither a regular file, a "
                                 "character device nor a FIFO\n" % device)
            finally:
                if device.startswith("/dev/"):
                    subprocess.run(["losetup", "-d", device])
            if device.startswith("/dev/"):
                with open(image, "rb") as f:
                    self.assertEqual(f.read(), bytes(1 << 20))

    def test_save_failures_keep_the_old_file_and_name_the_cause(self):
        result = run("sim", "--save", "/dev/full", env=self.env)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(),
                         "velkio: cannot write /dev/full: no space left on the device\n")
        if os.geteuid() != 0:
            self.skipTest("a small file system needs root")
        with tempfile.TemporaryDirectory() as tmp:
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "velkio-test", tmp],
                              capture_output=True).returncode != 0:
                self.skipTest("cannot mount a small file system")
            try:
                saved = os.path.join(tmp, "bench.json")
                ok(self, "sim", "--save", saved, env=self.env)
                kept = read_text(saved)
                # Fill the file system, then save a configuration far larger than the room left.
                try:
                    with open(os.path.join(tmp, "filler"), "wb") as f:
                        while True:
                            f.write(bytes(4096))
                            f.flush()
                except OSError:
                    pass
                recording = os.path.join(tmp, "filler")  # any bytes: int16 codes
                result = run("sim", "--channel", "3", "--play", recording, "--play-rate", "1000",
                             "--save", saved, env=self.env)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode(),
                                 "velkio: cannot write %s: no space left on the device\n" % saved)
                self.assertEqual(read_text(saved), kept)
                self.assertEqual(sorted(os.listdir(tmp)), ["bench.json", "filler"])
            finally:
                subprocess.run(["umount", tmp])


class SimLive(SimBoardCase):
    """velkio sim changes the board under a program that runs on it."""

    def test_a_running_program_sees_the_change(self):
        # A program attached to the board (through VELKIO_SIM_BOARD) reads
        # channel 3 before and after the tool changes its signal.
        self.sim("--channel", "3", "--wave", "dc", "--offset", "-1")
        child = subprocess.Popen([*EMULATOR, os.environ["VELKIO_TEST_LIVE_PROGRAM"]],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 env={**os.environ, **self.env})
        try:
            self.assertEqual(int(child.stdout.readline()), code_of(-1, 1))
            self.sim("--channel", "3", "--offset", "2")
            child.stdin.write(b"\n")
            child.stdin.flush()
            self.assertEqual(int(child.stdout.readline()), code_of(2, 1))
        finally:
            child.communicate(timeout=60)
        self.assertEqual(child.returncode, 0)


class ReadbackVolts(unittest.TestCase):
    """ao --readback gives the code it read and that code's volts at the gain
    it read with: gain code 0 without --gain, else the gain given."""
    # (--gain, output volts): the last two past the input range, read as its end.
    CASES = [(None, 1.0), (None, -7.3), (0, 3.3), (1, -3.1), (2, 1.0), (3, -0.6),
             (2, -4.0), (3, 2.0)]

    def test_volts_of_the_code_read(self):
        for gain, volts in self.CASES:
            with self.subTest(gain=gain, volts=volts):
                given = [] if gain is None else ["--gain", str(gain)]
                document = json.loads(ok(self, "ao", "--volts", str(volts), "--readback", "4",
                                         *given, "--format", "json"))
                (row,) = document["rows"]
                read_at = gain or 0
                self.assertEqual((document["gain"], document["range_volts"]),
                                 (read_at, 10.0 / 2 ** read_at))
                step = 10.0 / 2 ** read_at / 2048
                output = row["code"] * 10.0 / 2048
                self.assertEqual(row["readback_code"], code_of(output, read_at))
                self.assertAlmostEqual(row["readback_volts"], row["readback_code"] * step,
                                       delta=5e-7)  # printed to 6 decimals
                if abs(output) < 10.0 / 2 ** read_at:
                    self.assertLessEqual(abs(row["readback_volts"] - output), step / 2 + 5e-7)


class DemoTimes(unittest.TestCase):
    """The labels at the ends of the demo's charts give the times of the first
    and last samples drawn, to their four digits: the times acquire and
    trigger give the same blocks (divisor 250), at the board's clock."""
    BLOCKS = [["acquire", "-c", "0", "-n", "400", "--divisor", "250"],
              ["trigger", "-c", "0", "-n", "200", "--divisor", "250", "--level-volts", "2"]]

    def test_labels_at_the_ends(self):
        for clock in ([], ["--clock", "3000000"], ["--clock", "7000000"]):
            with self.subTest(clock=clock):
                text = ok(self, "demo", *clock, env={"COLUMNS": "90"})
                labels = [m.groups() for m in re.finditer(r"^ +(\S+) s +(\S+) s$", text, re.M)]
                self.assertEqual(len(labels), len(self.BLOCKS), text)
                for (first, last), block in zip(labels, self.BLOCKS):
                    times = [r["time_s"] for r in json.loads(
                        ok(self, *block, *clock, "--format", "json"))["rows"]]
                    for label, time in ((first, times[0]), (last, times[-1])):
                        # Half a unit of the label's fourth digit.
                        digit = 10.0 ** (math.floor(math.log10(time)) - 3) if time else 0
                        self.assertLessEqual(abs(float(label) - time), digit / 2,
                                             (label, time, block))


if __name__ == "__main__":
    toolsupport.main()
