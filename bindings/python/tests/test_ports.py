"""The hardware library's ports are asked for at load("hw") and when the board
moves, as the library itself asks for them: a refusal is a PermissionError
that names the cause in the velkio tool's words, before any call times out."""

import ctypes
import errno
import os
import subprocess
import sys

import pytest

import velkio
from velkio import _library, _locate, _ports

NOBODY = 65534


class Ioperm:
    """Stands in for libc's ioperm: records each request, and refuses a
    request to turn on ports from a base in refused with its errno."""

    def __init__(self, refused=None):
        self.calls = []
        self.refused = refused or {}

    def __call__(self, start, count, turn_on):
        self.calls.append((start, count, turn_on))
        if turn_on and start in self.refused:
            ctypes.set_errno(self.refused[start])
            return -1
        return 0


@pytest.fixture
def ioperm(monkeypatch):
    """A recording ioperm, and hardware libraries that start at the load base."""
    fake = Ioperm()
    monkeypatch.setattr(_ports, "_ioperm", lambda: fake)
    monkeypatch.setattr(_library, "_bases", {})
    return fake


def test_load_asks_for_the_window_and_keeps_it(ioperm):
    board = velkio.load("hw")
    assert not board.simulated
    assert ioperm.calls == [(0x300, 16, 1), (0x61, 1, 1)]
    # Moving the board: the new window, then the old one given up.
    ioperm.calls.clear()
    board.SetBaseAddressVelk(0x280)
    assert ioperm.calls == [(0x280, 16, 1), (0x61, 1, 1), (0x300, 16, 0)]
    # The library's state is the process's: a second load asks where the board now is.
    ioperm.calls.clear()
    velkio.load("hw")
    assert ioperm.calls == [(0x280, 16, 1), (0x61, 1, 1)]


def test_a_refused_move_leaves_the_board_where_it_was(ioperm):
    board = velkio.load("hw")
    ioperm.refused = {0x280: errno.EPERM}
    ioperm.calls.clear()
    with pytest.raises(PermissionError, match="ports 0x280-0x28f") as refused:
        board.SetBaseAddressVelk(0x280)
    assert refused.value.errno == errno.EPERM
    assert ioperm.calls == [(0x280, 16, 1), (0x280, 16, 0)]
    # The motherboard's ports are refused without asking the kernel.
    ioperm.calls.clear()
    for base in (0x80, 0xCF0, 0xFFF1):
        with pytest.raises(PermissionError, match="motherboard's own devices"):
            board.SetBaseAddressVelk(base)
    assert ioperm.calls == []
    velkio.load("hw")
    assert ioperm.calls == [(0x300, 16, 1), (0x61, 1, 1)]


@pytest.mark.parametrize("error, lockdown, rawio, cause, remedy", [
    (errno.ENOSYS, False, True, "this kernel has no port I/O support (ioperm fails: "
     "Function not implemented), so the board at ports 0x300-0x30f cannot be reached",
     'or use velkio.load("sim").'),
    (errno.EPERM, True, False, "the kernel refuses port I/O to ports 0x300-0x30f although "
     "the process may use it, as under kernel lockdown (Secure Boot)", "boot without lockdown"),
    (errno.EPERM, False, True, "the kernel refuses port I/O to ports 0x300-0x30f although "
     "the process may use it, as under kernel lockdown (Secure Boot)", "boot without lockdown"),
    (errno.EPERM, False, False, "no permission for ports 0x300-0x30f: velkio lacks "
     "CAP_SYS_RAWIO", "run the program as root (never give python3 the capability"),
])
def test_each_refusal_names_its_cause(monkeypatch, ioperm, error, lockdown, rawio, cause,
                                      remedy):
    monkeypatch.setattr(_ports, "_locked_down", lambda: lockdown)
    monkeypatch.setattr(_ports, "_holds_rawio", lambda: rawio)
    ioperm.refused = {0x300: error}
    with pytest.raises(PermissionError) as refused:
        velkio.load("hw")
    message = str(refused.value)
    assert message.startswith(cause + "; ") and remedy in message
    assert refused.value.errno == error
    assert ioperm.calls == [(0x300, 16, 1), (0x300, 16, 0)]  # nothing left granted


