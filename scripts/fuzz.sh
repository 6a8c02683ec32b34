#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time over its seed
# corpus: the twenty functions for half of the time, the readers of the
# tool's input files (and whatever else tests/fuzz/CMakeLists.txt lists)
# sharing the other half. A broken promise or a crash fails the run and leaves
# the input in build-fuzz/TARGET-crash-*: copy it to the target's corpus
# folder (tests/fuzz/regressions/ for the functions) so it runs as a test
# from then on.
# Usage: scripts/fuzz.sh [SECONDS]   (default 240)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-240}
cmake --preset fuzz >/dev/null
# Every target the fuzz build defines, with the folders of its saved inputs.
mapfile -t lines <build-fuzz/tests/fuzz/targets.txt
targets=()
for line in "${lines[@]}"; do targets+=("${line%% *}"); done
cmake --build --preset fuzz --target "${targets[@]/%/_fuzzer}"
others=$(( ${#targets[@]} - 1 ))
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
  fi
  rm -rf "$work" "$work.log"
done
exit "$status"
