#!/usr/bin/env python3
"""Runs the built velkio tool and checks its output and exit status.

Usage: test_velkio_tool.py TOOL [TestClass ...]

VELKIO_EMULATOR, where set, is the command that runs the tool (a build for
another architecture: qemu-i386).

The simulated board is deterministic (its time is a count of bus cycles), so
every run with the same arguments gives the same samples. Its default signals
are the reference: channels 8-15 hold DC -3.5, -2.5, ..., +3.5 V, channel 0 a
4 V 50 Hz sine, and the digital input reads 0xA5.
"""
import csv
import ctypes
import errno
import grp
import io
import json
import math
import os
import resource
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOOL = None
EMULATOR = shlex.split(os.environ.get("VELKIO_EMULATOR", ""))
DC_VOLTS = {8 + i: -3.5 + i for i in range(8)}
BRAILLE = range(0x2800, 0x2900)


# The loader's variables, which an emulator of another architecture (itself
# a program of the host) would take for itself.
LOADER_VARIABLES = ("LD_PRELOAD", "LD_LIBRARY_PATH")


def tool_command(tool, args, env=None, prefix=()):
    """The command that runs tool with args after prefix (setpriv, say), with
    env in the tool's environment alone: env(1), just in front of the tool,
    sets it, so no program that runs before the tool gets it. Under an
    emulator, the loader's variables reach the emulated tool through
    QEMU_SET_ENV."""
    settings = dict(env or {})
    if EMULATOR:
        loader = ["%s=%s" % (name, settings.pop(name)) for name in LOADER_VARIABLES
                  if name in settings]
        if loader:
            settings["QEMU_SET_ENV"] = ",".join(loader)
    setting = ["env", *("%s=%s" % item for item in settings.items())] if settings else []
    return [*prefix, *setting, *EMULATOR, tool, *args]


def run(*args, env=None, tool=None, cwd=None, prefix=()):
    full_env = dict(os.environ)
    # Every run on a board of its own unless a test names a shared one.
    full_env["VELKIO_SIM_BOARD"] = ""
    for name in LOADER_VARIABLES:  # only ever the tool's, through tool_command
        full_env.pop(name, None)
    return subprocess.run(tool_command(tool or TOOL, args, env, prefix), capture_output=True,
                          env=full_env, timeout=120, cwd=cwd)


def ok(test, *args, env=None, cwd=None):
    """Runs the tool, expects success and nothing on standard error."""
    result = run(*args, env=env, cwd=cwd)
    test.assertEqual(result.returncode, 0, result.stderr.decode())
    test.assertEqual(result.stderr, b"")
    return result.stdout.decode()


def fails(test, *args, message):
    """Runs the tool, expects status 1 and one line on standard error naming message."""
    result = run(*args)
    test.assertEqual(result.returncode, 1, result.stderr.decode())
    lines = result.stderr.decode().splitlines()
    test.assertEqual(len(lines), 1, lines)
    test.assertIn(message, lines[0])
    return result, lines[0]


NOBODY = 65534
AS_NOBODY = ("setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups")


def run_as_nobody(*args, tool=None, env=None):
    """Runs the tool as an unprivileged user (needs root)."""
    return run(*args, tool=tool, env=env, prefix=AS_NOBODY)


def ended_with(test, process):
    """process, killed at the end of test should it still run: a continuous
    run left behind by a failed assertion would run on for ever."""
    def end():
        if process.poll() is None:
            process.kill()
            process.communicate(timeout=60)
    test.addCleanup(end)
    return process


def release_reader(fifo):
    """Lets a reader still waiting to open fifo go on (to end of file)."""
    try:
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass  # nobody is waiting


def read_text(path):
    with open(path) as f:
        return f.read()


def rows(text):
    return list(csv.DictReader(io.StringIO(text)))


def code_of(volts, gain):
    return max(-2048, min(2047, round(volts / (10.0 / 2 ** gain) * 2048)))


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
                    (row,) = rows(ok(self, "read", "-c", str(channel), "--gain", str(gain)))
                    self.assertEqual(int(row["channel"]), channel)
                    self.assertEqual(int(row["code"]), code_of(volts, gain))
                    step = 10.0 / 2 ** gain / 2048
                    self.assertAlmostEqual(float(row["volts"]), int(row["code"]) * step, places=5)
                    self.assertEqual(row["time_s"], "")

    def test_read_methods(self):
        for method in ([], ["--select"], ["--wait", "--rate", "2000"]):
            with self.subTest(method=method):
                samples = rows(ok(self, "read", "-c", "12", "-n", "4", *method, "--format", "csv"))
                self.assertEqual([int(r["index"]) for r in samples], [0, 1, 2, 3])
                self.assertEqual({int(r["code"]) for r in samples}, {code_of(0.5, 1)})

    def test_read_wait_times_come_from_the_pacer(self):
        samples = rows(ok(self, "read", "--wait", "--divisor", "1000", "-n", "3"))
        self.assertEqual([float(r["time_s"]) for r in samples], [0, 0.0004, 0.0008])

    def test_scan_lists_channels_in_order(self):
        samples = rows(ok(self, "scan"))
        self.assertEqual([int(r["channel"]) for r in samples], list(range(16)))
        for r in samples[8:]:
            self.assertEqual(int(r["code"]), code_of(DC_VOLTS[int(r["channel"])], 1))
        samples = rows(ok(self, "scan", "-c", "15,9-10,15"))
        self.assertEqual([int(r["channel"]) for r in samples], [15, 9, 10, 15])
        self.assertEqual(int(samples[0]["code"]), code_of(3.5, 1))

    def test_acquire_one_channel_is_paced(self):
        # 400 samples at 10 kHz: two periods of the 4 V, 50 Hz sine on channel 0.
        samples = rows(ok(self, "acquire", "-c", "0", "-n", "400", "--rate", "10000"))
        self.assertEqual(len(samples), 400)
        for i in (0, 1, 399):
            self.assertAlmostEqual(float(samples[i]["time_s"]), i * 1e-4, places=9)
        volts = [float(r["volts"]) for r in samples]
        self.assertAlmostEqual(max(volts), 4.0, delta=0.01)
        self.assertAlmostEqual(min(volts), -4.0, delta=0.01)
        # Two periods: the sine rises through 0 V twice.
        rising = sum(1 for a, b in zip(volts, volts[1:]) if a < 0 <= b)
        self.assertEqual(rising, 2)

    def test_acquire_scans_of_a_list(self):
        samples = rows(ok(self, "acquire", "-c", "8,15,2", "-n", "3", "--divisor", "500"))
        self.assertEqual([int(r["channel"]) for r in samples], [8, 15, 2] * 3)
        self.assertEqual([float(r["time_s"]) for r in samples],
                         [0.0] * 3 + [0.0002] * 3 + [0.0004] * 3)
        self.assertEqual({int(r["code"]) for r in samples[::3]}, {code_of(-3.5, 1)})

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
            (["--level", "500", "--falling"], 500, False),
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
        self.assertEqual({(r["channel"], r["time_s"]) for r in samples}, {("3", "")})


def wait_for_first_file(directory, size):
    """Waits (up to a minute) until the first file in directory holds more
    than size bytes; returns the names in directory."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        names = os.listdir(directory)
        if names and os.path.getsize(os.path.join(directory, names[0])) > size:
            break
        time.sleep(0.005)
    return names


def peak_rss_kib(*args):
    """Runs the tool to success; returns the highest resident memory (VmHWM,
    since its exec) seen while it ran, in KiB."""
    tool = subprocess.Popen([*EMULATOR, TOOL, *args], stdout=subprocess.DEVNULL)
    peak = 0
    while tool.poll() is None:
        try:
            with open("/proc/%d/status" % tool.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.01)
    assert tool.returncode == 0, args
    return peak


class Streaming(unittest.TestCase):
    def test_memory_stays_bounded(self):
        # 10^8 samples (200 MB of codes) in the memory of 10^6: the block
        # buffer is the only store. Bound: 8 MiB above the smaller run, and
        # 40 MiB in all where no sanitizer adds its own (some 5 MiB is
        # measured without, 26 MiB with).
        sanitized = os.environ.get("VELKIO_TEST_SANITIZED") == "1"
        # Under an emulator 10^7 (20 MB of codes, still far above the bound):
        # 10^8 would take minutes there.
        count = 10 ** 7 if EMULATOR else 10 ** 8
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "big.raw")
            small = peak_rss_kib("acquire", "-n", "1000000", "--format", "raw", "-o", path)
            big = peak_rss_kib("acquire", "-n", str(count), "--divisor", "10", "-o", path)
            self.assertEqual(os.path.getsize(path), 2 * count)  # raw, from the extension
        self.assertLess(big, small + 8 * 1024, (small, big))
        if not sanitized:
            self.assertLess(big, 40 * 1024, big)

    def test_blocks_and_their_times(self):
        # At divisor 10 (4 us) a block holds 0.25 s: 62500 samples; the
        # count runs into a second block.
        text = ok(self, "acquire", "-n", "70000", "--divisor", "10")
        samples = rows(text)
        self.assertEqual(len(samples), 70000)
        self.assertEqual([int(r["index"]) for r in samples], list(range(70000)))
        blocks = [int(r["block"]) for r in samples]
        self.assertEqual(blocks, [0] * 62500 + [1] * 7500)
        times = [float(r["time_s"]) for r in samples]
        # Exact within a block; the second block starts when the board says,
        # after the pacer is started again: a period and a little more.
        for i in (0, 1, 62499):
            self.assertAlmostEqual(times[i], i * 4e-6, places=12)
        gap = times[62500] - times[62499]
        self.assertGreater(gap, 4e-6)
        self.assertLess(gap, 4e-6 + 50e-6)
        self.assertAlmostEqual(times[69999] - times[62500], 7499 * 4e-6, places=12)
        # The first block is the capture a single block gives.
        self.assertEqual([r["code"] for r in samples[:1000]],
                         [r["code"] for r in rows(ok(self, "acquire", "-n", "1000",
                                                     "--divisor", "10"))])

    def test_a_block_holds_a_quarter_second(self):
        # Periods whose quotient into 0.25 s is a whole number in decimal but
        # not in binary (0.25 / 40e-6 computes as 6249.99...) still give the
        # whole count; multi-channel scans share the 65536-sample cap (at
        # rates a faster board follows).
        fast = ["--clock", "20000000", "--conversion-ns", "1000"]
        faster = ["--bus-cycle-ns", "100", "--conversion-ns", "300"]
        for divisor, channels, block, timing in (("500", "0", 1250, []), ("100", "0", 6250, []),
                                                 ("10", "0", 62500, []),
                                                 ("10", "0", 65536, fast),
                                                 ("100", "0,1,2", 6250, []),
                                                 ("10", "0,1,2", 21845, faster)):
            with self.subTest(divisor=divisor, channels=channels, timing=timing):
                text = ok(self, *timing, "acquire", "-n", "1", "--divisor", divisor,
                          "-c", channels, "--format", "json")
                self.assertEqual(json.loads(text)["block_scans"], block)

    def test_lengths(self):
        cases = [(["acquire", "--duration", "0.01"], 50),        # 5 kHz
                 (["acquire", "--duration", "0.5", "--rate", "1000"], 500),
                 (["acquire", "-c", "0-3", "--duration", "0.001"], 20),  # 5 scans
                 (["trigger", "-n", "3000", "--divisor", "20"], 3000),
                 (["burst", "-n", "70000"], 70000)]
        for args, count in cases:
            with self.subTest(args=args):
                result = json.loads(ok(self, *args, "--format", "json"))
                self.assertEqual((result["samples"], len(result["rows"])), (count, count))
                self.assertTrue(result["complete"])
        # A triggered capture crosses into its second block (1250 samples at
        # 5 kHz) without another search.
        samples = rows(ok(self, "trigger", "-n", "1300", "--level", "500"))
        self.assertEqual({r["block"] for r in samples}, {"0", "1"})
        self.assertGreater(int(samples[0]["code"]), 500)
        self.assertLess(int(samples[0]["code"]), 600)

    def test_time_out_and_full_disk_keep_the_samples(self):
        # A list at divisor 100, forced, outruns the scans after the first sample.
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "part.json")
            result = run("acquire", "-c", "0-15", "--divisor", "100", "--force", "-n", "3",
                         "-o", path)
            self.assertEqual(result.returncode, 1)
            self.assertIn("1 samples kept in " + path, result.stderr.decode())
            with open(path) as f:
                data = json.load(f)
            self.assertEqual((data["samples"], len(data["rows"]), data["complete"]),
                             (1, 1, False))
        result = run("acquire", "-n", "100000", "-o", "/dev/full")
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot write /dev/full: no space left on the device; 0 samples kept",
                      result.stderr.decode())

    def test_a_file_that_cannot_grow_keeps_whole_blocks(self):
        # A file size limit fails the writes as a full disk does: the file is
        # cut back to the blocks written whole and closed as a valid file.
        import wave

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (10 ** 6, 10 ** 6))

        complete = run("acquire", "-n", "1000000", "--format", "raw")
        codes = list(struct.unpack("<1000000h", complete.stdout))
        for extension in ("csv", "json", "wav"):
            with self.subTest(extension), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "big." + extension)
                result = subprocess.run([*EMULATOR, TOOL, "acquire", "-n", "1000000", "-o", path],
                                        preexec_fn=limit, capture_output=True, timeout=120)
                self.assertEqual(result.returncode, 1)
                error = result.stderr.decode()
                self.assertIn("cannot write %s: file too large; " % path, error)
                kept = int(error.split("; ")[1].split()[0])
                self.assertEqual(kept % 1250, 0)  # whole blocks of 5 kHz
                self.assertGreater(kept, 0)
                if extension == "csv":
                    got = [int(r["code"]) for r in rows(read_text(path))]
                elif extension == "json":
                    with open(path) as f:
                        got = [r["code"] for r in json.load(f)["rows"]]
                else:
                    with wave.open(path) as w:
                        frames = w.readframes(w.getnframes())
                    got = list(struct.unpack("<%dh" % (len(frames) // 2), frames))
                self.assertEqual(got, codes[:kept])


class Progress(unittest.TestCase):
    def run_on_terminal(self, *args, wait=60):
        """Runs a long capture with standard error on a terminal until its
        first progress line (or for wait seconds), then stops it; returns
        the exit status and what the terminal got."""
        import pty
        main, terminal = pty.openpty()
        with tempfile.TemporaryDirectory() as tmp:
            tool = subprocess.Popen([*EMULATOR, TOOL, "acquire", *args, "-o", os.path.join(tmp, "a.raw")],
                                    stderr=terminal)
            os.close(terminal)
            seen = b""
            # The line appears once the run has taken a second.
            deadline = time.monotonic() + wait
            while b"elapsed" not in seen and time.monotonic() < deadline and tool.poll() is None:
                seen += self.drain(main)
            tool.send_signal(signal.SIGINT)
            tool.wait(timeout=60)
            seen += self.drain(main)
            os.close(main)
        return tool.returncode, seen.decode()

    def drain(self, fd):
        import select
        data = b""
        while select.select([fd], [], [], 0.05)[0]:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
        return data

    def test_a_line_on_a_terminal(self):
        status, text = self.run_on_terminal("-n", "1000000000", "--divisor", "100")
        self.assertEqual(status, 130, text)
        line = text.split("\r")[1]
        self.assertRegex(line, r"^\d+ samples \(\d+\.\d%\), [\d.]+ s of signal, [\d.]+( k| M)? "
                               r"samples/s, elapsed 0:0\d, remaining \d+:\d\d")
        self.assertIn("stopped by SIGINT", text)

    def test_quiet(self):
        status, text = self.run_on_terminal("--continuous", "--quiet", wait=2)
        self.assertEqual(status, 130, text)
        self.assertNotIn("\r", text.replace("\r\n", "\n"))
        self.assertNotIn("samples/s", text)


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
            text = os.path.join(tmp, "codes.txt")
            with open(text, "w") as f:
                f.write("# a ramp\n-100\n\n0x10 \n2047\n")
            self.assertEqual([int(r["code"]) for r in rows(ok(self, "ao", "--file", text))],
                             [-100, 16, 2047])
            raw = os.path.join(tmp, "block.raw")
            ok(self, "acquire", "-n", "50", "--format", "raw", "-o", raw)
            with open(raw, "rb") as f:
                captured = list(struct.unpack("<50h", f.read()))
            self.assertEqual([int(r["code"]) for r in rows(ok(self, "ao", "--file", raw))],
                             captured)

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


class Formats(unittest.TestCase):
    def test_csv_header(self):
        text = ok(self, "acquire", "-n", "2")
        # Streamed acquisitions add the library block each sample came in.
        self.assertEqual(text.splitlines()[0], "index,time_s,channel,code,volts,block")
        self.assertEqual(ok(self, "read").splitlines()[0], "index,time_s,channel,code,volts")
        self.assertEqual(len(text.splitlines()), 3)

    def test_json_shape(self):
        result = json.loads(ok(self, "read", "-c", "9", "-n", "2", "--gain", "0",
                               "--format", "json"))
        for key, value in [("command", "read"), ("board", "sim"), ("base", "0x300"),
                           ("gain", 0), ("range_volts", 10), ("method", "ADChanVelk")]:
            self.assertEqual(result[key], value, key)
        self.assertEqual(result["columns"], ["index", "time_s", "channel", "code", "volts"])
        self.assertEqual(len(result["rows"]), 2)
        for i, row in enumerate(result["rows"]):
            self.assertEqual(list(row), result["columns"])
            self.assertEqual((row["index"], row["time_s"], row["channel"]), (i, None, 9))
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
        codes = [int(r["code"]) for r in rows(ok(self, *args))]
        raw = run(*args, "--format", "raw")
        self.assertEqual(raw.returncode, 0)
        self.assertEqual(list(struct.unpack("<60h", raw.stdout)), codes)


def wav_comment(path):
    """The parameters the tool writes in a WAV file's LIST INFO comment."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.index(b"ICMT") + 4
    size = struct.unpack("<I", data[at:at + 4])[0]
    return json.loads(data[at + 4:at + 4 + size].rstrip(b"\0"))


