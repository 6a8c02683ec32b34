"""The loaded library: the twenty functions of velkio.h as methods."""

import builtins
import ctypes
import os

import numpy as np

from . import _capi, _locate, _ports
from ._capi import TIMEOUT_STATUS, i16, u16, u32
from ._contract import VELKIO_LOAD_BASE
from ._version import SOVERSION

try:
    from . import _speedups
except ImportError:  # a package without its compiled part: ctypes alone
    _speedups = None

_SONAMES = {"sim": f"libvelkio-sim.so.{SOVERSION}", "hw": f"libvelkio.so.{SOVERSION}"}
_ENVIRONMENT = {"sim": "VELKIO_SIM_LIBRARY", "hw": "VELKIO_LIBRARY"}

# The base address of each hardware library loaded, by its handle: the
# library's state is one per process, whatever the Library objects.
_bases = {}


class TimeoutError(builtins.TimeoutError):
    """A conversion did not become ready within its budget of status reads.

    samples holds, as a one-dimensional int16 array, the samples the call
    stored before the time-out, in the order it stored them (scan by scan for
    ADChansMultiVelk); it is empty for a single-sample function. function
    names the C function whose wait ran out; a trigger whose search found no
    crossing raises it too, with function None and the search in its message.
    """

    def __init__(self, function, samples=None, message=None):
        self.function = function
        self.samples = np.zeros(0, dtype=np.int16) if samples is None else samples
        super().__init__(message if message is not None
                         else f"{function} timed out after {len(self.samples)} samples")


def load(backend, path=None):
    """Loads one of the two libraries and returns it as a Library.

    backend is "sim" for the simulated board (libvelkio-sim) or "hw" for the
    board itself (libvelkio, which needs root: never give CAP_SYS_RAWIO to
    the python3 interpreter, see the README's hardware section). The file is,
    the first that applies:
     1. path, if given;
     2. the one the environment variable VELKIO_SIM_LIBRARY or VELKIO_LIBRARY
        names (both are ignored in a process that runs with more privilege
        than its user: set-user-ID, set-group-ID or file capabilities, where
        the dynamic loader ignores LD_LIBRARY_PATH too);
     3. the copy installed with the package (velkio/_libs, in a wheel): the
        simulated library always; the hardware library only where that file
        and every directory above it belong to root, only root may write
        them and none is a symbolic link, and then through the very
        descriptor checked;
     4. the library's SONAME as the dynamic loader finds it (LD_LIBRARY_PATH,
        then the system's directories: the Debian package or cmake --install).

    The library's state is one per process: two Library objects of the same
    file share it.

    For the hardware library, load asks the kernel for the board's ports
    first (its 16 ports and port 0x61, for the calling thread, as the library
    itself would at its first call) and keeps them. Where the kernel refuses
    them it raises PermissionError, which names the cause as the velkio tool
    does (no CAP_SYS_RAWIO, kernel lockdown, no port I/O in the kernel) and
    what to do, instead of letting every call time out.
    """
    if backend not in _SONAMES:
        raise ValueError(f'backend must be "sim" or "hw", not {backend!r}')
    if path is None:
        cdll, path = _locate.find(backend, _ENVIRONMENT[backend], _SONAMES[backend])
    else:
        path = os.fspath(path)
        cdll = _locate.open_library(backend, path)
    if backend == "sim" and not hasattr(cdll, "velk_sim_reset"):
        raise OSError(f"{path} is not the simulated library: it has no test bench")
    library = Library(cdll, path)
    if not library.simulated:
        _ports.require_window(_bases.get(cdll._handle, VELKIO_LOAD_BASE))
    return library


