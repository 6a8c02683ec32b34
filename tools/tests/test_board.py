#!/usr/bin/env python3
"""Reaching a board: backend loading, privilege and port access, the
allowed bases, the shared and held boards, their timing and the pacer.

Usage: test_board.py TOOL [TestClass ...] (see toolsupport.py)
"""
import ctypes
import grp
import json
import os
import shutil
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import toolsupport
from toolsupport import (AS_NOBODY, code_of, EMULATOR, ended_with, fails, LOADER_VARIABLES, NOBODY,
                         npy_comment, ok, read_text, release_reader, rows, run, run_as_nobody,
                         SimBoardCase, tool_command, wait_for, wav_comment)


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
    shutil.copy(toolsupport.TOOL, tool)
    if libraries:
        # As installed: the SONAME a link to the file of the version.
        for name in ("libvelkio-sim.so.1", "libvelkio.so.1"):
            built = os.path.realpath(os.path.join(os.environ["VELKIO_BUILD_LIBDIR"], name))
            shutil.copy(built, libdir)
            if os.path.basename(built) != name:
                os.symlink(os.path.basename(built), os.path.join(libdir, name))
    if helper:
        os.makedirs(os.path.join(libdir, "velkio"))
        shutil.copy(toolsupport.TOOL, os.path.join(libdir, "velkio", "velkio-hw"))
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
        for base in ("0x60", "0x6e", "0xf8", "0xfe", "0xff", "0xce9", "0xcf0", "0xcf8", "0xcff",
                     "0x0"):
            for args in commands:
                with self.subTest(base=base, args=args):
                    status, lines, requests = self.hw(base, *args)
                    self.assertEqual(status, 1)
                    self.assertEqual(requests, [])
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn("base %s puts the board's ports" % base, lines[0])
                    self.assertIn("motherboard", lines[0])
                    self.assertIn("even if %s lists them" % self.config, lines[0])

    @unittest.skipUnless(os.geteuid() == 0, "the file must be root's")
    def test_the_bases_beside_the_motherboards_ports_are_asked_for(self):
        self.write_config("0x100 0xce8 0xd00 0xfff0\n")
        for base in ("0x100", "0xce8", "0xd00", "0xfff0"):
            with self.subTest(base=base):
                status, lines, requests = self.hw(base, "info")
                self.assertEqual((status, requests), (1, refused_request(base)), lines)
                self.assertEqual(len(lines), 1, lines)
                self.assertAsked(base, lines)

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

    def test_a_library_a_group_may_change_is_not_loaded(self):
        # The library's file and its own directory, the last component: a
        # group other than root's may write them (a group of root's may).
        library = os.path.join(self.libdir, "libvelkio-sim.so.1")
        for path in (os.path.realpath(library), self.libdir):
            with self.subTest(path=path):
                os.chown(path, 0, 12345)
                os.chmod(path, 0o775)
                try:
                    result = run_as_nobody("info", tool=self.tool, env=self.env)
                finally:
                    os.chown(path, 0, 0)
                self.assertEqual(result.returncode, 1, result.stderr.decode())
                self.assertIn("refusing to load %s" % library, result.stderr.decode())
                self.assertIn("%s may be changed by others than root (owner uid 0, group gid "
                              "12345, mode 0775)" % path, result.stderr.decode())
                result = run_as_nobody("info", tool=self.tool, env=self.env)
                os.chmod(path, 0o755)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertFalse(os.path.exists(self.mark))

    def set_group_id(self, group=12345):
        """Turns the copy into one that is set-group-ID group, without a
        capability (a chown clears both the capability and the mode bit)."""
        subprocess.run(["setcap", "-r", self.tool], check=True)
        os.chown(self.tool, 0, group)
        os.chmod(self.tool, 0o2755)

    def test_the_installed_library_runs_with_the_callers_privilege(self):
        # The marking library installed as the tool's own, as root's: it is
        # loaded, and records the ids and capabilities it was loaded with.
        library = os.path.join(self.libdir, "libvelkio-sim.so.1")
        real = os.path.realpath(library)
        os.unlink(library)
        if real != library:
            os.unlink(real)
        shutil.copy(os.path.join(self.foreign, "libvelkio-sim.so.1"), library)
        os.chmod(library, 0o755)
        env = {name: value for name, value in self.env.items() if name != "VELKIO_LIBDIR"}
        for how in ("capability", "set-group-ID"):
            with self.subTest(how=how):
                if how == "set-group-ID":
                    self.set_group_id()
                if os.path.exists(self.mark):
                    os.unlink(self.mark)
                result = run_as_nobody("info", tool=self.tool, env=env)
                self.assertEqual(result.returncode, 1, result.stderr.decode())
                self.assertIn("has no function", result.stderr.decode())
                words = read_text(self.mark).split()
                self.assertEqual(dict(zip(words[::2], words[1::2])),
                                 {"euid": str(NOBODY), "egid": str(NOBODY),
                                  "effective": "0" * 16, "permitted": "0" * 16})

    def test_a_set_group_id_copy_gives_its_group_up(self):
        self.set_group_id()
        status, stderr = self.run_on_a_fifo_as_nobody()
        self.assertEqual(status["Gid"], [str(NOBODY)] * 4)
        # The privilege was there to give up: the variable was ignored.
        self.assertIn("VELKIO_LIBDIR is ignored", stderr)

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
        status, _ = self.run_on_a_fifo_as_nobody()
        for key in ("CapInh", "CapPrm", "CapEff", "CapAmb"):
            self.assertEqual(int(status[key][0], 16), 0, key)

    def run_on_a_fifo_as_nobody(self):
        """Runs the installed copy as nobody into a FIFO of nobody's, and looks
        at the process while it writes there: its ids all nobody's, no new
        privileges, the data whole; then a file it makes is nobody's. Returns
        the process's status fields and what it wrote on standard error."""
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
        return status, stderr.decode()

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
        (row,) = rows(ok(self, "--gain", "0", "read", "-c", "15", "--codes", env=self.env))
        self.assertEqual(row["ch15_code"], "1000")
        ok(self, "timer", "0", "--count", "4", env=self.env)
        ok(self, "timer", "1", "--count", "500", env=self.env)
        self.assertEqual(len(rows(ok(self, "read", "-c", "8", "--wait", "-n", "3",
                                     env=self.env))), 3)
        burst = rows(ok(self, "burst", "-c", "8", "-n", "4", "--codes", env=self.env))
        self.assertIn(str(code_of(-3.5, 1)), [r["ch8_code"] for r in burst])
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
        (row,) = rows(ok(self, "read", "-c", "9", "--codes", env=self.env))
        self.assertEqual(row["ch9_code"], str(code_of(-2.5, 1)))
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
    """The library's blocks (--blocks): a pacer the converter cannot follow is
    refused, naming the fastest divisor that serves every tick; --force takes
    the samples and labels them at the rate they really come at."""

    def test_too_fast_is_refused_with_the_fastest_divisor(self):
        # At the simulated board's default timing (4 us conversions, 1 us bus
        # cycles, 10 MHz), and at others.
        cases = [(["acquire", "--blocks", "--divisor", "5"], "its sample", "10 (250000 Hz)"),
                 (["acquire", "--blocks", "--rate", "300000"], "its sample", "10 (250000 Hz)"),
                 (["acquire", "--blocks", "-c", "0-1", "--divisor", "39"], "its scan of 2 channels",
                  "40 (62500 Hz)"),
                 (["acquire", "--blocks", "-c", "0-2", "--divisor", "54"], "its scan of 3 channels",
                  "55 (45454.5 Hz)"),
                 (["acquire", "--blocks", "-c", "0-3", "--divisor", "10"], "its scan of 4 channels",
                  "70 (35714.3 Hz)"),
                 (["acquire", "--blocks", "-c", "0-7", "--divisor", "129"], "its scan of 8 channels",
                  "130 (19230.8 Hz)"),
                 (["acquire", "--blocks", "-c", "0-15", "--divisor", "255"], "its scan of 16 channels",
                  "256 (9765.62 Hz)"),
                 (["trigger", "--blocks", "--divisor", "9"], "its sample", "10 (250000 Hz)"),
                 (["read", "--wait", "--divisor", "9", "-n", "2"], "its sample",
                  "10 (250000 Hz)"),
                 (["--conversion-ns", "8000", "acquire", "--blocks", "--divisor", "19"], "its sample",
                  "20 (125000 Hz)"),
                 (["--clock", "20000000", "acquire", "--blocks", "--divisor", "10"], "its sample",
                  "20 (250000 Hz)"),
                 (["--bus-cycle-ns", "3000", "acquire", "--blocks", "--divisor", "14"], "its sample",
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
                text, message = self.forced("acquire", "--blocks", "-c", channels, "-n", "200",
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
            args = ["acquire", "--blocks", "-n", "1000", "--divisor", "5"]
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
        text = ok(self, "acquire", "--blocks", "-n", "3", "--divisor", "10", "--force", "--format", "json")
        self.assertNotIn("pacer_rate_hz", json.loads(text))
        self.assertEqual(json.loads(text)["rate_hz"], 250000)

    def test_a_pacer_slower_than_the_library_waits_is_refused(self):
        # 128000 status reads of 1 us: 0.128 s; at a 1 kHz clock divisor 30
        # (120 ms a tick) is the slowest waited for.
        result = run("--clock", "1000", "acquire", "--blocks", "-n", "2")
        self.assertEqual(result.returncode, 2, result.stderr.decode())
        line = result.stderr.decode().splitlines()[0]
        self.assertIn("divisor 500 (0.5 Hz) is slower than the library waits for", line)
        self.assertIn("the slowest divisor it waits for at a clock of 1000 Hz is 30 (8.33333 Hz)",
                      line)
        ok(self, "--clock", "1000", "acquire", "--blocks", "-n", "2", "--divisor", "30")
        for args in (["acquire", "--blocks", "--divisor", "31"], ["trigger", "--blocks", "--divisor", "31"]):
            result = run("--clock", "1000", *args)
            self.assertEqual(result.returncode, 2, result.stderr.decode())
            self.assertIn("is slower than the library waits for", result.stderr.decode())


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
        (row,) = rows(ok(self, "read", "-c", "9", "--codes", env=self.env))
        self.assertEqual(row["ch9_code"], str(code_of(-2.5, 1)))
        (row,) = rows(ok(self, "scan", "-c", "8-11", env=self.env))
        self.assertEqual(list(row), ["time_s", "ch8_V", "ch9_V", "ch10_V", "ch11_V"])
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
    return subprocess.Popen(tool_command(toolsupport.TOOL, args, env), stdin=subprocess.DEVNULL,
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
        self.assertEqual((result.returncode, result.stdout), (3, b""), result.stderr.decode())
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
                fails(self, "--sim-board", self.name, "sim", *args, status=3,
                      message="cannot change the timing of the simulated board %s while "
                      "it is held by process %d (" % (self.name, app.pid))
        ok(self, "--sim-board", self.name, "sim", "--clock", "10000000")  # its own timing: no change
        self.assertEqual(self.sim()["configuration"]["clock_hz"], 10000000)
        _, line = fails(self, "sim", "--remove", self.name, status=3,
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
        waiter = ended_with(self, tool_process(["--wait-board", "read", "-c", "3", "--codes"],
                                               self.env))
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
        self.assertEqual(row["ch3_code"], str(code_of(-2, 1)))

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
        self.assertEqual((status, requests), (3, []))
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("velkio: the board at %s is held by process %d ("
                                            % (self.BASE, os.getpid())), lines[0])
        self.assertIn("test_board.py", lines[0])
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
    toolsupport.main()
