#!/usr/bin/env python3
"""The tool's options and their parsing: usage errors and help.

Usage: test_cli.py TOOL [TestClass ...] (see toolsupport.py)
"""
import fcntl
import os
import re
import unittest

import toolsupport
from toolsupport import ok, run, SimBoardFilesCase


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


class ExitStatuses(SimBoardFilesCase):
    """One exit status for each kind of end, whatever the subcommand, and the
    table of them in velkio --help (and so in the manual page)."""

    FAILED, WRONG, HELD = 1, 2, 3

    def check(self, cases, env=None, says="velkio: "):
        for args, kind, status in cases:
            with self.subTest(args=args, kind=kind):
                result = run(*args, env=env or self.env)
                self.assertEqual(result.returncode, status, result.stderr.decode())
                self.assertTrue(result.stderr.startswith(b"velkio: "), result.stderr)
                self.assertIn(says, result.stderr.decode())

    def test_help_lists_each_status_once(self):
        text = ok(self, "--help")
        self.assertIn("\nExit status:\n", text)
        section = text[text.index("\nExit status:\n"):]
        self.assertEqual(re.findall(r"^  (\S+) ", section, re.M), ["0", "1", "2", "3", "128+N"])
        for words in ("the command line is wrong", "a file the command line names",
                      "held by another process", "no board answers", "SIGTERM"):
            self.assertIn(words, " ".join(section.split()))

    def test_each_kind_of_end_across_subcommands(self):
        missing = os.path.join(self.tmp, "missing")
        nowhere = os.path.join(self.tmp, "no", "out.csv")
        codes = self.file("codes.txt", "12\nabc\n")
        config = self.file("board.json", '{"seed": "x"}')
        empty = self.file("empty.raw", b"")
        self.check([
            (["read", "-c", "16"], "a value out of range", self.WRONG),
            (["acquire", "--bogus"], "an unknown option", self.WRONG),
            (["ao", "--volts", "10"], "a value out of range", self.WRONG),
            (["dio", "--format", "raw"], "options that do not fit", self.WRONG),
            (["sim", "--fault", "bogus"], "a value the tool checks", self.WRONG),
            (["sim", "--abandon", "bogus"], "a value the tool checks", self.WRONG),
            (["sim", "--dnl-lsb", "2"], "a value past the board's bound", self.WRONG),
            (["ao", "--file", missing], "an input file that cannot be read", self.WRONG),
            (["ao", "--file", codes], "an input file that is wrong", self.WRONG),
            (["sim", "--load", missing], "an input file that cannot be read", self.WRONG),
            (["sim", "--load", config], "an input file that is wrong", self.WRONG),
            (["sim", "--channel", "0", "--play", self.tmp], "an input file that cannot be read",
             self.WRONG),
            (["sim", "--channel", "0", "--play", empty], "an input file that is wrong",
             self.WRONG),
            (["--sim-fault", "never-ready", "read"], "a time-out", self.FAILED),
            (["--sim-fault", "never-ready", "acquire", "-n", "5"], "a time-out", self.FAILED),
            (["--sim-fault", "absent", "scan"], "no board answers", self.FAILED),
            (["--sim-fault", "absent", "dio"], "no board answers", self.FAILED),
            (["acquire", "-n", "5", "-o", nowhere], "an output that cannot be written",
             self.FAILED),
            (["ao", "5", "-o", nowhere], "an output that cannot be written", self.FAILED),
            (["sim", "--save", nowhere], "an output that cannot be written", self.FAILED),
            (["sim", "--remove", "never-made-" + self.name], "no such board", self.FAILED),
        ])
        # The board's name from the environment is as wrong as from the command line.
        self.check([(["--sim-board", "a b", "info"], "a board name", self.WRONG)])
        self.check([(["info"], "a board name", self.WRONG)], env={"VELKIO_SIM_BOARD": "a b"})

    def test_a_held_board_in_every_subcommand(self):
        self.sim()  # makes the board
        with open("/dev/shm/velkio-sim-" + self.name, "rb") as board:
            fcntl.flock(board, fcntl.LOCK_EX)
            self.check([(args, "a held board", self.HELD) for args in (
                ["info"], ["read"], ["scan"], ["acquire", "-n", "5"], ["trigger"], ["burst"],
                ["ao", "5"], ["dio", "-w", "1"], ["timer", "0", "--count", "4"],
                ["sim", "--clock", "1000"], ["sim", "--remove"])],
                says="held by process %d" % os.getpid())
            # sim, the bench, works a held board: its signals may change.
            self.assertEqual(self.sim("--seed", "3")["holder"]["pid"], os.getpid())
        ok(self, "read", env=self.env)

    def test_hardware_refused_is_a_failure(self):
        result = run("--board", "hw", "info")
        if result.returncode == 0:
            self.skipTest("this machine grants port access")
        self.assertEqual(result.returncode, self.FAILED, result.stderr.decode())


if __name__ == "__main__":
    toolsupport.main()
