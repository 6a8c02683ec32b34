"""How fast the converter and the library follow the pacer: the rules the
velkio tool applies before a paced acquisition (tools/board/pacer_model.cpp
and pacing.cpp), so that a rate the tool refuses is refused here too, with
the same divisor chosen for a rate it accepts.

The simulated board is the reference: its pacer ticks every 4 x divisor
clock periods (each clock edge at whole nanoseconds, rounded up), a start
while the converter is busy is ignored, every port access takes one bus
cycle, and the library's paced port sequences are fixed. For the real board
the same model runs on the timing stated for it.
"""

from __future__ import annotations

import functools
import math
import typing

from ._capi import integer
from ._contract import VELKIO_PACED_POLL_BUDGET, VELKIO_PACER_PRESCALE

NS_PER_SECOND = 1_000_000_000
MAX_DIVISOR = 65536  # loaded into counter 1 as 0
DEFAULT_DIVISOR = 500  # 5 kHz at 10 MHz, the tool's default
_NEVER = 2**64 - 1
_MAX_EVENTS = 1 << 24


class Timing(typing.NamedTuple):
    """The board's timing: what the simulated board reports, or what is stated
    for the real one (the tool's --clock, --conversion-ns, --bus-cycle-ns)."""

    clock_hz: int = 10_000_000
    conversion_ns: int = 4000
    bus_cycle_ns: int = 1000


class Pacer(typing.NamedTuple):
    """The divisor to load (1-65536) and the period and rate scans come at."""

    divisor: int
    period_s: float
    rate_hz: float


def _shortest_tick_gap_ns(timing: Timing, divisor: int) -> int:
    # Ticks fall on clock edges rounded up to the nanosecond: a period of p ns
    # gives gaps of floor(p) and ceil(p).
    return VELKIO_PACER_PRESCALE * divisor * NS_PER_SECOND // timing.clock_hz


