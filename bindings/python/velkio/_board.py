"""The board in its user's terms: channels, volts, hertz and seconds.

Board wraps a Library (the C functions under their own names) and speaks as
the velkio tool does: rates become the nearest divisor the pacer can run, and
a rate the board cannot serve is refused with the same sentence; paced
acquisitions run on the tool's streaming engine (the compiled velkio._engine):
the pacer is started once and every tick is taken, so that scan k lies
exactly k periods after scan 0, and a tick missed is counted, never hidden;
results carry the settings under the names of the tool's JSON and NPY
metadata.
"""

from __future__ import annotations

import datetime
import math
import os
import signal
import threading
import time
import types
import typing
import warnings
import weakref
from collections.abc import Sequence

import numpy as np

from . import _capi, _engine
from ._contract import (VELKIO_CHANNELS, VELKIO_COUNTERS, VELKIO_GAIN_CODES, VELKIO_LOAD_BASE,
                        VELKIO_SAMPLE_MAX, VELKIO_SAMPLE_MIN)
from ._library import Library, TimeoutError, load

Channels = typing.Union[int, Sequence[int], np.ndarray]

# Codes from 0 V to the end of the input or output range.
_CODES_PER_RANGE = -VELKIO_SAMPLE_MIN
# The analog output spans -10 V (code -2048) to +10 V * 2047/2048 (code 2047).
OUTPUT_VOLTS_PER_CODE = 10.0 / _CODES_PER_RANGE
# Samples a stream may take in all, as the tool's -n.
MAX_STREAM_SAMPLES = 10**15
_MAX_COUNT = 65536  # a counter's count, loaded as 0
DEFAULT_DIVISOR = 500  # 5 kHz at 10 MHz, the tool's default
# A list too fast to scan in one period can be taken by the library's own
# scanning blocks.
_LIST_REMEDY = "the library's ADChansMultiVelk (board.library) scans faster"


class Timing(typing.NamedTuple):
    """The board's timing: what the simulated board reports, or what is stated
    for the real one (the tool's --clock, --conversion-ns, --bus-cycle-ns)."""

    clock_hz: int = 10_000_000
    conversion_ns: int = 4000
    bus_cycle_ns: int = 1000


class Pacer(typing.NamedTuple):
    """The divisor to load (1-65536) and the period and rate scans come at;
    average ticks (of tick_period_s each) are averaged into each scan."""

    divisor: int
    period_s: float
    rate_hz: float
    average: int = 1
    tick_period_s: float = 0.0


def lround(value: float) -> int:
    """value rounded to the nearest integer, halves away from zero, as C's lround."""
    whole = math.floor(abs(value) + 0.5)
    return -whole if value < 0 else whole


def _sim_fast_by_default() -> bool:
    # As the tool: the environment variable VELKIO_SIM_FAST=1 runs the
    # simulated board as fast as the host goes.
    return os.environ.get("VELKIO_SIM_FAST") == "1"


def _channel_volts(samples: Samples, channel: int | None) -> np.ndarray:
    """The volts of one channel of samples: the only one, or channel."""
    volts = samples.volts
    if volts.ndim == 1:
        columns = [volts]
    else:
        columns = [volts[:, k] for k in range(volts.shape[1])]
    held = samples.channels
    if channel is None:
        if len(columns) != 1:
            raise ValueError(f"the samples hold channels {channel_list_text(held)}: choose one "
                             f"with channel=")
        return columns[0]
    found = [k for k, c in enumerate(held) if c == channel]
    if len(found) != 1:
        raise ValueError(f"the samples hold channels {channel_list_text(held)}, "
                         f"{'not' if not found else 'more than once'} {channel}")
    return columns[found[0]]


