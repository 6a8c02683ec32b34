#!/usr/bin/env python3
"""The files the tool writes and reads: the careful output file, its
protections and places, and the bounded input files.

Usage: test_files.py TOOL [TestClass ...] (see toolsupport.py)
"""
import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import threading
import unittest

import test_acquisition
import toolsupport
from toolsupport import (ended_with, ok, read_text, release_reader, run, run_as_nobody,
                         SimBoardFilesCase, tool_command, wait_for)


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

    def test_a_new_file_gets_the_mode_the_shell_gives(self):
        for umask in (0o022, 0o077, 0o002):
            with self.subTest(umask=oct(umask)), tempfile.TemporaryDirectory() as tmp:
                prefix = ("sh", "-c", 'umask %03o; exec "$@"' % umask, "sh")
                shell, tool = os.path.join(tmp, "shell.csv"), os.path.join(tmp, "tool.csv")
                subprocess.run([*prefix, "sh", "-c", ': > "$1"', "sh", shell], check=True)
                result = run("read", "-c", "8", "-o", tool, prefix=prefix)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                modes = [stat.S_IMODE(os.stat(p).st_mode) for p in (tool, shell)]
                self.assertEqual(modes, [0o666 & ~umask] * 2)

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
class SignalAtCreation(unittest.TestCase):
    """A signal that comes the moment the output's new file, or the temporary
    file for an old one, is made, before the tool has its name, still leaves
    nothing behind and the old file as it was: a preloaded openat sends it
    then, on the first file made whose name holds ".velkio-" (so does the
    output's name here)."""

    def test_no_temporary_file_is_left(self):
        env = {"LD_PRELOAD": os.environ["VELKIO_TEST_SIGNAL_ON_CREATE_LIBRARY"],
               "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0"}
        for signum in (signal.SIGINT, signal.SIGTERM):
            for old in (None, "old\n"):
                with self.subTest(signal=signum.name, old=old), \
                        tempfile.TemporaryDirectory() as tmp:
                    path = os.path.join(tmp, "run.velkio-out.csv")
                    if old is not None:
                        with open(path, "w") as f:
                            f.write(old)
                    result = run("read", "-c", "10", "-o", path,
                                 env={**env, "VELKIO_TEST_SIGNAL_ON_CREATE": str(int(signum))})
                    # Ended by the signal: it was sent, and acted on.
                    self.assertEqual(result.returncode, -signum, result.stderr.decode())
                    self.assertEqual(os.listdir(tmp), [] if old is None else ["run.velkio-out.csv"])
                    if old is not None:
                        self.assertEqual(read_text(path), old)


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


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def size_of(path):
    """The size of the file at path; 0 where there is none (yet, or any more)."""
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0


def home_of_user_a(tmp):
    """A directory of USER_A's inside tmp, which others may enter."""
    os.chmod(tmp, 0o755)
    home = os.path.join(tmp, "a")
    os.mkdir(home)
    os.chown(home, USER_A, USER_A)
    return home


