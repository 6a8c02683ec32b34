#!/bin/sh
# Usage: check_zip.sh CPACK BUILD_DIR PACKAGE_NAME
# Makes the ZIP of a Windows build and fails unless it holds exactly the two
# DLLs, their import libraries, the headers and the README.
set -eu
cpack=$1
build=$2
name=$3
(cd "$build" && "$cpack" -G ZIP > /dev/null)
zip=$build/$name.zip
actual=$(cd "$build" && cmake -E tar tf "$zip" | grep -v '/$' | sort)
wanted=$(printf '%s\n' bin/velkio.dll bin/velkio-sim.dll lib/libvelkio.dll.a \
  lib/libvelkio-sim.dll.a include/velkio.h include/velkio_sim.h README.md |
  sed "s|^|$name/|" | sort)
if [ "$actual" != "$wanted" ]; then
  echo "$zip holds:"
  printf '%s\n' "$actual"
  echo "expected:"
  printf '%s\n' "$wanted"
  exit 1
fi
echo "$zip: $(printf '%s\n' "$actual" | wc -l) files, as expected"