class Library:
    """One loaded velkio library, with the functions of velkio.h.

    The methods keep the C names and arguments, with these differences:
     - A block function returns its samples as a new numpy.int16 array, or
       writes them into out= (int16, C-contiguous, aligned, writeable, of
       exactly the block's size; checked before the call) and returns it.
       ADChansMultiVelk returns an array of shape (scans, len(channels)).
     - Channel lists and output values are sequences or arrays of integers.
     - A time-out raises velkio.TimeoutError instead of returning
       TIMEOUT_STATUS. Before a block that can time out, its buffer is filled
       with TIMEOUT_STATUS, a value no working board delivers; the samples
       stored before the time-out are those before the first entry that
       still holds it.
     - An argument that does not fit its C type raises TypeError or
       ValueError, where C would wrap it.
    """

    def __init__(self, cdll, path):
        self._cdll = cdll
        self.path = path
        _capi.declare(cdll, _capi.FUNCTIONS)
        if _speedups is not None:
            # The same call, checks and errors, without ctypes' conversions.
            self.ADChanVelk = self._single_sample()

    def __repr__(self):
        kind = "simulated" if self.simulated else "hardware"
        return f"<velkio.Library {kind} {self.path}>"

    @property
    def simulated(self):
        """True for the simulated library."""
        return hasattr(self._cdll, "velk_sim_reset")

    @property
    def bench(self):
        """The test bench of the simulated board (velkio.bench.Bench), made at
        its first use: making one declares its functions again."""
        bench = self.__dict__.get("_bench")
        if bench is None:
            from .bench import Bench

            bench = self._bench = Bench(self)
        return bench

    # Board setup.

    def SetBaseAddressVelk(self, base):
        """Moves the board to base. The hardware library's ports there are
        asked for first: where the kernel refuses them (or the library would,
        a base on the motherboard's own ports), PermissionError says why and
        the board stays where it was."""
        base = u16(base, "base")
        if self.simulated:
            self._cdll.SetBaseAddressVelk(base)
            return
        handle = self._cdll._handle
        previous = _bases.get(handle, VELKIO_LOAD_BASE)
        _ports.require_window(base)
        self._cdll.SetBaseAddressVelk(base)
        _bases[handle] = base
        if previous != base:
            _ports.release_window(previous)  # this thread keeps only the board's window

    def TestVelk(self):
        return self._cdll.TestVelk()

    def InitVelk(self):
        return self._cdll.InitVelk()

    def IRQVelk(self, enable):
        self._cdll.IRQVelk(u16(enable, "enable"))

    def SetADGainVelk(self, gain):
        self._cdll.SetADGainVelk(u16(gain, "gain"))

    def SetADChanVelk(self, channel):
        self._cdll.SetADChanVelk(u16(channel, "channel"))

    # Counter/timer.

    def SetTimerVelk(self, counter, mode, count):
        self._cdll.SetTimerVelk(u16(counter, "counter"), u16(mode, "mode"), u16(count, "count"))

    def StopTimerVelk(self, counter):
        self._cdll.StopTimerVelk(u16(counter, "counter"))

    # Single samples.

    def ADWaitReadVelk(self, budget):
        return self._sample("ADWaitReadVelk", self._cdll.ADWaitReadVelk(u32(budget, "budget")))

    def ADVelk(self):
        return self._sample("ADVelk", self._cdll.ADVelk())

    def ADChanVelk(self, channel):
        return self._sample("ADChanVelk", self._cdll.ADChanVelk(u16(channel, "channel")))

    # Blocks.

    def ADChansVelk(self, channels, *, out=None):
        channel_list = _capi.input_array(channels, np.uint16, "channels")
        count = u16(channel_list.size, "len(channels)")
        buffer = self._timed_buffer(out, count)
        status = self._cdll.ADChansVelk(
            _capi.samples_pointer(buffer), _capi.channels_pointer(channel_list), count)
        return self._block("ADChansVelk", status, buffer)

    def ADChanMultiVelk(self, count, channel, divisor, *, out=None):
        count = u32(count, "count")
        channel = u16(channel, "channel")
        divisor = u16(divisor, "divisor")
        buffer = self._timed_buffer(out, count)
        status = self._cdll.ADChanMultiVelk(_capi.samples_pointer(buffer), count, channel, divisor)
        return self._block("ADChanMultiVelk", status, buffer)

    def ADChansMultiVelk(self, scans, channels, divisor, *, out=None):
        scans = u32(scans, "scans")
        channel_list = _capi.input_array(channels, np.uint16, "channels")
        channel_count = u16(channel_list.size, "len(channels)")
        divisor = u16(divisor, "divisor")
        if out is None:
            buffer = _capi.output_array(None, scans * channel_count).reshape(scans, channel_count)
        else:
            buffer = _capi.output_array(out, scans * channel_count)
        buffer.fill(TIMEOUT_STATUS)
        status = self._cdll.ADChansMultiVelk(
            _capi.samples_pointer(buffer), scans, _capi.channels_pointer(channel_list),
            channel_count, divisor)
        return self._block("ADChansMultiVelk", status, buffer)

    def ADChanMultiSyncVelk(self, count, channel, divisor, rising, level, *, out=None):
        count = u32(count, "count")
        channel = u16(channel, "channel")
        divisor = u16(divisor, "divisor")
        rising = u16(rising, "rising")
        level = i16(level, "level")
        buffer = self._timed_buffer(out, count)
        status = self._cdll.ADChanMultiSyncVelk(
            _capi.samples_pointer(buffer), count, channel, divisor, rising, level)
        return self._block("ADChanMultiSyncVelk", status, buffer)

    def ADChanMultiFastVelk(self, count, channel, *, out=None):
        count = u32(count, "count")
        channel = u16(channel, "channel")
        buffer = _capi.output_array(out, count)
        self._cdll.ADChanMultiFastVelk(_capi.samples_pointer(buffer), count, channel)
        return buffer

    # Analog output and digital port.

    def DAVelk(self, value):
        self._cdll.DAVelk(i16(value, "value"))

    def DAMultiVelk(self, values):
        value_list = _capi.input_array(values, np.int16, "values")
        count = u32(value_list.size, "len(values)")
        self._cdll.DAMultiVelk(_capi.samples_pointer(value_list), count)

    def DigInVelk(self):
        return self._cdll.DigInVelk()

    def DigOutVelk(self, value):
        return self._cdll.DigOutVelk(u16(value, "value"))

    # Helpers.

    def _single_sample(self, limit=0xFFFF):
        """ADChanVelk as a callable of the channel alone, 0..limit, checked as
        the method checks it: the compiled one where the package has it (a
        wheel), else through ctypes."""
        if _speedups is not None:
            function = self._cdll.ADChanVelk
            address = ctypes.cast(function, ctypes.c_void_p).value
            return _speedups.Sampler(address, function, TimeoutError, TIMEOUT_STATUS, limit)
        convert = self._cdll.ADChanVelk
        sample = Library._sample

        def single_sample(channel):
            return sample("ADChanVelk", convert(_capi.integer(channel, "channel", 0, limit)))

        return single_sample

    def _volts_read(self, limit, volts_per_code, fallback):
        """The compiled Board.read of a channel 0..limit, in volts at
        volts_per_code or in codes, fallback taking every other call; None
        where the package has no compiled part."""
        if _speedups is None:
            return None
        function = self._cdll.ADChanVelk
        address = ctypes.cast(function, ctypes.c_void_p).value
        return _speedups.VoltsReader(address, function, TimeoutError, TIMEOUT_STATUS, limit,
                                     volts_per_code, fallback)

    def _engine_addresses(self):
        """The addresses the streaming engine calls: SetTimerVelk,
        StopTimerVelk, SetADChanVelk, ADChanVelk and ADWaitReadVelk; and the
        simulated board's clock (velk_sim_time_ns, velk_sim_idle), or
        (None, None) for the real board, whose clock is the host's."""
        def address(name):
            return ctypes.cast(getattr(self._cdll, name), ctypes.c_void_p).value

        calls = tuple(address(name) for name in (
            "SetTimerVelk", "StopTimerVelk", "SetADChanVelk", "ADChanVelk", "ADWaitReadVelk"))
        clock = ((address("velk_sim_time_ns"), address("velk_sim_idle")) if self.simulated
                 else (None, None))
        return calls, clock

    @staticmethod
    def _sample(function, sample):
        if sample == TIMEOUT_STATUS:
            raise TimeoutError(function)
        return sample

    @staticmethod
    def _timed_buffer(out, size):
        buffer = _capi.output_array(out, size)
        buffer.fill(TIMEOUT_STATUS)
        return buffer

    @staticmethod
    def _block(function, status, buffer):
        if status == TIMEOUT_STATUS:
            flat = buffer.reshape(-1)
            unreached = np.flatnonzero(flat == TIMEOUT_STATUS)
            stored = unreached[0] if unreached.size else flat.size
            raise TimeoutError(function, flat[:stored].copy())
        return buffer