class OutputPlaces(unittest.TestCase):
    """Where -o puts the data: through a descriptor the name stands for, under
    names up to the system's limit, in temporary files beside the target that
    later runs clean up, never in /tmp, and with every bit of the mode kept."""
    STREAM = ["acquire", "--continuous", "--divisor", "100"]

    def run_into(self, stdout, *args, prefix=()):
        full_env = {**os.environ, "VELKIO_SIM_BOARD": ""}
        return subprocess.run(tool_command(toolsupport.TOOL, args, prefix=prefix), stdout=stdout,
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
            tool_command(toolsupport.TOOL, [*self.STREAM, "-o", path], env=env, prefix=prefix),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))

    def test_a_later_run_removes_temporaries_that_killed_runs_left(self):
        with tempfile.TemporaryDirectory() as tmp:
            # Old files: their data waits in temporary files until the end.
            for name in ("live.raw", "dead.raw"):
                with open(os.path.join(tmp, name), "w") as f:
                    f.write("old\n")
            live = self.start(os.path.join(tmp, "live.raw"))
            try:
                # Samples in its temporary file: the run is streaming, its
                # ending signals held back.
                (live_temp,) = wait_for(lambda: self.temp_holding(tmp, "live.raw"), "samples")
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
            self.assertGreater(os.path.getsize(os.path.join(tmp, "live.raw")), 4096)
            self.assertEqual(read_text(os.path.join(tmp, "dead.raw")), "old\n")

    @staticmethod
    def temp_holding(directory, name):
        """The temporary files for name in directory that hold samples."""
        return [n for n in temp_names(directory, name)
                if size_of(os.path.join(directory, n)) >= 4096]

    @unittest.skipUnless(os.geteuid() == 0, "needs root: another user")
    def test_written_in_place_with_the_spool_beside_the_target(self):
        """A target with two links, and one of another owner (whom the writer
        cannot give a replacement), is written in place; the data waits beside
        it, never in /tmp or TMPDIR, and the target is as it was until the
        run ends."""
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
                        directory, name = os.path.split(path)
                        wait_for(lambda: self.temp_holding(directory, name), "the spool")
                        self.assertEqual(read_text(path), "old\n")
                        self.assertEqual(os.listdir(tmpdir), [])
                    finally:
                        tool.send_signal(signal.SIGINT)
                        _, error = tool.communicate(timeout=120)
                    self.assertEqual(tool.returncode, 130, error)
                    test_acquisition.Signals.assertKeptPrefix(self, path, error.decode(), signal.SIGINT)
                    after = os.stat(path)
                    self.assertEqual((after.st_ino, after.st_uid, after.st_nlink),
                                     (before.st_ino, before.st_uid, before.st_nlink))
                    self.assertEqual(os.listdir(tmpdir), [])
            self.assertEqual(sorted(os.listdir(os.path.join(tmp, "linked"))),
                             ["out.raw", "second.raw"])
            self.assertEqual(os.listdir(os.path.join(tmp, "a")), ["out.raw"])

    def test_a_refused_rename_keeps_the_data(self):
        # The old file gives way to a directory while the run lasts: the
        # rename at the end is refused, and the data stays, named.
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "out.raw")
            with open(path, "w") as f:
                f.write("old\n")
            tool = self.start(path)
            try:
                wait_for(lambda: self.temp_holding(tmp, "out.raw"), "samples")
                os.unlink(path)
                os.mkdir(path)
            finally:
                tool.send_signal(signal.SIGINT)
                _, error = tool.communicate(timeout=120)
            self.assertEqual(tool.returncode, 1, error)
            (line,) = error.decode().splitlines()
            sentence = ("velkio: cannot write {0}: it is a directory; {0} is kept as it was, and "
                        "the data is in {0}.velkio-").format(path)
            self.assertTrue(line.startswith(sentence), line)
            kept = line[len(sentence) - len(path) - len(".velkio-"):]
            data = read_bytes(kept)
            self.assertGreater(len(data), 4096)
            complete = run("acquire", "-n", str(len(data) // 2), "--divisor", "100",
                           "--format", "raw")
            self.assertEqual(data, complete.stdout)
            self.assertEqual(sorted(os.listdir(tmp)), ["out.raw", os.path.basename(kept)])

    @unittest.skipUnless(os.geteuid() == 0, "needs root: another user")
    def test_an_old_file_with_no_room_beside_it_is_kept(self):
        # A may write the file but not its directory: no file can be made
        # there to take the data first, so the file is not touched.
        with tempfile.TemporaryDirectory() as tmp:
            os.chmod(tmp, 0o755)
            path = os.path.join(tmp, "shared.csv")
            with open(path, "w") as f:
                f.write("old\n" * 100)
            os.chmod(path, 0o666)
            result = run("read", "-c", "8", "-o", path, prefix=as_user(USER_A))
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stderr.decode(),
                             "velkio: cannot write %s: no file can be made beside it to hold the "
                             "data until it is whole (permission denied); it is kept as it was\n"
                             % path)
            self.assertEqual(read_text(path), "old\n" * 100)
            self.assertEqual(os.listdir(tmp), ["shared.csv"])

    @unittest.skipUnless(os.geteuid() == 0, "needs root: another user")
    def test_a_file_whose_owner_the_writer_cannot_give_keeps_it(self):
        # A writes a file of B's that A may write, in A's directory: a
        # replacement would be A's, so the file itself takes the data.
        args = ["read", "-c", "10", "-n", "3"]
        expected = ok(self, *args)
        with tempfile.TemporaryDirectory() as tmp:
            home = home_of_user_a(tmp)
            for mode in (0o666, 0o662):
                with self.subTest(mode=oct(mode)):
                    path = os.path.join(home, "theirs.csv")
                    with open(path, "w") as f:
                        f.write("old\n" * 100)
                    os.chown(path, USER_B, USER_B)
                    os.chmod(path, mode)
                    before = os.stat(path)
                    result = run(*args, "-o", path, prefix=as_user(USER_A))
                    self.assertEqual(result.returncode, 0, result.stderr.decode())
                    after = os.stat(path)
                    self.assertEqual((after.st_ino, after.st_uid, after.st_gid,
                                      stat.S_IMODE(after.st_mode)),
                                     (before.st_ino, USER_B, USER_B, mode))
                    self.assertEqual(os.listdir(home), ["theirs.csv"])
                    self.assertEqual(read_text(path), expected)  # cut to the new data
                    os.unlink(path)

    @unittest.skipUnless(os.geteuid() == 0, "needs root: another user")
    def test_a_replacement_keeps_set_id_and_sticky_bits(self):
        args = ["read", "-c", "10"]
        expected = ok(self, *args)
        with tempfile.TemporaryDirectory() as tmp:
            home = home_of_user_a(tmp)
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


