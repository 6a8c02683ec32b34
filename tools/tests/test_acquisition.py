#!/usr/bin/env python3
"""Streamed runs: their memory and blocks, progress, signals and time-outs.

Usage: test_acquisition.py TOOL [TestClass ...] (see toolsupport.py)
"""
import json
import os
import re
import resource
import signal
import struct
import subprocess
import tempfile
import time
import unittest

import toolsupport
from toolsupport import (EMULATOR, SimBoardFilesCase, ended_with, fails, numpy_or_skip, ok,
                         peak_rss_kib, read_text, rows, run, tool_command,
                         wait_for_first_file, wav_codes)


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
        text = ok(self, "acquire", "-n", "70000", "--divisor", "10", "--long")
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
                                                     "--divisor", "10", "--long"))])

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
                 (["acquire", "--duration", "1e-5"], 1),  # less than a period: one sample
                 (["acquire", "--blocks", "--duration", "1e-5"], 1),
                 (["trigger", "-n", "3000", "--divisor", "20"], 3000),
                 (["burst", "-n", "70000"], 70000)]
        for args, count in cases:
            with self.subTest(args=args):
                result = json.loads(ok(self, *args, "--format", "json"))
                self.assertEqual((result["samples"], len(result["rows"])), (count, count))
                self.assertTrue(result["complete"])
        # A triggered capture crosses into its second block (1250 samples at
        # 5 kHz) without another search.
        samples = rows(ok(self, "trigger", "-n", "1300", "--level", "500", "--long"))
        self.assertEqual({r["block"] for r in samples}, {"0", "1"})
        self.assertGreater(int(samples[0]["code"]), 500)
        self.assertLess(int(samples[0]["code"]), 600)

    def test_time_out_and_full_disk_keep_the_samples(self):
        # A list at divisor 100, forced, outruns the scans after the first sample.
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "part.json")
            result = run("acquire", "--blocks", "-c", "0-15", "--divisor", "100", "--force",
                         "-n", "3", "-o", path)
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
                codes_of_csv = ["--codes"] if extension == "csv" else []
                result = subprocess.run([*EMULATOR, toolsupport.TOOL, "acquire", "-n", "1000000",
                                         *codes_of_csv, "-o", path],
                                        preexec_fn=limit, capture_output=True, timeout=120)
                self.assertEqual(result.returncode, 1)
                error = result.stderr.decode()
                self.assertIn("cannot write %s: file too large; " % path, error)
                kept = int(error.split("; ")[1].split()[0])
                self.assertEqual(kept % 1250, 0)  # whole blocks of 5 kHz
                self.assertGreater(kept, 0)
                if extension == "csv":
                    got = [int(r["ch0_code"]) for r in rows(read_text(path))]
                elif extension == "json":
                    with open(path) as f:
                        got = [r["code"] for r in json.load(f)["rows"]]
                else:
                    got = wav_codes(path)
                self.assertTrue(got == codes[:kept], "the kept samples differ")