def test_the_simulated_library_asks_for_no_port(monkeypatch, board):
    def refuse():
        raise AssertionError("the simulated library asked for ports")
    monkeypatch.setattr(_ports, "_ioperm", refuse)
    sim = velkio.load("sim")
    sim.SetBaseAddressVelk(0x80)
    sim.SetBaseAddressVelk(0x300)
    assert sim.DigInVelk() == 0xA5


def ports_refused():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.ioperm(0x300, 16, 1) != 0:
        return True
    libc.ioperm(0x300, 16, 0)
    return False


@pytest.mark.skipif(not ports_refused(), reason="this machine grants port access")
def test_load_says_why_the_ports_are_refused_here():
    with pytest.raises(PermissionError, match="^[^;]*ports 0x300-0x30f[^;]*; ") as refused:
        velkio.load("hw")
    assert refused.value.errno in (errno.EPERM, errno.ENOSYS, errno.EINVAL)


# What load("hw") says, in a process of its own.
LOAD = """
import velkio
try:
    velkio.load("hw")
except PermissionError as error:
    print(error)
"""


def refusals(prefix=(), env=None):
    """The tool's sentence for a refused board (without its "velkio: ") and
    the binding's, each run under prefix with env added."""
    full_env = {**os.environ, **(env or {}), "VELKIO_SIM_BOARD": ""}
    copy = os.path.join(_locate.LIBS_DIR, f"libvelkio.so.{_library.SOVERSION}")
    if "VELKIO_LIBRARY" not in full_env and os.path.exists(copy):
        try:
            os.close(_locate.open_trusted(copy))
        except OSError:
            # An installed package in a place others may change (a virtual
            # environment under /tmp) passes its own copy over: named, as its
            # user would name it.
            full_env["VELKIO_LIBRARY"] = copy
    tool = subprocess.run([*prefix, os.environ["VELKIO_TEST_TOOL"], "--board", "hw", "info"],
                          capture_output=True, text=True, env=full_env, timeout=60)
    assert tool.returncode == 1 and tool.stdout == "", tool.stderr
    (line,) = tool.stderr.splitlines()
    binding = subprocess.run([*prefix, sys.executable, "-c", LOAD], capture_output=True,
                             text=True, env=full_env, timeout=60)
    assert binding.returncode == 0 and binding.stderr == "", binding.stderr
    return line.removeprefix("velkio: "), binding.stdout.strip()


@pytest.mark.skipif("VELKIO_TEST_TOOL" not in os.environ, reason="VELKIO_TEST_TOOL is not set")
@pytest.mark.skipif(not ports_refused(), reason="this machine grants port access")
@pytest.mark.parametrize("how", ["here", "ioperm refusing with EPERM", "as nobody"])
def test_the_cause_is_the_tools_word_for_word(how):
    prefix, env = (), {}
    if how != "here":
        if "VELKIO_TEST_IOPERM_RECORDER" not in os.environ:
            pytest.skip("VELKIO_TEST_IOPERM_RECORDER is not set")
        env = {"LD_PRELOAD": os.environ["VELKIO_TEST_IOPERM_RECORDER"]}
    if how == "as nobody":
        if os.geteuid() != 0:
            pytest.skip("needs root to become another user")
        prefix = ("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups")
    tool, binding = refusals(prefix, env)
    assert "ports 0x300-0x30f" in tool
    cause, _, tool_remedy = tool.partition("; ")
    assert binding.startswith(cause + "; ")
    assert binding.partition("; ")[2] not in ("", tool_remedy)
    if how == "as nobody":
        assert "CAP_SYS_RAWIO" in cause and "as root" in binding