@unittest.skipUnless(os.geteuid() == 0, "needs root: two other users")
class NameHeldFromTheStart(unittest.TestCase):
    """In a sticky directory everyone may write, a run holds its output's name
    from the start: another user cannot take it while the run lasts, and the
    data is whole at the end. A new name is the file the data goes straight
    into; an old file stays as it was until the run ends, its data waiting
    beside it."""
    STREAM = ["acquire", "--continuous", "--divisor", "100", "--format", "raw"]
    # What B tries at the name while A's run lasts.
    TAKINGS = ['set -C; echo theirs > "$1"', 'ln -s /dev/null "$1"', 'mkdir "$1"']

    def test_another_user_cannot_take_the_name(self):
        writer = (*as_user(USER_A), "sh", "-c", 'umask 022; exec "$@"', "sh")
        for old in (None, "old\n"):
            with self.subTest(old=old), tempfile.TemporaryDirectory() as tmp:
                os.chmod(tmp, 0o1777)
                path = os.path.join(tmp, "out.raw")
                if old is not None:
                    with open(path, "w") as f:
                        f.write(old)
                    os.chown(path, USER_A, USER_A)
                tool = ended_with(self, subprocess.Popen(
                    tool_command(toolsupport.TOOL, [*self.STREAM, "-o", path], prefix=writer),
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
                try:
                    if old is None:
                        wait_for(lambda: size_of(path) >= 4096, "samples in the new file")
                        self.assertEqual(os.listdir(tmp), ["out.raw"])
                    else:
                        wait_for(lambda: OutputPlaces.temp_holding(tmp, "out.raw"), "samples")
                        self.assertEqual(read_text(path), old)
                    for taking in self.TAKINGS:
                        result = subprocess.run([*as_user(USER_B), "sh", "-c", taking, "sh", path],
                                                capture_output=True, timeout=60)
                        self.assertNotEqual(result.returncode, 0, taking)
                finally:
                    tool.send_signal(signal.SIGINT)
                    _, error = tool.communicate(timeout=120)
                self.assertEqual(tool.returncode, 130, error)
                test_acquisition.Signals.assertKeptPrefix(self, path, error.decode(), signal.SIGINT)
                status = os.lstat(path)
                self.assertEqual((stat.S_IFMT(status.st_mode), status.st_uid),
                                 (stat.S_IFREG, USER_A))
                self.assertEqual(os.listdir(tmp), ["out.raw"])


class NewAndOldNames(unittest.TestCase):
    """A run that writes a name new to it and one that replaces an old file
    (its only name, a second link, or through a symlink) end alike: the file
    holds the whole run and nothing else, a new file's mode is the shell's
    (0666 less the umask) and an old file's is kept whatever the umask, and
    no temporary file is left beside it."""
    # More than the 64 KiB pieces an old file is rewritten in, and less than
    # the old file it replaces.
    ARGS = ["acquire", "-n", "100000", "--format", "raw"]
    OLD = bytes(range(256)) * 1200
    OLD_MODE = 0o666  # bits that every umask below takes from a new file

    def layout(self, tmp, kind):
        """The name written, and every name the directory then holds."""
        path = os.path.join(tmp, "out.raw")
        if kind == "a new name":
            return path, ["out.raw"]
        real = os.path.join(tmp, "real.raw")
        with open(real, "wb") as f:
            f.write(self.OLD)
        os.chmod(real, self.OLD_MODE)
        if kind == "one link":
            os.rename(real, path)
            return path, ["out.raw"]
        if kind == "two links":
            os.link(real, path)
        else:
            os.symlink("real.raw", path)
        return path, ["out.raw", "real.raw"]

    def test_the_whole_run_with_the_mode_it_should_have(self):
        expected = run(*self.ARGS).stdout
        self.assertGreater(len(self.OLD), len(expected))
        for umask in (0o022, 0o077):
            prefix = ("sh", "-c", 'umask %03o; exec "$@"' % umask, "sh")
            for kind in ("a new name", "one link", "two links", "a symlink"):
                with self.subTest(kind, umask=oct(umask)), tempfile.TemporaryDirectory() as tmp:
                    path, names = self.layout(tmp, kind)
                    result = run(*self.ARGS, "-o", path, prefix=prefix)
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    self.assertTrue(read_bytes(path) == expected, "not the whole run")
                    mode = 0o666 & ~umask if kind == "a new name" else self.OLD_MODE
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode)
                    self.assertEqual(sorted(os.listdir(tmp)), names)


@unittest.skipUnless(os.geteuid() == 0, "needs root: mounting a small tmpfs")
class FullDisk(unittest.TestCase):
    """On a file system full when the run starts, or filling while it writes,
    an old file keeps its content byte for byte, whether it was to be replaced
    (one link) or rewritten in place (two links); what the run wrote is gone,
    or kept under a name its sentence gives."""

    def setUp(self):
        self.mount = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, self.mount)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0755",
                                  "velkio-test", self.mount], capture_output=True, timeout=60)
        if mounted.returncode != 0:
            why = mounted.stderr.decode().strip().splitlines() or ["status %d" % mounted.returncode]
            self.skipTest("cannot mount a tmpfs: " + why[0])
        self.addCleanup(subprocess.run, ["umount", self.mount], check=True, timeout=60)
        self.outside = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.outside)

    def old_file(self, links):
        """An old file of 8 KiB at data.out in the mount, with links names: the
        names, and the inode and content of each."""
        for name in os.listdir(self.mount):
            os.unlink(os.path.join(self.mount, name))
        paths = [os.path.join(self.mount, name) for name in ("data.out", "other.out")[:links]]
        with open(paths[0], "wb") as f:
            f.write(bytes(range(256)) * 32)
        for other in paths[1:]:
            os.link(paths[0], other)
        return paths, [(os.stat(p).st_ino, read_bytes(p)) for p in paths]

    def fill(self, room):
        """Leaves room bytes free on the mount."""
        status = os.statvfs(self.mount)
        with open(os.path.join(self.mount, "fill"), "wb") as f:
            f.write(bytes(status.f_bavail * status.f_frsize - room))
        status = os.statvfs(self.mount)
        self.assertEqual(status.f_bavail * status.f_frsize, room)

    def commands(self):
        recording = os.path.join(self.outside, "r.raw")
        with open(recording, "wb") as f:
            f.write(struct.pack("<h", 100) * 100000)  # a configuration of 2 MB
        return [("read, CSV", lambda path: ["read", "-c", "0", "-n", "20000", "--format", "csv",
                                            "-o", path]),
                ("acquire, JSON", lambda path: ["acquire", "-n", "20000", "--format", "json",
                                                "-o", path]),
                ("sim --save", lambda path: ["sim", "--channel", "3", "--play", recording,
                                             "--play-rate", "1000", "--save", path])]

    def test_an_old_file_is_kept_byte_for_byte(self):
        for what, command in self.commands():
            for room in (0, 64 << 10):  # full at the start, full half-way
                for links in (1, 2):
                    with self.subTest(what, room=room, links=links):
                        paths, before = self.old_file(links)
                        self.fill(room)
                        result = run(*command(paths[0]))
                        error = result.stderr.decode()
                        self.assertEqual(result.returncode, 1, error)
                        self.assertEqual(len(error.splitlines()), 1, error)
                        self.assertIn("cannot write %s: no space left on the device" % paths[0],
                                      error)
                        self.assertEqual([(os.stat(p).st_ino, read_bytes(p)) for p in paths],
                                         before)
                        # Nothing else is left but what the sentence names.
                        left = set(os.listdir(self.mount)) - {"fill", "data.out", "other.out"}
                        for name in left:
                            self.assertIn(os.path.join(self.mount, name), error)
                            self.assertFalse(name.startswith("."), name)

    def test_room_for_the_data_once_but_not_twice(self):
        # Two links: the file is rewritten in place once the data, whole
        # beside it, has its space reserved in it; here that fails.
        args = ["acquire", "-n", "200000", "--format", "raw"]
        expected = run(*args).stdout
        paths, before = self.old_file(2)
        self.fill(-len(expected) // 4096 * -4096 + (64 << 10))  # in whole pages
        result = run(*args, "-o", paths[0])
        self.assertEqual(result.returncode, 1)
        (line,) = result.stderr.decode().splitlines()
        sentence = ("velkio: cannot write {0}: no space left on the device; {0} is kept as it "
                    "was, and the data is in ").format(paths[0])
        self.assertTrue(line.startswith(sentence), line)
        self.assertEqual(read_bytes(line[len(sentence):]), expected)
        self.assertEqual([(os.stat(p).st_ino, read_bytes(p)) for p in paths], before)


    def test_a_new_file_whose_end_does_not_fit_keeps_its_samples(self):
        # NPZ ends with its settings and directory, some 8 KiB after the
        # samples: the samples fit on the disk, their end does not.
        args = ["acquire", "-n", "200000", "--format", "npz"]
        fast = {"VELKIO_SIM_FAST": "1"}
        reference = os.path.join(self.outside, "whole.npz")
        ok(self, *args, "-o", reference, env=fast)
        whole = read_bytes(reference)
        data_end = whole.rindex(b"PK\x07\x08")  # the samples' data descriptor
        self.assertGreater(len(whole) - data_end, 4096)
        path = os.path.join(self.mount, "data.npz")
        self.fill(-data_end // 4096 * -4096)
        result = run(*args, "-o", path, env=fast)
        self.assertEqual(result.returncode, 1)
        (line,) = result.stderr.decode().splitlines()
        self.assertEqual(line, "velkio: cannot write the end of {0}: no space left on the "
                               "device; 200000 samples kept in {0}, without the end of the npz "
                               "data.".format(path))
        kept = read_bytes(path)
        samples_at = whole.index(b"\x93NUMPY")
        self.assertEqual(kept[samples_at:data_end], whole[samples_at:data_end])


class NoFallocate(unittest.TestCase):
    """On a file system that cannot reserve space (as many FUSE file systems
    cannot), a file written in place is not touched at all: every name of it
    keeps the old content, and the data is kept beside it under the name the
    sentence gives. A new file, or one replaced whole, needs no reservation."""
    OLD = "old\n" * 1000

    def layout(self, tmp, kind):
        """The name written and the names of the old file, by kind."""
        path = os.path.join(tmp, "out.csv")
        if kind == "a new name":
            return path, []
        real = os.path.join(tmp, "real.csv")
        with open(real, "w") as f:
            f.write(self.OLD)
        if kind == "one link":
            os.rename(real, path)
            return path, [path]
        if kind == "two links":
            os.link(real, path)
        else:
            os.symlink("real.csv", path)
        return path, [path, real]

    def test_written_in_place_only_where_its_space_is_reserved(self):
        env = {"LD_PRELOAD": os.environ["VELKIO_TEST_NO_FALLOCATE_LIBRARY"],
               "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0"}
        args = ["read", "-c", "8", "-n", "3"]
        expected = ok(self, *args)
        for kind, refused in (("two links", True), ("a symlink", True), ("one link", False),
                              ("a new name", False)):
            with self.subTest(kind), tempfile.TemporaryDirectory() as tmp:
                path, names = self.layout(tmp, kind)
                result = run(*args, "-o", path, env=env)
                if not refused:
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    self.assertEqual(read_text(path), expected)
                    continue
                self.assertEqual(result.returncode, 1)
                (line,) = result.stderr.decode().splitlines()
                sentence = ("velkio: cannot write {0}: its file system cannot reserve the space "
                            "to rewrite it whole; {0} is kept as it was, and the data is in "
                            "{1}.velkio-").format(path, os.path.join(tmp, "out.csv"))
                self.assertTrue(line.startswith(sentence), line)
                self.assertEqual(read_text(line.split("the data is in ")[1]), expected)
                for name in names:
                    self.assertEqual(read_text(name), self.OLD)


class InputFiles(SimBoardFilesCase):
    """Every file the tool reads is bounded before it is read, checked whole
    before anything is applied, and refused in one sentence naming the file,
    the place and the rule; a file's control bytes never reach the terminal."""

    def refused(self, args, message, status=2):
        """Runs the tool on the test's board: status (2, a file the command line names that
        cannot be read or is wrong), one line naming message, no control byte."""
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
                     "--play-rate: 1e300 is out of range (above 0, at most 1e+09)")
        header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 40, b"WAVE", b"fmt ", 16, 1, 1,
                             4000000000, 0, 2, 16, b"data", 4) + bytes(4)
        wav = self.file("fast.wav", header)
        self.refused(["sim", "--channel", "0", "--play", wav],
                     "a sample rate of 4e+09 Hz, above the 1e9 Hz the board plays at most")
        self.assertEqual(self.sim("--channel", "0", "--play", wav, "--play-rate", "1e9")
                         ["configuration"]["channels"][0]["sample_rate_hz"], 1e9)

    def test_inputs_at_their_bounds_are_taken(self):
        # The longest recording the board holds plays; a file of exactly the
        # bytes the tool reads is read (and found to be no WAV file), one
        # byte more is refused for its length.
        longest = self.file("longest.raw", bytes(2 * (1 << 20)))
        self.sim("--channel", "0", "--play", longest, "--play-rate", "1000")
        for size, message in (((64 << 20), "not a WAV file"),
                              ((64 << 20) + 1, "is longer than the 64 MiB")):
            with self.subTest(size=size):
                riff = os.path.join(self.tmp, "bound.wav")
                with open(riff, "wb") as f:
                    f.write(b"RIFF")
                    f.truncate(size)
                line = self.refused(["sim", "--channel", "0", "--play", riff], message)
                self.assertEqual("longer than" in line, size > (64 << 20), line)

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

    def test_value_files_name_the_line_and_escape_it(self):
        path = self.file("volts.txt", "1.2\n# a comment\n\x1b[31mred\n")
        self.refused(["ao", "--file", path],
                     "--file %s: line 3: '\\x1b[31mred' is not a number" % path)
        path = self.file("codes.txt", "12\n2048\n")
        self.refused(["ao", "--file", path, "--codes", "dac"],
                     "--file %s: line 2: 2048 is not a code -2048 to 2047" % path)
        path = self.file("long.txt", "1" * 5000 + "\n")
        self.refused(["ao", "--file", path], "line 1: longer than 4096 bytes")
        path = self.file("odd.raw", b"\x01\x02\x03")
        self.refused(["ao", "--file", path, "--codes", "dac"], "an odd number of bytes (3)")
        path = self.file("scan.csv", "time_s,ch0_V,ch1_V\n0,1.5,2\n0.1,1.5\n")
        self.refused(["ao", "--file", path, "--file-channel", "1"],
                     "line 3: 2 cells under a header of 3")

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
        self.refused(["--sim-board", "a b", "info"], "'a b' " + rule)
        result = run("info", env={"VELKIO_SIM_BOARD": "\x1b[31m"})
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr.decode(),
                         "velkio: $VELKIO_SIM_BOARD: '\\x1b[31m' " + rule +
                         ", '.', '_' or '-', not starting with '.'\n")


