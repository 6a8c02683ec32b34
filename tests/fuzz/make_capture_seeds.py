#!/usr/bin/env python3
"""Writes the seed corpus of read_capture_fuzz.py: small files of every
format the velkio tool writes samples in, each made by the tool on a
simulated board of its own (one channel and a list, values and --codes,
paced and unpaced, the streamed and the block road, a trigger, averaged
scans, a row per sample with --long).

A file is named FORMAT-CASE[__KEY=VALUE...].EXT: the keys are the options
read_capture reads it with (a raw file holds codes alone; a CSV of codes,
and the WAV and NPY of a read, lack what they give). A paced NPZ holds a
member per setting, 8.5 to 10 KiB however few its samples; every other seed
stays under 8 KiB. Run it after a change of what the tool writes:
    tests/fuzz/make_capture_seeds.py build/tools/velkio tests/fuzz/corpus-capture
"""
import os
import pathlib
import subprocess
import sys

ONE = ["acquire", "-c", "5", "-n", "8"]
LIST = ["acquire", "-c", "0-2", "-n", "6"]
# At the slowest pacer a block (0.25 s of it) is 9 scans: 20 scans are three blocks.
BLOCKS = ["acquire", "--blocks", "--divisor", "65536", "-c", "1", "-n", "20"]
STREAM_BLOCKS = ["acquire", "--divisor", "65536", "-c", "4", "-n", "12"]
AVERAGED = ["acquire", "--average", "2", "-c", "0,2", "-n", "5"]
TRIGGER = ["trigger", "-c", "0", "-n", "5", "--pre", "3"]
READ = ["read", "-c", "8", "-n", "4"]
PACED_READ = ["read", "--wait", "--divisor", "1000", "-c", "3", "-n", "4"]
SCAN = ["scan", "-c", "0-2"]
BURST = ["burst", "-c", "3", "-n", "6"]
GAIN3 = ["--gain", "3", "acquire", "-c", "15", "-n", "4"]

# (name, extension, the tool's arguments, read_capture's options)
CASES = [
    ("csv-acquire-1ch", "csv", ONE, "__gain=1"),
    ("csv-acquire-1ch-codes", "csv", ONE + ["--codes"], "__gain=1"),
    ("csv-acquire-1ch-long", "csv", ONE + ["--long"], ""),
    ("json-acquire-1ch", "json", ONE, ""),
    ("raw-acquire-1ch", "raw", ONE, "__channels=5__gain=1__rate_hz=5000"),
    ("wav-acquire-1ch", "wav", ONE, ""),
    ("npy-acquire-1ch", "npy", ONE, ""),
    ("npy-acquire-1ch-codes", "npy", ONE + ["--codes"], ""),
    ("npz-acquire-1ch", "npz", ONE, ""),
    ("csv-acquire-3ch", "csv", LIST, ""),
    ("csv-acquire-3ch-codes", "csv", LIST + ["--codes"], "__gain=1"),
    ("csv-acquire-3ch-long", "csv", LIST + ["--long"], ""),
    ("json-acquire-3ch", "json", LIST, ""),
    ("raw-acquire-3ch", "raw", LIST, "__channels=0,1,2__volts_per_code=0.00244140625"),
    ("wav-acquire-3ch", "wav", LIST, ""),
    ("npy-acquire-3ch", "npy", LIST, ""),
    ("npy-acquire-3ch-codes", "npy", LIST + ["--codes"], ""),
    ("npz-acquire-3ch-codes", "npz", LIST + ["--codes"], ""),
    ("csv-acquire-gain3", "csv", GAIN3, ""),
    ("json-acquire-gain3", "json", GAIN3, ""),
    ("csv-blocks", "csv", BLOCKS, "__gain=1"),
    ("csv-blocks-long", "csv", BLOCKS + ["--long"], ""),
    ("json-blocks", "json", BLOCKS, ""),
    ("wav-blocks", "wav", BLOCKS, ""),
    ("npy-blocks", "npy", BLOCKS, ""),
    ("npz-blocks", "npz", BLOCKS, ""),
    ("csv-stream-blocks-long", "csv", STREAM_BLOCKS + ["--long"], ""),
    ("json-stream-blocks", "json", STREAM_BLOCKS, ""),
    ("json-averaged", "json", AVERAGED, ""),
    ("csv-averaged-long", "csv", AVERAGED + ["--long"], ""),
    ("npz-averaged", "npz", AVERAGED, ""),
    ("json-trigger", "json", TRIGGER, ""),
    ("csv-trigger", "csv", TRIGGER, "__gain=1"),
    ("csv-trigger-long", "csv", TRIGGER + ["--long"], ""),
    ("wav-trigger", "wav", TRIGGER, ""),
    ("npy-trigger", "npy", TRIGGER, ""),
    ("npz-trigger", "npz", TRIGGER, ""),
    ("csv-read", "csv", READ, "__gain=1"),
    ("csv-read-long", "csv", READ + ["--long"], ""),
    ("json-read", "json", READ, ""),
    ("raw-read", "raw", READ, "__channels=8__gain=1"),
    ("npy-read", "npy", READ, "__channels=8"),
    ("npz-read", "npz", READ, ""),
    ("wav-read-paced", "wav", PACED_READ, "__channels=3"),
    ("json-read-paced", "json", PACED_READ, ""),
    ("csv-scan", "csv", SCAN, ""),
    ("json-scan", "json", SCAN, ""),
    ("npy-scan-codes", "npy", SCAN + ["--codes"], ""),
    ("npz-scan", "npz", SCAN, ""),
    ("csv-burst-long", "csv", BURST + ["--long"], "__gain=1"),
    ("json-burst", "json", BURST, ""),
    ("npz-burst-codes", "npz", BURST + ["--codes"], ""),
]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    tool, folder = sys.argv[1], pathlib.Path(sys.argv[2])
    folder.mkdir(parents=True, exist_ok=True)
    environment = {**os.environ, "VELKIO_SIM_FAST": "1"}
    for name, extension, arguments, options in CASES:
        path = folder / f"{name}{options}.{extension}"
        subprocess.run([tool, "--sim-board", "private", "--format", extension, "-o", str(path),
                        *arguments], env=environment, check=True)
        print(f"{path}: {path.stat().st_size} bytes")


if __name__ == "__main__":
    main()
