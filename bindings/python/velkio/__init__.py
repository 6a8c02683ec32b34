"""velkio: the Velk analog and digital I/O board from Python.

The board in volts, hertz and seconds, with NumPy arrays of samples::

    import velkio
    with velkio.Board("sim") as board:                 # or "hw" for the board itself
        board.read(3)                                  # volts of channel 3
        capture = board.acquire([0, 5], 1000, rate_hz=8000)
        capture.volts, capture.time, capture.settings
        for chunk in board.stream(0, rate_hz=5000):    # chunks until Ctrl-C
            ...

Board is the board object (help(velkio.Board)); Samples holds a capture with
its time axis and settings; Stream yields the chunks of a long acquisition,
every pacer tick taken (the streaming engine, velkio._engine, compiled).

Beneath it, a thin layer over the C library (velkio.h) through ctypes::

    board = velkio.load("sim")
    block = board.ADChanMultiVelk(1000, 3, 500)     # 1000 samples of channel 3

load() picks the library; Library has the twenty functions under their C
names; a time-out raises velkio.TimeoutError, which carries the samples
stored before it; velkio.bench configures the simulated board.

read_capture reads a file the velkio tool wrote (csv, json, raw, wav, npy,
npz) back into the Samples an acquisition gives::

    capture = velkio.read_capture("scans.npz")
"""

from ._board import Board, Pacer, Samples, Stream, Timing
from ._capi import TIMEOUT_STATUS
from ._capture import read_capture
from ._library import Library, TimeoutError, load
from ._version import __version__

__all__ = ["TIMEOUT_STATUS", "Board", "Library", "Pacer", "Samples", "Stream", "TimeoutError",
           "Timing", "load", "read_capture", "__version__"]