class Samples:
    """Samples of one acquisition or one streamed block, with their time axis
    and the settings they were taken with.

    codes     numpy.int16, shape (scans,) for one channel or (scans, channels)
              for a list: the converter's codes as the library stored them.
    volts     codes * settings["volts_per_code"], float64, same shape.
    time      float64, shape (scans,): seconds of each scan from the first
              scan of the acquisition (from the crossing for a trigger):
              its pacer tick times the tick period, exactly, as the tool's
              time column; None where nothing paced the samples (read of a
              list).
    ticks     int64, shape (scans,): the pacer tick of each scan (of the
              first tick averaged into it), from the first tick of the
              acquisition: consecutive scans differ by average, more where
              a tick was missed.
    blocks    int64, shape (scans,): the chunk (at most 0.25 s of the
              pacer's time) each scan came in.
    settings  dict under the names of the tool's JSON and NPY metadata:
              command, board, library, base, gain, range_volts, clock_hz,
              conversion_ns, bus_cycle_ns, divisor, rate_hz, period_s, road,
              average (and tick_rate_hz, noise_factor when averaged;
              scan_offsets_s, scan_offset_jitter_s for a list), channels
              ("0,3,8-11"), scans, start_time, block_scans, volts_per_code
              (and channel, slope, level_code, level_volts, pre,
              search_samples for a trigger); an acquisition's own add
              ticks_missed (and pre_taken for a trigger).
    channels  the channel of each column, as a tuple.

    numpy.asarray(samples) gives the volts.
    """

    __slots__ = ("codes", "time", "ticks", "blocks", "settings", "channels")

    def __init__(self, codes: np.ndarray, time: np.ndarray | None, blocks: np.ndarray,
                 settings: dict[str, typing.Any], channels: tuple[int, ...],
                 ticks: np.ndarray | None = None) -> None:
        self.codes = codes
        self.time = time
        self.ticks = ticks
        self.blocks = blocks
        self.settings = settings
        self.channels = channels

    @property
    def volts(self) -> np.ndarray:
        """The samples in volts at the gain they were taken with."""
        return self.codes * float(self.settings["volts_per_code"])

    @property
    def rate_hz(self) -> float | None:
        """Scans per second (samples per second for one channel)."""
        return self.settings.get("rate_hz")

    def __len__(self) -> int:
        return len(self.codes)

    def __array__(self, dtype: typing.Any = None) -> np.ndarray:
        volts = self.volts
        return volts if dtype is None else volts.astype(dtype)

    def __repr__(self) -> str:
        rate = self.rate_hz
        paced = f" at {rate:g} Hz" if rate else ""
        return (f"<velkio.Samples {self.settings.get('command')} of channels "
                f"{self.settings.get('channels')}: {len(self.codes)} scans{paced}>")


def channel_list_text(channels: Sequence[int]) -> str:
    """"0,3,8-11": runs of consecutive channels as ranges, as the tool writes them."""
    text: list[str] = []
    i = 0
    while i < len(channels):
        j = i
        while j + 1 < len(channels) and channels[j + 1] == channels[j] + 1:
            j += 1
        text.append(str(channels[i]) if j == i else f"{channels[i]}-{channels[j]}")
        i = j + 1
    return ",".join(text)


def _utc_now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


# The SIGINT handlers that end a loop: the ones a stream holds back.
_ENDING_HANDLERS = (signal.default_int_handler, signal.SIG_DFL)


class _HeldInterrupt:
    """SIGINT held back while a chunk is taken, as the tool holds its ending
    signals: the chunk completes and is kept, and the interrupt is taken
    after it. Only an interrupt that would end the loop is held (Python's
    KeyboardInterrupt, or the default action): an ignored one stays ignored,
    and a handler of the program's own runs as it would. Only the main thread
    can change a handler; elsewhere nothing is held (the interrupt goes to the
    main thread anyway)."""

    def __init__(self) -> None:
        self.caught = False
        self._previous: typing.Any = None
        self._held = False

    def _record(self, number: int, frame: typing.Any) -> None:
        self.caught = True

    def __enter__(self) -> _HeldInterrupt:
        # A handler installed outside Python (getsignal gives None) could not
        # be put back: then nothing is held.
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT) in _ENDING_HANDLERS):
            try:
                self._previous = signal.signal(signal.SIGINT, self._record)
                self._held = True
            except ValueError:  # an interpreter without signal handling here
                self._held = False
        return self

    def __exit__(self, *exception: typing.Any) -> None:
        if self._held:
            signal.signal(signal.SIGINT, self._previous)
            self._held = False


class _Plan(typing.NamedTuple):
    channels: tuple[int, ...]
    pacer: Pacer
    scans: int | None  # None: until stopped
    block_scans: int  # scans one chunk holds at most
    settings: dict[str, typing.Any]
    # (level code, rising, pre, search ticks) for a trigger.
    trigger: tuple[int, bool, int, int] | None
    # The sentence of a search that ended without a crossing, from the ticks
    # searched.
    no_crossing: typing.Callable[[int], str]


