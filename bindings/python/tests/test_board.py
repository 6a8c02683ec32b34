"""velkio.Board on the simulated board: volts against its known signals, rates
as the tool resolves them, time axes, settings, streams and their stopping,
and the errors."""

import functools
import gc
import inspect
import json
import math
import os
import signal
import subprocess
import time
import weakref

import numpy as np
import pytest

import velkio
from velkio import _library
from velkio.bench import Fault
from conftest import DATA_PORT, DC_MINUS_3V5, DC_PLUS_3V5, SAMPLE_MINUS_3V5, SAMPLE_PLUS_3V5

SINE_4V_50HZ = 0  # the simulated board's channel 0 at power-on


@pytest.fixture
def velk(board):
    """A Board on the simulated library the other tests use, reset."""
    with velkio.Board("sim", library=board.path) as opened:
        yield opened


class EngineHook:
    """Stands in for the streaming engine's Stream: every call is the
    engine's, and after take number at (from 1) hook runs (before it, with
    before): a deterministic place to raise a signal or set a fault."""

    made = []

    def __init__(self, at, hook, before=False):
        self._at, self._hook, self._before = at, hook, before
        self.calls = 0
        self._real = velkio._engine.Stream

    def install(self, monkeypatch):
        real, hook = self._real, self

        class Hooked:
            def __init__(self, *arguments):
                self._stream = real(*arguments)

            def __getattr__(self, name):
                return getattr(self._stream, name)

            def take(self, scans):
                hook.calls += 1
                if hook._before and hook.calls == hook._at:
                    hook._hook()
                taken = self._stream.take(scans)
                if not hook._before and hook.calls == hook._at:
                    hook._hook()
                return taken

        monkeypatch.setattr(velkio._engine, "Stream", Hooked)
        return self


def test_single_samples_in_volts_and_codes(velk):
    assert velk.read(DC_PLUS_3V5, codes=True) == SAMPLE_PLUS_3V5
    assert velk.read_code(DC_MINUS_3V5) == SAMPLE_MINUS_3V5
    assert velk.read(DC_PLUS_3V5) == pytest.approx(3.5, abs=velk.volts_per_code)
    both = velk.read([DC_MINUS_3V5, DC_PLUS_3V5])
    assert both.dtype == np.float64
    assert both == pytest.approx([-3.5, 3.5], abs=velk.volts_per_code)
    assert velk.read((DC_PLUS_3V5,), codes=True).tolist() == [SAMPLE_PLUS_3V5]


def outcome(call, *arguments, **keywords):
    """What a call gives: its value and type, or its exception's type and words."""
    try:
        value = call(*arguments, **keywords)
    except Exception as error:  # noqa: BLE001 - the error is the outcome compared
        return type(error), str(error), getattr(error, "function", None)
    return type(value), value.tolist() if isinstance(value, np.ndarray) else value


@pytest.mark.skipif(_library._speedups is None,
                    reason="the package has no compiled part (the build tree's has none)")