def _settle_reads(divisor: int, channels: int) -> int:
    # The library's status reads after each software trigger of a scan, from
    # the divisor as loaded (65536 as 0) and the list length, in 16-bit
    # arithmetic.
    loaded = divisor & 0xFFFF
    per_channel = (loaded // (channels & 0xFFFF)) & 0xFFFF
    return min((per_channel >> 4) + 1, 50)


def _edges_by(time_ns: int, hz: int) -> int:
    return time_ns // NS_PER_SECOND * hz + time_ns % NS_PER_SECOND * hz // NS_PER_SECOND


def _edge_time_ns(edge: int, hz: int) -> int:
    part = edge % hz * NS_PER_SECOND
    return edge // hz * NS_PER_SECOND + (part + hz - 1) // hz


class _Model:
    """The pacer, the converter and the library's accesses, event by event."""

    def __init__(self, timing: Timing) -> None:
        self.clock_hz = timing.clock_hz
        self.conversion_ns = timing.conversion_ns
        self.bus_ns = timing.bus_cycle_ns
        self.now = 0
        self.next_tick = _NEVER
        self.tick_edge = 0
        self.tick_step = 0
        self.conversion_start = 0
        self.conversion_end = _NEVER
        self.ready = False
        self.data_start = 0
        self.events = 0
        self.gave_up = False

    def access(self) -> None:
        self.now += self.bus_ns
        while True:
            if self.conversion_end <= self.now and self.conversion_end <= self.next_tick:
                self.ready = True
                self.data_start = self.conversion_start
                self.conversion_end = _NEVER
            elif self.next_tick <= self.now and self.conversion_end != _NEVER:
                # Every tick that comes while the converter is busy is ignored.
                by = _edges_by(min(self.now, self.conversion_end - 1), self.clock_hz)
                self.tick_edge += ((by - self.tick_edge) // self.tick_step + 1) * self.tick_step
                self.next_tick = _edge_time_ns(self.tick_edge, self.clock_hz)
            elif self.next_tick <= self.now:
                tick = self.next_tick
                self.tick_edge += self.tick_step
                self.next_tick = _edge_time_ns(self.tick_edge, self.clock_hz)
                self._start(tick)
                self.events += 1
                if self.events > _MAX_EVENTS:
                    self.gave_up = True
                    self.ready = False
                    self.conversion_end = self.next_tick = _NEVER
                    return
            else:
                return

    def read_status(self) -> bool:
        self.access()
        return self.ready

    def read_data(self) -> int:
        self.access()
        self.ready = False
        return self.data_start

    def software_trigger(self) -> None:
        self.access()
        self._start(self.now)

    def start_pacer(self, divisor: int) -> None:
        for _ in range(4):
            self.access()
        load_edge = _edges_by(self.now, self.clock_hz) + 1
        for _ in range(4):
            self.access()
        edges = _edges_by(self.now, self.clock_hz)
        prescale = VELKIO_PACER_PRESCALE
        pulses = 0 if edges < load_edge + prescale else 1 + (edges - load_edge - prescale) // prescale
        self.tick_step = prescale * divisor
        self.tick_edge = load_edge + prescale * (pulses + 1 + divisor)
        self.next_tick = _edge_time_ns(self.tick_edge, self.clock_hz)

    def wait(self, budget: int) -> bool:
        reads = 0
        while reads < budget:
            event = min(self.conversion_end, self.next_tick)
            if not self.ready:
                if event == _NEVER:
                    idle = budget - reads
                else:
                    idle = (event - self.now + self.bus_ns - 1) // self.bus_ns - 1
                skipped = min(idle, budget - reads)
                self.now += skipped * self.bus_ns
                reads += skipped
                if reads == budget:
                    return False
            reads += 1
            if self.read_status():
                return True
        return False

    def _start(self, at: int) -> None:
        if self.conversion_end != _NEVER:
            return
        self.conversion_start = at
        self.conversion_end = at + self.conversion_ns


def _first_wait_succeeds(timing: Timing, divisor: int, channels: int) -> bool:
    """Whether the library's first paced wait of a block, the longest, lasts
    until the pacer's result."""
    model = _Model(timing)
    if channels <= 1:
        model.access()
        model.start_pacer(divisor)
        model.read_data()
    else:
        settle = _settle_reads(divisor, channels)
        model.start_pacer(divisor)
        model.access()
        for _ in range(settle):
            model.read_data()
    return model.wait(VELKIO_PACED_POLL_BUDGET) and not model.gave_up


def serves_every_tick(timing: Timing, divisor: int, channels: int) -> bool:
    """Whether every pacer tick at divisor delivers its sample (one channel) or
    its scan (a list), whatever the alignment of the bus cycles to the clock."""
    gap = _shortest_tick_gap_ns(timing, divisor)
    conversion = timing.conversion_ns
    bus = timing.bus_cycle_ns
    if channels <= 1:
        return gap >= conversion and gap >= 2 * bus
    settle = _settle_reads(divisor, channels)
    entry = 4 + settle  # trigger, delay, control write, status reads, data read
    if conversion > (2 + settle) * bus:
        return False
    last_trigger = conversion + (bus - 1) + (1 + (channels - 1) * entry) * bus
    last_read = conversion + (bus - 1) + channels * entry * bus
    return gap >= last_trigger + conversion and gap + conversion > last_read


@functools.lru_cache(maxsize=64)
def fastest_divisor(timing: Timing, channels: int) -> int | None:
    """The fastest divisor that serves every tick; None where none does."""
    for divisor in range(1, MAX_DIVISOR + 1):
        if serves_every_tick(timing, divisor, channels):
            return divisor
    return None


@functools.lru_cache(maxsize=256)
def waits_for_ticks(timing: Timing, divisor: int, channels: int) -> bool:
    """Whether the library's paced waits last until the pacer's result."""
    return _first_wait_succeeds(timing, divisor, channels)


def slowest_waited_divisor(timing: Timing, channels: int, start: int) -> int | None:
    """The slowest divisor the library waits for, at least start."""
    if not waits_for_ticks(timing, start, channels):
        return None
    waited, too_slow = start, MAX_DIVISOR + 1
    while too_slow - waited > 1:
        middle = waited + (too_slow - waited) // 2
        if waits_for_ticks(timing, middle, channels):
            waited = middle
        else:
            too_slow = middle
    return waited


def _pacer_text(divisor: int, clock_hz: float) -> str:
    return f"{divisor} ({clock_hz / (VELKIO_PACER_PRESCALE * divisor):g} Hz)"


def _timing_text(timing: Timing) -> str:
    return (f"a conversion of {timing.conversion_ns} ns and a bus cycle of "
            f"{timing.bus_cycle_ns} ns at a clock of {timing.clock_hz} Hz")


def lround(value: float) -> int:
    """value rounded to the nearest integer, halves away from zero, as C's lround."""
    whole = math.floor(abs(value) + 0.5)
    return -whole if value < 0 else whole


def requested_divisor(rate_hz: float | None, divisor: int | None, clock_hz: float) -> int:
    """The divisor a rate in hertz, or a divisor, asks for: the nearest to
    clock / (4 * rate). ValueError for one out of the pacer's reach."""
    if rate_hz is not None and divisor is not None:
        raise ValueError("give rate_hz or divisor, not both")
    if rate_hz is None:
        if divisor is None:
            return DEFAULT_DIVISOR
        return integer(divisor, "divisor", 1, MAX_DIVISOR)
    if not rate_hz > 0:  # also refuses NaN
        raise ValueError(f"rate_hz must be a positive number of hertz, not {rate_hz!r}")
    exact = clock_hz / (VELKIO_PACER_PRESCALE * rate_hz)
    chosen = 0 if exact < 1 else lround(exact)
    if not 1 <= chosen <= MAX_DIVISOR:
        raise ValueError(
            f"{rate_hz:g} Hz is out of the pacer's reach: at a clock of {clock_hz:g} Hz it runs "
            f"from {clock_hz / (VELKIO_PACER_PRESCALE * MAX_DIVISOR):.6g} Hz to "
            f"{clock_hz / VELKIO_PACER_PRESCALE:.6g} Hz")
    return chosen


def resolve(timing: Timing, channels: int, rate_hz: float | None = None,
            divisor: int | None = None) -> Pacer:
    """The pacer for a paced block of channels channels (1: samples of one
    channel; more: scans of a list), as the tool resolves --rate or --divisor.
    ValueError, naming the fastest or slowest divisor that works, for a pacer
    the converter cannot follow or the library's waits do not last for."""
    clock_hz = timing.clock_hz
    chosen = requested_divisor(rate_hz, divisor, clock_hz)
    period_s = VELKIO_PACER_PRESCALE * chosen / clock_hz
    pacer = f"divisor {_pacer_text(chosen, clock_hz)}"
    what = "its sample" if channels == 1 else f"its scan of {channels} channels"
    if not serves_every_tick(timing, chosen, channels):
        fastest = fastest_divisor(timing, channels)
        fails = (" is one the converter cannot follow" if fastest is not None and chosen > fastest
                 else " is faster than the converter follows")
        remedy = (f"the fastest divisor that serves every tick is {_pacer_text(fastest, clock_hz)}"
                  if fastest is not None else "no divisor serves every tick")
        raise ValueError(f"{pacer}{fails}: with {_timing_text(timing)} not every pacer tick "
                         f"delivers {what}; {remedy}")
    if not waits_for_ticks(timing, chosen, channels):
        fastest = fastest_divisor(timing, channels) or chosen
        slowest = slowest_waited_divisor(timing, channels, fastest)
        seconds = VELKIO_PACED_POLL_BUDGET * 1e-9 * timing.bus_cycle_ns
        remedy = (f"the slowest divisor it waits for at a clock of {clock_hz} Hz is "
                  f"{_pacer_text(slowest, clock_hz)}" if slowest is not None
                  else f"no divisor serves every tick and is waited for at a clock of "
                       f"{clock_hz} Hz")
        raise ValueError(f"{pacer} is slower than the library waits for: each of its waits gives "
                         f"up after {VELKIO_PACED_POLL_BUDGET} status reads, {seconds:g} s at a "
                         f"bus cycle of {timing.bus_cycle_ns} ns; {remedy}")
    return Pacer(chosen, period_s, 1 / period_s)


BLOCK_SAMPLES = 65536  # samples per library block at most
BLOCK_SECONDS = 0.25  # a paced block lasts at most this long at the pacer's rate


def block_scans(period_s: float | None, channels: int) -> int:
    """Scans per library block, as the tool takes them: at most 65536 samples
    and 0.25 s at the pacer's rate, at least one scan."""
    scans = max(1, BLOCK_SAMPLES // max(channels, 1))
    if period_s is not None:
        scans = min(scans, int(BLOCK_SECONDS / period_s * (1 + 1e-9)))
    return max(scans, 1)