def npy_comment(path):
    """The parameters the tool writes after the dictionary of an NPY header."""
    with open(path, "rb") as f:
        data = f.read(65536)
    size = struct.unpack("<H", data[8:10])[0]
    header = data[10:10 + size].decode("latin-1")
    return json.loads(header.split("  # ", 1)[1])


def numpy_or_skip(test):
    try:
        import numpy
    except ImportError:
        test.skipTest("numpy is not installed for this Python")
    return numpy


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
                self.assertEqual(list(struct.unpack("<%dh" % len(codes), frames)), codes)
                array = numpy.load(os.path.join(tmp, "a.npy"))
                self.assertEqual(array.dtype, numpy.int16)
                shape = (len(codes),) if width == 1 else (len(codes) // width, width)
                self.assertEqual(array.shape, shape)
                self.assertEqual(array.reshape(-1).tolist(), codes)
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
        for extension in ("wav", "npy", "json", "csv"):
            with self.subTest(extension), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "cut." + extension)
                tool = ended_with(self, subprocess.Popen(
                    [*EMULATOR, TOOL, "acquire", "-c", "0,8", "--continuous", "--divisor", "100",
                     "-o", path], stderr=subprocess.PIPE))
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
                    with wave.open(path) as w:
                        got = w.readframes(w.getnframes())
                    got = list(struct.unpack("<%dh" % (len(got) // 2), got))
                elif extension == "npy":
                    got = numpy.load(path).reshape(-1).tolist()
                elif extension == "json":
                    with open(path) as f:
                        data = json.load(f)
                    self.assertEqual((data["samples"], data["complete"]), (kept, False))
                    got = [r["code"] for r in data["rows"]]
                else:
                    got = [int(r["code"]) for r in rows(read_text(path))]
                self.assertEqual(got, codes)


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
        (["read", "--format", "npy"], "applies to acquire, trigger and burst"),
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


class TimeOuts(unittest.TestCase):
    CASES = [
        (["--sim-fault", "never-ready", "acquire", "-n", "3"], "acquire timed out"),
        (["acquire", "-c", "0-15", "--divisor", "100", "--force", "-n", "3"],
         "acquire timed out"),
        (["--sim-fault", "never-ready", "read"], "read timed out: ADChanVelk"),
        (["--sim-fault", "never-ready", "read", "--select"], "read timed out: ADVelk"),
        (["read", "--wait", "--budget", "100"], "read timed out: ADWaitReadVelk"),
        (["--sim-fault", "never-ready", "scan"], "scan timed out"),
        (["trigger", "-c", "12", "--divisor", "10"], "no rising crossing"),
        (["--sim-fault", "never-ready", "ao", "1", "--readback", "2"], "ao --readback timed out"),
    ]

    def test_each_names_the_operation_with_status_1(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                if "--force" in args:
                    # A forced pacer says first that the converter cannot follow it.
                    result = run(*args)
                    self.assertEqual(result.returncode, 1, result.stderr.decode())
                    forced, line = result.stderr.decode().splitlines()
                    self.assertIn("velkio: --force: the converter cannot follow", forced)
                    self.assertIn(message, line)
                    self.assertIn("(--force ran a pacer the converter cannot follow)", line)
                else:
                    result, line = fails(self, *args, message=message)
                if args[0] in ("acquire", "trigger") and "no sample stored" not in line:
                    # A streamed acquisition keeps the samples stored before.
                    kept = int(line.split("; ")[-1].split()[0])
                    self.assertGreater(kept, 0)
                    self.assertEqual(len(rows(result.stdout.decode())), kept)
                else:
                    self.assertEqual(result.stdout, b"")


def ports_refused():
    """Whether this machine refuses the board's ports, as the tests expect."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.ioperm(0x300, 16, 1) != 0:
        return True
    libc.ioperm(0x300, 16, 0)
    return False


@unittest.skipUnless(ports_refused(), "this machine grants port access; the board is not touched")
class HardwareRefused(unittest.TestCase):
    def test_refusal_names_cause_and_remedy(self):
        for args in (["info"], ["read", "-c", "3"], ["dio", "-w", "1"], ["ao", "5"],
                     ["timer", "2", "--stop"], ["acquire", "--base", "0x300"]):
            with self.subTest(args=args):
                result = run("--board", "hw", *args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(any(remedy in lines[0] for remedy in
                                    ("CAP_SYS_RAWIO", "lockdown", "port I/O support")), lines)
                self.assertIn("0x300", lines[0])

    def test_refusal_leaves_no_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            result = run("--board", "hw", "acquire", "-o", os.path.join(tmp, "out.csv"))
            self.assertEqual(result.returncode, 1)
            self.assertEqual(os.listdir(tmp), [])


class OutputFile(unittest.TestCase):
    def test_file_holds_what_stdout_would(self):
        args = ["acquire", "-c", "5", "-n", "100"]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "block.csv")
            result = run(*args, "--output", path)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
            with open(path) as f:
                self.assertEqual(f.read(), ok(self, *args))
            self.assertEqual(os.listdir(tmp), ["block.csv"])

    def test_failures_leave_no_file_and_keep_an_old_one(self):
        failures = [["--sim-fault", "never-ready", "acquire"], ["--sim-fault", "never-ready", "scan"],
                    ["read", "-c", "99"], ["trigger", "-c", "12", "--divisor", "10"]]
        for args in failures:
            with self.subTest(args=args), tempfile.TemporaryDirectory() as tmp:
                fresh = os.path.join(tmp, "fresh.csv")
                self.assertNotEqual(run(*args, "-o", fresh).returncode, 0)
                self.assertEqual(os.listdir(tmp), [])
                old = os.path.join(tmp, "old.csv")
                with open(old, "w") as f:
                    f.write("kept\n")
                self.assertNotEqual(run(*args, "-o", old).returncode, 0)
                self.assertEqual(os.listdir(tmp), ["old.csv"])
                with open(old) as f:
                    self.assertEqual(f.read(), "kept\n")

    def test_unwritable_place_fails_before_the_board_with_the_cause(self):
        with tempfile.TemporaryDirectory() as tmp:
            cases = [("/nonexistent-dir/out.csv", "no such directory"),
                     (tmp, "is a directory"), (tmp + "/", "is a directory"),
                     ("/dev/full", "no space left"),
                     (os.path.join(tmp, "plain", "out.csv"), "not a directory")]
            with open(os.path.join(tmp, "plain"), "w"):
                pass
            for path, cause in cases:
                with self.subTest(path=path):
                    result = run("acquire", "-o", path)
                    self.assertEqual(result.returncode, 1)
                    lines = result.stderr.decode().splitlines()
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith("velkio: cannot write %s: " % path), lines)
                    self.assertIn(cause, lines[0])
            self.assertEqual(sorted(os.listdir(tmp)), ["plain"])

    def test_dash_is_standard_output(self):
        args = ["acquire", "-c", "3", "-n", "20"]
        self.assertEqual(ok(self, *args, "-o", "-"), ok(self, *args))
        with tempfile.TemporaryDirectory() as tmp:
            text = ok(self, *args, "-o", "-", cwd=tmp)
            self.assertEqual(os.listdir(tmp), [])
            self.assertEqual(len(text.splitlines()), 21)

    def test_an_existing_file_keeps_its_mode_and_links(self):
        args = ["acquire", "-n", "10"]
        expected = ok(self, *args)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "data.csv")
            with open(path, "w") as f:
                f.write("old\n")
            os.chmod(path, 0o640)
            ok(self, *args, "-o", path)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)
            self.assertEqual(read_text(path), expected)
            # A second name of the same file sees the new data: it was not replaced.
            other = os.path.join(tmp, "other-name.csv")
            os.link(path, other)
            inode = os.stat(path).st_ino
            ok(self, "acquire", "-n", "3", "-o", path)
            self.assertEqual(os.stat(path).st_ino, inode)
            self.assertEqual(read_text(other), ok(self, "acquire", "-n", "3"))
            self.assertEqual(sorted(os.listdir(tmp)), ["data.csv", "other-name.csv"])

    def test_a_symlink_is_followed(self):
        args = ["acquire", "-n", "4"]
        expected = ok(self, *args)
        with tempfile.TemporaryDirectory() as tmp:
            os.mkdir(os.path.join(tmp, "data"))
            target = os.path.join(tmp, "data", "real.csv")
            with open(target, "w") as f:
                f.write("old\n")
            os.chmod(target, 0o600)
            link = os.path.join(tmp, "link.csv")
            os.symlink("data/real.csv", link)
            ok(self, *args, "-o", link)
            self.assertTrue(os.path.islink(link))
            self.assertEqual(read_text(target), expected)
            self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
            # A dangling link creates the file it points to.
            dangling = os.path.join(tmp, "new.csv")
            os.symlink("data/made.csv", dangling)
            ok(self, *args, "-o", dangling)
            self.assertTrue(os.path.islink(dangling))
            self.assertEqual(read_text(os.path.join(tmp, "data", "made.csv")), expected)
            self.assertEqual(sorted(os.listdir(os.path.join(tmp, "data"))),
                             ["made.csv", "real.csv"])

    def test_a_fifo_is_written_directly(self):
        args = ["acquire", "-n", "3000"]  # more than a pipe holds
        expected = ok(self, *args)
        with tempfile.TemporaryDirectory() as tmp:
            fifo = os.path.join(tmp, "fifo")
            os.mkfifo(fifo)
            got = []
            reader = threading.Thread(target=lambda: got.append(read_text(fifo)), daemon=True)
            reader.start()
            try:
                ok(self, *args, "-o", fifo)
            finally:
                release_reader(fifo)
            reader.join(60)
            self.assertEqual(got, [expected])
            self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
            self.assertEqual(os.listdir(tmp), ["fifo"])

    @unittest.skipUnless(os.geteuid() == 0, "mknod and chown need root")
    def test_a_device_node_is_written_not_replaced(self):
        with tempfile.TemporaryDirectory() as tmp:
            null = os.path.join(tmp, "null")
            os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            ok(self, "acquire", "-n", "5", "-o", null)
            status = os.lstat(null)
            self.assertTrue(stat.S_ISCHR(status.st_mode))
            self.assertEqual(status.st_rdev, os.makedev(1, 3))
            self.assertEqual(os.listdir(tmp), ["null"])

    @unittest.skipUnless(os.geteuid() == 0, "chown needs root")
    def test_a_file_of_another_owner_keeps_owner_and_mode(self):
        args = ["acquire", "-n", "6"]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "theirs.csv")
            with open(path, "w") as f:
                f.write("theirs\n")
            os.chown(path, 12345, 23456)
            os.chmod(path, 0o600)
            ok(self, *args, "-o", path)  # as root
            status = os.stat(path)
            self.assertEqual((status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)),
                             (12345, 23456, 0o600))
            self.assertEqual(read_text(path), ok(self, *args))
            # Another user may not write it: the cause is given, the file kept.
            os.chmod(tmp, 0o777)
            result = run_as_nobody(*args, "-o", path)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stderr.decode(),
                             "velkio: cannot write %s: permission denied\n" % path)
            self.assertEqual(read_text(path), ok(self, *args))
            self.assertEqual(os.listdir(tmp), ["theirs.csv"])


USER_A, USER_B = 61001, 61002  # two unprivileged users, without accounts


def as_user(uid):
    return ("setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups")


def file_state(path):
    """What a run may not change: the kind, owner, mode, inode and content of
    path, without following a link; None where nothing is there."""
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return None
    content = read_text(path) if stat.S_ISREG(status.st_mode) else None
    return (stat.S_IFMT(status.st_mode), status.st_uid, stat.S_IMODE(status.st_mode),
            status.st_ino, content)


@unittest.skipUnless(os.geteuid() == 0, "needs root: other users and the kernel's settings")
class OutputProtections(unittest.TestCase):
    """In a sticky world-writable directory, with fs.protected_symlinks,
    _regular and _fifos on, -o is refused exactly where the shell's > is, as
    root and between two users, and a refused run changes nothing."""
    SETTINGS = ("protected_symlinks", "protected_regular", "protected_fifos")

    @classmethod
    def setUpClass(cls):
        cls.saved = {}
        try:
            for name in cls.SETTINGS:
                cls.saved[name] = read_text("/proc/sys/fs/" + name)
                with open("/proc/sys/fs/" + name, "w") as f:
                    f.write("1")
        except OSError as error:
            cls.tearDownClass()
            raise unittest.SkipTest("cannot set fs.%s: %s" % (name, error))

    @classmethod
    def tearDownClass(cls):
        for name, value in cls.saved.items():
            with open("/proc/sys/fs/" + name, "w") as f:
                f.write(value)

    def layout(self, tmp):
        """tmp with a sticky world-writable directory, a directory of root's
        and one of user A's, each holding a file of its owner's."""
        os.chmod(tmp, 0o755)
        for name, owner in (("shared", 0), ("root", 0), ("a", USER_A)):
            os.mkdir(os.path.join(tmp, name))
            os.chown(os.path.join(tmp, name), owner, owner)
        os.chmod(os.path.join(tmp, "shared"), 0o1777)
        for name, owner in (("root/precious.txt", 0), ("a/own.txt", USER_A)):
            path = os.path.join(tmp, name)
            with open(path, "w") as f:
                f.write("keep me\n")
            os.chown(path, owner, owner)

    # (what, who writes, who plants what at shared/out.csv, the file watched)
    CASES = [
        ("B's link to root's file", 0, ("link", USER_B, "root/precious.txt"), "root/precious.txt"),
        ("B's link to A's file", USER_A, ("link", USER_B, "a/own.txt"), "a/own.txt"),
        ("B's dangling link into root's directory", 0, ("link", USER_B, "root/made.csv"),
         "root/made.csv"),
        ("B's 0666 file, A writes", USER_A, ("file", USER_B, None), "shared/out.csv"),
        ("B's 0666 file, root writes", 0, ("file", USER_B, None), "shared/out.csv"),
        ("B's FIFO, A writes", USER_A, ("fifo", USER_B, None), "shared/out.csv"),
        ("A's link to A's file", USER_A, ("link", USER_A, "a/own.txt"), "a/own.txt"),
        ("root's link to A's file", USER_A, ("link", 0, "a/own.txt"), "a/own.txt"),
        ("A's own file", USER_A, ("file", USER_A, None), "shared/out.csv"),
    ]
    # The kernel refuses the first six: the test means nothing where it does not.
    SHELL_REFUSES = [True] * 6 + [False] * 3

    def plant(self, tmp, kind, owner, target):
        path = os.path.join(tmp, "shared", "out.csv")
        if kind == "link":
            os.symlink(os.path.join(tmp, target), path)
        elif kind == "file":
            with open(path, "w") as f:
                f.write("theirs\n")
            os.chmod(path, 0o666)
        else:
            os.mkfifo(path, 0o666)
            os.chmod(path, 0o666)
        os.lchown(path, owner, owner)
        return path

    def outcome(self, writer, case, command):
        """Runs command (given the path) as writer on a fresh layout: whether it
        was refused, and whether the watched file is as it was."""
        what, uid, (kind, owner, target), watched = case
        with tempfile.TemporaryDirectory() as tmp:
            self.layout(tmp)
            path = self.plant(tmp, kind, owner, target)
            watched = os.path.join(tmp, watched)
            before = file_state(watched)
            # A reader holds a FIFO open, so that a writer let through does not wait.
            reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK) if kind == "fifo" else None
            try:
                prefix = as_user(uid) if uid else ()
                result = command(prefix, path)
            finally:
                if reader is not None:
                    os.close(reader)
            return result, before, file_state(watched)

    def test_refused_where_the_shell_is(self):
        expected = ok(self, "read", "-c", "8")
        shell, tool = [], []
        for case in self.CASES:
            result, _, _ = self.outcome("shell", case, lambda prefix, path: subprocess.run(
                [*prefix, "sh", "-c", 'echo x > "$1"', "sh", path], capture_output=True,
                timeout=60))
            shell.append(result.returncode != 0)
            result, before, after = self.outcome("tool", case, lambda prefix, path: run(
                "read", "-c", "8", "-o", path, prefix=prefix))
            refused = result.returncode != 0
            tool.append(refused)
            with self.subTest(case=case[0]):
                if refused:
                    self.assertEqual(result.returncode, 1)
                    self.assertIn("permission denied", result.stderr.decode())
                    self.assertEqual(after, before)
                elif case[2][0] != "fifo":
                    self.assertEqual(after[4], expected)
        self.assertEqual(shell, self.SHELL_REFUSES)
        self.assertEqual(list(zip([c[0] for c in self.CASES], tool)),
                         list(zip([c[0] for c in self.CASES], shell)))


def temp_names(directory, name):
    return [n for n in os.listdir(directory) if n.startswith("." + name + ".velkio-")]


def wait_for(condition, what):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError("waited a minute for " + what)


class OutputPlaces(unittest.TestCase):
    """Where -o puts the data: through a descriptor the name stands for, under
    names up to the system's limit, in temporary files beside the target that
    later runs clean up, never in /tmp, and with every bit of the mode kept."""
    STREAM = ["acquire", "--continuous", "--divisor", "100"]

    def run_into(self, stdout, *args, prefix=()):
        full_env = {**os.environ, "VELKIO_SIM_BOARD": ""}
        return subprocess.run(tool_command(TOOL, args, prefix=prefix), stdout=stdout,
                              stderr=subprocess.PIPE, env=full_env, timeout=120)

    def test_names_of_descriptors(self):
        args = ["read", "-c", "8", "-n", "3"]
        expected = ok(self, *args).encode()
        # Into a pipe, which has no name to open.
        for name in ("/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"):
            with self.subTest(name=name):
                result = run(*args, "-o", name)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, expected, b""))
        result = run(*args, "-o", "/dev/stderr")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", expected))
        with tempfile.TemporaryDirectory() as tmp:
            # Appended to, as the shell's >> opened it.
            log = os.path.join(tmp, "log.csv")
            with open(log, "w") as f:
                f.write("first\n")
            for name in ("/dev/stdout", "/proc/self/fd/1"):
                with open(log, "ab") as out:
                    self.assertEqual(self.run_into(out, *args, "-o", name).returncode, 0)
            with open(log, "rb") as f:
                self.assertEqual(f.read(), b"first\n" + expected * 2)
            # Written at the descriptor's offset, into the file itself.
            other = os.path.join(tmp, "other-name.csv")
            os.link(log, other)
            with open(log, "r+b") as out:
                out.seek(4)
                self.assertEqual(self.run_into(out, *args, "-o", "/dev/stdout").returncode, 0)
            with open(other, "rb") as f:
                old = b"first\n" + expected * 2
                self.assertEqual(f.read(), old[:4] + expected + old[4 + len(expected):])
            self.assertEqual(sorted(os.listdir(tmp)), ["log.csv", "other-name.csv"])

    def test_names_up_to_the_systems_limit(self):
        args = ["read", "-c", "9"]
        expected = ok(self, *args)
        names = ["n" * 241, "n" * 255, "\u00e9" * 127 + "x"]  # 255 bytes of two-byte characters
        with tempfile.TemporaryDirectory() as tmp:
            for name in names:
                with self.subTest(length=len(name.encode())):
                    path = os.path.join(tmp, name)
                    ok(self, "read", "-c", "8", "-o", path)  # made
                    ok(self, *args, "-o", path)  # replaced
                    self.assertEqual(read_text(path), expected)
                    self.assertEqual(os.listdir(tmp), [name])
                    os.unlink(path)
            result = run(*args, "-o", os.path.join(tmp, "n" * 256))
            self.assertEqual(result.returncode, 1)
            self.assertIn("file name too long", result.stderr.decode())
            self.assertEqual(os.listdir(tmp), [])

    def start(self, path, prefix=(), env=None):
        return ended_with(self, subprocess.Popen(
            tool_command(TOOL, [*self.STREAM, "-o", path], env=env, prefix=prefix),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))

    def test_a_later_run_removes_temporaries_that_killed_runs_left(self):
        with tempfile.TemporaryDirectory() as tmp:
            live = self.start(os.path.join(tmp, "live.raw"))
            try:
                # Samples in its temporary file: the run is streaming, its
                # ending signals held back.
                (live_temp,) = wait_for_first_file(tmp, 4096)
                dead = self.start(os.path.join(tmp, "dead.raw"))
                (dead_temp,) = wait_for(lambda: temp_names(tmp, "dead.raw"), "the run to kill")
                dead.kill()
                dead.communicate(timeout=60)
                # Like the tool's, but not of its pattern, not a file, or not its user's.
                others = [".short.csv.velkio-Ab1", ".link.csv.velkio-Qw3rTy"]
                with open(os.path.join(tmp, others[0]), "w"):
                    pass
                os.symlink("live.raw", os.path.join(tmp, others[1]))
                if os.geteuid() == 0:
                    others.append(".theirs.csv.velkio-Ab12Cd")
                    with open(os.path.join(tmp, others[2]), "w"):
                        pass
                    os.chown(os.path.join(tmp, others[2]), USER_A, USER_A)
                self.assertIn(dead_temp, os.listdir(tmp))
                ok(self, "read", "-o", os.path.join(tmp, "later.csv"))
                names = os.listdir(tmp)
                self.assertNotIn(dead_temp, names)
                self.assertIn(live_temp, names)
                for name in others:
                    self.assertIn(name, names)
            finally:
                live.send_signal(signal.SIGINT)
                live.communicate(timeout=120)
            self.assertEqual(live.returncode, 130)
            self.assertNotIn(live_temp, os.listdir(tmp))
            self.assertGreater(os.path.getsize(os.path.join(tmp, "live.raw")), 0)

    def spool_of(self, pid, target):
        """The unnamed or removed file the run spools into, once it holds
        samples: the run is streaming, its ending signals held back."""
        found = []
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                size = os.stat("/proc/%d/fd/%s" % (pid, fd)).st_size
            except OSError:
                continue
            if link.endswith(" (deleted)") and size >= 4096:
                found.append(link)
        return found

    @unittest.skipUnless(os.geteuid() == 0, "needs root: another user")
    def test_written_in_place_with_the_spool_beside_the_target(self):
        """A target with two links, and one of another owner (whom the writer
        cannot give a replacement), is written in place; the data waits beside
        it, never in /tmp or TMPDIR."""
        with tempfile.TemporaryDirectory() as tmp, tempfile.TemporaryDirectory() as tmpdir:
            os.chmod(tmp, 0o755)
            os.mkdir(os.path.join(tmp, "linked"))
            linked = os.path.join(tmp, "linked", "out.raw")
            with open(linked, "w") as f:
                f.write("old\n")
            os.link(linked, os.path.join(tmp, "linked", "second.raw"))
            os.mkdir(os.path.join(tmp, "a"))
            os.chown(os.path.join(tmp, "a"), USER_A, USER_A)
            theirs = os.path.join(tmp, "a", "out.raw")
            with open(theirs, "w") as f:
                f.write("old\n")
            os.chown(theirs, USER_B, USER_B)
            os.chmod(theirs, 0o666)
            for path, prefix in ((linked, ()), (theirs, as_user(USER_A))):
                with self.subTest(path=path):
                    before = os.stat(path)
                    tool = self.start(path, prefix=prefix, env={"TMPDIR": tmpdir})
                    try:
                        spools = wait_for(lambda: self.spool_of(tool.pid, path), "the spool")
                        self.assertEqual([os.path.dirname(s) for s in spools],
                                         [os.path.dirname(path)], spools)
                    finally:
                        tool.send_signal(signal.SIGINT)
                        _, error = tool.communicate(timeout=120)
                    self.assertEqual(tool.returncode, 130, error)
                    Signals.assertKeptPrefix(self, path, error.decode(), signal.SIGINT)
                    after = os.stat(path)
                    self.assertEqual((after.st_ino, after.st_uid, after.st_nlink),
                                     (before.st_ino, before.st_uid, before.st_nlink))
                    self.assertEqual(os.listdir(tmpdir), [])
            self.assertEqual(sorted(os.listdir(os.path.join(tmp, "linked"))),
                             ["out.raw", "second.raw"])
            self.assertEqual(os.listdir(os.path.join(tmp, "a")), ["out.raw"])

    @unittest.skipUnless(os.geteuid() == 0, "needs root: another user")
    def test_a_replacement_keeps_set_id_and_sticky_bits(self):
        args = ["read", "-c", "10"]
        expected = ok(self, *args)
        with tempfile.TemporaryDirectory() as tmp:
            os.chmod(tmp, 0o755)
            home = os.path.join(tmp, "a")
            os.mkdir(home)
            os.chown(home, USER_A, USER_A)
            for mode in (0o4755, 0o2750, 0o6755, 0o1644):
                for uid in (USER_A, 0):
                    with self.subTest(mode=oct(mode), writer=uid):
                        path = os.path.join(home, "tool")
                        with open(path, "w") as f:
                            f.write("old\n")
                        os.chown(path, USER_A, USER_A)
                        os.chmod(path, mode)
                        inode = os.stat(path).st_ino
                        result = run(*args, "-o", path, prefix=as_user(uid) if uid else ())
                        self.assertEqual(result.returncode, 0, result.stderr.decode())
                        status = os.stat(path)
                        self.assertEqual((stat.S_IMODE(status.st_mode), status.st_uid,
                                          status.st_gid), (mode, USER_A, USER_A))
                        self.assertNotEqual(status.st_ino, inode)  # replaced, not rewritten
                        self.assertEqual(read_text(path), expected)
                        self.assertEqual(os.listdir(home), ["tool"])
                        os.unlink(path)


def installed_copy(tmp, libraries=True, helper=False):
    """The tool, and its libraries, in an install layout under tmp, which
    everyone may read: (tool, library directory, configuration file). With
    helper, the tool's copy as the hardware helper beside the libraries."""
    os.chmod(tmp, 0o755)
    prefix = os.path.join(tmp, "prefix")
    bindir = os.path.join(prefix, os.environ["VELKIO_TEST_BINDIR"])
    libdir = os.path.join(prefix, os.environ["VELKIO_TEST_LIBDIR"])
    confdir = os.path.join(prefix, os.environ["VELKIO_TEST_SYSCONFDIR"])
    for directory in (bindir, libdir, confdir):
        os.makedirs(directory, mode=0o755, exist_ok=True)
    tool = os.path.join(bindir, "velkio")
    shutil.copy(TOOL, tool)
    if libraries:
        # As installed: the SONAME a link to the file of the version.
        for name in ("libvelkio-sim.so.1", "libvelkio.so.1"):
            built = os.path.realpath(os.path.join(os.environ["VELKIO_BUILD_LIBDIR"], name))
            shutil.copy(built, libdir)
            if os.path.basename(built) != name:
                os.symlink(os.path.basename(built), os.path.join(libdir, name))
    if helper:
        os.makedirs(os.path.join(libdir, "velkio"))
        shutil.copy(TOOL, os.path.join(libdir, "velkio", "velkio-hw"))
    for root, dirs, files in os.walk(tmp):
        for name in dirs + files:
            os.chmod(os.path.join(root, name), 0o755)
    return tool, libdir, os.path.join(confdir, "velkio.conf")


def root_only_tmp():
    """A new directory that only root may change, down from /: a tool with
    more privilege than its caller trusts nothing under /tmp, which everyone
    may write."""
    path = tempfile.mkdtemp(prefix="velkio-test-", dir="/run")
    os.chmod(path, 0o755)
    return path


def refused_request(base):
    """What the recorder logs for a window asked for: asked, refused, given back."""
    return ["%s 16 1" % base, "%s 16 0" % base]


class BaseAllowed(unittest.TestCase):
    """--board hw drives only the bases velkio.conf lists (0x300 without it),
    never one on the motherboard's ports, and refuses the others before it
    asks for any port: a preloaded ioperm records every request."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.tool, _, self.config = installed_copy(self.tmp)
        logs = os.path.join(self.tmp, "logs")
        os.mkdir(logs)
        os.chmod(logs, 0o777)
        self.log = os.path.join(logs, "ioperm.log")

    def hw(self, base, *args):
        """Runs --board hw at base, as a user without CAP_SYS_RAWIO: (status,
        stderr lines, ioperm requests)."""
        if os.path.exists(self.log):
            os.unlink(self.log)
        result = run("--board", "hw", "--base", base, *args, tool=self.tool,
                     prefix=AS_NOBODY if os.geteuid() == 0 else (),
                     env={"LD_PRELOAD": os.environ["VELKIO_TEST_IOPERM_RECORDER"],
                          "VELKIO_TEST_IOPERM_LOG": self.log,
                          "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0"})
        self.assertEqual(result.stdout, b"")
        requests = read_text(self.log).splitlines() if os.path.exists(self.log) else []
        return result.returncode, result.stderr.decode().splitlines(), requests

    def assertAsked(self, base, lines):
        self.assertIn("no permission for ports %s-" % base, lines[-1])
        self.assertIn("group velkio", lines[-1])

    def write_config(self, text, mode=0o644):
        with open(self.config, "w") as f:
            f.write(text)
        os.chmod(self.config, mode)

    def test_system_ports_are_never_asked_for(self):
        commands = (["dio", "-w", "0xfe"], ["read", "--select", "-c", "5"], ["info"])
        self.write_config("0x300\n0x60\n0xcf8\n")  # listing them changes nothing
        for base in ("0x60", "0x6e", "0xf8", "0xfe", "0xcf0", "0xcf8", "0x0"):
            for args in commands:
                with self.subTest(base=base, args=args):
                    status, lines, requests = self.hw(base, *args)
                    self.assertEqual(status, 1)
                    self.assertEqual(requests, [])
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn("base %s puts the board's ports" % base, lines[0])
                    self.assertIn("motherboard", lines[0])
                    self.assertIn("even if %s lists them" % self.config, lines[0])

    def test_without_the_file_only_0x300(self):
        status, lines, requests = self.hw("0x280", "info")
        self.assertEqual((status, requests), (1, []))
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(self.config, lines[0])
        self.assertIn("only 0x300", lines[0])
        self.assertIn("'0x280'", lines[0])
        status, lines, requests = self.hw("0x300", "info")
        self.assertEqual((status, requests), (1, refused_request("0x300")))
        self.assertAsked("0x300", lines)

    @unittest.skipUnless(os.geteuid() == 0, "the file must be root's")
    def test_the_listed_bases(self):
        self.write_config("# two boards\n0x280 0x2A0   # and the usual one:\n768\n"
                          "nonsense\n0x60\n0xfff8\nx\x1b[2J\n")
        for base in ("0x280", "0x2a0", "0x300"):
            with self.subTest(base=base):
                status, lines, requests = self.hw(base, "dio")
                self.assertEqual((status, requests), (1, refused_request(base)))
                self.assertAsked(base, lines)
                # The lines that are not bases are named, and ignored.
                self.assertEqual(len(lines), 5, lines)
                self.assertIn("line 4: 'nonsense' is not a base address", lines[0])
                self.assertIn("line 5: 0x60 puts the board on the motherboard", lines[1])
                self.assertIn("line 6: 0xfff8 puts the board", lines[2])
                # The file's control bytes are never sent to the terminal as they are.
                self.assertIn("line 7: 'x\\x1b[2J' is not a base address", lines[3])
                self.assertNotIn("\x1b", "".join(lines))
        status, lines, requests = self.hw("0x220", "dio")
        self.assertEqual((status, requests), (1, []))
        self.assertIn("0x220 is not listed in " + self.config, lines[-1])
        self.assertIn("0x280, 0x2a0 and 0x300", lines[-1])
        self.assertIn("add the line '0x220'", lines[-1])

    def test_a_file_others_may_write_is_ignored(self):
        cases = [0o666, 0o646]
        if os.geteuid() == 0:
            cases += [(0o664, (0, 12345)), (0o644, (12345, 0))]
        for case in cases:
            mode, owner = case if isinstance(case, tuple) else (case, None)
            with self.subTest(mode=oct(mode), owner=owner):
                self.write_config("0x280\n", mode)
                if owner:
                    os.chown(self.config, *owner)
                status, lines, requests = self.hw("0x280", "info")
                self.assertEqual((status, requests), (1, []))
                self.assertEqual(len(lines), 2, lines)
                self.assertIn("may be written by others than root", lines[0])
                self.assertIn("only 0x300", lines[1])
                status, lines, requests = self.hw("0x300", "info")
                self.assertEqual(requests, refused_request("0x300"))


def capabilities(pid):
    """The capability sets, ids and no_new_privs of a running process."""
    fields = {}
    for line in read_text("/proc/%d/status" % pid).splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.split()
    return fields


# Under an emulator the program the kernel starts is the emulator: a file
# capability of the tool's copy would never be raised.
@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setcap") and shutil.which("setpriv")
                     and not EMULATOR, "needs root, setcap and setpriv, and no emulator")
class Privilege(unittest.TestCase):
    """A copy of the tool with cap_sys_rawio+ep, run by an unprivileged user."""

    def setUp(self):
        self.tmp = root_only_tmp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.tool, self.libdir, self.config = installed_copy(self.tmp)
        subprocess.run(["setcap", "cap_sys_rawio+ep", self.tool], check=True)
        self.foreign = os.path.join(self.tmp, "foreign")
        shutil.copytree(os.environ["VELKIO_TEST_MARKING_LIBDIR"], self.foreign)
        marks = os.path.join(self.tmp, "marks")
        os.mkdir(marks)
        os.chmod(marks, 0o777)
        self.mark = os.path.join(marks, "loaded")
        self.env = {"VELKIO_LIBDIR": self.foreign, "VELKIO_TEST_MARK": self.mark,
                    "ASAN_OPTIONS": "detect_leaks=0"}

    def test_the_environment_loads_no_code(self):
        result = run_as_nobody("info", tool=self.tool, env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertIn("VELKIO_LIBDIR is ignored", result.stderr.decode())
        (row,) = rows(result.stdout.decode())
        self.assertEqual(row["library"], os.path.join(self.libdir, "libvelkio-sim.so.1"))
        self.assertFalse(os.path.exists(self.mark))
        hw_runs = [["--board", "hw", "--base", "0x60", "info"]]
        if ports_refused():  # else the board at 0x300 would be driven
            hw_runs.append(["--board", "hw", "info"])
        for args in hw_runs:
            with self.subTest(args=args):
                result = run_as_nobody(*args, tool=self.tool, env=self.env)
                self.assertEqual(result.returncode, 1)
                self.assertFalse(os.path.exists(self.mark))
        # The same copy without the capability does load it: the mark works.
        subprocess.run(["setcap", "-r", self.tool], check=True)
        result = run_as_nobody("info", tool=self.tool, env=self.env)
        self.assertEqual(result.returncode, 1)
        self.assertIn("has no function", result.stderr.decode())
        self.assertTrue(os.path.exists(self.mark))

    def test_a_library_others_may_change_is_not_loaded(self):
        library = os.path.join(self.libdir, "libvelkio-sim.so.1")
        for path in (os.path.realpath(library), self.libdir):
            with self.subTest(path=path):
                os.chmod(path, 0o777)
                result = run_as_nobody("info", tool=self.tool, env=self.env)
                os.chmod(path, 0o755)
                self.assertEqual(result.returncode, 1)
                self.assertIn("refusing to load %s" % library, result.stderr.decode())
                self.assertIn("%s may be changed by others than root" % path,
                              result.stderr.decode())
        os.chown(library, NOBODY, 0)
        result = run_as_nobody("info", tool=self.tool, env=self.env)
        self.assertEqual(result.returncode, 1)
        self.assertIn("refusing to load", result.stderr.decode())

    def refusal(self, *args):
        """Runs the tool as nobody, expects status 1 and one line: that line."""
        env = {name: value for name, value in self.env.items() if name != "VELKIO_LIBDIR"}
        result = run_as_nobody(*args, tool=self.tool, env=env)
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertEqual(result.stdout, b"")
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertFalse(os.path.exists(self.mark))
        return lines[0]

    def test_a_path_through_a_link_is_refused(self):
        # The library directory, or the configuration's, moved aside and
        # reached through a link; the configuration a link to a file of root's
        # that holds a number (4096, which would allow base 0x1000).
        hw = ["--board", "hw", "--base", "0x1000", "info"]
        confdir = os.path.dirname(self.config)
        cases = [(self.libdir, ["info"], "refusing to load"),
                 (confdir, hw, "refusing to read " + self.config)]
        for directory, args, refusing in cases:
            with self.subTest(directory=directory):
                os.rename(directory, directory + ".real")
                os.symlink(os.path.basename(directory) + ".real", directory)
                try:
                    line = self.refusal(*args)
                finally:
                    os.unlink(directory)
                    os.rename(directory + ".real", directory)
                self.assertIn(refusing, line)
                self.assertIn("%s is a symbolic link" % directory, line)
        os.symlink("/proc/sys/net/core/somaxconn", self.config)
        line = self.refusal(*hw)
        self.assertIn("refusing to read %s" % self.config, line)
        self.assertIn("%s is a symbolic link" % self.config, line)

    def test_a_directory_a_group_may_change_is_refused(self):
        # A component of the path, not the last: a group other than root's may
        # write it (a group of root's may).
        libparent = os.path.dirname(self.libdir)
        for directory, args, refusing in [
                (libparent, ["info"], "refusing to load"),
                (os.path.dirname(self.config), ["--board", "hw", "--base", "0x280", "info"],
                 "refusing to read " + self.config)]:
            with self.subTest(directory=directory):
                os.chown(directory, 0, 12345)
                os.chmod(directory, 0o775)
                try:
                    line = self.refusal(*args)
                finally:
                    os.chown(directory, 0, 0)
                self.assertIn(refusing, line)
                self.assertIn("%s may be changed by others than root (owner uid 0, group gid "
                              "12345, mode 0775)" % directory, line)
        # A group of root's may write them.
        result = run_as_nobody("info", tool=self.tool, env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr.decode())

    @unittest.skipUnless(shutil.which("unshare"), "needs unshare")
    @unittest.skipIf(os.environ.get("VELKIO_TEST_SANITIZED") == "1",
                     "the sanitizers' runtime itself needs /proc")
    def test_without_proc_a_sentence(self):
        # /proc unmounted in a mount namespace of the run's own.
        result = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'umount -l /proc && exec "$@"', "sh",
             *tool_command(self.tool, ["info"], self.env, AS_NOBODY)],
            capture_output=True, timeout=60)
        if result.returncode != 1 and b"unshare" in result.stderr:
            self.skipTest("no mount namespace here: " + result.stderr.decode())
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("/proc must be mounted", lines[0])

    def test_only_the_installed_library_directory(self):
        for name in os.listdir(self.libdir):
            os.unlink(os.path.join(self.libdir, name))
        result = run_as_nobody("info", tool=self.tool, env=self.env)
        self.assertEqual(result.returncode, 1)
        self.assertIn("looked for " + os.path.join(self.libdir, "libvelkio-sim.so.1"),
                      result.stderr.decode())
        self.assertFalse(os.path.exists(self.mark))

    def test_no_capability_once_started_and_files_are_the_users(self):
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)
        os.chown(out, NOBODY, NOBODY)
        fifo = os.path.join(out, "fifo")
        os.mkfifo(fifo)
        os.chown(fifo, NOBODY, NOBODY)
        args = ["acquire", "-n", "20000"]  # more than the FIFO holds
        tool = subprocess.Popen(tool_command(self.tool, [*args, "-o", fifo], self.env, AS_NOBODY),
                                stderr=subprocess.PIPE)
        # Should the tool end without opening the FIFO, the reader is let go.
        threading.Thread(target=lambda: (tool.wait(), release_reader(fifo)), daemon=True).start()
        try:
            # Open once the tool has opened its output, and blocked on it.
            with open(fifo) as reader:
                status = capabilities(tool.pid)
                data = reader.read()
        finally:
            _, stderr = tool.communicate(timeout=60)
        self.assertEqual(tool.returncode, 0, stderr.decode())
        for key in ("CapInh", "CapPrm", "CapEff", "CapAmb"):
            self.assertEqual(int(status[key][0], 16), 0, key)
        self.assertEqual(status["Uid"], [str(NOBODY)] * 4)
        self.assertEqual(status["Gid"], [str(NOBODY)] * 4)
        self.assertEqual(status["NoNewPrivs"], ["1"])
        self.assertEqual(data, ok(self, *args))
        # A file it makes is the user's.
        made = os.path.join(out, "made.csv")
        result = run_as_nobody(*args, "-o", made, tool=self.tool, env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual((os.stat(made).st_uid, os.stat(made).st_gid), (NOBODY, NOBODY))
        self.assertFalse(os.path.exists(self.mark))


# Under an emulator the program the kernel starts is the emulator: a file
# capability of the helper's copy would never be raised.
@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setcap") and shutil.which("setpriv")
                     and not EMULATOR, "needs root, setcap and setpriv, and no emulator")
class Helper(unittest.TestCase):
    """An installation with the hardware helper: an ordinary tool, and its copy
    velkio-hw with cap_sys_rawio+ep that only a group may run. nobody, with
    its own group nogroup, is a member when the helper is nogroup's, and an
    outsider when it is daemon's."""

    def setUp(self):
        self.tmp = root_only_tmp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.tool, self.libdir, self.config = installed_copy(self.tmp, helper=True)
        self.helper = os.path.join(self.libdir, "velkio", "velkio-hw")

    def give_helper(self, group, capability=True):
        os.chown(self.helper, 0, group)
        os.chmod(self.helper, 0o750)
        if capability:
            subprocess.run(["setcap", "cap_sys_rawio+ep", self.helper], check=True)

    def nobody(self, *args, tool=None, env=None):
        """Runs as nobody: (status, stdout, stderr lines)."""
        result = run_as_nobody(*args, tool=tool or self.tool,
                               env={"ASAN_OPTIONS": "detect_leaks=0", **(env or {})})
        return result.returncode, result.stdout.decode(), result.stderr.decode().splitlines()

    def test_a_member_drives_the_board_through_the_helper(self):
        self.give_helper(NOBODY)
        # The helper, not the tool, asks for the ports, with the capability:
        # this machine refuses them all the same, for its own reason.
        status, out, lines = self.nobody("--board", "hw", "info")
        self.assertEqual((status, out), (1, ""), lines)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(any(reason in lines[0] for reason in ("lockdown", "port I/O support")),
                        lines)
        # The helper reads the configuration of the tool's installation, as
        # only a privileged tool does: a link is refused.
        status, out, lines = self.nobody("--board", "hw", "--base", "0x280", "info")
        self.assertEqual(status, 1)
        self.assertIn("base 0x280 is not allowed: without a usable %s" % self.config, lines[0])
        os.symlink("/proc/sys/net/core/somaxconn", self.config)
        status, out, lines = self.nobody("--board", "hw", "info")
        self.assertEqual(status, 1)
        self.assertIn("refusing to read %s" % self.config, lines[0])
        os.unlink(self.config)
        # Without its capability the helper says so (a preloaded ioperm
        # refuses the ports, as the kernel would; the privileged helper would
        # not take it).
        subprocess.run(["setcap", "-r", self.helper], check=True)
        logs = os.path.join(self.tmp, "logs")
        os.mkdir(logs)
        os.chmod(logs, 0o777)
        status, out, lines = self.nobody(
            "--board", "hw", "info",
            env={"LD_PRELOAD": os.environ["VELKIO_TEST_IOPERM_RECORDER"],
                 "VELKIO_TEST_IOPERM_LOG": os.path.join(logs, "ioperm.log"),
                 "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0"})
        self.assertEqual(status, 1)
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("no permission for ports 0x300-0x30f: the hardware helper %s lacks "
                      "CAP_SYS_RAWIO" % self.helper, lines[0])

    def test_an_outsider_is_told_to_join_the_group(self):
        self.give_helper(grp.getgrnam("daemon").gr_gid)
        status, out, lines = self.nobody("--board", "hw", "info")
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("you are not in the group daemon", lines[0])
        self.assertIn("'sudo adduser nobody daemon'", lines[0])
        self.assertIn("log in again", lines[0])
        # Everything but the hardware is theirs.
        for args in (["demo"], ["--board", "sim", "read", "-c", "0"], ["--help"]):
            with self.subTest(args=args):
                status, out, lines = self.nobody(*args)
                self.assertEqual(status, 0, lines)
                self.assertNotEqual(out, "")

    def test_the_helper_runs_hardware_commands_only(self):
        self.give_helper(NOBODY)
        for args in (["info"], ["--board", "sim", "read"], ["demo"], ["--help"], ["--version"],
                     ["sim", "--help"]):
            with self.subTest(args=args):
                status, out, lines = self.nobody(*args, tool=self.helper)
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("velkio-hw drives the board in the I/O ports only", lines[0])

    def test_a_helper_others_may_change_is_not_run(self):
        self.give_helper(NOBODY)
        os.chmod(os.path.dirname(self.helper), 0o777)
        status, out, lines = self.nobody("--board", "hw", "info")
        self.assertEqual(status, 1)
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("refusing to run the hardware helper %s: %s may be changed by others than "
                      "root" % (self.helper, os.path.dirname(self.helper)), lines[0])


class Signals(unittest.TestCase):
    """A signal stops a streamed acquisition and keeps what it captured."""
    ARGS = ["acquire", "--continuous", "--divisor", "100"]

    def start(self, path, *extra, ignore_hup=False):
        def child():
            if ignore_hup:
                signal.signal(signal.SIGHUP, signal.SIG_IGN)  # as nohup does
        tool = ended_with(self, subprocess.Popen([*EMULATOR, TOOL, *self.ARGS, *extra, "-o", path],
                                                 preexec_fn=child, stderr=subprocess.PIPE))
        # The data goes to a temporary file beside the output; once it holds
        # samples the acquisition is under way.
        names = wait_for_first_file(os.path.dirname(path), 4096)
        self.assertTrue(names[0].startswith("." + os.path.basename(path) + ".velkio-"), names)
        self.assertIsNone(tool.poll(), "the run ended by itself")
        return tool

    def stop(self, tool, signum):
        tool.send_signal(signum)
        _, error = tool.communicate(timeout=120)
        return error.decode()

    def assertKeptPrefix(self, path, error, signum):
        """path holds a whole prefix of the capture, as many samples as stderr says."""
        name = signal.Signals(signum).name
        lines = error.splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("velkio: stopped by %s: " % name), lines)
        kept = int(lines[0].split(": ")[2].split()[0])
        self.assertIn("%d samples kept in %s" % (kept, path), lines[0])
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 2 * kept)
        self.assertGreater(kept, 2048)
        # The simulated board is deterministic: the same capture run to the
        # same length gives the same samples.
        complete = run("acquire", "-n", str(kept), "--divisor", "100", "--format", "raw")
        self.assertEqual(complete.returncode, 0, complete.stderr.decode())
        self.assertEqual(data, complete.stdout)

    def test_each_signal_keeps_the_samples(self):
        for signum, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143),
                               (signal.SIGHUP, 129)):
            with self.subTest(signal=signum), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "out.raw")
                tool = self.start(path)
                error = self.stop(tool, signum)
                self.assertEqual(tool.returncode, status, error)
                self.assertEqual(os.listdir(tmp), ["out.raw"])
                self.assertKeptPrefix(path, error, signum)

    def test_sighup_under_nohup_changes_nothing(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "out.raw")
            tool = self.start(path, ignore_hup=True)
            tool.send_signal(signal.SIGHUP)
            time.sleep(0.3)
            self.assertIsNone(tool.poll(), "SIGHUP ended the run")
            error = self.stop(tool, signal.SIGTERM)
            self.assertEqual(tool.returncode, 143, error)
            self.assertKeptPrefix(path, error, signal.SIGTERM)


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
                self.assertNotIn("index,", text)  # the chart takes the place of the data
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