class Stream:
    """The scans of a long or endless paced acquisition, as Samples, a chunk
    at a time (at most 0.25 s of the pacer's time and 65536 samples), in the
    memory of the chunk being taken.

    Iterate over it. The pacer is started at the first request and left
    running: every tick's result is taken in turn (the library's
    SetADChanVelk, SetTimerVelk and ADWaitReadVelk; a list's other channels by
    ADChanVelk, in list order, after each tick), so that scan k lies exactly
    k periods after scan 0, however long the stream. A tick whose result was
    not taken in time (a loop body slower than the board) is missed: the
    stream goes on, the ticks of its Samples show the gap, and ticks_missed
    counts it. On the simulated board the stream runs at the board's rate in
    the host's real time, as the real board does, unless the Board was made
    with sim_fast (or the environment variable VELKIO_SIM_FAST is 1).

    Ctrl-C (KeyboardInterrupt) while a chunk is being taken stops the stream
    within 0.25 s, after that chunk: the chunk is yielded, the iteration ends
    and interrupted is True. A KeyboardInterrupt raised in the loop's body is
    the body's, as usual. Where the program ignores SIGINT or handles it
    itself, the stream leaves it so. A time-out raises velkio.TimeoutError
    carrying the chunk's samples stored before it; the chunks before it were
    yielded. A trigger whose search finds no crossing raises
    velkio.TimeoutError too, saying so. Closing the stream, or the board,
    stops the pacer.
    """

    def __init__(self, board: Board, plan: _Plan, hold_interrupts: bool = True) -> None:
        self._board = board
        self._plan = plan
        self._hold = hold_interrupts
        calls, clock = board.library._engine_addresses()
        self._engine = _engine.Stream(
            calls, clock, plan.channels, plan.pacer.divisor, tuple(board.timing),
            plan.pacer.average, plan.scans, plan.trigger,
            board.kind == "sim" and not board.sim_fast, False, board.library)
        self._started = False
        self._chunk = 0
        self._stop = False
        self.interrupted = False
        self.samples_taken = 0
        self.settings = plan.settings
        board._streams.add(self)

    @property
    def ticks_missed(self) -> int:
        """Ticks whose result was not taken in time, so far."""
        return int(self._engine.status()["ticks_missed"])

    @property
    def pre_taken(self) -> int:
        """Samples before a trigger's crossing kept: pre, or fewer where the
        crossing came within the first pre samples of the search."""
        return int(self._engine.status()["pre_taken"])

    def __iter__(self) -> Stream:
        return self

    def __next__(self) -> Samples:
        plan = self._plan
        if self._stop:
            raise StopIteration
        self._board._check_open()
        width = len(plan.channels)
        if not self._started:
            self._engine.start()
            self._started = True
        while True:
            held = _HeldInterrupt() if self._hold else None
            if held is not None:
                held.__enter__()
            try:
                data, first_tick = self._engine.take(plan.block_scans)
            finally:
                if held is not None:
                    held.__exit__()
            status = self._engine.status()
            state = status["state"]
            codes = np.frombuffer(data, dtype=np.int16).copy()
            if held is not None and held.caught:
                self.interrupted = True
                self.close()
            if state == "timed_out":
                self.close()
                entry = status["timeout_entry"]
                raise TimeoutError("ADWaitReadVelk" if entry == 0 else "ADChanVelk", codes)
            if state == "no_crossing":
                self.close()
                raise TimeoutError(None, codes, plan.no_crossing(status["ticks_searched"]))
            if codes.size:
                break
            if state not in ("running", "searching") or self._stop:
                self.close()
                raise StopIteration
        if state not in ("running", "searching"):
            self.close()
        scans = codes.size // width
        average = plan.pacer.average
        origin = status["crossing_tick"] or 0
        ticks = first_tick + np.arange(scans, dtype=np.int64) * average
        time_axis = (ticks - origin) * plan.pacer.tick_period_s
        chunk = self._chunk
        self._chunk += 1
        self.samples_taken += codes.size
        shaped = codes if width == 1 else codes.reshape(scans, width)
        return Samples(shaped, time_axis, np.full(scans, chunk, dtype=np.int64), plan.settings,
                       plan.channels, ticks)

    def close(self) -> None:
        """Ends the stream and stops the pacer: the next request ends the
        iteration."""
        self._stop = True
        self._engine.stop()