class Progress(unittest.TestCase):
    def run_on_terminal(self, *args, wait=60):
        """Runs a long capture with standard error on a terminal until its
        first progress line (or for wait seconds), then stops it; returns
        the exit status and what the terminal got."""
        import pty
        main, terminal = pty.openpty()
        with tempfile.TemporaryDirectory() as tmp:
            tool = subprocess.Popen([*EMULATOR, toolsupport.TOOL, "acquire", *args,
                                     "-o", os.path.join(tmp, "a.raw")],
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

    def test_seconds_of_signal_with_a_channel_list(self):
        # Four channels a scan: the signal lasts a quarter of the samples'
        # count of scan periods, whatever the scan period is.
        channels = ["-c", "0-3", "--divisor", "200"]
        table = json.loads(ok(self, "acquire", *channels, "-n", "8", "--format", "json"))
        period = table["period_s"]
        self.assertAlmostEqual(table["rows"][4]["time_s"] - table["rows"][0]["time_s"], period)
        status, text = self.run_on_terminal("-n", "1000000000", *channels)
        self.assertEqual(status, 130, text)
        match = re.match(r"^(\d+) samples \([\d.]+%\), ([\d.e+-]+) s of signal, ",
                         text.split("\r")[1])
        self.assertIsNotNone(match, text)
        samples, seconds = int(match[1]), float(match[2])
        self.assertGreater(samples, 0)
        self.assertAlmostEqual(seconds, samples / 4 * period, delta=samples / 4 * period * 1e-3)

    def test_quiet(self):
        status, text = self.run_on_terminal("--continuous", "--quiet", wait=2)
        self.assertEqual(status, 130, text)
        self.assertNotIn("\r", text.replace("\r\n", "\n"))
        self.assertNotIn("samples/s", text)


class TimeOuts(unittest.TestCase):
    CASES = [
        (["--sim-fault", "never-ready", "acquire", "-n", "3"], "acquire timed out"),
        # A row per sample, so that the one sample of the scan cut short is kept.
        (["acquire", "--blocks", "-c", "0-15", "--divisor", "100", "--force", "-n", "3",
          "--long"], "acquire timed out"),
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


class Signals(unittest.TestCase):
    """A signal stops a streamed acquisition and keeps what it captured."""
    ARGS = ["acquire", "--continuous", "--divisor", "100"]

    def start(self, path, *extra, ignore_hup=False):
        def child():
            if ignore_hup:
                signal.signal(signal.SIGHUP, signal.SIG_IGN)  # as nohup does
        tool = ended_with(self, subprocess.Popen([*EMULATOR, toolsupport.TOOL, *self.ARGS, *extra,
                                                  "-o", path],
                                                 preexec_fn=child, stderr=subprocess.PIPE))
        # The data goes into the new file from the start; once it holds
        # samples the acquisition is under way.
        names = wait_for_first_file(os.path.dirname(path), 4096)
        self.assertEqual(names, [os.path.basename(path)])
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

    def test_a_signal_before_the_first_block(self):
        # Pending when the run starts (held back by the parent, and kept
        # across exec): the run stops before its first block, and what it
        # leaves is still a whole document of no samples.
        def pending():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
            os.kill(os.getpid(), signal.SIGINT)
        for fmt in ("json", "csv"):
            with self.subTest(fmt), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "out." + fmt)
                result = subprocess.run([*EMULATOR, toolsupport.TOOL, *self.ARGS, "-o", path],
                                        preexec_fn=pending, capture_output=True, timeout=60)
                error = result.stderr.decode()
                self.assertEqual(result.returncode, 130, error)
                self.assertEqual(error, "velkio: stopped by SIGINT: 0 samples kept in %s.\n"
                                 % path)
                text = read_text(path)
                if fmt == "json":
                    data = json.loads(text)
                    self.assertEqual((data["samples"], data["rows"], data["complete"]),
                                     (0, [], False))
                else:
                    self.assertEqual(text, "time_s,ch0_V\n")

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



class EveryTick(SimBoardFilesCase):
    """The streamed road: the pacer runs unbroken, every tick's sample lies on
    its grid, and a tick missed is said, never hidden."""

    def ramp_board(self):
        """Channel 0 of the shared board plays every code once a nanosecond:
        a sample's code tells when its conversion started, modulo 4096 ns."""
        path = self.file("ramp.raw", struct.pack("<4096h", *range(-2048, 2048)))
        self.sim("--channel", "0", "--play", path, "--play-rate", "1e9", "--playback", "hold")

    def test_every_sample_lies_on_the_grid_across_blocks(self):
        self.ramp_board()
        # 62500 samples a block at 250 kHz: four blocks.
        for channels, divisor, count in (("0", 10, 200000), ("0,8,9", 500, 3000)):
            with self.subTest(channels=channels):
                text = ok(self, "acquire", "-c", channels, "--divisor", str(divisor), "-n",
                          str(count), "--long", env=self.env)
                samples = [r for r in rows(text) if r["channel"] == "0"]
                self.assertEqual(len(samples), count)
                period_ns = 400 * divisor
                for k, (before, after) in enumerate(zip(samples, samples[1:]), 1):
                    self.assertEqual((int(after["code"]) - int(before["code"])) % 4096,
                                     period_ns % 4096, "sample %d" % k)
                    self.assertEqual(int(after["tick"]), k)
                    self.assertAlmostEqual(float(after["time_s"]), k * period_ns * 1e-9,
                                           delta=1e-9 * k * period_ns * 1e-9)
                self.assertGreater(len({r["block"] for r in samples}), 1)

    def stalled(self, output, *args):
        """A real-time run stopped (SIGSTOP) for half a second once its output
        holds samples, then let go on: its exit status and standard error."""
        env = dict(os.environ, VELKIO_SIM_FAST="0", VELKIO_SIM_BOARD=self.name)
        tool = ended_with(self, subprocess.Popen(
            tool_command(toolsupport.TOOL, ["acquire", *args, "-o", output]), env=env,
            stderr=subprocess.PIPE))
        # The output grows in a temporary file beside it until the run ends.
        directory = os.path.dirname(output)

        def written():
            return sum(os.path.getsize(os.path.join(directory, name))
                       for name in os.listdir(directory))
        deadline = time.monotonic() + 60
        while written() < 8192 and time.monotonic() < deadline and tool.poll() is None:
            time.sleep(0.01)
        self.assertIsNone(tool.poll(), "the run ended before it was stopped")
        tool.send_signal(signal.SIGSTOP)
        time.sleep(0.5)
        tool.send_signal(signal.SIGCONT)
        _, stderr = tool.communicate(timeout=120)
        return tool.returncode, stderr.decode()

    def test_a_stalled_reader_ends_an_even_grid_at_the_gap(self):
        numpy = numpy_or_skip(self)
        os.mkdir(os.path.join(self.tmp, "out"))
        path = os.path.join(self.tmp, "out", "cut.npy")
        status, stderr = self.stalled(path, "-n", "100000000", "--divisor", "500")
        self.assertEqual(status, 1, stderr)
        match = re.search(r"pacer tick (\d+) \(([\d.e+-]+) s\) was missed: .* after (\d+) "
                          r"samples; (\d+) samples kept in " + re.escape(path), stderr)
        self.assertTrue(match, stderr)
        gap, kept = int(match.group(1)), int(match.group(4))
        self.assertEqual((int(match.group(3)), kept), (gap, gap))
        self.assertAlmostEqual(float(match.group(2)), gap * 200e-6, delta=1e-9)
        self.assertEqual(numpy.load(path).shape, (kept,))

    def test_a_stalled_reader_shows_the_gap_in_the_tick_or_time_column(self):
        # A row per sample (--long) numbers each sample's tick; a row per scan
        # shows the gap as a longer step of its times, each at its tick.
        for layout, column in ((["--long"], "tick"), ([], "time_s")):
            with self.subTest(column):
                directory = os.path.join(self.tmp, "out-" + column)  # stalled watches it
                os.mkdir(directory)
                path = os.path.join(directory, "gap.csv")
                status, stderr = self.stalled(path, "-n", "25000", "--divisor", "500", *layout)
                self.assertEqual(status, 1, stderr)
                match = re.search(r"(\d+) pacer ticks missed, the first at tick (\d+) .*the "
                                  r"%s column shows each gap" % column, stderr)
                self.assertTrue(match, stderr)
                missed, first = int(match.group(1)), int(match.group(2))
                # Half a second at 5 kHz, at least its greater part.
                self.assertGreater(missed, 1000)
                samples = rows(read_text(path))
                if column == "tick":
                    ticks = [int(r["tick"]) for r in samples]
                else:
                    self.assertEqual(list(samples[0]), ["time_s", "ch0_V"])
                    ticks = [round(float(r["time_s"]) / 200e-6) for r in samples]
                self.assertEqual(len(ticks), 25000)
                jumps = [(a, b) for a, b in zip(ticks, ticks[1:]) if b != a + 1]
                self.assertEqual(jumps[0][0], first - 1)
                self.assertEqual(sum(b - a - 1 for a, b in jumps), missed)
                self.assertEqual(ticks[-1], 25000 - 1 + missed)

    def test_sigint_stops_a_search_in_real_time(self):
        # Channel 12 holds -0.5 V: a search for 0 V rising goes on for its
        # hour unless stopped.
        env = dict(os.environ, VELKIO_SIM_FAST="0", VELKIO_SIM_BOARD="")
        tool = ended_with(self, subprocess.Popen(
            tool_command(toolsupport.TOOL, ["trigger", "-c", "12", "--timeout", "3600", "-o",
                                            os.path.join(self.tmp, "t.csv")]),
            env=env, stderr=subprocess.PIPE))
        time.sleep(0.5)
        tool.send_signal(signal.SIGINT)
        # Bounded, not timed: a search that the signal did not stop would
        # run for the hour.
        _, stderr = tool.communicate(timeout=30)
        self.assertEqual(tool.returncode, 130, stderr)
        self.assertIn("stopped by SIGINT while searching for the crossing", stderr.decode())

    def test_a_slow_rate_averages_whole_runs_of_ticks(self):
        cases = [(["--rate", "0.5"], 77, 77 * 4 * 64935 / 1e7),  # below the slowest tick
                 (["--divisor", "500", "--average", "10"], 10, 10 * 200e-6)]
        for args, average, period in cases:
            with self.subTest(args=args):
                result = json.loads(ok(self, "acquire", "-c", "8,15", "-n", "3", *args,
                                       "--format", "json"))
                self.assertEqual(result["average"], average)
                self.assertAlmostEqual(result["period_s"], period, delta=1e-12)
                self.assertAlmostEqual(result["noise_factor"], average ** -0.5, delta=1e-9)
                self.assertEqual([(r["channel"], r["code"], r["tick"]) for r in result["rows"]],
                                 [(c, code, scan * average) for scan in range(3)
                                  for c, code in ((8, -1434), (15, 1434))])
        result = run("acquire", "--blocks", "--average", "2")
        self.assertEqual(result.returncode, 2)
        self.assertIn("--average applies to a streamed run", result.stderr.decode())

    def test_a_scan_that_cannot_fit_is_refused_naming_the_fastest_rate(self):
        result = run("acquire", "-c", "0-7", "--rate", "20000")
        self.assertEqual((result.returncode, result.stdout), (2, b""))
        line = result.stderr.decode().splitlines()[0]
        self.assertIn("is faster than the board serves a scan of 8 channels", line)
        self.assertIn("the fastest rate that fits is 10729.6 Hz (divisor 233)", line)
        ok(self, "acquire", "-c", "0-7", "--divisor", "233", "-n", "10")


if __name__ == "__main__":
    toolsupport.main()