class SimBoardCase(unittest.TestCase):
    """A test on a shared board of its own name, removed at the end."""

    def setUp(self):
        self.name = f"tool-sim-{os.getpid()}-{self._testMethodName[5:25]}"
        self.env = {"VELKIO_SIM_BOARD": self.name}

    def tearDown(self):
        try:
            os.unlink(f"/dev/shm/velkio-sim-{self.name}")
        except FileNotFoundError:
            pass

    def sim(self, *args):
        return json.loads(ok(self, "sim", *args, env=self.env))

    def capture(self):
        return [r["code"] for r in rows(ok(self, "acquire", "-c", "0-5", "-n", "50",
                                           env=self.env))]



class InputFiles(SimBoardCase):
    """Every file the tool reads is bounded before it is read, checked whole
    before anything is applied, and refused in one sentence naming the file,
    the place and the rule; a file's control bytes never reach the terminal."""

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def file(self, name, content):
        path = os.path.join(self.tmp, name)
        with open(path, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
        return path

    def refused(self, args, message, status=1):
        """Runs the tool on the test's board: status, one line naming message, no control byte."""
        result = run(*args, env=self.env)
        text = result.stderr.decode(errors="replace")
        self.assertEqual(result.returncode, status, text)
        lines = [line for line in text.splitlines() if not line.startswith("Run 'velkio")]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(message, lines[0])
        self.assertFalse(any(c < 0x20 and c != 0x0A for c in result.stderr), result.stderr)
        return lines[0]

    def test_recordings_that_are_not_what_they_claim(self):
        # A chunk whose size wraps a 32-bit offset once made the i386 tool spin for ever.
        cases = [
            (b"RIFF\x0c\0\0\0WAVEjunk\xf8\xff\xff\xff",
             "byte 12: the chunk 'junk' of 4294967288 bytes runs past the end of the file"),
            (b"RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\0\0\x44\xac\0\0\0\0\0\0\0\0\x10\0"
             b"data\0\0\0\0", "byte 12: the fmt chunk gives 0 channels"),
            (b"RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x44\xac\0\0\0\0\0\0\0\0\x08\0"
             b"data\x01\0\0\0\x80", "format 1 with 8-bit samples"),
            (b"RIFF\x10\0\0\0WAVEdata\x02\0\0\0\0\0", "the data chunk comes before any fmt chunk"),
            (b"RIFF\x04\0\0\0WAVE", "no data chunk"),
            (b"\x01\x02\x03", "an odd number of bytes (3)"),
            (b"", "no samples"),
        ]
        for content, message in cases:
            with self.subTest(content=content):
                path = self.file("x.wav", content)
                line = self.refused(["sim", "--channel", "0", "--play", path], message)
                self.assertTrue(line.startswith("velkio: %s: " % path), line)

    def test_a_recording_past_the_bounds(self):
        too_long = self.file("long.raw", bytes(2 * (1 << 20) + 2))
        self.refused(["sim", "--channel", "0", "--play", too_long, "--play-rate", "1000"],
                     "1048577 values, more than 1048576")
        fast = self.file("fast.raw", bytes(8))
        self.refused(["sim", "--channel", "0", "--play", fast, "--play-rate", "1e300"],
                     "--play-rate: 1e300 is out of range (above 0, at most 1e+09)", status=2)
        header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 40, b"WAVE", b"fmt ", 16, 1, 1,
                             4000000000, 0, 2, 16, b"data", 4) + bytes(4)
        wav = self.file("fast.wav", header)
        self.refused(["sim", "--channel", "0", "--play", wav],
                     "a sample rate of 4e+09 Hz, above the 1e9 Hz the board plays at most")
        self.assertEqual(self.sim("--channel", "0", "--play", wav, "--play-rate", "1e9")
                         ["configuration"]["channels"][0]["sample_rate_hz"], 1e9)

    def test_files_too_large_are_refused_before_they_are_read(self):
        # Sparse: a gibibyte that takes no room. Its size alone refuses it.
        huge = os.path.join(self.tmp, "huge.raw")
        with open(huge, "wb") as f:
            f.truncate(1 << 30)
        riff = os.path.join(self.tmp, "huge.wav")
        with open(riff, "wb") as f:
            f.write(b"RIFF")
            f.truncate(1 << 30)
        self.refused(["ao", "--file", huge], "--file %s is longer than the 20000000 bytes" % huge)
        self.refused(["sim", "--channel", "0", "--play", riff],
                     "the recording %s is longer than the 64 MiB" % riff)
        self.refused(["sim", "--load", huge], "is longer than the 512 MiB")
        # What has no size is read no further than the bound.
        self.refused(["sim", "--channel", "0", "--play", "/dev/zero"],
                     "the recording /dev/zero is longer than the 64 MiB")
        self.refused(["ao", "--file", "/dev/zero"], "--file /dev/zero is longer than the 128 MiB")

    def test_files_that_cannot_be_read_say_why(self):
        missing = os.path.join(self.tmp, "missing.json")
        cases = [
            (["sim", "--load", missing],
             "cannot read the board configuration %s: No such file or directory" % missing),
            (["sim", "--load", self.tmp],
             "cannot read the board configuration %s: it is a directory, not a file" % self.tmp),
            (["ao", "--file", self.tmp], "cannot read --file %s: it is a directory" % self.tmp),
            (["sim", "--channel", "1", "--play", missing], "cannot read the recording %s" % missing),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.refused(args, message)

    def test_codes_files_name_the_line_and_escape_it(self):
        path = self.file("codes.txt", "12\n# a comment\n\x1b[31mred\n")
        self.refused(["ao", "--file", path],
                     "--file %s: line 3: '\\x1b[31mred' is not a code -2048 to 2047" % path)
        path = self.file("long.txt", "1" * 5000 + "\n")
        self.refused(["ao", "--file", path], "line 1: longer than 4096 bytes")
        path = self.file("odd.raw", b"\x01\x02\x03")
        self.refused(["ao", "--file", path], "an odd number of bytes (3)")

    def test_a_configuration_is_applied_whole_or_not_at_all(self):
        ok(self, "sim", "--channel", "2", "--wave", "sine", "--frequency", "7", env=self.env)
        before = self.sim()["configuration"]
        acquired = os.path.join(self.tmp, "acquired.json")
        ok(self, "acquire", "-n", "3", "--format", "json", "-o", acquired, env=self.env)
        cases = [
            ('{"conversion_ns":7,"faults":["never-ready"],"channels":[{"channel":0,"wave":"bogus"}]}',
             "channels[0].wave: 'bogus' is not one of dc, sine, square, triangle, sawtooth"),
            ('{"bus_cycle_ns":-1}', "bus_cycle_ns: not a whole number 1 to 4294967295"),
            ('{"clock_hz":-5}', "clock_hz: not a whole number 1 to 4294967295"),
            ('{"clock_hz":1e10}', "clock_hz: not a whole number 1 to 4294967295"),
            ('{"conversion_ns":4294967296}', "conversion_ns: not a whole number 0 to 4294967295"),
            ('{"digital_input":300}', "digital_input: not a whole number 0 to 255"),
            ('{"analog_loopback":3.9}', "analog_loopback (null or a channel): not a whole number"),
            ('{"seed":-1}', "seed: not a whole number 0 to 18446744073709551615"),
            ('{"channels":[{"channel":1e10,"wave":"dc"}]}',
             "channels[0].channel: not a whole number 0 to 15"),
            ('{"analog":{"dnl_lsb":2}}', "analog.dnl_lsb: not a number 0 to 0.9"),
            ('{"channels":[{"channel":1,"wave":"recording","volts":[1,"x"],"sample_rate_hz":5}]}',
             "channels[0].volts[1]: not a number"),
            ('{"channels":[{"channel":1,"wave":"dc","frequency_hz":-1}]}',
             "channels[0].frequency_hz: not a number 0 to 1e9"),
            ('{"channels":[{"channel":1,"wave":"sine","frequency_hz":2e9}]}',
             "channels[0].frequency_hz: not a number 0 to 1e9"),
            ('{"seed":1,"colour":"red"}', "colour: not a setting of the simulated board"),
            ("[1,2,3]", "not a JSON object"),
            ("42", "not a JSON object"),
            ("null", "not a JSON object"),
            ('{"seed": 1', "not JSON: at line 1, column 11"),
            ('{"seed": 1e999}', "a number out of any range: number overflow parsing '1e999'"),
            ("[" * 100 + "]" * 100, "nested deeper than a board's configuration is"),
            (r'{"seed":1,"\u001b[2J":1}', "\\x1b[2J: not a setting of the simulated board"),
            ('{"seed":1,"channels":5}', "channels: not a list"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                path = self.file("board.json", text)
                self.refused(["sim", "--load", path], "%s: %s" % (path, message))
                self.assertEqual(self.sim()["configuration"], before)
        # The JSON an acquisition writes is not a board's configuration: it changes nothing.
        self.refused(["sim", "--load", acquired], "not a setting of the simulated board")
        self.assertEqual(self.sim()["configuration"], before)

    def test_whole_numbers_may_be_written_as_numbers(self):
        path = self.file("board.json", '{"clock_hz": 1e6, "conversion_ns": 5000.0, '
                                       '"seed": 18446744073709551615, "analog_loopback": null}')
        config = self.sim("--load", path)["configuration"]
        self.assertEqual((config["clock_hz"], config["conversion_ns"], config["seed"]),
                         (1000000, 5000, 18446744073709551615))

    def test_a_name_that_cannot_name_a_board(self):
        rule = "cannot name a simulated board: a name is 1 to 64 letters, digits"
        self.refused(["--sim-board", "a b", "info"], "'a b' " + rule, status=2)
        result = run("info", env={"VELKIO_SIM_BOARD": "\x1b[31m"})
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(),
                         "velkio: $VELKIO_SIM_BOARD: '\\x1b[31m' " + rule +
                         ", '.', '_' or '-', not starting with '.'\n")


class SharedBoard(SimBoardCase):
    """Successive runs on one shared board behave as on one real board."""

    def exit_state(self, *args):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "state")
            ok(self, *args, env={**self.env, "VELK_SIM_EXIT_STATE": path})
            with open(path) as f:
                return {" ".join(line.split()[:2]): line.split() for line in f}

    def test_output_and_pacer_outlive_the_run_that_set_them(self):
        ok(self, "ao", "1000", "--readback", "15", env=self.env)  # wires the loopback too
        (row,) = rows(ok(self, "--gain", "0", "read", "-c", "15", env=self.env))
        self.assertEqual(row["code"], "1000")
        ok(self, "timer", "0", "--count", "4", env=self.env)
        ok(self, "timer", "1", "--count", "500", env=self.env)
        self.assertEqual(len(rows(ok(self, "read", "-c", "8", "--wait", "-n", "3",
                                     env=self.env))), 3)
        burst = rows(ok(self, "burst", "-c", "8", "-n", "4", env=self.env))
        self.assertIn(str(code_of(-3.5, 1)), [r["code"] for r in burst])
        ok(self, "timer", "0", "--stop", env=self.env)
        state = self.exit_state("info", "--no-init")
        self.assertEqual(state["counter 0"][7], "0")

    def test_the_option_names_the_board_and_private_is_the_runs_own(self):
        ok(self, "--sim-board", self.name, "timer", "0", "--count", "4")
        self.assertEqual(self.exit_state("info", "--no-init")["counter 0"][7], "1")
        private = run("--sim-board", "private", "info", "--no-init",
                      env={"VELKIO_SIM_BOARD": self.name})
        self.assertEqual(private.returncode, 0, private.stderr.decode())
        # demo and --sim-fault take a board of their own and leave the shared one be.
        ok(self, "demo", env=self.env)
        self.assertEqual(run("--sim-fault", "never-ready", "read", env=self.env).returncode, 1)
        (row,) = rows(ok(self, "read", "-c", "9", env=self.env))
        self.assertEqual(row["code"], str(code_of(-2.5, 1)))
        self.assertEqual(self.exit_state("info", "--no-init")["counter 0"][7], "1")

    def test_names_it_cannot_use(self):
        # A name on the command line that cannot be one is a usage error.
        result = run("--sim-board", "a/b", "info")
        self.assertEqual(result.returncode, 2)
        self.assertIn("'a/b' cannot name a simulated board", result.stderr.decode())
        result = run("--board", "hw", "--sim-board", self.name, "info")
        self.assertEqual(result.returncode, 2)
        self.assertIn("--sim-board applies to the simulated board only", result.stderr.decode())


class BoardRemoval(SimBoardCase):
    """sim --remove, and a board name another user took first."""

    def test_remove_takes_the_board_away_without_attaching_to_it(self):
        self.sim("--channel", "3", "--wave", "dc", "--offset", "1.5")
        path = "/dev/shm/velkio-sim-" + self.name
        self.assertTrue(os.path.exists(path))
        for args in (("--sim-board", self.name, "sim", "--remove"),  # the run's board
                     ("sim", "--remove", self.name)):
            with self.subTest(args=args):
                self.sim()  # made anew, at power-on
                self.assertEqual(ok(self, *args),
                                 "removed the simulated board %s (%s); processes attached to it "
                                 "keep it until they end\n" % (self.name, path))
                self.assertFalse(os.path.exists(path))
        _, line = fails(self, "sim", "--remove", self.name, message="cannot remove")
        self.assertIn("there is no such board (%s)" % path, line)
        # A board made by another build is removed without being looked at.
        with open(path, "wb") as f:
            f.write(b"\xff" * 100)
        ok(self, "sim", "--remove", self.name)
        self.assertFalse(os.path.exists(path))

    def test_remove_does_nothing_else(self):
        for args, message in (
                (("sim", "--remove", self.name, "--reset"), "--remove takes no other option"),
                (("--sim-board", "private", "sim", "--remove"), "this run's board is a private"),
                (("--board", "hw", "sim", "--remove", self.name), "simulated board only")):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr.decode())
        self.assertFalse(os.path.exists("/dev/shm/velkio-sim-" + self.name))

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_a_name_another_user_took_first(self):
        """Another user's file, or link, under the name of the victim's own board."""
        path = "/dev/shm/velkio-sim-user-%d" % NOBODY
        board = ("--sim-board", "user-%d" % NOBODY)  # the default name, named
        other = 4242
        self.addCleanup(lambda: os.path.lexists(path) and os.unlink(path))
        for kind in ("board", "link"):
            with self.subTest(kind=kind):
                if kind == "board":
                    made = run(*board, "sim", prefix=("setpriv", "--reuid=%d" % other, "--regid=%d" % other,
                                       "--clear-groups"))
                    self.assertEqual(made.returncode, 0, made.stderr.decode())
                else:
                    os.symlink("/etc/passwd", path)
                    os.lchown(path, other, other)
                self.assertEqual(os.lstat(path).st_uid, other)
                for args, says in ((("read", "-c", "0"), "cannot use the simulated board"),
                                   (("sim", "--remove"), "cannot remove the simulated board")):
                    result = run_as_nobody(*board, *args)
                    self.assertEqual(result.returncode, 1, result.stderr.decode())
                    lines = result.stderr.decode().splitlines()
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn(says + " user-%d: %s" % (NOBODY, path), lines[0])
                    self.assertIn("belongs to uid %d, not to you" % other, lines[0])
                    self.assertIn("rm " + path, lines[0])
                    self.assertEqual(kind == "link", "symbolic link, not a board" in lines[0])
                    self.assertEqual(os.lstat(path).st_uid, other)  # left alone
                # Root may remove it; the user then gets a board of their own.
                ok(self, *board, "sim", "--remove")
                self.assertFalse(os.path.lexists(path))
                result = run_as_nobody(*board, "read", "-c", "0")
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(os.lstat(path).st_uid, NOBODY)
                os.unlink(path)