def test_the_compiled_read_answers_as_the_method_it_stands_in_for(velk):
    """A wheel's board.read is compiled for one channel given as an int: the
    same values at each gain, the same errors, and every other call handed
    to the method with its arguments as they came."""
    assert type(velk.read).__name__ == "VoltsReader"
    method = functools.partial(velkio.Board.read, velk)
    cases = [
        ((DC_PLUS_3V5,), {}), ((DC_MINUS_3V5,), {"codes": True}), ((DC_PLUS_3V5,), {"codes": 0}),
        ((DC_PLUS_3V5,), {"codes": []}), ((DC_PLUS_3V5,), {"codes": np.array([1, 0])}),
        ((np.int64(DC_PLUS_3V5),), {}), ((np.uint8(DC_MINUS_3V5),), {"codes": True}),
        (([DC_MINUS_3V5, DC_PLUS_3V5],), {}),
        ((16,), {}), ((-1,), {}), ((2**70,), {}), (("3",), {}), ((3.0,), {}),
        ((DC_PLUS_3V5,), {"volts": True}), ((DC_PLUS_3V5, True), {}), ((), {}),
        ((), {"channels": DC_PLUS_3V5}),
    ]
    for gain in (0, 3, 1):
        velk.gain = gain
        for arguments, keywords in cases:
            compiled = outcome(velk.read, *arguments, **keywords)
            assert compiled == outcome(method, *arguments, **keywords), (gain, arguments, keywords)
    assert velk.read(DC_PLUS_3V5) == SAMPLE_PLUS_3V5 * 5.0 / 2048
    # A subclass's own read is not shadowed by the compiled one.

    class Offset(velkio.Board):
        def read(self, channels, *, codes=False):
            return super().read(channels, codes=codes) + 1

    with Offset("sim", library=velk.library.path) as offset:
        assert offset.read(DC_PLUS_3V5, codes=True) == SAMPLE_PLUS_3V5 + 1
    velk.bench.set_faults(Fault.NEVER_READY)
    compiled = outcome(velk.read, 3)
    assert compiled[0] is velkio.TimeoutError and compiled == outcome(method, 3)
    # The reader holds the board's method, the board holds the reader: the
    # collector still frees a board dropped without closing.
    dropped = weakref.ref(velkio.Board("sim", library=velk.library.path))
    gc.collect()
    assert dropped() is None
    assert "volts" in velk.read.__doc__
    assert list(inspect.signature(velk.read).parameters) == ["channels", "codes"]


def test_a_read_kept_aside_follows_the_gain_and_the_closing(board):
    """read = board.read, as a loop of single samples takes it: it answers at
    the gain in force, as the method does, and refuses once the board is
    closed (compiled in a wheel or not)."""
    velk = velkio.Board("sim", library=board.path, gain=1)
    read = velk.read
    assert read(DC_PLUS_3V5) == SAMPLE_PLUS_3V5 * 5.0 / 2048
    velk.gain = 0
    assert read(DC_PLUS_3V5, codes=True) == 717
    assert read(DC_PLUS_3V5) == 717 * 10.0 / 2048
    assert velk.read(DC_PLUS_3V5) == 717 * 10.0 / 2048
    velk.close()
    conversions = board.bench.count(velkio.bench.Op.READ16, DATA_PORT)
    for call in (lambda: read(DC_PLUS_3V5), lambda: read(DC_PLUS_3V5, codes=True)):
        with pytest.raises(ValueError, match="closed"):
            call()
    assert board.bench.count(velkio.bench.Op.READ16, DATA_PORT) == conversions


@pytest.mark.parametrize("gain, range_volts, code", [
    (0, 10.0, 717),    # 3.5 V of +-10 V
    (1, 5.0, 1434),
    (2, 2.5, 2047),    # beyond the range: the converter's last code
    (3, 1.25, 2047),
])
def test_gain_sets_the_range_and_the_volts_per_code(velk, gain, range_volts, code):
    velk.gain = gain
    assert velk.range_volts == range_volts
    assert velk.read(DC_PLUS_3V5, codes=True) == code
    assert velk.read(DC_PLUS_3V5) == code * range_volts / 2048
    assert velk.acquire(DC_PLUS_3V5, 4).settings["range_volts"] == range_volts


def test_acquire_picks_the_nearest_divisor_and_times_every_sample(velk):
    capture = velk.acquire(SINE_4V_50HZ, duration_s=0.1, rate_hz=8000)
    settings = capture.settings
    assert (settings["divisor"], settings["rate_hz"]) == (313, pytest.approx(10e6 / (4 * 313)))
    assert settings["period_s"] == pytest.approx(4 * 313 / 10e6)
    assert len(capture) == round(0.1 / settings["period_s"]) == settings["scans"]
    assert settings["ticks_missed"] == 0
    assert capture.ticks.tolist() == list(range(len(capture)))
    assert capture.time == pytest.approx(np.arange(len(capture)) * settings["period_s"])
    # The 4 V 50 Hz sine, at the times the axis gives: its phase is set by the
    # first sample, and every later sample must lie on the same curve.
    volts = capture.volts
    assert np.abs(volts).max() == pytest.approx(4.0, abs=0.01)
    phase = math.asin(volts[0] / 4.0) if volts[1] > volts[0] else math.pi - math.asin(volts[0] / 4.0)
    expected = 4.0 * np.sin(2 * math.pi * 50 * capture.time + phase)
    assert volts == pytest.approx(expected, abs=0.01)


