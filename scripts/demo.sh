#!/usr/bin/env bash
# Builds velkio and its command-line tool, and runs the tool's demo on the
# simulated board. Installs only what that build needs (scripts/setup.sh
# demo); the tests, the benchmarks and their packages are left out.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh demo
cmake --preset default -DVELKIO_BUILD_TESTS=OFF -DVELKIO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build --preset default --target velkio-tool
build/tools/velkio demo