class DamagedBoard(SimBoardCase):
    """A shared board whose file or lock another process spoilt: one sentence
    naming the file and the remedy, never a crash or a wait without end."""

    # The header's ready mark, layout words and count of acquisitions, ahead
    # of the lock, whose first word is its owner's thread id.
    LOCK_WORD = 24
    STATE = 4096  # the board's state, a page after the header

    def path(self):
        return "/dev/shm/velkio-sim-" + self.name

    def refused(self, because, *commands):
        for args in commands:
            with self.subTest(args=args):
                result = run(*args, env=self.env)
                self.assertEqual(result.returncode, 1, result.stderr.decode())
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("cannot use the simulated board %s: %s" % (self.name, because),
                              lines[0])
                self.assertIn("remove its file %s with velkio sim --remove %s"
                              % (self.path(), self.name), lines[0])
        # The remedy the sentence gives works.
        ok(self, "sim", "--remove", self.name)
        ok(self, "info", env=self.env)

    def test_files_no_board_leaves(self):
        long_ago = time.time() - 60
        for content in (b"", b"\xff" * 100, b"\0" * 8192):
            with self.subTest(size=len(content)):
                with open(self.path(), "wb") as f:
                    f.write(content)
                os.utime(self.path(), (long_ago, long_ago))  # its maker is long gone
                self.refused("the board is damaged", ("info",), ("read", "-c", "0"))

    def test_counts_out_of_range(self):
        count, rate = 0x1234, 12345.678
        with tempfile.TemporaryDirectory() as tmp:
            recording = os.path.join(tmp, "r.raw")
            with open(recording, "wb") as f:
                f.write(struct.pack("<%dh" % count, *range(count)))
            self.sim("--channel", "5", "--play", recording, "--play-rate", str(rate))
        with open(self.path(), "r+b") as f:
            (board_size,) = struct.unpack("<I", f.read(12)[8:])
            f.seek(self.STATE)
            state = f.read(board_size)
            for value, damaged in ((struct.pack("<I", count), struct.pack("<I", 0xFFFFFFFF)),
                                   (struct.pack("<d", rate), struct.pack("<d", 1e12))):
                self.assertEqual(state.count(value), 1)
                f.seek(self.STATE + state.index(value))
                f.write(damaged)
        self.refused("the board is damaged", ("info",), ("read", "-c", "5"),
                     ("acquire", "-c", "5", "-n", "10"))

    def test_a_lock_that_makes_no_progress(self):
        self.sim()
        # A live thread of another process named as the lock's owner.
        owner = ended_with(self, subprocess.Popen(["sleep", "600"]))
        with open(self.path(), "r+b") as f:
            f.seek(self.LOCK_WORD)
            f.write(struct.pack("<i", owner.pid))
        self.refused("its lock stays held by a process that makes no progress; end that "
                     "process, or", ("info",), ("read", "-c", "0"))


