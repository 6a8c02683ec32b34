"""What the tests of the velkio tool share: running the built tool, reading
its output, and a shared simulated board of a test's own.

Each test_*.py beside this runs as: test_ROOM.py TOOL [TestClass ...], TOOL
being the built tool, which main() below keeps as TOOL for every helper here.
CMake adds one ctest test, tool_<TestClass>, per class it finds in those files.

VELKIO_EMULATOR, where set, is the command that runs the tool (a build for
another architecture: qemu-i386).

The simulated board is deterministic (its time is a count of bus cycles), so
every run with the same arguments gives the same samples. Its default signals
are the reference: channels 8-15 hold DC -3.5, -2.5, ..., +3.5 V, channel 0 a
4 V 50 Hz sine, and the digital input reads 0xA5.
"""
import csv
import io
import json
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = None
EMULATOR = shlex.split(os.environ.get("VELKIO_EMULATOR", ""))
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


def fails(test, *args, message, status=1):
    """Runs the tool, expects status (1: the run failed) and one line on standard error
    naming message."""
    result = run(*args)
    test.assertEqual(result.returncode, status, result.stderr.decode())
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


def numpy_or_skip(test):
    try:
        import numpy
    except ImportError:
        test.skipTest("numpy is not installed for this Python")
    return numpy


def code_of(volts, gain):
    return max(-2048, min(2047, round(volts / (10.0 / 2 ** gain) * 2048)))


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


def wav_comment(path):
    """The parameters the tool writes in a WAV file's LIST INFO comment."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.index(b"ICMT") + 4
    size = struct.unpack("<I", data[at:at + 4])[0]
    return json.loads(data[at + 4:at + 4 + size].rstrip(b"\0"))


def pcm_codes(frames):
    """The converter's codes a WAV file's 16-bit PCM frames hold: each code is
    left-justified (code * 16), so the low four bits of every value are 0."""
    values = struct.unpack("<%dh" % (len(frames) // 2), frames)
    assert all(v % 16 == 0 for v in values), "a WAV value that is no code * 16"
    return [v // 16 for v in values]


def wav_codes(path):
    """The codes of every frame of a WAV file the tool wrote."""
    import wave
    with wave.open(path) as w:
        return pcm_codes(w.readframes(w.getnframes()))


def npy_codes(path, numpy):
    """The codes an NPY file the tool wrote holds, flattened: int16 codes as
    they are, float32 volts turned back into codes (each is exactly code *
    volts_per_code in float32)."""
    array = numpy.load(path)
    if array.dtype == numpy.int16:
        return array.reshape(-1).tolist()
    assert array.dtype == numpy.float32, array.dtype
    step = npy_comment(path)["volts_per_code"]
    codes = numpy.rint(array.astype(numpy.float64) / step).astype(numpy.int64)
    assert numpy.array_equal(array, (codes * step).astype(numpy.float32)), "volts off the codes"
    return codes.reshape(-1).tolist()


def npy_comment(path):
    """The parameters the tool writes after the dictionary of an NPY header."""
    with open(path, "rb") as f:
        data = f.read(65536)
    size = struct.unpack("<H", data[8:10])[0]
    header = data[10:10 + size].decode("latin-1")
    return json.loads(header.split("  # ", 1)[1])


def wait_for(condition, what):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError("waited a minute for " + what)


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
        return [r["code"] for r in rows(ok(self, "acquire", "-c", "0-5", "-n", "50", "--long",
                                           env=self.env))]


class SimBoardFilesCase(SimBoardCase):
    """A SimBoardCase with a directory of its own for the files it hands the tool."""

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def file(self, name, content):
        """The path of a new file name holding content (text, or bytes)."""
        path = os.path.join(self.tmp, name)
        with open(path, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
        return path


def main():
    """Runs the test file that calls it: FILE TOOL [TestClass ...] (and
    unittest's options). A class named that the file does not define, or that
    holds no test, is an error, never a run of nothing that passes."""
    global TOOL
    if len(sys.argv) < 2:
        sys.exit("usage: %s TOOL [TestClass ...]" % sys.argv[0])
    TOOL = sys.argv.pop(1)
    module = sys.modules["__main__"]
    loader = unittest.TestLoader()
    names = iter(sys.argv[1:])
    for name in names:
        if name == "-k":
            next(names, None)  # a pattern, not a class
            continue
        if name.startswith("-"):
            continue
        class_name = name.split(".")[0]
        case = getattr(module, class_name, None)
        if not (isinstance(case, type) and issubclass(case, unittest.TestCase)
                and case.__module__ == module.__name__ and loader.getTestCaseNames(case)):
            sys.exit("%s has no test class %s." % (os.path.basename(sys.argv[0]), class_name))
    unittest.main(module=module, verbosity=2)
