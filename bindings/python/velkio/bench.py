"""The test bench of the simulated board (velkio_sim.h), for a Library loaded
with backend "sim".

The bench records every port access and interrupt change the library makes,
scripts the values port reads return, and configures the simulated board:
its signal sources, timing, loopbacks and faults. velkio_sim.h describes the
board; the methods here keep its function names without the velk_sim_
prefix, raise ValueError where the C function refuses a setting, and take and
return Python values (Signal, Counter, Event, the Op, Wave, Playback and Fault enums).
"""

import ctypes
import dataclasses
import enum
import typing

import numpy as np

from ._capi import input_array, integer, u16, u32


class Op(enum.IntEnum):
    """The kinds of bus operation (velk_sim_op)."""

    READ8 = 1
    READ16 = 2
    WRITE8 = 3
    WRITE16 = 4
    IRQ_OFF = 5
    IRQ_ON = 6


class Wave(enum.IntEnum):
    """Signal shapes (velk_sim_wave). WAVEFORM is only ever reported."""

    DC = 0
    SINE = 1
    SQUARE = 2
    TRIANGLE = 3
    SAWTOOTH = 4
    WAVEFORM = 5


class Playback(enum.IntEnum):
    """How a channel plays a recording between its values (velk_sim_playback)."""

    LINEAR = 0
    HOLD = 1


class Fault(enum.IntFlag):
    """Faults of the simulated board (velk_sim_fault), combined with |."""

    NONE = 0
    NEVER_READY = 1
    ABSENT = 2


class Event(typing.NamedTuple):
    """One recorded bus operation; compares equal to an (op, port, value) tuple."""

    op: Op
    port: int
    value: int


@dataclasses.dataclass
class Signal:
    """One channel's signal source (velk_sim_signal); volts, hertz, degrees."""

    wave: Wave = Wave.DC
    amplitude_v: float = 0.0
    frequency_hz: float = 0.0
    offset_v: float = 0.0
    phase_deg: float = 0.0
    noise_v: float = 0.0


@dataclasses.dataclass
class Counter:
    """The state of one counter of the counter/timer (velk_sim_counter)."""

    mode: int
    count: int
    running: bool
    output_hz: float


class Holder(typing.NamedTuple):
    """The process that holds a shared board (velk_sim_holder_info): pid 0 for
    one this process cannot see, command "" where not known."""

    pid: int
    command: str


class _Event(ctypes.Structure):
    _fields_ = [("op", ctypes.c_uint16), ("port", ctypes.c_uint16), ("value", ctypes.c_uint16)]


class _Signal(ctypes.Structure):
    _fields_ = [
        ("wave", ctypes.c_int32),
        ("amplitude_v", ctypes.c_double),
        ("frequency_hz", ctypes.c_double),
        ("offset_v", ctypes.c_double),
        ("phase_deg", ctypes.c_double),
        ("noise_v", ctypes.c_double),
    ]


class _Counter(ctypes.Structure):
    _fields_ = [
        ("mode", ctypes.c_uint16),
        ("count", ctypes.c_uint32),
        ("running", ctypes.c_int32),
        ("output_hz", ctypes.c_double),
    ]


class _Config(ctypes.Structure):
    _fields_ = [
        ("seed", ctypes.c_uint64),
        ("bus_cycle_ns", ctypes.c_uint32),
        ("conversion_ns", ctypes.c_uint32),
        ("clock_hz", ctypes.c_uint32),
        ("analog_loop", ctypes.c_int32),
        ("digital_loop", ctypes.c_int32),
        ("digital_input", ctypes.c_uint32),
        ("faults", ctypes.c_uint32),
        ("abandon_on_start", ctypes.c_int32),
        ("playback", ctypes.c_int32 * 16),
    ]


class _Analog(ctypes.Structure):
    _fields_ = [
        ("offset_lsb", ctypes.c_double),
        ("gain_error", ctypes.c_double),
        ("inl_lsb", ctypes.c_double),
        ("dnl_lsb", ctypes.c_double),
        ("noise_lsb", ctypes.c_double),
        ("bandwidth_hz", ctypes.c_double),
    ]


class _HolderInfo(ctypes.Structure):
    _fields_ = [
        ("held", ctypes.c_int32),
        ("pid", ctypes.c_int32),
        ("command", ctypes.c_char * 256),
    ]


class Profile(enum.IntEnum):
    """Sets of the analog path's parameters (velk_sim_profile)."""

    IDEAL = 0
    REALISTIC = 1


