#!/bin/sh
# Usage: check_dll_exports.sh OBJDUMP DLL [--stdcall NM IMPORT_LIBRARY] NAMES_FILE...
# Fails unless the DLL's export table holds exactly the names of the files, in
# their order, at ordinals 1-8 and 10 on (9 vacant), undecorated, each by
# name; and unless the DLL imports from system DLLs only (the C and C++
# runtimes are linked in). With --stdcall (32-bit), the import library must
# also give each name as a __stdcall function: _NAME@BYTES, which is what a
# caller compiled against the header links to.
set -eu
objdump=$1
dll=$2
shift 2
implib=
if [ "$1" = --stdcall ]; then
  nm=$2
  implib=$3
  shift 3
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

grep -hv '^#' "$@" | awk '{ ordinal = NR < 9 ? NR : NR + 1; print ordinal, $1 }' > "$tmp/wanted"

"$objdump" -p "$dll" > "$tmp/headers"
# The export address table: one line per ordinal that has an address.
awk '/^Export Address Table -- Ordinal Base/ { base = $NF; table = 1; next }
     table && /^$/ { table = 0 }
     table && /Export RVA/ { sub(/.*\+base\[ */, ""); sub(/\].*/, ""); print }' \
  "$tmp/headers" | sort -n > "$tmp/addresses"
# The name table: [index into the address table] name.
awk '/^Export Address Table -- Ordinal Base/ { base = $NF }
     /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
     names && /^$/ { names = 0 }
     names { gsub(/[][]/, " "); print $1 + base, $2 }' "$tmp/headers" | sort -n > "$tmp/actual"

status=0
if ! sort -n "$tmp/wanted" | diff - "$tmp/actual" > "$tmp/diff"; then
  echo "exports of $dll (ordinal name) differ from $*:"
  cat "$tmp/diff"
  status=1
fi
if ! cut -d' ' -f1 "$tmp/actual" | diff - "$tmp/addresses" > /dev/null; then
  echo "$dll exports ordinals without a name (or names without an address):"
  cat "$tmp/addresses"
  status=1
fi

imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' "$tmp/headers" | tr '[:upper:]' '[:lower:]' | sort -u | tr '\n' ' ')
for import in $imports; do
  case $import in
    kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll) ;;
    *) echo "$dll imports $import, which is not a system DLL"; status=1 ;;
  esac
done

if [ -n "$implib" ]; then
  "$nm" "$implib" | awk '$2 == "T" { print $3 }' | sort > "$tmp/implib"
  while read -r _ name; do
    grep -Eq "^_${name}@[0-9]+\$" "$tmp/implib" ||
      { echo "$implib does not give $name as __stdcall (_$name@BYTES)"; status=1; }
  done < "$tmp/wanted"
  if [ "$(wc -l < "$tmp/implib")" -ne "$(wc -l < "$tmp/wanted")" ]; then
    echo "$implib defines other functions too:"
    cat "$tmp/implib"
    status=1
  fi
fi

[ "$status" -eq 0 ] || exit 1
echo "exports of $dll: $(wc -l < "$tmp/actual") names at their ordinals, 9 vacant;" \
  "imports: ${imports% }"
[ -z "$implib" ] || echo "$implib: every name as __stdcall"
