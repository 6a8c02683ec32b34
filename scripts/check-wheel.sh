#!/usr/bin/env bash
# Builds the Python wheel from a build tree's libraries, installs it into a
# fresh virtual environment (with the system's site packages, for NumPy and
# pytest) and runs the binding's tests against the installed copy: outside the
# source tree, with no PYTHONPATH and no variable naming a library. Offline:
# pip builds with the system's setuptools and wheel, and reads no index.
#   scripts/check-wheel.sh [BUILD_DIR]     (default build, built already)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
python=$(sed -n 's/^VELKIO_PYTHON:FILEPATH=//p' "$build/CMakeCache.txt")
python=${python:-/usr/bin/python3}
work=$build/wheel-check
rm -rf "$work"
mkdir -p "$work"
# The package's copy of the hardware library is used only from directories
# root alone may change, which a build tree under /tmp is not: as root, the
# environment goes under /run, so that the installed run takes that path too.
if [ "$(id -u)" -eq 0 ] && [ -d /run ] && [ "$(stat -c %u:%a /run)" = 0:755 ]; then
  work=$(mktemp -d /run/velkio-wheel-check.XXXXXX)
  chmod 755 "$work"  # tests run the installed package as another user too
  trap 'rm -rf "$work"' EXIT
fi

"$python" -m venv --system-site-packages "$work/venv"
venv_python=$work/venv/bin/python
(cd "$root" && VELKIO_CMAKE_BUILD_DIR=$build "$venv_python" -m pip wheel --no-build-isolation \
  --no-deps --no-index --wheel-dir "$work/dist" .)
wheels=("$work"/dist/velkio-*.whl)
[ "${#wheels[@]}" -eq 1 ] || { echo "expected one wheel in $work/dist" >&2; exit 1; }
"$venv_python" -m pip install --no-index "${wheels[0]}"

# The tool, and the ioperm that refuses as for a process without the
# capability, as the build tree's test run has them.
recorder=$build/tools/tests/libioperm_recorder.so
recorder_env=()
[ -f "$recorder" ] && recorder_env=("VELKIO_TEST_IOPERM_RECORDER=$recorder")

libs=$(echo "$work"/venv/lib/python3*/site-packages/velkio/_libs)
[ -d "$libs" ] || { echo "the wheel installed no velkio/_libs" >&2; exit 1; }
cd "$work"
env -u PYTHONPATH -u VELKIO_SIM_LIBRARY -u VELKIO_LIBRARY -u VELKIO_LIBDIR \
  VELKIO_TEST_INSTALLED="$work/venv" VELKIO_TEST_LIBRARY_DIR="$libs" \
  VELKIO_TEST_TOOL="$build/tools/velkio" VELKIO_TEST_INCLUDE_DIR="$root/include" \
  PYTHONDONTWRITEBYTECODE=1 "${recorder_env[@]}" \
  "$venv_python" -m pytest -p no:cacheprovider -q "$root/bindings/python/tests"