_c = ctypes
_FUNCTIONS = {
    "velk_sim_attach": (_c.c_int, [_c.c_char_p]),
    "velk_sim_remove": (_c.c_int, [_c.c_char_p]),
    "velk_sim_shared": (_c.c_int, []),
    "velk_sim_hold": (_c.c_int, [_c.c_int]),
    "velk_sim_release": (_c.c_int, []),
    "velk_sim_holder": (_c.c_int, [_c.c_char_p, _c.POINTER(_HolderInfo)]),
    "velk_sim_reset": (None, []),
    "velk_sim_script": (None, [_c.c_uint16, _c.POINTER(_c.c_uint16), _c.c_size_t]),
    "velk_sim_script_default": (None, [_c.c_uint16, _c.c_uint16]),
    "velk_sim_trace_enable": (None, [_c.c_int]),
    "velk_sim_trace_count": (_c.c_size_t, []),
    "velk_sim_trace": (_c.c_size_t, [_c.POINTER(_Event), _c.c_size_t, _c.c_size_t]),
    "velk_sim_trace_clear": (None, []),
    "velk_sim_count": (_c.c_uint64, [_c.c_int, _c.c_uint16]),
    "velk_sim_interrupts_enabled": (_c.c_int, []),
    "velk_sim_set_interrupts": (None, [_c.c_int]),
    "velk_sim_set_signal": (_c.c_int, [_c.c_uint16, _c.POINTER(_Signal)]),
    "velk_sim_get_signal": (_c.c_int, [_c.c_uint16, _c.POINTER(_Signal)]),
    "velk_sim_set_waveform": (_c.c_int, [_c.c_uint16, _c.POINTER(_c.c_double), _c.c_size_t, _c.c_double]),
    "velk_sim_set_playback": (_c.c_int, [_c.c_uint16, _c.c_int]),
    "velk_sim_abandon_on_start": (None, [_c.c_int]),
    "velk_sim_set_seed": (None, [_c.c_uint64]),
    "velk_sim_set_bus_cycle_ns": (_c.c_int, [_c.c_uint32]),
    "velk_sim_set_conversion_ns": (None, [_c.c_uint32]),
    "velk_sim_set_clock_hz": (_c.c_int, [_c.c_uint32]),
    "velk_sim_loop_analog": (_c.c_int, [_c.c_int]),
    "velk_sim_loop_digital": (None, [_c.c_int]),
    "velk_sim_set_digital_input": (None, [_c.c_uint8]),
    "velk_sim_set_faults": (_c.c_int, [_c.c_uint]),
    "velk_sim_set_profile": (_c.c_int, [_c.c_int]),
    "velk_sim_set_analog": (_c.c_int, [_c.POINTER(_Analog)]),
    "velk_sim_get_analog": (_c.c_int, [_c.POINTER(_Analog)]),
    "velk_sim_get_config": (_c.c_int, [_c.POINTER(_Config)]),
    "velk_sim_get_waveform": (_c.c_size_t, [_c.c_uint16, _c.POINTER(_c.c_double), _c.c_size_t,
                                            _c.POINTER(_c.c_double)]),
    "velk_sim_time_ns": (_c.c_uint64, []),
    "velk_sim_control_register": (_c.c_uint8, []),
    "velk_sim_da_word": (_c.c_uint16, []),
    "velk_sim_da_volts": (_c.c_double, []),
    "velk_sim_digital_output": (_c.c_uint8, []),
    "velk_sim_get_counter": (_c.c_int, [_c.c_uint16, _c.POINTER(_Counter)]),
    "velk_sim_conversions": (_c.c_uint64, []),
    "velk_sim_overruns": (_c.c_uint64, []),
    "velk_sim_idle": (_c.c_int, [_c.c_uint64]),
}


def _refused(result, what):
    if result != 0:
        raise ValueError(f"the simulated board refused {what}")