def test_a_scan_list_gives_a_column_per_channel(velk):
    capture = velk.acquire([DC_MINUS_3V5, DC_PLUS_3V5, DC_MINUS_3V5], 20, rate_hz=5000)
    assert capture.codes.shape == (20, 3) and capture.channels == (8, 15, 8)
    assert (capture.codes == [SAMPLE_MINUS_3V5, SAMPLE_PLUS_3V5, SAMPLE_MINUS_3V5]).all()
    assert capture.time.shape == (20,)
    assert np.asarray(capture) == pytest.approx(capture.codes * velk.volts_per_code)


def test_settings_carry_the_tools_names_and_values(velk):
    settings = velk.acquire([0, 1, 2, 3, 5], 10).settings
    assert list(settings) == [
        "command", "board", "library", "base", "gain", "range_volts", "clock_hz",
        "conversion_ns", "bus_cycle_ns", "divisor", "rate_hz", "period_s", "road", "average",
        "scan_offsets_s", "scan_offset_jitter_s", "channels", "scans", "start_time",
        "block_scans", "volts_per_code", "ticks_missed"]
    assert settings["channels"] == "0-3,5" and settings["base"] == "0x300"
    assert settings["divisor"] == 500 and settings["volts_per_code"] == 5.0 / 2048
    assert settings["block_scans"] == 1250 and settings["library"] == velk.library.path
    assert (settings["road"], settings["average"]) == ("stream", 1)
    # The first entry is converted at the tick, the others after it in list order.
    offsets = settings["scan_offsets_s"]
    assert len(offsets) == 5 and offsets[0] == 0 and all(np.diff(offsets) > 0)
    # A NumPy divisor is taken as the int it stands for: the settings stay JSON's.
    json.dumps(velk.acquire(0, 10, divisor=np.int64(500)).settings)


@pytest.mark.skipif("VELKIO_TEST_TOOL" not in os.environ, reason="VELKIO_TEST_TOOL is not set")
@pytest.mark.parametrize("channels, pacing", [
    ("8", ["--rate", "8000"]),
    ("8", ["--rate", "123456"]),
    ("8,15", ["--rate", "8000"]),
    ("0-7", ["--rate", "5000"]),
    ("3", ["--divisor", "65536"]),
    ("3", ["--divisor", "1"]),
    ("8", ["--rate", "1000000"]),          # faster than the converter
    ("0-7", ["--divisor", "10"]),          # a scan that does not fit in one period
    ("8", ["--rate", "0.01"]),             # below the slowest tick: averaged
    ("8", ["--rate", "1e-7"]),             # out of reach even averaged
    ("8", ["--rate", "40", "--bus-cycle-ns", "100"]),
    # A conversion longer than a scan entry's longest run of status reads.
    ("0,1", ["--rate", "100", "--bus-cycle-ns", "100", "--conversion-ns", "10000"]),
])
def test_rates_resolve_as_the_tool_resolves_them(velk, channels, pacing):
    """The same divisor and ticks averaged for a rate the tool's streamed
    acquisition accepts, the same sentence for one it refuses (each naming
    its own option and remedy)."""
    timing = pacing[2:]  # the board's timing, set on both boards
    pacing = pacing[:2]
    setters = {"--bus-cycle-ns": velk.bench.set_bus_cycle_ns,
               "--conversion-ns": velk.bench.set_conversion_ns}
    for option, value in zip(timing[::2], timing[1::2]):
        setters[option](int(value))
    tool = subprocess.run(
        [os.environ["VELKIO_TEST_TOOL"], "--sim-board", "private", *timing, "acquire", "-c",
         channels, "-n", "1", *pacing, "--format", "json"], capture_output=True, text=True,
        timeout=60, env={**os.environ, "VELKIO_LIBDIR": os.path.dirname(velk.library.path)})
    listed = [int(c) for part in channels.split(",") for c in
              (range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))]
    rate = float(pacing[1]) if pacing[0] == "--rate" else None
    divisor = int(pacing[1]) if pacing[0] == "--divisor" else None
    try:
        pacer = velk.pacer(rate, divisor=divisor, channels=len(listed))
    except ValueError as error:
        assert tool.returncode == 2, tool.stdout
        sentence = str(error).replace("rate_hz ", "--rate ").split("; the library's")[0]
        assert sentence in tool.stderr
    else:
        assert tool.returncode == 0, tool.stderr
        settings = json.loads(tool.stdout)
        assert (pacer.divisor, pacer.average, pacer.rate_hz) == (
            settings["divisor"], settings["average"], pytest.approx(settings["rate_hz"]))


