#!/usr/bin/env bash
# Builds everything and runs every test: with g++ for x86-64, with g++ -m32 for
# i386 (natively where the kernel runs i386 programs, and there under qemu-i386
# too; else under qemu-i386 alone), the Windows DLLs' cross builds (32-bit:
# export tables; 64-bit: the tests under Wine), and with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, with a two-minute fuzz run
# before the last. The g++ builds' tests also install the project into a
# staging directory, build the Debian packages and use both as an outside
# project would; then the amd64 and i386 packages are installed side by side
# into a scratch dpkg database. On CI (as root) the amd64 packages are also
# installed on the system, used and removed again. The default build's
# libraries also go into the Python wheel, which is installed into a fresh
# virtual environment and tested there.
#
# A step that fails does not stop the others (a step that needs another's
# build is skipped when that one failed): the run ends with a list of every
# step and its outcome, and fails if any step failed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

declare -a outcomes=()
failed=0

# step NAME COMMAND...: runs the command, records how it ended.
step() {
  local name=$1 status=0
  shift
  echo "=== $name ==="
  "$@" || status=$?
  if [ "$status" -eq 0 ]; then
    outcomes+=("passed   $name")
  else
    outcomes+=("FAILED   $name (status $status)")
    failed=1
  fi
  return "$status"
}

skip() {
  echo "=== $1: skipped, $2 ==="
  outcomes+=("skipped  $1 ($2)")
}

# run_preset PRESET [CONFIGURE OPTION...]
run_preset() {
  local preset=$1
  shift
  cmake --preset "$preset" "$@" && cmake --build --preset "$preset" && ctest --preset "$preset"
}

default_ok=true
step default run_preset default || default_ok=false
if $default_ok; then
  step "the Python wheel, installed into a fresh virtual environment and tested" \
    scripts/check-wheel.sh build || true
else
  skip "the Python wheel, installed into a fresh virtual environment and tested" \
    "the default preset failed"
fi
if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ]; then
  if $default_ok; then
    step "the Debian packages, installed on the system" scripts/check-system-install.sh build || true
  else
    skip "the Debian packages, installed on the system" "the default preset failed"
  fi
fi

# The i386 build's programs run natively where the kernel can: there the
# emulated path is tested first, then the native one, which the build keeps.
# That first pass boots its emulated PC under software emulation, so that a
# machine whose KVM works tests both of the PC's accelerators.
run_preset_tcg() {
  VELKIO_PC_ACCEL=${VELKIO_PC_ACCEL:-tcg} run_preset "$@"
}
i386_ok=true
if /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
  step "i386 under qemu-i386 (VELKIO_I386_RUN=qemu), its PC under software emulation" \
    run_preset_tcg i386 -DVELKIO_I386_RUN=qemu || true
  step "i386 natively" run_preset i386 -DVELKIO_I386_RUN=native || i386_ok=false
else
  step "i386 under qemu-i386 (this kernel cannot run i386 programs)" run_preset i386 \
    || i386_ok=false
fi
if $default_ok && $i386_ok; then
  version=$(sed -n 's/^Version: //p' build/velkio.pc)
  step "the amd64 and i386 Debian packages, side by side" scripts/check-multiarch.sh \
    build/install-test/deb/debs build-i386/install-test/deb/debs "$version" || true
else
  skip "the amd64 and i386 Debian packages, side by side" "a preset they come from failed"
fi

step windows-x86 run_preset windows-x86 || true
step windows-x64 run_preset windows-x64 || true
# A failed fuzz run names its failed targets in build-fuzz/failed.txt: the
# summary repeats their names, in case the log above it was cut.
if ! step fuzz scripts/fuzz.sh 240 && [ -s build-fuzz/failed.txt ]; then
  fuzz_failed=$(sed -n 's/^\([^ ].*\): FAILED (status \([0-9]*\))$/\1 (status \2)/p' \
    build-fuzz/failed.txt | paste -sd, - | sed 's/,/, /g')
  outcomes[-1]+=": ${fuzz_failed:-$(head -n 1 build-fuzz/failed.txt)}"
fi
step sanitize run_preset sanitize || true

echo "=== summary ==="
printf '%s\n' "${outcomes[@]}"
# What a failed fuzz target reported comes last of all, where a log cut to
# its tail still shows it.
if [ -s build-fuzz/failed.txt ]; then
  echo "=== fuzz: what failed ==="
  head -n 12 build-fuzz/failed.txt
fi
exit "$failed"