class Bench:
    """The test bench of a simulated velkio Library (library.bench)."""

    def __init__(self, library):
        if not library.simulated:
            raise TypeError(f"{library.path} has no test bench: load the library with backend 'sim'")
        self._lib = library._cdll
        for name, (restype, argtypes) in _FUNCTIONS.items():
            function = getattr(self._lib, name)
            function.restype = restype
            function.argtypes = argtypes

    # Shared boards.

    def attach(self, name):
        """Attaches this process to the shared board called name (created where
        none exists); None or "" goes back to the process's own board. Raises
        OSError where the board cannot be attached."""
        encoded = (name or "").encode()
        if self._lib.velk_sim_attach(encoded) != 0:
            error = ctypes.get_errno()
            raise OSError(error, f"cannot attach to the simulated board {name!r}")

    def remove(self, name):
        """Removes the shared board called name; processes attached keep it."""
        if self._lib.velk_sim_remove(name.encode()) != 0:
            error = ctypes.get_errno()
            raise OSError(error, f"cannot remove the simulated board {name!r}")

    def shared(self):
        """True while this process is attached to a shared board."""
        return self._lib.velk_sim_shared() == 1

    def hold(self, wait=False):
        """Holds the attached shared board for this process, as a program that
        drives it does (nothing on a board of its own). Raises BlockingIOError
        where another process holds it, unless wait, which waits for it."""
        if self._lib.velk_sim_hold(1 if wait else 0) != 0:
            error = ctypes.get_errno()
            raise OSError(error, "cannot hold the simulated board")

    def release(self):
        """Lets go of this process's hold on the attached shared board."""
        self._lib.velk_sim_release()

    def holder(self, name):
        """The Holder of the shared board called name, or None for nobody."""
        info = _HolderInfo()
        if self._lib.velk_sim_holder(name.encode(), ctypes.byref(info)) != 0:
            error = ctypes.get_errno()
            raise OSError(error, f"cannot find the holder of the simulated board {name!r}")
        return Holder(info.pid, info.command.decode("ascii")) if info.held else None

    # Trace, counts and scripts.

    def reset(self, trace=True):
        """Power-on board, load-time library state, nothing scripted or recorded.

        Like velk_sim_reset, this turns tracing on: from then on every port
        access is recorded, 6 bytes each (a block of 10**7 samples records
        gigabytes). Pass trace=False to reset with tracing off, as the library
        is at load; accesses are still counted.
        """
        self._lib.velk_sim_reset()
        if not trace:
            self._lib.velk_sim_trace_enable(0)

    def script(self, port, values):
        """Queues values to be returned, in order, by the next reads of port."""
        words = input_array(values, np.uint16, "values")
        self._lib.velk_sim_script(
            u16(port, "port"), words.ctypes.data_as(ctypes.POINTER(ctypes.c_uint16)), words.size)

    def script_default(self, port, value):
        """The value reads of port return once its script is used up."""
        self._lib.velk_sim_script_default(u16(port, "port"), u16(value, "value"))

    def trace_enable(self, on):
        self._lib.velk_sim_trace_enable(1 if on else 0)

    def trace_count(self):
        return self._lib.velk_sim_trace_count()

    def trace(self, first=0, max=None):
        """The recorded events from first on (at most max of them), as Events."""
        first = integer(first, "first", 0, 2**64 - 1)
        total = self.trace_count()
        wanted = total - first if first < total else 0
        if max is not None:
            wanted = min(wanted, integer(max, "max", 0, 2**64 - 1))
        events = (_Event * wanted)()
        copied = self._lib.velk_sim_trace(events, first, wanted)
        return [Event(Op(e.op), e.port, e.value) for e in events[:copied]]

    def trace_clear(self):
        self._lib.velk_sim_trace_clear()

    def count(self, op, port=0):
        """How many operations op were made on port (0 for the interrupt operations)."""
        return self._lib.velk_sim_count(Op(op), u16(port, "port"))

    def interrupts_enabled(self):
        return self._lib.velk_sim_interrupts_enabled() != 0

    def set_interrupts(self, enabled):
        self._lib.velk_sim_set_interrupts(1 if enabled else 0)

    # Signals.

    def set_signal(self, channel, signal):
        """Feeds channel (0-15) with signal (a Signal)."""
        raw = _Signal(int(Wave(signal.wave)), signal.amplitude_v, signal.frequency_hz,
                      signal.offset_v, signal.phase_deg, signal.noise_v)
        _refused(self._lib.velk_sim_set_signal(u16(channel, "channel"), ctypes.byref(raw)),
                 f"signal {signal} on channel {channel}")

    def get_signal(self, channel):
        raw = _Signal()
        _refused(self._lib.velk_sim_get_signal(u16(channel, "channel"), ctypes.byref(raw)),
                 f"channel {channel}")
        return Signal(Wave(raw.wave), raw.amplitude_v, raw.frequency_hz, raw.offset_v,
                      raw.phase_deg, raw.noise_v)

    def set_waveform(self, channel, volts, sample_rate_hz):
        """Plays the recorded volts on channel in a loop, sample_rate_hz values a second."""
        recording = np.ascontiguousarray(volts, dtype=np.float64)
        if recording.ndim != 1:
            raise ValueError("volts must be one-dimensional")
        _refused(self._lib.velk_sim_set_waveform(
            u16(channel, "channel"), recording.ctypes.data_as(ctypes.POINTER(ctypes.c_double)),
            recording.size, float(sample_rate_hz)), f"the waveform on channel {channel}")

    def set_playback(self, channel, mode):
        """Playback between recorded values on channel: Playback.LINEAR or Playback.HOLD."""
        _refused(self._lib.velk_sim_set_playback(
            u16(channel, "channel"), integer(mode, "mode", -(2**31), 2**31 - 1)),
            f"playback mode {mode} on channel {channel}")

    def set_seed(self, seed):
        self._lib.velk_sim_set_seed(integer(seed, "seed", 0, 2**64 - 1))

    # Timing.

    def set_bus_cycle_ns(self, ns):
        _refused(self._lib.velk_sim_set_bus_cycle_ns(u32(ns, "ns")), f"a bus cycle of {ns} ns")

    def set_conversion_ns(self, ns):
        self._lib.velk_sim_set_conversion_ns(u32(ns, "ns"))

    def abandon_on_start(self, on):
        """True: a start during a conversion abandons it; False (the default): the start is ignored."""
        self._lib.velk_sim_abandon_on_start(1 if on else 0)

    def set_clock_hz(self, hz):
        _refused(self._lib.velk_sim_set_clock_hz(u32(hz, "hz")), f"a clock of {hz} Hz")

    # Loopbacks, digital input, faults.

    def loop_analog(self, channel):
        """Wires the analog output into channel (0-15), or removes the wire for None."""
        wire = -1 if channel is None else integer(channel, "channel", -(2**31), 2**31 - 1)
        _refused(self._lib.velk_sim_loop_analog(wire), f"a loopback into channel {channel}")

    def loop_digital(self, on):
        self._lib.velk_sim_loop_digital(1 if on else 0)

    def set_digital_input(self, pattern):
        self._lib.velk_sim_set_digital_input(integer(pattern, "pattern", 0, 0xFF))

    def set_faults(self, faults):
        _refused(self._lib.velk_sim_set_faults(integer(faults, "faults", 0, 2**32 - 1)),
                 f"faults {faults}")

    # State.

    def set_profile(self, profile):
        """Profile.IDEAL (the exact path) or Profile.REALISTIC."""
        _refused(self._lib.velk_sim_set_profile(integer(profile, "profile", -(2**31), 2**31 - 1)),
                 f"profile {profile}")

    def set_analog(self, **parameters):
        """Sets the named parameters of the analog path (offset_lsb, gain_error,
        inl_lsb, dnl_lsb, noise_lsb, bandwidth_hz), keeping the others."""
        raw = _Analog()
        self._lib.velk_sim_get_analog(ctypes.byref(raw))
        for name, value in parameters.items():
            if name not in dict(_Analog._fields_):
                raise TypeError(f"no analog parameter {name}")
            setattr(raw, name, float(value))
        _refused(self._lib.velk_sim_set_analog(ctypes.byref(raw)), f"analog parameters {parameters}")

    def get_analog(self):
        """The analog path's parameters, as a dict."""
        raw = _Analog()
        self._lib.velk_sim_get_analog(ctypes.byref(raw))
        return {name: getattr(raw, name) for name, _ in _Analog._fields_}

    def get_config(self):
        """The board's settings, as a dict of velk_sim_config's fields."""
        raw = _Config()
        self._lib.velk_sim_get_config(ctypes.byref(raw))
        config = {name: getattr(raw, name) for name, _ in _Config._fields_}
        config["playback"] = [Playback(mode) for mode in raw.playback]
        return config

    def get_waveform(self, channel):
        """The recording channel plays, as (volts, sample_rate_hz); (empty, 0.0) for none."""
        channel = u16(channel, "channel")
        rate = ctypes.c_double()
        count = self._lib.velk_sim_get_waveform(channel, None, 0, ctypes.byref(rate))
        volts = np.zeros(count, dtype=np.float64)
        self._lib.velk_sim_get_waveform(
            channel, volts.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), count, None)
        return volts, rate.value

    def time_ns(self):
        return self._lib.velk_sim_time_ns()

    def control_register(self):
        return self._lib.velk_sim_control_register()

    def da_word(self):
        return self._lib.velk_sim_da_word()

    def da_volts(self):
        return self._lib.velk_sim_da_volts()

    def digital_output(self):
        return self._lib.velk_sim_digital_output()

    def get_counter(self, counter):
        raw = _Counter()
        _refused(self._lib.velk_sim_get_counter(u16(counter, "counter"), ctypes.byref(raw)),
                 f"counter {counter}")
        return Counter(raw.mode, raw.count, raw.running != 0, raw.output_hz)

    def conversions(self):
        return self._lib.velk_sim_conversions()

    def overruns(self):
        return self._lib.velk_sim_overruns()