class Board:
    """The Velk board, simulated ("sim") or the board itself ("hw"), in volts,
    hertz, seconds and channel numbers.

        with velkio.Board("sim") as board:
            board.read(3)                         # volts
            capture = board.acquire([0, 5], 1000, rate_hz=8000)
            capture.volts, capture.time, capture.settings
            for block in board.stream(0, rate_hz=5000):   # until Ctrl-C
                ...

    kind      "sim" (libvelkio-sim) or "hw" (libvelkio: root, see the README's
              hardware section).
    base      the board's base port; default 0x300.
    gain      the gain code 0-3 of conversions: the input range is
              +-10 V / 2**gain (+-10, +-5, +-2.5, +-1.25 V); default 1.
    library   the library file; default as velkio.load finds it.
    timing    the real board's timing (velkio.Timing: clock_hz,
              conversion_ns, bus_cycle_ns), which the rate rules run on; the
              simulated board's own is read from it (set it with
              board.bench).
    sim_fast  on the simulated board, take paced samples as fast as the
              host goes rather than at the board's rate in real time (as the
              real board gives them); default: the environment variable
              VELKIO_SIM_FAST is 1, as for the tool's --sim-fast.

    A rate in hertz becomes the nearest divisor of the pacer
    (clock / (4 * rate)); below the pacer's slowest tick (38.147 Hz at
    10 MHz), whole runs of ticks are averaged into each sample. A divisor
    whose every tick the board cannot serve (a list that does not fit in one
    period) is refused with ValueError naming the fastest rate that fits, as
    the tool refuses it. Closing the board (the with block's end) stops the
    counters it started and its streams; the board is no longer usable
    afterwards.
    """

    def __init__(self, kind: str = "sim", base: int | None = None, *, gain: int = 1,
                 library: str | os.PathLike[str] | None = None,
                 timing: Timing | None = None, sim_fast: bool | None = None) -> None:
        if kind not in ("sim", "hw"):
            raise ValueError(f'kind must be "sim" or "hw", not {kind!r}')
        if kind == "sim" and timing is not None:
            raise ValueError("the simulated board's timing is its own: set it with board.bench")
        self._closed = True
        self.kind = kind
        self.library: Library = load(kind, library)
        self._stated_timing = timing if timing is not None else Timing()
        self.base = VELKIO_LOAD_BASE if base is None else _capi.u16(base, "base")
        if kind == "sim" or self.base != VELKIO_LOAD_BASE:
            self.library.SetBaseAddressVelk(self.base)
        self.read_code = self.library._single_sample(VELKIO_CHANNELS - 1)
        self._started_counters: set[int] = set()
        self._streams: weakref.WeakSet[Stream] = weakref.WeakSet()
        self.sim_fast = _sim_fast_by_default() if sim_fast is None else bool(sim_fast)
        self._closed = False
        self.gain = gain

    # Setup.

    def __enter__(self) -> Board:
        return self

    def __exit__(self, *exception: typing.Any) -> None:
        self.close()

    def close(self) -> None:
        """Stops the counters and streams this board started and ends its use."""
        if self._closed:
            return
        for stream in list(self._streams):
            stream.close()
        for counter in sorted(self._started_counters):
            self.library.StopTimerVelk(counter)
        self._started_counters.clear()
        self._closed = True
        self.read_code = self._refuse_closed
        # The method, which refuses through read_code, also for a compiled
        # read someone kept (read = board.read): it hands every call to it.
        compiled = self.__dict__.pop("read", None)
        if compiled is not None:
            compiled.compiled = False

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"gain {self._gain}"
        return f"<velkio.Board {self.kind} at 0x{self.base:x}, {state}>"

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("the board is closed")

    def _refuse_closed(self, channel: int) -> int:
        raise ValueError("the board is closed")

    @property
    def bench(self) -> typing.Any:
        """The simulated board's test bench (velkio.bench.Bench)."""
        if self.kind != "sim":
            raise AttributeError("only the simulated board has a test bench")
        return self.library.bench

    @property
    def gain(self) -> int:
        """The gain code 0-3 of conversions; setting it sets the library's."""
        return self._gain

    @gain.setter
    def gain(self, code: int) -> None:
        self._check_open()
        code = _capi.integer(code, "gain", 0, VELKIO_GAIN_CODES - 1)
        self.library.SetADGainVelk(code)
        self._gain = code
        self._volts_per_code = self.range_volts / _CODES_PER_RANGE
        # The compiled read of one channel, where the package has it, scales
        # by the gain's volts per code: one reader for the board's life, told
        # each new gain, so that one kept (read = board.read) follows it too.
        # A subclass's own read is left in place.
        compiled = self.__dict__.get("read")
        if compiled is not None:
            compiled.volts_per_code = self._volts_per_code
        elif type(self).read is Board.read:
            fast = self.library._volts_read(VELKIO_CHANNELS - 1, self._volts_per_code,
                                            types.MethodType(Board.read, self))
            if fast is not None:
                self.read = fast  # type: ignore[method-assign]

    @property
    def range_volts(self) -> float:
        """The input range at the gain in force: +-range_volts."""
        return 10.0 / (1 << self._gain)

    @property
    def volts_per_code(self) -> float:
        """Volts of one code at the gain in force."""
        return self._volts_per_code

    @property
    def timing(self) -> Timing:
        """The timing rates are worked out on: the simulated board's own, or
        the one stated for the real board."""
        if self.kind == "sim":
            config = self.library.bench.get_config()
            return Timing(config["clock_hz"], config["conversion_ns"], config["bus_cycle_ns"])
        return self._stated_timing

    def pacer(self, rate_hz: float | None = None, *, divisor: int | None = None,
              channels: int = 1, average: int | None = None) -> Pacer:
        """The pacer a paced acquisition of channels channels would run at:
        (divisor, period_s, rate_hz, average, tick_period_s), the nearest
        divisor to rate_hz (or divisor itself; default 500), with average
        ticks averaged into each scan (stated, or the fewest that reach a
        rate below the pacer's slowest tick). ValueError for one refused."""
        if rate_hz is not None and divisor is not None:
            raise ValueError("give rate_hz or divisor, not both")
        if divisor is not None:
            divisor = _capi.integer(divisor, "divisor", 1, _engine.MAX_DIVISOR)
        if rate_hz is not None and not float(rate_hz) > 0:  # also refuses NaN
            raise ValueError(f"rate_hz must be a positive number of hertz, not {rate_hz!r}")
        if average is not None:
            average = _capi.integer(average, "average", 1, _engine.MAX_AVERAGE)
        channels = _capi.integer(channels, "channels", 1, _engine.MAX_CHANNELS)
        resolved = _engine.resolve_pacer(
            tuple(self.timing), channels, divisor, None if rate_hz is None else float(rate_hz),
            average, DEFAULT_DIVISOR, "rate_hz", _LIST_REMEDY)
        chosen, ticks, tick_period_s, period_s, rate = resolved
        return Pacer(chosen, period_s, rate, ticks, tick_period_s)

    # Single samples.

    def read_code(self, channel: int) -> int:
        """One conversion of channel 0-15, as the converter's code: the
        fastest call of the board (compiled where the package has it, a
        wheel), for loops of single samples. Raises velkio.TimeoutError for a
        conversion that does not finish."""
        return self.library.ADChanVelk(channel)  # replaced by the instance's own

    def read(self, channels: Channels, *, codes: bool = False) -> typing.Any:
        """One conversion of a channel, or of each channel of a list in turn
        (unpaced, as fast as the converter goes).

        channels  a channel 0-15, or a list of them.
        codes     False: volts (float, or float64 array for a list); True: the
                  converter's codes (int, or an int16 array).

        A conversion that does not finish raises velkio.TimeoutError.
        """
        # The compiled read (_speedups.VoltsReader), where the package has it,
        # takes the board's place here for one channel given as an int, with
        # the same result and errors, and calls this method for the rest.
        if type(channels) is int:
            code = self.read_code(channels)
            return code if codes else code * self._volts_per_code
        self._check_open()
        channel_list = self._channel_list(channels)
        values = self.library.ADChansVelk(channel_list)
        return values if codes else values * self._volts_per_code

    # Paced acquisitions.

    def acquire(self, channels: Channels, count: int | None = None, *,
                duration_s: float | None = None, rate_hz: float | None = None,
                divisor: int | None = None, average: int | None = None) -> Samples:
        """count samples of one channel, or count scans of a list, paced by the
        counter/timer at rate_hz (or divisor; default divisor 500, 5 kHz at
        10 MHz); or duration_s seconds of them at that rate. Default count:
        1000. average averages that many pacer ticks into each sample (the
        noise falls by its square root); below the pacer's slowest tick the
        fewest that reach rate_hz are averaged.

        Every pacer tick is taken (see Stream): the time axis is the ticks'
        own, exactly. Returns Samples (codes, volts, time, ticks, settings);
        settings["ticks_missed"] counts the ticks whose result was not taken
        in time (the ticks show where), and a RuntimeWarning says so. A time-out raises velkio.TimeoutError
        with every sample stored before it.
        """
        plan = self._acquire_plan(channels, count, duration_s, rate_hz, divisor, average, False)
        return self._collect(plan)

    def trigger(self, channel: int, level_volts: float, count: int | None = None, *,
                falling: bool = False, duration_s: float | None = None,
                rate_hz: float | None = None, divisor: int | None = None, pre: int = 0,
                timeout_s: float | None = None) -> Samples:
        """count paced samples of channel from where its signal rises (or
        falls) through level_volts, by the library's rules (strict, between
        consecutive samples): the sample that completed the crossing is at
        time 0, and up to pre samples before it (at negative times) come
        first: fewer where the crossing came within the search's first pre
        samples (settings["pre_taken"] says how many).
        The search gives up after timeout_s seconds of signal (default: 10^6
        samples) with velkio.TimeoutError. Rates and counts as acquire."""
        plan = self._trigger_plan(channel, level_volts, count, falling, duration_s, rate_hz,
                                  divisor, pre, timeout_s, False)
        return self._collect(plan)

    def stream(self, channels: Channels, count: int | None = None, *,
               duration_s: float | None = None, rate_hz: float | None = None,
               divisor: int | None = None, average: int | None = None,
               trigger_volts: float | None = None, falling: bool = False, pre: int = 0,
               timeout_s: float | None = None) -> Stream:
        """The chunks of a paced acquisition, as they come (see Stream): count
        samples or scans, or duration_s seconds of them, or, with neither,
        until Ctrl-C or the loop stops. trigger_volts starts at a crossing of
        that level (one channel only; falling for a falling crossing; pre
        and timeout_s as for trigger), the scans after it following on."""
        if trigger_volts is None:
            if pre != 0 or timeout_s is not None:
                raise ValueError("pre and timeout_s apply to a triggered stream")
            plan = self._acquire_plan(channels, count, duration_s, rate_hz, divisor, average,
                                      True)
        else:
            if type(channels) is not int:
                raise TypeError("a triggered stream takes one channel")
            if average is not None:
                raise ValueError("a triggered stream is not averaged")
            plan = self._trigger_plan(channels, trigger_volts, count, falling, duration_s,
                                      rate_hz, divisor, pre, timeout_s, True)
        return Stream(self, plan)

    # Analog output, digital port, counters.

    def write_analog(self, volts: float | Sequence[float] | np.ndarray | Samples, *,
                     channel: int | None = None) -> typing.Any:
        """Sets the analog output to volts (-10 V to +9.995 V, the nearest
        code: volts = code * 10 / 2048), or plays a sequence of values one
        after the other (DAMultiVelk). Samples (an acquisition's, or a file's
        from read_capture, whatever its format) play at the volts they
        recorded: their one channel, or channel= of several. Returns the
        code, or the codes, written. ValueError for a value out of the
        output's range, or a channel the samples do not hold."""
        self._check_open()
        if isinstance(volts, Samples):
            volts = _channel_volts(volts, channel)
        elif channel is not None:
            raise ValueError("channel= chooses among the channels of Samples")
        if np.ndim(volts) == 0:
            code = _output_code(float(volts))  # type: ignore[arg-type]
            self.library.DAVelk(code)
            return code
        values = np.asarray(volts, dtype=np.float64)
        if values.ndim != 1:
            raise ValueError(f"volts must be one-dimensional, not of shape {values.shape}")
        codes = np.array([_output_code(v) for v in values.tolist()], dtype=np.int16)
        self.library.DAMultiVelk(codes)
        return codes

    def read_digital(self) -> int:
        """The 8-bit digital input, 0-255."""
        self._check_open()
        return int(self.library.DigInVelk())

    def write_digital(self, value: int) -> None:
        """Sets the 8-bit digital output to value, 0-255."""
        self._check_open()
        self.library.DigOutVelk(_capi.integer(value, "value", 0, 255))

    def set_counter(self, counter: int, rate_hz: float | None = None, *,
                    count: int | None = None, mode: int = 3) -> float | None:
        """Programs counter 0-2 of the counter/timer at rate_hz (the nearest
        count to clock / rate; counters 0 and 2 count the clock) or with
        count (1-65536; counter 1 counts the pulses of counter 0, so takes a
        count only), in 8254 mode 0-5 (default 3, a square wave). Returns the
        rate of its output for a periodic mode (2, 3) on the clock, else
        None. Closing the board stops it."""
        self._check_open()
        counter = _capi.integer(counter, "counter", 0, VELKIO_COUNTERS - 1)
        mode = _capi.integer(mode, "mode", 0, 5)
        clock_hz = self.timing.clock_hz
        if (rate_hz is None) == (count is None):
            raise ValueError("give rate_hz or count, not both or neither")
        if rate_hz is not None:
            if counter == 1:
                raise ValueError("rate_hz applies to counters 0 and 2, which count the clock; "
                                 "counter 1 counts the pulses of counter 0: give it count")
            if not rate_hz > 0:
                raise ValueError(f"rate_hz must be a positive number of hertz, not {rate_hz!r}")
            exact = clock_hz / rate_hz
            load_count = 0 if exact < 1 else min(lround(exact), 1 << 20)
            if not 1 <= load_count <= _MAX_COUNT:
                raise ValueError(
                    f"{rate_hz:g} Hz is out of the counter's reach: at a clock of {clock_hz:g} Hz "
                    f"it runs from {clock_hz / _MAX_COUNT:.6g} Hz to {clock_hz:.6g} Hz")
        else:
            load_count = _capi.integer(count, "count", 1, _MAX_COUNT)
        self.library.SetTimerVelk(counter, mode, load_count & 0xFFFF)  # 65536 is loaded as 0
        self._started_counters.add(counter)
        if mode in (2, 3) and counter != 1:
            return clock_hz / load_count
        return None

    def stop_counter(self, counter: int) -> None:
        """Stops counter 0-2."""
        self._check_open()
        counter = _capi.integer(counter, "counter", 0, VELKIO_COUNTERS - 1)
        self.library.StopTimerVelk(counter)
        self._started_counters.discard(counter)

    # Helpers.

    def _now(self) -> float:
        if self.kind == "sim":
            return self.library.bench.time_ns() * 1e-9
        return time.monotonic()

    @staticmethod
    def _channel_list(channels: Channels) -> tuple[int, ...]:
        if isinstance(channels, (str, bytes)):
            raise TypeError("channels must be a channel number or a list of them, not a string")
        listed = [channels] if np.ndim(channels) == 0 else list(channels)  # type: ignore
        if not listed:
            raise ValueError("channels must name at least one channel")
        return tuple(_capi.integer(c, "channel", 0, VELKIO_CHANNELS - 1) for c in listed)

    def _settings(self, command: str, pacer: Pacer, width: int) -> dict[str, typing.Any]:
        timing = self.timing
        settings = {
            "command": command, "board": self.kind, "library": self.library.path,
            "base": f"0x{self.base:x}", "gain": self._gain, "range_volts": self.range_volts,
            "clock_hz": float(timing.clock_hz), "conversion_ns": timing.conversion_ns,
            "bus_cycle_ns": timing.bus_cycle_ns, "divisor": pacer.divisor,
            "rate_hz": pacer.rate_hz, "period_s": pacer.period_s, "road": "stream",
            "average": pacer.average,
        }
        if pacer.average > 1:
            settings["tick_rate_hz"] = 1 / pacer.tick_period_s
            # Each value is the mean of average ticks' codes, rounded to a
            # code: the noise of a sample falls by the square root of average.
            settings["noise_factor"] = 1 / math.sqrt(pacer.average)
        if width > 1:
            settings["scan_offsets_s"] = list(_engine.scan_offsets_s(tuple(timing), width))
            settings["scan_offset_jitter_s"] = timing.bus_cycle_ns * 1e-9
        return settings

    @staticmethod
    def _planned_scans(count: int | None, duration_s: float | None, period_s: float,
                       width: int, endless: bool) -> int | None:
        if count is not None and duration_s is not None:
            raise ValueError("give count or duration_s, not both")
        if duration_s is not None:
            if not duration_s > 0:
                raise ValueError(f"duration_s must be a positive number of seconds, not "
                                 f"{duration_s!r}")
            exact = duration_s / period_s
            if exact >= MAX_STREAM_SAMPLES // width:
                raise ValueError(f"duration_s {duration_s:g} s is too long")
            return max(1, lround(exact))
        if count is None:
            return None if endless else 1000
        count = _capi.integer(count, "count", 1, MAX_STREAM_SAMPLES // width)
        return count

    def _finish_settings(self, settings: dict[str, typing.Any], channels: tuple[int, ...],
                         scans: int | None, block_scans: int) -> None:
        settings["channels"] = channel_list_text(channels)
        settings["scans"] = scans
        settings["start_time"] = _utc_now()
        settings["block_scans"] = block_scans
        settings["volts_per_code"] = self._volts_per_code

    def _acquire_plan(self, channels: Channels, count: int | None, duration_s: float | None,
                      rate_hz: float | None, divisor: int | None, average: int | None,
                      endless: bool) -> _Plan:
        self._check_open()
        channel_list = self._channel_list(channels)
        width = len(channel_list)
        pacer = self.pacer(rate_hz, divisor=divisor, channels=width, average=average)
        scans = self._planned_scans(count, duration_s, pacer.period_s, width, endless)
        block_scans = _engine.chunk_scans(pacer.period_s, width)
        settings = self._settings("acquire", pacer, width)
        self._finish_settings(settings, channel_list, scans, block_scans)
        return _Plan(channel_list, pacer, scans, block_scans, settings, None, str)

    def _trigger_plan(self, channel: int, level_volts: float, count: int | None, falling: bool,
                      duration_s: float | None, rate_hz: float | None, divisor: int | None,
                      pre: int, timeout_s: float | None, endless: bool) -> _Plan:
        self._check_open()
        channel = _capi.integer(channel, "channel", 0, VELKIO_CHANNELS - 1)
        pre = _capi.integer(pre, "pre", 0, _engine.MAX_PRE)
        volts = float(level_volts)
        level = lround(volts / self._volts_per_code) if math.isfinite(volts) else None
        if level is None or not VELKIO_SAMPLE_MIN <= level <= VELKIO_SAMPLE_MAX:
            raise ValueError(f"level_volts {level_volts:g} V lies outside the input range of "
                             f"+-{self.range_volts:g} V at gain code {self._gain}")
        pacer = self.pacer(rate_hz, divisor=divisor, channels=1)
        search = _engine.search_ticks(None if timeout_s is None else float(timeout_s),
                                      pacer.tick_period_s)
        if search is None:
            raise ValueError(f"timeout_s must be a positive number of seconds, and not too "
                             f"long, not {timeout_s!r}")
        scans = self._planned_scans(count, duration_s, pacer.period_s, 1, endless)
        block_scans = max(_engine.chunk_scans(pacer.period_s, 1), pre + 1)
        settings = self._settings("trigger", pacer, 1)
        self._finish_settings(settings, (channel,), scans, block_scans)
        slope = "falling" if falling else "rising"
        level_volts = level * self._volts_per_code
        settings.update(channel=channel, slope=slope, level_code=level, level_volts=level_volts,
                        pre=pre, search_samples=search)

        def no_crossing(searched: int) -> str:
            return (f"no {slope} crossing of {level_volts:g} V (code {level}) on channel "
                    f"{channel} within {searched} samples ({searched * pacer.tick_period_s:g} s "
                    f"of signal; timeout_s sets the bound)")

        return _Plan((channel,), pacer, scans, block_scans, settings,
                     (level, not falling, pre, search), no_crossing)

    def _collect(self, plan: _Plan) -> Samples:
        """Every chunk of a finite plan in one array, chunk by chunk."""
        assert plan.scans is not None
        width = len(plan.channels)
        total = plan.scans + (plan.trigger[2] if plan.trigger is not None else 0)
        codes = np.empty(total * width, dtype=np.int16)
        time_axis = np.empty(total, dtype=np.float64)
        ticks = np.empty(total, dtype=np.int64)
        blocks = np.empty(total, dtype=np.int64)
        done = 0
        stream = Stream(self, plan, hold_interrupts=False)
        try:
            for chunk in stream:
                n = len(chunk.codes)
                codes[done * width:(done + n) * width] = chunk.codes.reshape(-1)
                time_axis[done:done + n] = chunk.time
                ticks[done:done + n] = chunk.ticks
                blocks[done:done + n] = chunk.blocks
                done += n
        except TimeoutError as error:
            stored = np.concatenate([codes[:done * width], error.samples])
            raise TimeoutError(error.function, stored,
                               None if error.function else str(error)) from None
        finally:
            stream.close()
        settings = dict(plan.settings, ticks_missed=stream.ticks_missed)
        if settings["ticks_missed"]:
            # As the tool says it at the end of such a run: never a quiet gap.
            first = int(np.flatnonzero(np.diff(ticks[:done]) != plan.pacer.average)[0]) + 1
            warnings.warn(f"{settings['ticks_missed']} pacer ticks missed, the first gap before "
                          f"scan {first} (tick {int(ticks[first])}): the reader fell behind the "
                          f"board; samples.ticks shows each gap", RuntimeWarning, stacklevel=3)
        if plan.trigger is not None:
            settings["pre_taken"] = stream.pre_taken
        codes = codes[:done * width]
        shaped = codes if width == 1 else codes.reshape(done, width)
        return Samples(shaped, time_axis[:done], blocks[:done], settings, plan.channels,
                       ticks[:done])


def _output_code(volts: float) -> int:
    if math.isnan(volts):
        raise ValueError("volts must be a number, not nan")
    code = lround(volts / OUTPUT_VOLTS_PER_CODE) if math.isfinite(volts) else VELKIO_SAMPLE_MAX + 1
    if not VELKIO_SAMPLE_MIN <= code <= VELKIO_SAMPLE_MAX:
        raise ValueError(f"{volts:g} V lies outside the analog output's range, -10 V to "
                         f"{VELKIO_SAMPLE_MAX * OUTPUT_VOLTS_PER_CODE:g} V")
    return code