class Sim(SimBoardCase):
    """velkio sim shows, changes, saves and loads the board's configuration."""

    def test_changes_reach_the_next_run(self):
        shown = self.sim("--channel", "3", "--wave", "dc", "--offset", "1.5")
        self.assertEqual(shown["board"], self.name)
        self.assertEqual(shown["configuration"]["channels"][3]["wave"], "dc")
        (row,) = rows(ok(self, "read", "-c", "3", env=self.env))
        self.assertEqual(row["code"], str(code_of(1.5, 1)))
        self.sim("--fault", "never-ready")
        self.assertEqual(run("read", "-c", "3", env=self.env).returncode, 1)
        self.sim("--fault", "none", "--loop-analog", "15")
        ok(self, "ao", "1000", env=self.env)
        (row,) = rows(ok(self, "--gain", "0", "read", "-c", "15", env=self.env))
        self.assertEqual(row["code"], "1000")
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
            self.assertEqual(result.returncode, 1)
            self.assertIn("faults[0]: 'melted' is not one of never-ready, absent", result.stderr.decode())


class BoardTiming(SimBoardCase):
    """The clock, conversion time and bus cycle are settings of the board: velkio
    sim sets a shared board's, every run reads them back and keeps them."""

    def info(self, *args, env=None):
        (row,) = rows(ok(self, *args, "info", "--no-init", env=self.env if env is None else env))
        return int(row["clock_hz"]), int(row["conversion_ns"]), int(row["bus_cycle_ns"])

    def test_a_run_does_not_change_a_shared_boards_timing(self):
        cases = [(["--clock", "1000"], "--clock 1000 is not the clock", "(10000000 Hz)",
                  "velkio sim --clock 1000"),
                 (["--conversion-ns", "5000"], "--conversion-ns 5000 is not the conversion time",
                  "(4000 ns)", "velkio sim --conversion-ns 5000"),
                 (["--bus-cycle-ns", "700"], "--bus-cycle-ns 700 is not the bus cycle",
                  "(1000 ns)", "velkio sim --bus-cycle-ns 700")]
        for option, what, board, remedy in cases:
            for command in (["read", "-c", "0"], ["acquire", "-n", "2"], ["info"]):
                with self.subTest(option=option, command=command):
                    result = run(*option, *command, env=self.env)
                    self.assertEqual(result.returncode, 2, result.stderr.decode())
                    self.assertEqual(result.stdout, b"")
                    line = result.stderr.decode().splitlines()[0]
                    for part in (what, "shared simulated board " + self.name, board, remedy,
                                 "or run on a board of the run's own with --sim-board private"):
                        self.assertIn(part, line)
                    self.assertEqual(self.info(), (10000000, 4000, 1000))
        # Stating the board's own timing is no change.
        self.assertEqual(self.info("--clock", "10000000", "--conversion-ns", "4000"),
                         (10000000, 4000, 1000))
        # A board of the run's own takes the options, and the shared one stays.
        self.assertEqual(self.info("--sim-board", "private", "--clock", "1000",
                                   "--conversion-ns", "5000", "--bus-cycle-ns", "700"),
                         (1000, 5000, 700))
        self.assertEqual(self.info("--clock", "1000", "--sim-fault", "never-ready"),
                         (1000, 4000, 1000))
        self.assertEqual(self.info(), (10000000, 4000, 1000))

    def test_sim_sets_the_timing_every_later_run_uses(self):
        shown = self.sim("--clock", "4000000", "--conversion-ns", "5000")
        self.assertEqual((shown["configuration"]["clock_hz"],
                          shown["configuration"]["conversion_ns"]), (4000000, 5000))
        # Before the subcommand too; after --reset, as one of the settings.
        shown = json.loads(ok(self, "--bus-cycle-ns", "500", "sim", "--reset", "--clock",
                              "4000000", "--conversion-ns", "5000", env=self.env))
        self.assertEqual(shown["configuration"]["bus_cycle_ns"], 500)
        self.assertEqual(self.info(), (4000000, 5000, 500))
        # Rates and times come from the board's clock: divisor 1000 is 1 kHz at 4 MHz.
        result = json.loads(ok(self, "acquire", "-n", "3", "--divisor", "1000", "--format",
                               "json", env=self.env))
        self.assertEqual((result["clock_hz"], result["rate_hz"], result["conversion_ns"]),
                         (4000000, 1000, 5000))
        self.assertEqual([r["time_s"] for r in result["rows"]], [0, 0.001, 0.002])
        result = json.loads(ok(self, "acquire", "-n", "2", "--rate", "2000", "--format", "json",
                               env=self.env))
        self.assertEqual(result["divisor"], 500)
        samples = rows(ok(self, "read", "--wait", "--divisor", "1000", "-n", "3", env=self.env))
        self.assertEqual([float(r["time_s"]) for r in samples], [0, 0.001, 0.002])
        (row,) = rows(ok(self, "timer", "2", "--rate", "1000", env=self.env))
        self.assertEqual((row["count"], float(row["output_hz"])), ("4000", 1000))
        ok(self, "timer", "2", "--stop", env=self.env)


