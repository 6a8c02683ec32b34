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


class CallHook:
    """Stands in for the loaded library: every function is the library's, and
    after the paced block call number at (from 1) hook runs: a deterministic
    place to raise a signal or set a fault."""

    def __init__(self, cdll, at, hook, before=False):
        self._cdll, self._at, self._hook, self._before = cdll, at, hook, before
        self.calls = 0

    def __getattr__(self, name):
        function = getattr(self._cdll, name)
        if name not in ("ADChanMultiVelk", "ADChansMultiVelk", "ADChanMultiSyncVelk"):
            return function

        def hooked(*arguments):
            self.calls += 1
            if self._before and self.calls == self._at:
                self._hook()
            status = function(*arguments)
            if not self._before and self.calls == self._at:
                self._hook()
            return status

        return hooked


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
        "conversion_ns", "bus_cycle_ns", "divisor", "rate_hz", "period_s", "channels", "scans",
        "start_time", "block_scans", "volts_per_code"]
    assert settings["channels"] == "0-3,5" and settings["base"] == "0x300"
    assert settings["divisor"] == 500 and settings["volts_per_code"] == 5.0 / 2048
    assert settings["block_scans"] == 1250 and settings["library"] == velk.library.path
    # A NumPy divisor is taken as the int it stands for: the settings stay JSON's.
    json.dumps(velk.acquire(0, 10, divisor=np.int64(500)).settings)


@pytest.mark.skipif("VELKIO_TEST_TOOL" not in os.environ, reason="VELKIO_TEST_TOOL is not set")
@pytest.mark.parametrize("channels, pacing", [
    ("8", ["--rate", "8000"]),
    ("8", ["--rate", "123456"]),
    ("8,15", ["--rate", "8000"]),
    ("0-7", ["--rate", "20000"]),
    ("3", ["--divisor", "65536"]),
    ("8", ["--rate", "1000000"]),          # faster than the converter
    ("0-7", ["--divisor", "10"]),          # a scan the ticks do not leave time for
    ("8", ["--rate", "0.01"]),             # out of the pacer's reach
    ("8", ["--rate", "40", "--bus-cycle-ns", "100"]),  # slower than the library waits for
    # Divisor 65536, loaded as 0, gives a scan the fewest settle reads: a
    # slower divisor than the fastest that serves, refused all the same.
    ("0,1", ["--divisor", "65536"]),
    # A conversion longer than a scan entry's longest run of status reads.
    ("0,1", ["--rate", "100", "--bus-cycle-ns", "100", "--conversion-ns", "10000"]),
])
def test_rates_resolve_as_the_tool_resolves_them(velk, channels, pacing):
    """The same divisor for a rate the tool's library blocks accept, the same
    sentence for one they refuse (where the tool adds its --force)."""
    timing = pacing[2:]  # the board's timing, set on both boards
    pacing = pacing[:2]
    setters = {"--bus-cycle-ns": velk.bench.set_bus_cycle_ns,
               "--conversion-ns": velk.bench.set_conversion_ns}
    for option, value in zip(timing[::2], timing[1::2]):
        setters[option](int(value))
    tool = subprocess.run(
        [os.environ["VELKIO_TEST_TOOL"], "--sim-board", "private", *timing, "acquire", "--blocks",
         "-c", channels, "-n", "1", *pacing, "--format", "json"], capture_output=True, text=True,
        timeout=60, env={**os.environ, "VELKIO_LIBDIR": os.path.dirname(velk.library.path)})
    listed = [int(c) for part in channels.split(",") for c in
              (range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))]
    rate = float(pacing[1]) if pacing[0] == "--rate" else None
    divisor = int(pacing[1]) if pacing[0] == "--divisor" else None
    try:
        pacer = velk.pacer(rate, divisor=divisor, channels=len(listed))
    except ValueError as error:
        assert tool.returncode == 2, tool.stdout
        assert str(error) in tool.stderr
    else:
        assert tool.returncode == 0, tool.stderr
        settings = json.loads(tool.stdout)
        assert (pacer.divisor, pacer.rate_hz) == (settings["divisor"],
                                                  pytest.approx(settings["rate_hz"]))


def test_long_acquisitions_come_in_the_tools_blocks(velk):
    """0.6 s at 5 kHz: blocks of 0.25 s (1250 samples), exact within a block,
    and each block's start measured: one period plus the library's closing
    and opening of the block (16 bus cycles) after the block before."""
    capture = velk.acquire(DC_PLUS_3V5, duration_s=0.6, rate_hz=5000)
    assert np.bincount(capture.blocks).tolist() == [1250, 1250, 500]
    steps = np.diff(capture.time)
    inside = np.delete(steps, [1249, 2499])
    assert inside == pytest.approx(200e-6)
    assert steps[[1249, 2499]] == pytest.approx(200e-6 + 16e-6, abs=1e-9)