def riff_chunk(name, body):
    """A RIFF chunk: its header, its body and, after an odd body, the pad byte
    its size does not count."""
    return name + struct.pack("<I", len(body)) + body + b"\0" * (len(body) % 2)


def riff_wave(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


class PlayedChunks(SimBoardFilesCase):
    """sim --play reads a WAV file past chunks of odd size, each followed by
    the pad byte its size does not count, wherever they stand before the data:
    at full scale 10 V, or the tool's own at the volts of its codes."""
    PCM = [0, 8192, -8192, 16384, -32768, 1600, 32767]

    def played(self, content):
        """The volts and rate channel 0 plays from a WAV file of content."""
        path = self.file("x.wav", content)
        (channel,) = [c for c in self.sim("--channel", "0", "--play", path)["configuration"]
                      ["channels"] if c["channel"] == 0]
        return channel["volts"], channel["sample_rate_hz"]

    def test_odd_chunks_before_the_data(self):
        fmt = riff_chunk(b"fmt ", struct.pack("<HHIIHH", 1, 1, 1000, 2000, 2, 16))
        stereo = riff_chunk(b"fmt ", struct.pack("<HHIIHH", 1, 2, 1000, 4000, 4, 16))
        data = riff_chunk(b"data", struct.pack("<%dh" % len(self.PCM), *self.PCM))
        # Channel 0 of two: the values above, channel 1 another signal.
        pairs = [v for value in self.PCM for v in (value, -1)]
        both = riff_chunk(b"data", struct.pack("<%dh" % len(pairs), *pairs))
        junk = riff_chunk(b"junk", b"abc")
        info = riff_chunk(b"LIST", b"INFO" + riff_chunk(b"INAM", b"abc"))  # an odd entry
        cases = [("junk before the data", riff_wave(fmt, junk, data)),
                 ("a list of an odd entry before fmt", riff_wave(info, fmt, data)),
                 ("one before fmt, one after", riff_wave(riff_chunk(b"junk", b"x"), fmt,
                                                         riff_chunk(b"note", b"hello"), data)),
                 ("two channels", riff_wave(stereo, junk, info, both))]
        for what, content in cases:
            with self.subTest(what):
                volts, rate = self.played(content)
                self.assertEqual(rate, 1000)
                self.assertEqual(volts, [v / 32768 * 10 for v in self.PCM])

    def test_a_wav_of_the_tool_with_an_odd_chunk_added(self):
        args = ["acquire", "-c", "0,8", "-n", "40", "--rate", "1000"]
        reference = json.loads(ok(self, *args, "--format", "json"))
        step = reference["range_volts"] / 2048
        data = run(*args, "--format", "wav").stdout
        at = data.index(b"data")
        self.assertEqual(at % 2, 0)
        volts, rate = self.played(riff_wave(data[12:at], riff_chunk(b"junk", b"abc"),
                                            data[at:]))
        self.assertEqual(rate, 1000)
        self.assertEqual(volts, [r["code"] * step for r in reference["rows"][::2]])


if __name__ == "__main__":
    toolsupport.main()