class PacerRates(SimBoardCase):
    """A pacer the converter cannot follow is refused, naming the fastest divisor
    that serves every tick; --force takes the samples and labels them at the rate
    they really come at."""

    def test_too_fast_is_refused_with_the_fastest_divisor(self):
        # At the simulated board's default timing (4 us conversions, 1 us bus
        # cycles, 10 MHz), and at others.
        cases = [(["acquire", "--divisor", "5"], "its sample", "10 (250000 Hz)"),
                 (["acquire", "--rate", "300000"], "its sample", "10 (250000 Hz)"),
                 (["acquire", "-c", "0-1", "--divisor", "39"], "its scan of 2 channels",
                  "40 (62500 Hz)"),
                 (["acquire", "-c", "0-2", "--divisor", "54"], "its scan of 3 channels",
                  "55 (45454.5 Hz)"),
                 (["acquire", "-c", "0-3", "--divisor", "10"], "its scan of 4 channels",
                  "70 (35714.3 Hz)"),
                 (["acquire", "-c", "0-7", "--divisor", "129"], "its scan of 8 channels",
                  "130 (19230.8 Hz)"),
                 (["acquire", "-c", "0-15", "--divisor", "255"], "its scan of 16 channels",
                  "256 (9765.62 Hz)"),
                 (["trigger", "--divisor", "9"], "its sample", "10 (250000 Hz)"),
                 (["read", "--wait", "--divisor", "9", "-n", "2"], "its sample",
                  "10 (250000 Hz)"),
                 (["--conversion-ns", "8000", "acquire", "--divisor", "19"], "its sample",
                  "20 (125000 Hz)"),
                 (["--clock", "20000000", "acquire", "--divisor", "10"], "its sample",
                  "20 (250000 Hz)"),
                 (["--bus-cycle-ns", "3000", "acquire", "--divisor", "14"], "its sample",
                  "15 (166667 Hz)")]
        for args, what, fastest in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2, result.stderr.decode())
                self.assertEqual(result.stdout, b"")
                line = result.stderr.decode().splitlines()[0]
                self.assertIn("is faster than the converter follows", line)
                self.assertIn("not every pacer tick delivers " + what, line)
                self.assertIn("the fastest divisor that serves every tick is " + fastest, line)
                self.assertIn("or give --force", line)
                # The divisor named serves every tick: it runs.
                divisor = fastest.split()[0]
                at = args.index("--divisor" if "--divisor" in args else "--rate")
                fixed = args[:at] + ["--divisor", divisor] + args[at + 2:]
                if fixed[0] == "trigger":
                    fixed += ["--level", "0", "-n", "3"]
                ok(self, *fixed)

    def ramp_board(self):
        """Channel 0 of the shared board plays every code once a nanosecond:
        a sample's code tells when its conversion started, modulo 4096 ns."""
        path = os.path.join(tempfile.mkdtemp(), "ramp.raw")
        self.addCleanup(shutil.rmtree, os.path.dirname(path))
        with open(path, "wb") as f:
            f.write(struct.pack("<4096h", *range(-2048, 2048)))
        self.sim("--channel", "0", "--play", path, "--play-rate", "1e9", "--playback", "hold")

    def forced(self, *args, lines=1):
        result = run(*args, "--force", env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        messages = result.stderr.decode().splitlines()
        self.assertEqual(len(messages), lines, messages)
        self.assertIn("velkio: --force: the converter cannot follow", messages[0])
        return result.stdout.decode("latin-1"), messages[0]

    def test_force_labels_the_rate_the_samples_come_at(self):
        self.ramp_board()
        # One channel at divisor 5 (2 us ticks): a 4 us conversion takes every
        # second tick. Four channels at divisor 10: a scan every sixth 4 us tick.
        for channels, divisor, period in (("0", "5", 4e-6), ("0", "9", 7.2e-6),
                                          ("0-3", "10", 24e-6), ("0-1", "39", None)):
            with self.subTest(channels=channels, divisor=divisor):
                text, message = self.forced("acquire", "-c", channels, "-n", "200",
                                            "--divisor", divisor, "--format", "json")
                result = json.loads(text)
                width = 1 if channels == "0" else int(channels.split("-")[1]) + 1
                firsts = [r for r in result["rows"] if r["channel"] == 0]
                # The truth, from the board: when each scan's first conversion started.
                gaps = {(b["code"] - a["code"]) % 4096 for a, b in zip(firsts, firsts[1:])}
                if period is None:
                    # A pacer just too fast: scans come at every tick or every
                    # second, 1.66... ticks apart on average.
                    period = result["period_s"]
                    self.assertGreater(period, 15.6e-6)
                    self.assertLess(period, 2 * 15.6e-6)
                else:
                    self.assertEqual(gaps, {round(period * 1e9) % 4096})
                    self.assertAlmostEqual(result["period_s"], period, delta=1e-9 * period)
                # JSON holds ten significant digits.
                self.assertAlmostEqual(result["rate_hz"], 1 / period, delta=1e-9 / period)
                pacer = 1e7 / (4 * int(divisor))
                self.assertAlmostEqual(result["pacer_rate_hz"], pacer, delta=1e-9 * pacer)
                self.assertIn("(%s Hz)" % ("%g" % pacer), message)
                self.assertIn("come at %g Hz" % (1 / period), message)
                times = sorted({r["time_s"] for r in result["rows"]})
                self.assertEqual(len(times), 200)
                self.assertAlmostEqual(times[-1], 199 * period, delta=1e-9 * times[-1])
                self.assertEqual(len(result["rows"]), 200 * width)

    def test_force_labels_every_format(self):
        import wave
        with tempfile.TemporaryDirectory() as tmp:
            args = ["acquire", "-n", "1000", "--divisor", "5"]
            text, _ = self.forced(*args)
            samples = rows(text)
            self.assertAlmostEqual(float(samples[999]["time_s"]), 999 * 4e-6, places=15)
            self.forced(*args, "-o", os.path.join(tmp, "a.wav"))
            self.forced(*args, "-o", os.path.join(tmp, "a.npy"))
            with wave.open(os.path.join(tmp, "a.wav")) as w:
                self.assertEqual(w.getframerate(), 250000)
            for params in (wav_comment(os.path.join(tmp, "a.wav")),
                           npy_comment(os.path.join(tmp, "a.npy"))):
                self.assertEqual((params["divisor"], params["rate_hz"], params["pacer_rate_hz"]),
                                 (5, 250000, 500000))
                self.assertAlmostEqual(params["period_s"], 4e-6, places=15)
        # Where every tick is served nothing changes, and nothing is said.
        text = ok(self, "acquire", "-n", "3", "--divisor", "10", "--force", "--format", "json")
        self.assertNotIn("pacer_rate_hz", json.loads(text))
        self.assertEqual(json.loads(text)["rate_hz"], 250000)

    def test_a_pacer_slower_than_the_library_waits_is_refused(self):
        # 128000 status reads of 1 us: 0.128 s; at a 1 kHz clock divisor 30
        # (120 ms a tick) is the slowest waited for.
        result = run("--clock", "1000", "acquire", "-n", "2")
        self.assertEqual(result.returncode, 2, result.stderr.decode())
        line = result.stderr.decode().splitlines()[0]
        self.assertIn("divisor 500 (0.5 Hz) is slower than the library waits for", line)
        self.assertIn("the slowest divisor it waits for at a clock of 1000 Hz is 30 (8.33333 Hz)",
                      line)
        ok(self, "--clock", "1000", "acquire", "-n", "2", "--divisor", "30")
        for args in (["acquire", "--divisor", "31"], ["trigger", "--divisor", "31"]):
            result = run("--clock", "1000", *args)
            self.assertEqual(result.returncode, 2, result.stderr.decode())
            self.assertIn("is slower than the library waits for", result.stderr.decode())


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
                (["--digital-input", "7", "--dnl-lsb", "2"], 1),  # refused by the board
                (["--conversion-ns", "7000", "--load", bad_load], 1),
                (["--seed", "5", "--channel", "4", "--amplitude", "1"], 2),  # plays a recording
                (["--reset", "--channel", "1", "--play", os.path.join(tmp, "missing.wav")], 1),
                (["--conversion-ns", "7000", "--save", os.path.join(tmp, "no", "b.json")], 1),
                (["--seed", "5", "--channel", "1", "--play", recording, "--play-rate", "1e300"], 2),
                (["--seed", "5", "--channel", "1", "--frequency", "2e9"], 2),
                (["--conversion-ns", "7000", "--load", too_fast], 1),
            ]
            for args, status in cases:
                with self.subTest(args=args):
                    result = run("sim", *args, env=self.env)
                    self.assertEqual(result.returncode, status, result.stderr.decode())
                    self.assertTrue(result.stderr.startswith(b"velkio: "), result.stderr)
                    self.assertEqual(self.sim()["configuration"], before)
            self.assertEqual(sorted(os.listdir(tmp)), ["bad.json", "fast.json", "r.raw"])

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