def test_every_tick_across_chunks_on_one_grid(velk):
    """0.6 s at 5 kHz: chunks of 0.25 s (1250 samples), and every sample k
    exactly k periods after the first, across the chunks."""
    capture = velk.acquire(DC_PLUS_3V5, duration_s=0.6, rate_hz=5000)
    assert np.bincount(capture.blocks).tolist() == [1250, 1250, 500]
    assert capture.ticks.tolist() == list(range(3000))
    assert np.array_equal(capture.time, np.arange(3000) * 200e-6)
    assert (capture.codes == SAMPLE_PLUS_3V5).all()


@pytest.mark.parametrize("rate_hz, average, ticks", [
    (10.0, None, 4),   # below the slowest tick (38.1 Hz): the fewest ticks that reach it
    (5000.0, 8, 8),    # stated
])
def test_averaged_samples(velk, rate_hz, average, ticks):
    capture = velk.acquire([DC_MINUS_3V5, DC_PLUS_3V5], 5, rate_hz=rate_hz, average=average)
    settings = capture.settings
    assert settings["average"] == ticks
    assert settings["noise_factor"] == pytest.approx(1 / math.sqrt(ticks))
    assert settings["tick_rate_hz"] == pytest.approx(settings["rate_hz"] * ticks)
    assert capture.ticks.tolist() == [k * ticks for k in range(5)]
    assert (capture.codes == [SAMPLE_MINUS_3V5, SAMPLE_PLUS_3V5]).all()
    if average is None:
        assert settings["rate_hz"] == pytest.approx(rate_hz, rel=1e-3)


# The simulated sine (50 Hz) and a pacer at a multiple of it meet at the same
# codes every period: a level those codes step onto exactly is never crossed
# strictly. Triggers on it take a divisor that drifts against it.
DRIFTING = 499


def test_trigger_starts_at_the_crossing_in_volts(velk):
    rising = velk.trigger(SINE_4V_50HZ, 1.0, 200, divisor=DRIFTING)
    assert rising.settings["level_code"] == 410 and rising.settings["slope"] == "rising"
    # At most one step of the sine (0.25 V at 5 kHz) past the level.
    assert rising.volts[0] > 1.0 > rising.volts[0] - 0.26 and rising.volts[1] > rising.volts[0]
    assert rising.time[0] == 0
    falling = velk.trigger(SINE_4V_50HZ, -2.0, 200, falling=True, divisor=DRIFTING)
    assert falling.volts[0] < -2.0 and falling.volts[1] < falling.volts[0]
    # A triggered stream follows on from the crossing, every tick.
    chunks = list(velk.stream(SINE_4V_50HZ, 2000, trigger_volts=1.0, divisor=DRIFTING))
    assert sum(len(c) for c in chunks) == 2000
    ticks = np.concatenate([c.ticks for c in chunks])
    assert (np.diff(ticks) == 1).all() and chunks[0].volts[0] > 1.0


def test_trigger_keeps_the_samples_before_the_crossing(velk):
    # The next rising crossing of 1 V comes within a period (some 100
    # samples) of the search's start: pre=150 may find fewer before it.
    for pre in (50, 150):
        capture = velk.trigger(SINE_4V_50HZ, 1.0, 100, pre=pre, divisor=DRIFTING)
        level, kept = capture.settings["level_code"], capture.settings["pre_taken"]
        assert capture.settings["pre"] == pre and kept <= pre and len(capture) == 100 + kept
        period = capture.settings["period_s"]
        assert np.array_equal(capture.time, (np.arange(100 + kept) - kept) * period)
        # The crossing: strictly below the level, then strictly above it.
        assert capture.codes[kept - 1] < level < capture.codes[kept]
        assert (np.diff(capture.ticks) == 1).all()
        assert kept == min(pre, int(capture.ticks[kept]))