def test_trigger_starts_at_the_crossing_in_volts(velk):
    rising = velk.trigger(SINE_4V_50HZ, 1.0, 200)
    assert rising.settings["level_code"] == 410 and rising.settings["slope"] == "rising"
    assert rising.volts[0] >= 1.0 > rising.volts[0] - 0.1 and rising.volts[1] > rising.volts[0]
    assert rising.time[0] == 0
    falling = velk.trigger(SINE_4V_50HZ, -2.0, 200, falling=True)
    assert falling.volts[0] <= -2.0 and falling.volts[1] < falling.volts[0]
    # A triggered stream follows on from the crossing in plain blocks.
    blocks = list(velk.stream(SINE_4V_50HZ, 2000, trigger_volts=1.0))
    assert [len(b) for b in blocks] == [1250, 750]
    assert blocks[0].volts[0] >= 1.0


def test_trigger_without_a_crossing_times_out_empty(velk):
    with pytest.raises(velkio.TimeoutError) as caught:
        velk.trigger(DC_PLUS_3V5, 4.0, 10)
    assert caught.value.function == "ADChanMultiSyncVelk" and len(caught.value.samples) == 0


class TestStream:
    def test_blocks_come_in_order_with_one_time_axis(self, velk):
        stream = velk.stream([DC_MINUS_3V5, DC_PLUS_3V5], 3000, rate_hz=5000)
        blocks = list(stream)
        assert [b.codes.shape for b in blocks] == [(1250, 2), (1250, 2), (500, 2)]
        assert [int(b.blocks[0]) for b in blocks] == [0, 1, 2]
        times = np.concatenate([b.time for b in blocks])
        assert times[0] == 0 and (np.diff(times) > 0).all()
        assert stream.samples_taken == 6000 and not stream.interrupted

    def test_endless_stream_stops_after_the_block_in_progress_at_ctrl_c(self, velk, monkeypatch):
        hook = CallHook(velk.library._cdll, 3, lambda: signal.raise_signal(signal.SIGINT))
        monkeypatch.setattr(velk.library, "_cdll", hook)
        stream = velk.stream(DC_PLUS_3V5, rate_hz=5000)
        try:
            blocks = list(stream)  # without the interrupt this would never end
        except KeyboardInterrupt:
            pytest.fail("the interrupt escaped the block in progress")
        assert len(blocks) == 3 and stream.interrupted and hook.calls == 3
        assert all((b.codes == SAMPLE_PLUS_3V5).all() for b in blocks)
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler

    @pytest.mark.parametrize("handler", ["ignored", "own"])
    def test_an_interrupt_the_program_ignores_or_handles_is_left_to_it(self, velk, monkeypatch,
                                                                        handler):
        handled = []
        own = signal.SIG_IGN if handler == "ignored" else lambda *_: handled.append(1)
        previous = signal.signal(signal.SIGINT, own)
        try:
            hook = CallHook(velk.library._cdll, 2, lambda: signal.raise_signal(signal.SIGINT))
            monkeypatch.setattr(velk.library, "_cdll", hook)
            stream = velk.stream(DC_PLUS_3V5, 5000, rate_hz=5000)
            blocks = list(stream)
            assert signal.getsignal(signal.SIGINT) is own
        finally:
            signal.signal(signal.SIGINT, previous)
        assert sum(len(b) for b in blocks) == 5000 and not stream.interrupted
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
        hook = CallHook(velk.library._cdll, 1, lambda: signal.raise_signal(signal.SIGINT))
        monkeypatch.setattr(velk.library, "_cdll", hook)
        with pytest.raises(KeyboardInterrupt):
            velk.acquire(DC_PLUS_3V5, 3000)
        assert hook.calls == 1

    def test_time_out_ends_the_stream_with_the_blocks_before_it_kept(self, velk, monkeypatch):
        bench = velk.bench
        hook = CallHook(velk.library._cdll, 2, lambda: bench.set_faults(Fault.NEVER_READY),
                        before=True)
        monkeypatch.setattr(velk.library, "_cdll", hook)
        taken = []
        with pytest.raises(velkio.TimeoutError) as caught:
            for block in velk.stream(DC_PLUS_3V5, rate_hz=5000):
                taken.append(block)
        assert len(taken) == 1 and len(caught.value.samples) == 0
        bench.set_faults(Fault.NONE)

    def test_acquire_time_out_carries_every_sample_stored(self, velk, monkeypatch):
        bench = velk.bench
        hook = CallHook(velk.library._cdll, 2, lambda: bench.set_faults(Fault.NEVER_READY),
                        before=True)
        monkeypatch.setattr(velk.library, "_cdll", hook)
        with pytest.raises(velkio.TimeoutError) as caught:
            velk.acquire(DC_PLUS_3V5, 3000)
        assert (caught.value.samples == SAMPLE_PLUS_3V5).all()
        assert len(caught.value.samples) == 1250
        bench.set_faults(Fault.NONE)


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