class AbsentBoard(SimBoardCase):
    """Where no board answers (status, data and digital input read all ones,
    as an empty bus does), every subcommand that reads the board stops with
    info's sentence before it writes anything; those that only write it run
    as before."""

    SENTENCE = ("velkio: no board answers at ports 0x300-0x30f: status, data and digital input "
                "read all ones, as an empty bus does; check that the board is fitted and that "
                "its address switches match --base.")
    TABLE = [  # (arguments, formats); "" is the extension-less default, csv
        (["read"], ["csv", "json", "raw"]),
        (["read", "-c", "3", "-n", "50", "--select"], ["csv", "raw"]),
        (["read", "--wait", "--divisor", "100", "-n", "10"], ["csv", "json"]),
        (["scan", "-c", "0-15"], ["csv", "json", "raw"]),
        (["acquire", "-n", "100000"], ["csv", "json", "raw", "wav", "npy"]),
        (["acquire", "-c", "0-3", "--continuous"], ["csv", "wav"]),
        (["trigger", "-c", "2", "-n", "100"], ["csv", "json", "raw", "wav", "npy"]),
        (["burst", "-n", "1000"], ["csv", "json", "raw", "npy"]),
        (["dio"], ["csv", "json"]),
        (["dio", "-w", "5", "-r"], ["csv", "json"]),
        (["ao", "100", "--readback", "2"], ["csv", "json", "raw"]),
        (["info"], ["csv", "json"]),
        (["info", "--no-init"], ["csv"]),
    ]

    def assert_refused(self, result):
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertEqual(result.stderr.decode().splitlines(), [self.SENTENCE])
        self.assertEqual(result.stdout, b"")

    def test_every_reader_stops_before_any_output(self):
        for args, formats in self.TABLE:
            for form in formats:
                with self.subTest(args=args, format=form), \
                        tempfile.TemporaryDirectory() as tmp:
                    # A new file, and an old one that must stay as it was.
                    self.assert_refused(run("--sim-fault", "absent", *args,
                                            "-o", os.path.join(tmp, "new." + form)))
                    old = os.path.join(tmp, "old." + form)
                    with open(old, "w") as f:
                        f.write("old\n")
                    self.assert_refused(run("--sim-fault", "absent", *args, "-o", old))
                    self.assertEqual(os.listdir(tmp), ["old." + form])
                    self.assertEqual(read_text(old), "old\n")
                    self.assert_refused(run("--sim-fault", "absent", "--format", form, *args))
            if args[0] not in ("dio", "info"):
                with self.subTest(args=args, plot=True):
                    self.assert_refused(run("--sim-fault", "absent", *args, "--plot"))

    def test_a_shared_board_without_its_board_and_other_bases(self):
        # The fault set on the board itself, as a real machine without the board shows it.
        self.sim("--fault", "absent")
        for args in (["read"], ["acquire", "-n", "10"], ["dio"]):
            with self.subTest(args=args):
                self.assert_refused(run(*args, env=self.env))
        result = run("--sim-fault", "absent", "--base", "0x280", "scan")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode().splitlines(),
                         [self.SENTENCE.replace("0x300-0x30f", "0x280-0x28f")])

    def test_writers_are_not_stopped(self):
        # Nothing they do reads the board: there is nothing to check.
        for args in (["dio", "-w", "5"], ["ao", "100"], ["ao", "--wave", "sine"],
                     ["timer", "2", "--count", "100"], ["timer", "0", "--stop"]):
            with self.subTest(args=args):
                ok(self, "--sim-fault", "absent", *args)

    def test_a_board_whose_input_reads_all_ones_is_there(self):
        # All ones on the digital input alone is a board: the converter, asked
        # then, answers. With the pacer left running the results it makes are
        # still read.
        self.sim("--digital-input", "0xff")
        ok(self, "timer", "0", "--count", "4", env=self.env)
        ok(self, "timer", "1", "--count", "500", env=self.env)
        self.assertEqual(len(rows(ok(self, "read", "-c", "8", "--wait", "-n", "3",
                                     env=self.env))), 3)
        (row,) = rows(ok(self, "read", "-c", "9", env=self.env))
        self.assertEqual(row["code"], str(code_of(-2.5, 1)))
        self.assertEqual(len(rows(ok(self, "scan", "-c", "8-11", env=self.env))), 4)
        self.assertEqual(len(rows(ok(self, "acquire", "-c", "8", "-n", "20", env=self.env))), 20)
        (row,) = rows(ok(self, "dio", env=self.env))
        self.assertEqual(row["value"], "255")