def test_trigger_without_a_crossing_times_out_empty(velk):
    with pytest.raises(velkio.TimeoutError, match="no rising crossing of 3.999") as caught:
        velk.trigger(DC_PLUS_3V5, 4.0, 10, timeout_s=0.01)
    assert caught.value.function is None and len(caught.value.samples) == 0
    assert "(code 1638) on channel 15 within 50 samples (0.01 s of signal" in str(caught.value)


class TestStream:
    def test_chunks_come_in_order_on_one_grid(self, velk):
        stream = velk.stream([DC_MINUS_3V5, DC_PLUS_3V5], 3000, rate_hz=5000)
        chunks = list(stream)
        assert [c.codes.shape for c in chunks] == [(1250, 2), (1250, 2), (500, 2)]
        assert [int(c.blocks[0]) for c in chunks] == [0, 1, 2]
        times = np.concatenate([c.time for c in chunks])
        assert np.array_equal(times, np.arange(3000) * 200e-6)
        assert stream.samples_taken == 6000 and not stream.interrupted
        assert stream.ticks_missed == 0

    def test_endless_stream_stops_after_the_chunk_in_progress_at_ctrl_c(self, velk, monkeypatch):
        hook = EngineHook(3, lambda: signal.raise_signal(signal.SIGINT)).install(monkeypatch)
        stream = velk.stream(DC_PLUS_3V5, rate_hz=5000)
        try:
            chunks = list(stream)  # without the interrupt this would never end
        except KeyboardInterrupt:
            pytest.fail("the interrupt escaped the chunk in progress")
        assert len(chunks) == 3 and stream.interrupted and hook.calls == 3
        assert all((c.codes == SAMPLE_PLUS_3V5).all() for c in chunks)
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
        assert not velk.bench.get_counter(0).running  # the pacer stopped

    @pytest.mark.parametrize("handler", ["ignored", "own"])
    def test_an_interrupt_the_program_ignores_or_handles_is_left_to_it(self, velk, monkeypatch,
                                                                        handler):
        handled = []
        own = signal.SIG_IGN if handler == "ignored" else lambda *_: handled.append(1)
        previous = signal.signal(signal.SIGINT, own)
        try:
            EngineHook(2, lambda: signal.raise_signal(signal.SIGINT)).install(monkeypatch)
            stream = velk.stream(DC_PLUS_3V5, 5000, rate_hz=5000)
            chunks = list(stream)
            assert signal.getsignal(signal.SIGINT) is own
        finally:
            signal.signal(signal.SIGINT, previous)
        assert sum(len(c) for c in chunks) == 5000 and not stream.interrupted
        assert handled == ([] if handler == "ignored" else [1])

    def test_ctrl_c_in_the_loop_body_is_the_bodys(self, velk):
        taken = 0
        with pytest.raises(KeyboardInterrupt):
            for _ in velk.stream(DC_PLUS_3V5, rate_hz=5000):
                taken += 1
                if taken == 2:
                    signal.raise_signal(signal.SIGINT)
        assert taken == 2

    def test_acquire_is_interrupted_as_any_call(self, velk, monkeypatch):
        hook = EngineHook(1, lambda: signal.raise_signal(signal.SIGINT)).install(monkeypatch)
        with pytest.raises(KeyboardInterrupt):
            velk.acquire(DC_PLUS_3V5, 3000)
        assert hook.calls == 1
        assert not velk.bench.get_counter(0).running

    def test_time_out_ends_the_stream_with_the_chunks_before_it_kept(self, velk, monkeypatch):
        bench = velk.bench
        EngineHook(2, lambda: bench.set_faults(Fault.NEVER_READY), before=True).install(monkeypatch)
        taken = []
        with pytest.raises(velkio.TimeoutError) as caught:
            for chunk in velk.stream(DC_PLUS_3V5, rate_hz=5000):
                taken.append(chunk)
        assert len(taken) == 1 and len(caught.value.samples) == 0
        assert caught.value.function == "ADWaitReadVelk"
        bench.set_faults(Fault.NONE)

    def test_acquire_time_out_carries_every_sample_stored(self, velk, monkeypatch):
        bench = velk.bench
        EngineHook(2, lambda: bench.set_faults(Fault.NEVER_READY), before=True).install(monkeypatch)
        with pytest.raises(velkio.TimeoutError) as caught:
            velk.acquire(DC_PLUS_3V5, 3000)
        assert (caught.value.samples == SAMPLE_PLUS_3V5).all()
        assert len(caught.value.samples) == 1250
        assert "timed out after 1250 samples" in str(caught.value)
        bench.set_faults(Fault.NONE)

    def test_an_acquisition_that_misses_ticks_warns(self, board, monkeypatch):
        """The host held up between two chunks on the real-time board: the
        samples come back, with the gap in their ticks, counted in the
        settings and said in a RuntimeWarning."""
        EngineHook(2, lambda: time.sleep(0.2), before=True).install(monkeypatch)
        with velkio.Board("sim", library=board.path, sim_fast=False) as velk:
            with pytest.warns(RuntimeWarning, match="pacer ticks missed, the first gap before "
                                                    "scan 1250"):
                capture = velk.acquire(DC_PLUS_3V5, 2000, rate_hz=5000)
        missed = capture.settings["ticks_missed"]
        assert len(capture) == 2000 and missed > 0
        assert int(capture.ticks[-1]) == 1999 + missed
        assert int(capture.ticks[1250] - capture.ticks[1249]) == missed + 1

    def test_a_loop_slower_than_the_board_misses_ticks_and_says_so(self, board):
        """On the simulated board in real time, as on the real board: a loop
        body that holds the stream up past the board's rate misses the ticks
        meanwhile, and the stream counts them and shows them in its ticks."""
        with velkio.Board("sim", library=board.path, sim_fast=False) as velk:
            chunks = []
            stream = velk.stream(DC_PLUS_3V5, 2000, rate_hz=5000)
            for chunk in stream:
                chunks.append(chunk)
                if len(chunks) == 1:
                    time.sleep(0.2)
            ticks = np.concatenate([c.ticks for c in chunks])
            gaps = np.diff(ticks)
            assert len(ticks) == 2000 and stream.ticks_missed > 0
            assert int((gaps - 1).sum()) == stream.ticks_missed
            assert gaps[1249] > 1  # the gap falls where the loop held the stream up


