#!/usr/bin/env bash
# Checks that the amd64 and i386 Debian packages go together as Debian's
# multiarch wants them:
#  - each i386 package holds the same files as its amd64 one (the multiarch
#    triplet aside), and the files both put at the same path (headers,
#    copyright, changelog) are the same bytes;
#  - dpkg installs the libraries and development files of both architectures
#    side by side, and removing one architecture's leaves the other's intact.
# dpkg runs on a scratch database and root directory of its own (with i386
# added to its architectures): this machine's packages are left alone. The
# dependencies on the C and C++ runtimes are not resolved there: an amd64
# machine has no i386 libc6 unless i386 is added to its own dpkg and apt.
#   scripts/check-multiarch.sh AMD64_DEBS_DIR I386_DEBS_DIR VERSION
# The directories are where cmake/check-deb.sh left each build's packages
# (BUILD/install-test/deb/debs after ctest).
set -euo pipefail
amd64_dir=$1
i386_dir=$2
version=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

same_packages=(libvelkio1 libvelkio-sim1 libvelkio-dev)
for package in "${same_packages[@]}" velkio; do
  for arch in amd64 i386; do
    dir=${amd64_dir}
    [ "$arch" = amd64 ] || dir=${i386_dir}
    deb=$dir/${package}_${version}_$arch.deb
    [ -f "$deb" ] || fail "no $deb"
    dpkg-deb --contents "$deb" | awk '{ print $6 }' |
      sed 's|/x86_64-linux-gnu/|/TRIPLET/|; s|/i386-linux-gnu/|/TRIPLET/|' | sort >"$work/$package.$arch"
    if [ "$package" != velkio ]; then
      mkdir -p "$work/tree/$arch"
      dpkg-deb --extract "$deb" "$work/tree/$arch"
    fi
  done
  diff -u "$work/$package.amd64" "$work/$package.i386" ||
    fail "$package: the i386 package holds other files than the amd64 one"
done
echo "the i386 packages hold the same files as the amd64 ones"

# Files of the Multi-Arch: same packages at the same path in both: dpkg
# shares them between the two instances, so they must not differ.
shared=0
while read -r path; do
  if ! [ -f "$work/tree/i386/$path" ]; then continue; fi
  cmp -s "$work/tree/amd64/$path" "$work/tree/i386/$path" ||
    fail "$path differs between the amd64 and i386 packages"
  shared=$((shared + 1))
done < <(cd "$work/tree/amd64" && find . -type f | sort)
[ "$shared" -gt 0 ] || fail "no file at the same path in both architectures (headers, copyright)"
echo "$shared files at the same path in both architectures, identical"

root=$work/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
dpkg_scratch() {
  dpkg --root="$root" --log=/dev/null --force-not-root "$@"
}
dpkg_scratch --add-architecture i386
debs=()
for package in "${same_packages[@]}"; do
  debs+=("$amd64_dir/${package}_${version}_amd64.deb" "$i386_dir/${package}_${version}_i386.deb")
done
echo "=== dpkg --install (scratch database): ${debs[*]##*/}"
dpkg_scratch --force-depends --install "${debs[@]}" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "dpkg does not install both architectures side by side"; }
for package in "${same_packages[@]}"; do
  for arch in amd64 i386; do
    status=$(dpkg_scratch --status "$package:$arch" | sed -n 's/^Status: //p')
    [ "$status" = "install ok installed" ] || fail "$package:$arch: $status"
  done
done
for arch_dir in x86_64-linux-gnu i386-linux-gnu; do
  for library in libvelkio libvelkio-sim; do
    [ -f "$root/usr/lib/$arch_dir/$library.so.$version" ] || fail "no /usr/lib/$arch_dir/$library.so.$version"
  done
done

echo "=== dpkg --purge libvelkio-dev:i386 libvelkio1:i386 libvelkio-sim1:i386 (scratch database)"
dpkg_scratch --force-depends --purge libvelkio-dev:i386 libvelkio1:i386 libvelkio-sim1:i386 \
  >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg cannot remove the i386 packages"; }
[ ! -e "$root/usr/lib/i386-linux-gnu/libvelkio.so.1" ] || fail "the i386 library is left behind"
for path in usr/include/velkio.h usr/include/velkio_sim.h usr/share/doc/libvelkio1/copyright \
  usr/lib/x86_64-linux-gnu/libvelkio.so.1 usr/lib/x86_64-linux-gnu/libvelkio-sim.so.1; do
  [ -e "$root/$path" ] || fail "removing the i386 packages removed /$path of the amd64 ones"
done
dpkg_scratch --search /usr/include/velkio.h | grep -q '^libvelkio-dev:amd64: ' ||
  fail "/usr/include/velkio.h no longer belongs to libvelkio-dev:amd64"
echo "amd64 and i386 packages install side by side and come apart cleanly"