def blocked_in_write(pid):
    """Whether the process is asleep in write(2) (x86-64's number 1, i386's 4;
    an emulated i386 process shows its emulator's host call): a run of the
    tool writes between its calls of the library, never while it holds the
    board's lock for an access."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split(" ", 1)[0] in ("1", "4")
    except OSError:
        return False


def tool_process(args, env):
    """The tool started with args and env, its output and messages piped."""
    full_env = {name: value for name, value in os.environ.items() if name not in LOADER_VARIABLES}
    full_env["VELKIO_SIM_BOARD"] = ""
    return subprocess.Popen(tool_command(TOOL, args, env), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env)


def let_go(test, process):
    """Ends a holder that waits for a line (or the end) on its standard input."""
    out, err = process.communicate(b"\n", timeout=60)
    test.assertEqual(process.returncode, 0, err)
    return out


class BoardHold(SimBoardCase):
    """A run holds its shared board for as long as it drives it, as does an
    application attached through VELKIO_SIM_BOARD: another run on a held
    board is turned away at once, naming the holder, or waits with
    --wait-board; the bench (sim) shows the holder and works the board all the
    same. Every holder below holds until the test lets it go."""

    TURNED_AWAY = "; wait for it with --wait-board, or use another board with --sim-board NAME"

    def path(self):
        return "/dev/shm/velkio-sim-" + self.name

    def app(self, env=None):
        """The program read_channel_twice on the board, held from its library's
        load; it has printed its first sample once holder() shows it."""
        return ended_with(self, subprocess.Popen(
            [*EMULATOR, os.environ["VELKIO_TEST_LIVE_PROGRAM"]], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env={**os.environ, **self.env, **(env or {})}))

    def holder(self):
        return self.sim()["holder"]

    def flock_holder(self, *args):
        """util-linux flock(1) holding the board's file, as any program may,
        with a command line ending in args, until its standard input ends."""
        process = ended_with(self, subprocess.Popen(["flock", self.path(), "sh", "-c", "read x",
                                                     *args], stdin=subprocess.PIPE))
        wait_for(lambda: (self.holder() or {}).get("pid") == process.pid, "flock to hold the board")
        return process

    def turned_away(self, *args, holder):
        """Runs the tool on the board: refused, in one line naming holder; the line."""
        result = run(*args, env=self.env)
        self.assertEqual((result.returncode, result.stdout), (1, b""), result.stderr.decode())
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("velkio: the simulated board %s is held by process %d ("
                                            % (self.name, holder)), lines[0])
        self.assertTrue(lines[0].endswith(")" + self.TURNED_AWAY), lines[0])
        return lines[0]

    def test_an_application_turns_runs_away_but_not_the_bench(self):
        self.sim("--channel", "3", "--wave", "dc", "--offset", "1")
        app = self.app()
        self.assertEqual(int(app.stdout.readline()), code_of(1, 1))
        for args in (["read", "-c", "3"], ["ao", "1000"], ["acquire", "-c", "0", "-n", "10"],
                     ["timer", "0", "--count", "4"], ["info"], ["dio", "-w", "3"]):
            with self.subTest(args=args):
                self.assertIn("read_channel_twice", self.turned_away(*args, holder=app.pid))
        # The bench shows the holder, and changes the board under it.
        shown = self.sim("--channel", "3", "--offset", "2")
        self.assertEqual(shown["holder"]["pid"], app.pid)
        self.assertIn("read_channel_twice", shown["holder"]["command"])
        self.assertEqual(shown["state"]["da_word"], 0x800, "a run turned away changed the board")
        self.assertEqual(shown["state"]["counters"][0]["running"], False)
        # But not its timing, which the holder's samples are timed by.
        for args in (["--clock", "1000"], ["--conversion-ns", "9000"], ["--bus-cycle-ns", "500"]):
            with self.subTest(args=args):
                fails(self, "--sim-board", self.name, "sim", *args,
                      message="cannot change the timing of the simulated board %s while "
                      "it is held by process %d (" % (self.name, app.pid))
        ok(self, "--sim-board", self.name, "sim", "--clock", "10000000")  # its own timing: no change
        self.assertEqual(self.sim()["configuration"]["clock_hz"], 10000000)
        _, line = fails(self, "sim", "--remove", self.name,
                        message="cannot remove the simulated board %s: it is held by process %d ("
                        % (self.name, app.pid))
        self.assertTrue(line.endswith("; remove it once that process has left it"), line)
        self.assertTrue(os.path.exists(self.path()))
        ok(self, "--sim-board", "private", "ao", "1000")  # a board of the run's own
        self.assertEqual(int(let_go(self, app)), code_of(2, 1))
        self.assertIsNone(self.holder())
        ok(self, "ao", "1000", env=self.env)
        ok(self, "sim", "--remove", self.name)

    def test_a_run_holds_until_it_ends_even_killed(self):
        first = ended_with(self, tool_process(["acquire", "-c", "0", "-n", "10000000",
                                               "--format", "raw"], self.env))
        # Its samples left unread, it stays in the middle of its run.
        wait_for(lambda: (self.holder() or {}).get("pid") == first.pid, "the first run to hold")
        line = self.turned_away("read", "-c", "0", holder=first.pid)
        self.assertIn("acquire -c 0 -n 10000000 --format raw)", line)
        # Killed between two accesses: an emulator without robust lists (qemu-user)
        # would leave the lock of an access it died in held.
        wait_for(lambda: blocked_in_write(first.pid), "the first run to wait for its reader")
        first.kill()
        first.communicate(timeout=60)
        self.assertIsNone(self.holder(), "a killed run left its hold behind")
        ok(self, "read", "-c", "0", env=self.env)

    def test_wait_board_waits_for_the_holder_then_runs(self):
        self.sim("--channel", "3", "--wave", "dc", "--offset", "-2")
        app = self.app()
        app.stdout.readline()
        waiter = ended_with(self, tool_process(["--wait-board", "read", "-c", "3"], self.env))
        said = waiter.stderr.readline().decode()
        self.assertTrue(said.startswith("velkio: waiting for the simulated board %s, held by "
                                        "process %d (" % (self.name, app.pid)), said)
        self.assertIn("read_channel_twice", said)
        self.assertIsNone(waiter.poll(), "went on while the board was held")
        let_go(self, app)
        out, err = waiter.communicate(timeout=60)
        self.assertEqual(waiter.returncode, 0, err.decode())
        self.assertEqual(err, b"", "said more than once that it waits")
        (row,) = rows(out.decode())
        self.assertEqual(row["code"], str(code_of(-2, 1)))

    def test_an_application_on_a_held_board_stops_or_waits(self):
        self.sim("--channel", "3", "--wave", "dc", "--offset", "0.5")
        first = self.app()
        first.stdout.readline()
        second = self.app()
        out, err = second.communicate(timeout=60)
        self.assertEqual((second.returncode, out), (1, b""), "ran on a held board")
        lines = err.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("velkio-sim: the simulated board %s is held by process "
                                            "%d (" % (self.name, first.pid)), lines[0])
        self.assertTrue(lines[0].endswith("); wait for it with VELKIO_SIM_WAIT=1, or use another "
                                          "board with VELKIO_SIM_BOARD=NAME"), lines[0])
        # A run of the tool is an application like any other to the one that waits.
        let_go(self, first)
        holding = ended_with(self, tool_process(["acquire", "-c", "0", "-n", "10000000",
                                                 "--format", "raw"], self.env))
        wait_for(lambda: (self.holder() or {}).get("pid") == holding.pid, "the run to hold")
        third = self.app({"VELKIO_SIM_WAIT": "1"})
        said = third.stderr.readline().decode()
        self.assertTrue(said.startswith("velkio-sim: waiting for the simulated board %s, held by "
                                        "process %d (" % (self.name, holding.pid)), said)
        self.assertIsNone(third.poll(), "went on while the board was held")
        wait_for(lambda: blocked_in_write(holding.pid), "the run to wait for its reader")
        holding.kill()
        holding.communicate(timeout=60)
        self.assertEqual(int(third.stdout.readline()), code_of(0.5, 1), "ran once let go")
        self.assertEqual(self.holder()["pid"], third.pid)
        let_go(self, third)

    def test_the_holders_command_line_is_escaped_and_bounded(self):
        self.sim()
        for arg, shown in (("\x1b[2J\\", "\\x1b[2J\\x5c"), ("\u00e9 t", "\\xc3\\xa9 t"),
                           ("x" * 5000, None)):
            with self.subTest(arg=arg[:10]):
                holder = self.flock_holder(arg)
                line = self.turned_away("info", holder=holder.pid)
                command = self.holder()["command"]
                self.assertIn("(%s)" % command, line)
                self.assertNotIn("\x1b", line)
                if shown is not None:
                    self.assertEqual(command, "flock %s sh -c read x %s" % (self.path(), shown))
                else:  # cut to the 255 characters of the library's answer
                    self.assertEqual(len(command), 255)
                    self.assertEqual(command, ("flock %s sh -c read x " % self.path()
                                               + "x" * 255)[:252] + "...")
                let_go(self, holder)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
class HardwareHold(unittest.TestCase):
    """The board in the I/O ports is held through its lock file, taken after
    the base is allowed and before any port is asked for. The tool runs as an
    unprivileged user, a preloaded ioperm recording each request and refusing
    it, on a base of its own (0x3a0) that no other test drives."""

    BASE = "0x3a0"
    LOCK = "/run/lock/velkio-0x3a0"

    def setUp(self):
        if not os.path.isdir("/run/lock"):
            os.makedirs("/run/lock")
            os.chmod("/run/lock", 0o1777)
            self.addCleanup(os.rmdir, "/run/lock")
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.tool, _, config = installed_copy(self.tmp)
        with open(config, "w") as f:
            f.write(self.BASE + "\n")
        os.chmod(config, 0o644)
        logs = os.path.join(self.tmp, "logs")
        os.mkdir(logs)
        os.chmod(logs, 0o777)
        self.log = os.path.join(logs, "ioperm.log")
        self.remove_lock()
        self.addCleanup(self.remove_lock)

    def remove_lock(self):
        if os.path.lexists(self.LOCK):
            os.unlink(self.LOCK)

    def hw_command(self, *args, umask="022"):
        if os.path.exists(self.log):
            os.unlink(self.log)
        return tool_command(self.tool, ["--board", "hw", "--base", self.BASE, *args],
                            {"LD_PRELOAD": os.environ["VELKIO_TEST_IOPERM_RECORDER"],
                             "VELKIO_TEST_IOPERM_LOG": self.log,
                             "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0"},
                            prefix=("sh", "-c", 'umask %s && exec "$@"' % umask, "sh", *AS_NOBODY))

    def requests(self):
        return read_text(self.log).splitlines() if os.path.exists(self.log) else []

    def hw(self, *args, umask="022"):
        """(status, stderr lines, ioperm requests) of a run at BASE."""
        result = subprocess.run(self.hw_command(*args, umask=umask), capture_output=True,
                                timeout=120)
        self.assertEqual(result.stdout, b"")
        return result.returncode, result.stderr.decode().splitlines(), self.requests()

    def held(self):
        """The lock file, held by this process until closed."""
        f = open(self.LOCK, "a")
        fcntl_flock(f, exclusive=True)
        self.addCleanup(f.close)
        return f

    def assertPortsAsked(self, status, lines, requests):
        self.assertEqual((status, requests), (1, refused_request(self.BASE)))
        self.assertIn("no permission for ports %s-" % self.BASE, lines[-1])

    def test_a_held_board_is_refused_before_any_port(self):
        lock = self.held()
        status, lines, requests = self.hw("info")
        self.assertEqual((status, requests), (1, []))
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("velkio: the board at %s is held by process %d ("
                                            % (self.BASE, os.getpid())), lines[0])
        self.assertIn("test_velkio_tool.py", lines[0])
        self.assertTrue(lines[0].endswith("); wait for it with --wait-board"), lines[0])
        lock.close()
        self.assertPortsAsked(*self.hw("info"))

    def test_wait_board_waits_for_the_holder(self):
        lock = self.held()
        waiter = ended_with(self, subprocess.Popen(self.hw_command("--wait-board", "dio"),
                                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        said = waiter.stderr.readline().decode()
        self.assertTrue(said.startswith("velkio: waiting for the board at %s, held by process %d ("
                                        % (self.BASE, os.getpid())), said)
        self.assertIsNone(waiter.poll(), "went on while the board was held")
        self.assertEqual(self.requests(), [], "asked for ports while the board was held")
        lock.close()
        out, err = waiter.communicate(timeout=60)
        self.assertEqual(out, b"")
        self.assertPortsAsked(waiter.returncode, err.decode().splitlines(), self.requests())

    def test_the_lock_file_is_made_as_the_caller(self):
        # Readable by all whatever the caller's umask: every user opens it to hold the board.
        self.assertPortsAsked(*self.hw("info", umask="077"))
        status = os.lstat(self.LOCK)
        self.assertTrue(stat.S_ISREG(status.st_mode))
        self.assertEqual((status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)),
                         (NOBODY, NOBODY, 0o644))
        # A tool that is set-group-ID makes it as its caller too, not in its group.
        self.remove_lock()
        tmp = root_only_tmp()
        self.addCleanup(shutil.rmtree, tmp)
        tool, _, config = installed_copy(tmp)
        with open(config, "w") as f:
            f.write(self.BASE + "\n")
        os.chmod(config, 0o644)
        os.chown(tool, 0, 0)
        os.chmod(tool, 0o2755)
        result = run("--board", "hw", "--base", self.BASE, "info", tool=tool, prefix=AS_NOBODY,
                     env={"ASAN_OPTIONS": "detect_leaks=0"})
        # Past the lock: refused the ports (it has no capability), or they are not there.
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertIn("ports %s-" % self.BASE, result.stderr.decode())
        status = os.lstat(self.LOCK)
        self.assertEqual((status.st_uid, status.st_gid), (NOBODY, NOBODY))

    def test_what_is_not_a_lock_file_is_refused(self):
        target = os.path.join(self.tmp, "target")
        for kind, says in (("symlink", "is a symbolic link: refusing to follow it"),
                           ("dangling symlink", "is a symbolic link: refusing to follow it"),
                           ("fifo", "is not a regular file: refusing to use it"),
                           ("directory", "is not a regular file: refusing to use it")):
            with self.subTest(kind=kind):
                self.remove_lock()
                if os.path.exists(target):
                    os.unlink(target)
                if kind == "symlink":
                    with open(target, "w"):
                        pass
                if kind.endswith("symlink"):
                    # The caller's own link, which the kernel would follow for them.
                    os.symlink(target, self.LOCK)
                    os.lchown(self.LOCK, NOBODY, NOBODY)
                elif kind == "fifo":
                    os.mkfifo(self.LOCK)
                    os.chown(self.LOCK, NOBODY, NOBODY)
                else:
                    os.mkdir(self.LOCK)
                    self.addCleanup(lambda: os.path.isdir(self.LOCK) and os.rmdir(self.LOCK))
                status, lines, requests = self.hw("info")
                self.assertEqual((status, requests), (1, []))
                self.assertEqual(lines, ["velkio: the lock file %s of the board at %s %s; remove "
                                         "it as root." % (self.LOCK, self.BASE, says)])
                self.assertEqual(os.path.exists(target), kind == "symlink")
                if kind == "directory":
                    os.rmdir(self.LOCK)

    def test_a_missing_lock_directory(self):
        if not shutil.which("unshare"):
            self.skipTest("needs unshare")
        # /run hidden under an empty file system, in a mount namespace of the run's own.
        hide = ("unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs -o size=16k velkio-test /run && exec "$@"', "sh")
        probe = subprocess.run([*hide, "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("cannot hide /run here: " + probe.stderr.decode())
        result = subprocess.run([*hide, *self.hw_command("info")], capture_output=True,
                                timeout=120)
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertEqual(result.stderr.decode(),
                         "velkio: the directory /run/lock, where velkio keeps the lock files of "
                         "the boards, is missing: make it as root with 'mkdir -m 1777 "
                         "/run/lock'.\n")
        self.assertEqual(self.requests(), [])


def fcntl_flock(f, exclusive):
    import fcntl
    fcntl.flock(f, fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH)


class Loader(unittest.TestCase):
    def test_library_directory_from_the_environment(self):
        result = run("info", env={"VELKIO_LIBDIR": "/nonexistent"})
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot load the library", result.stderr.decode())
        self.assertIn("/nonexistent/libvelkio-sim.so.1", result.stderr.decode())
        (row,) = rows(ok(self, "info", env={"VELKIO_LIBDIR": os.environ["VELKIO_BUILD_LIBDIR"]}))
        self.assertEqual(row["library"],
                         os.path.join(os.environ["VELKIO_BUILD_LIBDIR"], "libvelkio-sim.so.1"))

    def test_an_installed_tool_loads_from_its_own_installation(self):
        with tempfile.TemporaryDirectory() as tmp:
            tool, libdir, _ = installed_copy(tmp)
            env = dict(os.environ)
            env.pop("VELKIO_LIBDIR", None)
            result = subprocess.run([*EMULATOR, tool, "info"], capture_output=True, env=env,
                                    timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            (row,) = rows(result.stdout.decode())
            self.assertEqual(row["library"], os.path.join(libdir, "libvelkio-sim.so.1"))


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
