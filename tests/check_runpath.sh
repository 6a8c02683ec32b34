#!/bin/sh
# Usage: check_runpath.sh DIR...
#
# Checks every ELF executable and shared library under the directories: each
# entry of its RUNPATH (or RPATH) is an absolute directory. An empty entry
# means the current directory to the loader, and a relative one a directory
# relative to it: either loads whatever library the working directory holds.
set -eu

checked=0
bad=0
for file in $(find "$@" -type f \( -perm -u+x -o -name '*.so*' \) 2>/dev/null | sort); do
  head -c 4 "$file" | grep -q 'ELF' || continue
  checked=$((checked + 1))
  paths=$(readelf -d "$file" 2>/dev/null | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]$/\1/p')
  [ -n "$paths" ] || continue
  # Entries are separated by colons; a leading, trailing or doubled colon is
  # an empty entry.
  case ":$paths:" in
    *::*) echo "FAIL $file: empty entry in [$paths]"; bad=1; continue ;;
  esac
  old_ifs=$IFS
  IFS=:
  for entry in $paths; do
    case "$entry" in
      /*) ;;
      *) echo "FAIL $file: relative entry '$entry' in [$paths]"; bad=1 ;;
    esac
  done
  IFS=$old_ifs
done
if [ "$checked" -eq 0 ]; then
  echo "FAIL no ELF file under $*"
  exit 1
fi
[ "$bad" -eq 0 ] || exit 1
echo "ok: $checked ELF files, every RUNPATH entry absolute"