def test_analog_output_in_volts(velk):
    bench = velk.bench
    assert velk.write_analog(1.0) == 205
    assert bench.da_volts() == pytest.approx(205 * 10 / 2048)
    bench.loop_analog(9)
    velk.gain = 0  # the output's range: a code reads back as itself
    velk.write_analog(-2.5)
    assert velk.read(9) == pytest.approx(-2.5, abs=10 / 2048)
    assert velk.write_analog([0.0, -10.0, 9.995]).tolist() == [0, -2048, 2047]
    assert bench.da_word() is not None


@pytest.mark.parametrize("volts", [10.0, -10.003, float("nan"), float("inf")])
def test_analog_output_out_of_range_is_refused(velk, volts):
    before = velk.bench.da_volts()
    with pytest.raises(ValueError):
        velk.write_analog(volts)
    with pytest.raises(ValueError):
        velk.write_analog([0.0, volts])
    assert velk.bench.da_volts() == before


def test_digital_port(velk):
    assert velk.read_digital() == 0xA5
    velk.write_digital(0x3C)
    assert velk.bench.digital_output() == 0x3C
    with pytest.raises(ValueError):
        velk.write_digital(256)


def test_counters_by_rate_stop_when_the_board_closes(board):
    with velkio.Board("sim", library=board.path) as velk:
        assert velk.set_counter(0, 1000.0) == 1000.0
        assert velk.set_counter(2, count=65536, mode=2) == pytest.approx(10e6 / 65536)
        counter = velk.bench.get_counter(0)
        assert (counter.count, counter.running, counter.output_hz) == (10000, True, 1000.0)
        assert velk.set_counter(1, count=7, mode=0) is None
    assert not any(board.bench.get_counter(c).running for c in (0, 1, 2))


