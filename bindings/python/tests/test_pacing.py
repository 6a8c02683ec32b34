"""The package's pacer model (velkio._pacing) against the tool's own: the C++
functions, built into a test library that VELKIO_TEST_PACER_MODEL names (the
build tree's run sets it), give the same answers over a grid of timings,
channel counts and divisors. The package carries its own copy of the rules;
this is what keeps the copy from drifting."""

import ctypes
import itertools
import os

import pytest

from velkio import _pacing
from velkio._pacing import MAX_DIVISOR, Timing

SHIM = os.environ.get("VELKIO_TEST_PACER_MODEL")
pytestmark = pytest.mark.skipif(
    not SHIM, reason="VELKIO_TEST_PACER_MODEL is not set: no build of the tool's pacer model")

CHANNELS = (1, 2, 4, 16)
# The simulated board's own timing is read from it (the "sim" entry); the
# rest cover the bus cycles, conversions and clocks the rules meet on real
# boards: where the converter or the bus is the limit, where no divisor
# serves a scan, and where slow pacers outlast the library's waits.
TIMINGS = ["sim"] + [Timing(clock, conversion, bus) for clock, conversion, bus in
                     itertools.product((1_000_000, 8_000_000, 10_000_000),
                                       (1000, 4000, 10_000), (100, 250, 1000, 2000))]
TIMINGS += [Timing(10_000_000, 2500, 250), Timing(8_000_000, 7000, 100),
            Timing(1_000_000, 5200, 100), Timing(1_000_000, 5300, 100),
            # Ticks 1085.07 ns apart per divisor: at divisor 4 the shortest
            # gap, 4340 ns rounded down, falls 1 ns short of the conversion.
            Timing(3_686_400, 4341, 1000),
            # A scan of 2 whose next tick's result would come exactly as its
            # last data read at divisor 41: the fastest is 42.
            Timing(8_000_000, 3184, 1577)]


class ToolModel:
    """The four functions of tools/board/pacer_model.h, None for nullopt."""

    def __init__(self, path):
        library = ctypes.CDLL(path)
        u32 = ctypes.c_uint32
        self._functions = {}
        for name, arguments, result in (
                ("serves_every_tick", 5, ctypes.c_int), ("fastest_divisor", 4, u32),
                ("waits_for_ticks", 5, ctypes.c_int), ("slowest_waited_divisor", 5, u32)):
            function = getattr(library, f"velkio_test_{name}")
            function.argtypes = [u32] * arguments
            function.restype = result
            self._functions[name] = function

    def serves_every_tick(self, timing, divisor, channels):
        return bool(self._functions["serves_every_tick"](*timing, divisor, channels))

    def fastest_divisor(self, timing, channels):
        return self._functions["fastest_divisor"](*timing, channels) or None

    def waits_for_ticks(self, timing, divisor, channels):
        return bool(self._functions["waits_for_ticks"](*timing, divisor, channels))

    def slowest_waited_divisor(self, timing, channels, start):
        return self._functions["slowest_waited_divisor"](*timing, channels, start) or None


@pytest.fixture(scope="module")
def tool():
    return ToolModel(SHIM)


@pytest.fixture(params=TIMINGS, ids=lambda t: "sim" if t == "sim" else
                f"{t.clock_hz // 1000}kHz-{t.conversion_ns}ns-bus{t.bus_cycle_ns}ns")
def timing(request, sim):
    if request.param != "sim":
        return request.param
    sim.bench.reset()
    config = sim.bench.get_config()
    return Timing(config["clock_hz"], config["conversion_ns"], config["bus_cycle_ns"])


def divisors(channels, *boundaries):
    """Divisors across the whole range, log-spaced, with the range's ends,
    where the library's settle reads of a scan change (the divisor per
    channel passing a multiple of 16, and the cap of 50 reads), and each
    boundary given with its neighbours."""
    picked = {round(MAX_DIVISOR ** (k / 24)) for k in range(25)}
    picked |= {1, 2, 3, MAX_DIVISOR - 1, MAX_DIVISOR}
    picked |= {16 * channels * k + d for k in (1, 2, 49, 50) for d in (-1, 0)}
    picked |= {b + d for b in boundaries if b is not None for d in (-1, 0, 1)}
    return sorted(d for d in picked if 1 <= d <= MAX_DIVISOR)


def differences(function, cases, ours, theirs):
    found = [(case, mine, tools) for case in cases
             if (mine := ours(*case)) != (tools := theirs(*case))]
    return [f"{function}{case}: package {mine}, tool {tools}" for case, mine, tools in found]


def test_the_package_agrees_with_the_tool_on_every_rule(tool, timing):
    """Per channel count: the fastest divisor serving every tick, the slowest
    the library waits for (from the fastest, as a refusal names it, and from
    the slowest end), and each rule at divisors across the range and on
    both sides of those two."""
    found = []
    for channels in CHANNELS:
        fastest = tool.fastest_divisor(timing, channels)
        found += differences("fastest_divisor", [(timing, channels)],
                             _pacing.fastest_divisor, tool.fastest_divisor)
        starts = [fastest or 1, MAX_DIVISOR]
        found += differences("slowest_waited_divisor",
                             [(timing, channels, start) for start in starts],
                             _pacing.slowest_waited_divisor, tool.slowest_waited_divisor)
        slowest = tool.slowest_waited_divisor(timing, channels, fastest or 1)
        cases = [(timing, d, channels) for d in divisors(channels, fastest, slowest)]
        found += differences("serves_every_tick", cases, _pacing.serves_every_tick,
                             tool.serves_every_tick)
        found += differences("waits_for_ticks", cases, _pacing.waits_for_ticks,
                             tool.waits_for_ticks)
    assert not found, "\n".join(found[:20])


def test_the_grid_meets_every_outcome(tool):
    """The grid is worth its time only if it holds each outcome the rules
    give: a channel count no divisor serves, divisors served and not, waited
    for and not, and a slowest waited divisor below the pacer's end."""
    timings = [t for t in TIMINGS if t != "sim"]
    fastest = {(t, c): tool.fastest_divisor(t, c) for t in timings for c in CHANNELS}
    assert None in fastest.values()
    assert any(f is not None and f > 1 for f in fastest.values())
    slowest = [tool.slowest_waited_divisor(t, c, f) for (t, c), f in fastest.items() if f]
    assert any(s is not None and s < MAX_DIVISOR for s in slowest)
    assert any(s == MAX_DIVISOR for s in slowest)
    # A scan served at some divisor but not at a slower one: the settle reads
    # of divisor 65536, loaded as 0, are the fewest.
    assert any(f is not None and not tool.serves_every_tick(t, MAX_DIVISOR, c)
               for (t, c), f in fastest.items())
