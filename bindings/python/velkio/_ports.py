"""The board's ports for the hardware library, asked of the kernel before the
library needs them, so that a refusal is told as a PermissionError instead of
a time-out.

The library asks ioperm for the board's 16 ports and the delay port lazily,
at a thread's first call after the board moved; where the kernel refuses, no
port is touched and every conversion times out. require_window asks for the
same window in the same way (src/core/x86/port_permission.cpp) and leaves it
granted, as the library would. A refusal names the cause in the velkio tool's
words (RequirePortAccess in tools/board/backend.cpp) and a remedy for a Python
program, which must never be given CAP_SYS_RAWIO itself.
"""

import ctypes
import errno
import os

from ._contract import VELKIO_DELAY_PORT, VELKIO_PORT_WINDOW

# Ports the library never drives: the motherboard's own devices, where no ISA
# board can decode, and anything past port 0xffff.
_SYSTEM_PORTS_END = 0x100
_PCI_CONFIG_FIRST = 0xCF8
_PCI_CONFIG_LAST = 0xCFF
_HIGHEST_BASE = 0x10000 - VELKIO_PORT_WINDOW

_CAP_SYS_RAWIO = 17
_LOCKDOWN = "/sys/kernel/security/lockdown"

_SIM = 'velkio.load("sim")'


def window_allowed(base):
    """Whether the library drives the 16 ports from base at all."""
    if base > _HIGHEST_BASE or base < _SYSTEM_PORTS_END:
        return False
    last = base + VELKIO_PORT_WINDOW - 1
    return not (base <= _PCI_CONFIG_LAST and last >= _PCI_CONFIG_FIRST)


def _ioperm():
    """libc's ioperm, or None where the C library has none (not x86)."""
    try:
        function = ctypes.CDLL(None, use_errno=True).ioperm
    except AttributeError:
        return None
    function.argtypes = [ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int]
    function.restype = ctypes.c_int
    return function


def _grant(base):
    """0 when the window at base and the delay port are granted to the calling
    thread, else the errno of the refusal, with the window given up again."""
    ioperm = _ioperm()
    if ioperm is None:
        return errno.ENOSYS
    if ioperm(base, VELKIO_PORT_WINDOW, 1) == 0 and ioperm(VELKIO_DELAY_PORT, 1, 1) == 0:
        return 0
    error = ctypes.get_errno()
    ioperm(base, VELKIO_PORT_WINDOW, 0)  # whatever part was granted
    return error


def release_window(base):
    """Gives up the window at base (not the delay port, which every window
    shares)."""
    ioperm = _ioperm()
    if ioperm is not None and window_allowed(base):
        ioperm(base, VELKIO_PORT_WINDOW, 0)


def _locked_down():
    # securityfs shows the mode in force in brackets, "[none]" when there is none.
    try:
        with open(_LOCKDOWN) as lockdown:
            modes = lockdown.readline()
    except OSError:
        return False
    return "[" in modes and "[none]" not in modes


def _holds_rawio():
    """Whether the calling thread has CAP_SYS_RAWIO in effect."""
    for status in ("/proc/thread-self/status", "/proc/self/status"):
        try:
            with open(status) as lines:
                for line in lines:
                    if line.startswith("CapEff:"):
                        return (int(line.split()[1], 16) >> _CAP_SYS_RAWIO) & 1 == 1
        except (OSError, ValueError, IndexError):
            continue
    return False


def _ports(base):
    return f"ports 0x{base:x}-0x{base + VELKIO_PORT_WINDOW - 1:x}"


def refusal(base, error):
    """The sentence for a window at base that ioperm refused with error: the
    tool's cause, then what a Python program can do."""
    ports = _ports(base)
    if error in (errno.ENOSYS, errno.EINVAL):
        return (f"this kernel has no port I/O support (ioperm fails: {os.strerror(error)}), so "
                f"the board at {ports} cannot be reached; run on an x86 kernel built with port "
                f"I/O (CONFIG_X86_IOPL_IOPERM), or use {_SIM}.")
    if error == errno.EPERM and (_locked_down() or _holds_rawio()):
        return (f"the kernel refuses port I/O to {ports} although the process may use it, as "
                f"under kernel lockdown (Secure Boot); boot without lockdown, or use {_SIM}.")
    if error == errno.EPERM:
        return (f"no permission for {ports}: velkio lacks CAP_SYS_RAWIO; run the program as "
                "root (never give python3 the capability: any script could then drive any "
                "port; see 'The hardware library' in the README), or drive the board with the "
                "velkio tool.")
    return f"the kernel refused access to {ports} ({os.strerror(error)})."


def require_window(base):
    """Asks the kernel for the window at base and the delay port, for the
    calling thread, and keeps them; raises PermissionError, saying why, where
    the library could not reach the board there."""
    if not window_allowed(base):
        error = PermissionError(
            f"base 0x{base:x} puts the board's ports 0x{base:x}-"
            f"0x{base + VELKIO_PORT_WINDOW - 1:x} on the motherboard's own devices (ports "
            "0x0-0xff and 0xcf8-0xcff, or past 0xffff), where no ISA board can decode, so the "
            "hardware library never drives them.")
        error.errno = errno.EPERM
        raise error
    code = _grant(base)
    if code != 0:
        error = PermissionError(refusal(base, code))
        error.errno = code
        raise error