@pytest.mark.parametrize("call, error, words", [
    (lambda b: b.read(16), ValueError, "channel must be in 0..15"),
    (lambda b: b.read("3"), TypeError, "channel"),
    (lambda b: b.read([]), ValueError, "at least one channel"),
    (lambda b: b.read([1, 16]), ValueError, "channel must be in 0..15"),
    (lambda b: b.acquire(0, 10, duration_s=1.0), ValueError, "not both"),
    (lambda b: b.acquire(0, 0), ValueError, "count must be in"),
    (lambda b: b.acquire(0, rate_hz=1000, divisor=10), ValueError, "not both"),
    (lambda b: b.acquire(0, rate_hz=float("nan")), ValueError, "positive number"),
    (lambda b: b.acquire(0, duration_s=-1.0), ValueError, "positive number"),
    (lambda b: b.trigger(0, 6.0), ValueError, "outside the input range"),
    (lambda b: b.trigger(0, float("nan")), ValueError, "outside the input range"),
    (lambda b: b.trigger(0, float("-inf")), ValueError, "outside the input range"),
    (lambda b: b.acquire(0, divisor=500.0), TypeError, "divisor must be an integer"),
    (lambda b: b.acquire(0, divisor=0), ValueError, "divisor must be in 1..65536"),
    (lambda b: b.stream([0, 1], trigger_volts=1.0), TypeError, "one channel"),
    (lambda b: b.stream(0, trigger_volts=1.0, average=2), ValueError, "not averaged"),
    (lambda b: b.stream(0, pre=3), ValueError, "triggered stream"),
    (lambda b: b.trigger(0, 1.0, pre=70000), ValueError, "pre must be in"),
    (lambda b: b.trigger(0, 1.0, timeout_s=0.0), ValueError, "timeout_s must be a positive"),
    (lambda b: b.acquire(0, average=0), ValueError, "average must be in"),
    (lambda b: b.acquire(range(8), divisor=10), ValueError, "fastest rate that fits"),
    (lambda b: b.set_counter(1, 1000.0), ValueError, "counter 1 counts the pulses"),
    (lambda b: b.set_counter(0, 100.0), ValueError, "out of the counter's reach"),
    (lambda b: b.set_counter(3, 1000.0), ValueError, "counter must be in 0..2"),
    (lambda b: setattr(b, "gain", 4), ValueError, "gain must be in 0..3"),
])
def test_wrong_arguments_are_refused_before_the_board_is_touched(velk, call, error, words):
    bench = velk.bench
    bench.trace_clear()
    with pytest.raises(error, match=words):
        call(velk)
    assert bench.trace_count() == 0


def test_a_converter_that_never_finishes(velk):
    velk.bench.set_faults(Fault.NEVER_READY)
    with pytest.raises(velkio.TimeoutError):
        velk.read(3)
    with pytest.raises(velkio.TimeoutError) as caught:
        velk.acquire(3, 10)
    assert len(caught.value.samples) == 0


def test_board_arguments_and_a_closed_board(board):
    with pytest.raises(ValueError, match='"sim" or "hw"'):
        velkio.Board("usb")
    with pytest.raises(ValueError, match="bench"):
        velkio.Board("sim", library=board.path, timing=velkio.Timing())
    velk = velkio.Board("sim", base=0x280, library=board.path)
    assert velk.read(DC_PLUS_3V5, codes=True) == SAMPLE_PLUS_3V5
    assert board.bench.count(velkio.bench.Op.READ16, 0x282) > 0  # the data port at 0x280
    velk.close()
    board.SetBaseAddressVelk(0x300)
    for call in (lambda: velk.read(3), lambda: velk.read_code(3), lambda: velk.acquire(3, 1),
                 lambda: velk.write_analog(0.0), lambda: velk.read_digital()):
        with pytest.raises(ValueError, match="closed"):
            call()


def test_public_functions_are_annotated_and_documented():
    for name in dir(velkio.Board):
        member = getattr(velkio.Board, name)
        if name.startswith("_") or not callable(member):
            continue
        assert member.__doc__, name
        annotations = member.__annotations__
        assert "return" in annotations, name
    text = velkio.Board.__doc__ + velkio.Stream.__doc__ + velkio.Samples.__doc__
    assert "Ctrl-C" in text and "settings" in text
