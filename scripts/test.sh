#!/usr/bin/env bash
# Builds everything and runs every test: with g++ for x86-64, with g++ -m32 for
# i386 (its programs under qemu-i386 where the kernel cannot run them), the
# Windows DLLs' cross builds (32-bit: export tables; 64-bit: the tests under
# Wine), and with clang under AddressSanitizer and UndefinedBehaviorSanitizer,
# with a two-minute fuzz run before the last. The g++ builds' tests also
# install the project into a staging directory, build the Debian packages and
# use both as an outside project would; then the amd64 and i386 packages are
# installed side by side into a scratch dpkg database. On CI (as root) the
# amd64 packages are also installed on the system, used and removed again.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

run_preset() {
  echo "=== $1 ==="
  cmake --preset "$1"
  cmake --build --preset "$1"
  ctest --preset "$1"
}

run_preset default
if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ]; then
  echo "=== the Debian packages, installed on the system ==="
  scripts/check-system-install.sh build
fi

run_preset i386
echo "=== the amd64 and i386 Debian packages, side by side ==="
version=$(sed -n 's/^Version: //p' build/velkio.pc)
scripts/check-multiarch.sh build/install-test/deb/debs build-i386/install-test/deb/debs "$version"

run_preset windows-x86
run_preset windows-x64

echo "=== fuzz ==="
scripts/fuzz.sh 120

# Last, so that the run closes on the test runner's summary.
run_preset sanitize
