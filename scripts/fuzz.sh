#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time over its seed
# corpus: the twenty functions for half of the time, the readers of the
# tool's input files (and whatever else tests/fuzz/CMakeLists.txt lists) and
# the Python binding's read_capture (tests/fuzz/read_capture_fuzz.py, on the
# package of the default build: a sanitized build has no velkio._engine)
# sharing the other half. A broken promise or a crash fails the run and leaves
# the input in build-fuzz/TARGET-crash-*: copy it to the target's corpus
# folder (tests/fuzz/regressions/ for the functions; for read_capture under
# the name its read_capture-crash-N.txt gives, which records the options it
# is read with) so it runs as a test from then on.
#
# A failed run ends with a short summary, printed last so that the tail of a
# CI log shows it: each failed target, its status, the first lines of its
# report and where its input was left. The same lines go to
# build-fuzz/failed.txt (empty when every target passed), for scripts/test.sh's
# summary; a failed target's whole log stays in build-fuzz/TARGET.log.
# Usage: scripts/fuzz.sh [SECONDS]   (default 240)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-240}
failed_list=build-fuzz/failed.txt
rm -f "$failed_list"
declare -a summary=()

# The lines of a fuzz log that say what went wrong: the sanitizer's or
# libFuzzer's error and summary, a broken promise, the simulated library's
# own sentence before it ended the process, and the path of the input kept.
report_lines() {
  grep -aE '==[0-9]+== ?ERROR|^SUMMARY:|libFuzzer: |runtime error:|broken promise|^velkio-sim: |Test unit written to' "$1" \
    | grep -av '^INFO:' | head -n 8 || true
}

# summarize TARGET STATUS LOG: one failure, its first lines, into the summary.
summarize() {
  local target=$1 status=$2 log=$3 lines
  summary+=("$target: FAILED (status $status)")
  lines=$(report_lines "$log")
  # A process that ended without a report (an _exit, a kill): its last words.
  if [ -z "$lines" ]; then lines=$(tail -n 4 "$log"); fi
  while IFS= read -r l; do summary+=("    ${l:0:200}"); done <<<"$lines"
}

print_summary() {
  echo "=== fuzz: what failed ==="
  printf '%s\n' "${summary[@]}"
}

# The build failing ends the run too: say so last.
# shellcheck disable=SC2317  # run by the ERR trap
build_failed() {
  local status=$?
  trap - ERR
  summary=("the fuzz build failed (status $status): see the compiler's lines above")
  mkdir -p build-fuzz
  printf '%s\n' "${summary[@]}" >"$failed_list"
  print_summary
  exit "$status"
}
trap build_failed ERR
cmake --preset fuzz >/dev/null
# Every target the fuzz build defines, with the folders of its saved inputs.
mapfile -t lines <build-fuzz/tests/fuzz/targets.txt
targets=()
for line in "${lines[@]}"; do targets+=("${line%% *}"); done
cmake --build --preset fuzz --target "${targets[@]/%/_fuzzer}"
# read_capture's fuzzer takes the Python package of an unsanitized build
# (VELKIO_FUZZ_PYTHON_BUILD, else the default preset's), with its compiled
# module, and the python3 with numpy that build's tests run with.
python_build=${VELKIO_FUZZ_PYTHON_BUILD:-build}
if [ "$python_build" = build ]; then cmake --preset default >/dev/null; fi
cmake --build "$python_build" --target velkio-python-engine
python=$(sed -n 's/^VELKIO_PYTHON:FILEPATH=//p' "$python_build/CMakeCache.txt")
trap - ERR
: >"$failed_list"
# The libFuzzer targets but api, and read_capture's fuzzer.
others=${#targets[@]}
status=0
for line in "${lines[@]}"; do
  read -r target seeds_line <<<"$line"
  read -r -a seeds <<<"$seeds_line"
  if [ "$target" = api ]; then share=$(( seconds / 2 )); else share=$(( seconds / 2 / others )); fi
  # 0 would be no limit at all.
  if [ "$share" -lt 1 ]; then share=1; fi
  work=$(mktemp -d)
  echo "== $target: $share s over ${seeds[*]}"
  result=0
  # Some inputs cost a thousand times more than most (a wait that runs out, a
  # block at the largest count): scaled by its run time, such an input is
  # picked for mutation less often, and many more inputs run in the time given.
  "build-fuzz/tests/fuzz/${target}_fuzzer" -max_total_time="$share" -print_final_stats=1 \
    -entropic_scale_per_exec_time=1 \
    -artifact_prefix="build-fuzz/$target-" "$work" "${seeds[@]}" >"$work.log" 2>&1 || result=$?
  # The progress lines are many; keep the failures and the final figures.
  grep -vE '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|RELOAD|INITED)|^INFO:' "$work.log" || true
  if [ "$result" -ne 0 ]; then
    echo "== $target: FAILED (status $result)"
    status=1
    cp "$work.log" "build-fuzz/$target.log"
    summarize "$target" "$result" "$work.log"
  fi
  rm -rf "$work" "$work.log"
done
# read_capture, from a seed of its own each run (printed, to run it again).
share=$(( seconds / 2 / others ))
if [ "$share" -lt 1 ]; then share=1; fi
log=$(mktemp)
echo "== read_capture: $share s over tests/fuzz/corpus-capture"
result=0
PYTHONPATH="$python_build/bindings/python" PYTHONDONTWRITEBYTECODE=1 \
  "${python:-python3}" tests/fuzz/read_capture_fuzz.py --seconds "$share" --seed "$RANDOM" \
  --crash-dir build-fuzz tests/fuzz/corpus-capture >"$log" 2>&1 || result=$?
cat "$log"
if [ "$result" -eq 77 ]; then
  echo "== read_capture: SKIPPED (no numpy for ${python:-python3})"
elif [ "$result" -ne 0 ]; then
  echo "== read_capture: FAILED (status $result)"
  status=1
  cp "$log" build-fuzz/read_capture.log
  summarize read_capture "$result" "$log"
fi
rm -f "$log"
if [ "$status" -ne 0 ]; then
  printf '%s\n' "${summary[@]}" >"$failed_list"
  print_summary
fi
exit "$status"
