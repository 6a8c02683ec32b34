#!/usr/bin/env python3
"""The single-sample call from Python beside the same call from C.

Times ADChanVelk(channel) of the simulated library from C (velkio_single_sample,
through the address dlsym gives) and, in the same way (batches of calls, the
median and the fastest batch per call), from Python: ctypes' own call, the
binding's Library.ADChanVelk (the compiled call where the package has it, a
wheel; ctypes otherwise), Board.read_code, and Board.read in codes and in
volts. The Python loop's own cost per iteration is
shown too: it is part of every Python figure, as it is of any program's loop.

    python3 bench/python_single_sample.py --c-program build/bench/velkio_single_sample

The package and the library are velkio's as imported and loaded (PYTHONPATH,
VELKIO_SIM_LIBRARY, or an installed wheel). Not run by the tests.
"""

import argparse
import os
import statistics
import subprocess
import sys
import timeit

import velkio
from velkio import _library


def per_call(statement, namespace, batches, calls):
    """(median, fastest) nanoseconds per run of statement over batches of
    calls runs, each batch timed as one (timeit's loop)."""
    timer = timeit.Timer(statement, globals=namespace)
    times = [t * 1e9 / calls for t in timer.repeat(repeat=batches, number=calls)]
    return statistics.median(times), min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--c-program", default="build/bench/velkio_single_sample",
                        help="the C side (default %(default)s)")
    parser.add_argument("--channel", type=int, default=3)
    parser.add_argument("--batches", type=int, default=200)
    parser.add_argument("--calls", type=int, default=10000)
    arguments = parser.parse_args()

    board = velkio.Board("sim")
    library = board.library
    c_output = subprocess.run(
        [arguments.c_program, library.path, str(arguments.channel), str(arguments.batches),
         str(arguments.calls)], check=True, capture_output=True, text=True).stdout.split()
    c_median, c_fastest = float(c_output[0]), float(c_output[1])

    rows = [("C: ADChanVelk through dlsym's address", c_median, c_fastest)]
    namespace = {"board": board, "library": library, "cdll": library._cdll,
                 "channel": arguments.channel}
    candidates = [
        ("Python: ctypes' own call (no check)", "cdll.ADChanVelk(channel)"),
        ("Python: Library.ADChanVelk", "library.ADChanVelk(channel)"),
        ("Python: Board.read_code(channel)", "board.read_code(channel)"),
        ("Python: Board.read(channel, codes=True)", "board.read(channel, codes=True)"),
        ("Python: Board.read(channel) in volts", "board.read(channel)"),
        ("Python: the loop alone", "pass"),
    ]
    for name, statement in candidates:
        rows.append((name, *per_call(statement, namespace, arguments.batches, arguments.calls)))

    print(f"{library.path}, channel {arguments.channel}, {arguments.batches} batches of "
          f"{arguments.calls} calls; compiled call: "
          f"{'yes' if _library._speedups is not None else 'no (ctypes alone)'}; "
          f"python {sys.version.split()[0]}; load {os.getloadavg()[0]:.2f}")
    print(f"{'call':48} {'median ns':>10} {'fastest ns':>11} {'x C median':>11}")
    for name, median, fastest in rows:
        print(f"{name:48} {median:10.1f} {fastest:11.1f} {median / c_median:11.2f}")
    board.close()


if __name__ == "__main__":
    main()
