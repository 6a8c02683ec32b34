#!/usr/bin/env python3
"""The tool's options and their parsing: usage errors and help.

Usage: test_cli.py TOOL [TestClass ...] (see toolsupport.py)
"""
import unittest

import toolsupport
from toolsupport import ok, run


class UsageErrors(unittest.TestCase):
    CASES = [
        ([], "subcommand is required"),
        (["bogus"], "unknown subcommand 'bogus'"),
        (["read", "--bogus"], "--bogus"),
        (["--bogus", "read"], "--bogus"),
        (["read", "-c", "16"], "--channel: 16 is out of range (0 to 15)"),
        (["read", "-c", "-1"], "--channel"),
        (["scan", "-c", "0,17"], "channel 17"),
        (["scan", "-c", "5-2"], "runs backwards"),
        (["read", "--gain", "4"], "--gain: 4 is out of range (0 to 3)"),
        (["--gain", "x", "read"], "--gain: 'x' is not a whole number"),
        (["read", "-n", "0"], "--count: 0 is out of range"),
        (["acquire", "-n", "12x"], "--count: '12x' is not a whole number"),
        (["acquire", "--rate", "fast"], "--rate: 'fast' is not a number"),
        (["acquire", "--rate", "1e9"], "out of the pacer's reach"),
        (["acquire", "--divisor", "0"], "--divisor"),
        (["acquire", "--divisor", "5", "--rate", "5"], "excludes"),
        (["acquire", "-c", "0,1", "-n", "600000000000000"], "exceed"),
        (["acquire", "-n", "5", "--duration", "1"], "excludes"),
        (["acquire", "--continuous", "--duration", "1"], "excludes"),
        (["burst", "--duration", "1"], "--duration"),
        (["burst", "--format", "wav"], "not paced"),
        (["read", "--format", "wav"], "read is not paced"),
        (["scan", "--format", "wav"], "scan is not paced"),
        (["ao", "1", "--format", "npy"], "applies to read, scan, acquire, trigger and burst"),
        (["acquire", "--plot", "-o", "-", "--format", "raw"], "would follow the raw data"),
        (["acquire", "--clock", "0"], "--clock: 0 is out of range"),
        (["--base", "0xfff1", "info"], "--base: 0xfff1 is out of range (0x0 to 0xfff0)"),
        (["--board", "pci", "info"], "--board"),
        (["--format", "xml", "read"], "--format"),
        (["trigger", "--level", "3000"], "--level"),
        (["trigger", "--level-volts", "9"], "outside the input range"),
        (["read", "--budget", "5"], "--budget requires --wait"),
        (["ao"], "exactly one of"),
        (["ao", "5", "--volts", "1"], "exactly one of"),
        (["ao", "3000"], "CODE"),
        (["ao", "--volts", "10"], "outside the analog output"),
        (["ao", "--wave", "sine", "--amplitude", "11"], "outside the analog output"),
        (["ao", "--wave", "sine", "--readback", "1"], "--readback applies to one value"),
        (["dio", "--write", "256"], "--write"),
        (["dio", "--board", "hw", "--loopback"], "--loopback needs --board sim"),
        (["timer", "3", "--count", "1"], "COUNTER: 3 is out of range"),
        (["timer", "2"], "--count, --rate or --stop"),
        (["timer", "1", "--rate", "100"], "counter 1 counts the pulses"),
        (["timer", "2", "--count", "0"], "--count: 0 is out of range"),
        (["info", "--plot"], "no samples to draw"),
        (["dio", "--format", "raw"], "no samples to write"),
        (["demo", "--board", "hw"], "simulated board only"),
        (["demo", "--format", "json"], "do not apply"),
        (["--board", "hw", "--sim-fault", "absent", "info"], "simulated board only"),
    ]

    def test_each_gets_a_message_and_status_2(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2, result.stderr.decode())
                self.assertEqual(result.stdout, b"")
                stderr = result.stderr.decode()
                self.assertIn(message, stderr)
                self.assertTrue(stderr.startswith("velkio: "), stderr)
                self.assertIn("--help", stderr)

    def test_help_is_complete(self):
        top = ok(self, "--help")
        for sub in ("info", "read", "scan", "acquire", "trigger", "burst", "ao", "dio",
                    "timer", "demo"):
            with self.subTest(sub=sub):
                self.assertIn("\n  " + sub + " ", top)
                text = ok(self, sub, "--help")
                self.assertIn("Usage: velkio " + sub, text)
                self.assertIn("Options of every subcommand", text)
        for option in ("--board", "--base", "--gain", "--clock", "--format", "--output",
                       "--plot", "VELKIO_LIBDIR", "10000000"):
            self.assertIn(option, top)
        self.assertIn("1.0", ok(self, "--version"))


if __name__ == "__main__":
    toolsupport.main()
