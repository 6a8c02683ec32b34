#!/bin/sh
# Builds the Debian packages of a configured and built tree with CPack, checks
# their control fields and contents, runs lintian on them where it is
# installed, and unpacks them into OUT/root as dpkg would install them
# (without installing anything).
#   check-deb.sh BUILD_DIR OUT_DIR VERSION [HAS_TOOL]
# HAS_TOOL 1 expects the velkio tool (and its manual page) in the package
# velkio. The packages are left in OUT_DIR/debs.
set -eu
build=$1
out=$2
version=$3
has_tool=${4:-}
source=$(cd "$(dirname "$0")/.." && pwd)

rm -rf "$out"
mkdir -p "$out"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out/debs" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; exit 1; }
rm -rf "$out/debs/_CPack_Packages"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The build's architecture, as CPack was told it (amd64, or i386 from the
# i386 preset), and its multiarch triplet.
arch=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
case $arch in
amd64) triplet=x86_64-linux-gnu elf='ELF 64-bit LSB shared object, x86-64' ;;
i386) triplet=i386-linux-gnu elf='ELF 32-bit LSB shared object, Intel 80386' ;;
*) fail "no architecture in $build/CPackConfig.cmake (got '$arch')" ;;
esac
libdir=usr/lib/$triplet

deb() {
  echo "$out/debs/${1}_${version}_$2.deb"
}
packages="libvelkio1 libvelkio-sim1 libvelkio-dev velkio"
# The Python package comes from a build that makes its compiled module (not a
# cross build, which has no interpreter of its architecture).
python=false
if [ -f "$build/bindings/python/velkio/_engine.abi3.so" ]; then
  python=true
  packages="$packages python3-velkio"
fi
for package in $packages; do
  package_arch=$arch
  [ -f "$(deb "$package" "$package_arch")" ] || fail "no $(deb "$package" "$package_arch")"
done
extra=$(find "$out/debs" -name '*.deb' | wc -l)
expected=$(echo $packages | wc -w)
[ "$extra" -eq "$expected" ] || fail "$extra packages, not $expected: $(ls "$out/debs")"

field() {
  dpkg-deb --field "$1" "$2"
}
expect_field() { # PACKAGE ARCH FIELD PATTERN
  value=$(field "$(deb "$1" "$2")" "$3")
  echo "$value" | grep -Eq "$4" || fail "$1: $3 '$value' does not match '$4'"
}
for package in $packages; do
  package_arch=$arch
  echo "$package ($package_arch): Depends: $(field "$(deb "$package" "$package_arch")" Depends)"
done
same="\\(= $version\\)"
for library in libvelkio1 libvelkio-sim1; do
  expect_field "$library" "$arch" Multi-Arch '^same$'
  expect_field "$library" "$arch" Section '^libs$'
  expect_field "$library" "$arch" Depends 'libc6 \(>= '
  dpkg-deb --info "$(deb "$library" "$arch")" triggers | grep -qx 'activate-noawait ldconfig' ||
    fail "$library activates no ldconfig trigger"
done
# The C++ runtime of the simulated library, under the names the package's own
# architecture gives it (not the 32-bit compatibility packages of amd64).
expect_field libvelkio-sim1 "$arch" Depends 'libstdc\+\+6 \(>= '
for package in libvelkio1 libvelkio-sim1 velkio; do
  ! field "$(deb "$package" "$arch")" Depends | grep -Eq 'lib32|-i386' ||
    fail "$package depends on a 32-bit compatibility package of amd64"
done
dpkg-deb --info "$(deb libvelkio1 "$arch")" shlibs | grep -qx "libvelkio 1 libvelkio1 (>= $version)" ||
  fail "no shlibs entry for libvelkio"
dpkg-deb --info "$(deb libvelkio-sim1 "$arch")" shlibs |
  grep -qx "libvelkio-sim 1 libvelkio-sim1 (>= $version)" || fail "no shlibs entry for libvelkio-sim"
expect_field libvelkio-dev "$arch" Multi-Arch '^same$'
expect_field libvelkio-dev "$arch" Depends "libvelkio1 $same"
expect_field libvelkio-dev "$arch" Depends "libvelkio-sim1 $same"
expect_field velkio "$arch" Multi-Arch '^foreign$'
expect_field velkio "$arch" Depends "libvelkio1 $same"
expect_field velkio "$arch" Depends "libvelkio-sim1 $same"
if $python; then
  expect_field python3-velkio "$arch" Depends "libvelkio-sim1 $same"
  expect_field python3-velkio "$arch" Depends 'python3-numpy'
fi

for package in $packages; do
  package_arch=$arch
  dpkg-deb --contents "$(deb "$package" "$package_arch")" >"$out/$package.contents"
done
expect() {
  grep -Eq "$2" "$out/$1.contents" || fail "$1 has nothing matching $2"
}
for library in libvelkio libvelkio-sim; do
  expect "${library}1" " \./$libdir/$library\.so\.$version\$"
  expect "${library}1" " \./$libdir/$library\.so\.1 -> $library\.so\.$version\$"
  expect libvelkio-dev " \./$libdir/$library\.so -> $library\.so\.1\$"
done
expect libvelkio-dev ' \./usr/include/velkio\.h$'
expect libvelkio-dev ' \./usr/include/velkio_sim\.h$'
expect libvelkio-dev " \./$libdir/pkgconfig/velkio\.pc\$"
expect libvelkio-dev " \./$libdir/pkgconfig/velkio-sim\.pc\$"
for file in velkio-config velkio-config-version velkio-targets; do
  expect libvelkio-dev " \./$libdir/cmake/velkio/$file\.cmake\$"
done
if [ "$has_tool" = 1 ]; then
  tool_deb=$(deb velkio "$arch")
  expect velkio ' \./usr/bin/velkio$'
  # The hardware helper: the same program, under the library directory.
  expect velkio " \./$libdir/velkio/velkio-hw\$"
  dpkg-deb --fsys-tarfile "$tool_deb" | tar -xO ./usr/bin/velkio >"$out/velkio"
  dpkg-deb --fsys-tarfile "$tool_deb" | tar -xO "./$libdir/velkio/velkio-hw" >"$out/velkio-hw"
  cmp -s "$out/velkio" "$out/velkio-hw" || fail "$libdir/velkio/velkio-hw is not a copy of the tool"
  expect velkio ' \./usr/share/man/man1/velkio\.1\.gz$'
  # The tool's access to the board: its configuration as a conffile, and the
  # maintainer scripts that make the group velkio and give the tool to it.
  expect velkio ' \./etc/velkio\.conf$'
  dpkg-deb --info "$tool_deb" conffiles | grep -qx /etc/velkio.conf ||
    fail "/etc/velkio.conf is not a conffile"
  dpkg-deb --fsys-tarfile "$tool_deb" | tar -xO ./etc/velkio.conf |
    grep -v '^#' | grep -qx 0x300 || fail "/etc/velkio.conf does not list 0x300"
  dpkg-deb --info "$tool_deb" postinst >"$out/postinst"
  dpkg-deb --info "$tool_deb" postrm >"$out/postrm"
  helper=/$libdir/velkio/velkio-hw
  for line in 'groupadd --system velkio' \
    'dpkg-statoverride --remove /usr/bin/velkio' \
    'setcap -r /usr/bin/velkio' \
    "dpkg-statoverride --update --add root velkio 0750 $helper" \
    "setcap cap_sys_rawio+ep $helper" \
    "setcap -r $helper"; do
    grep -qF "$line" "$out/postinst" || fail "postinst does not run: $line"
  done
  ! grep -q 'setcap cap_sys_rawio+ep /usr/bin/velkio\|--add root velkio 0750 /usr/bin/velkio' "$out/postinst" ||
    fail "postinst still gives the tool the group velkio or the capability"
  grep -qF "for file in $helper /usr/bin/velkio" "$out/postrm" &&
    grep -qF 'dpkg-statoverride --remove $file' "$out/postrm" ||
    fail "postrm leaves the statoverrides"
  for script in postinst postrm; do sh -n "$out/$script" || fail "$script is not valid sh"; done
  expect_field velkio "$arch" Depends 'libcap2-bin'
fi
if $python; then
  for module in __init__ _capi _contract _library _ports _version bench; do
    expect python3-velkio " \./usr/lib/python3/dist-packages/velkio/$module\.py\$"
  done
  expect python3-velkio " \./usr/lib/python3/dist-packages/velkio/_engine\.abi3\.so\$"
  ! grep -q '__pycache__\|\.pyc$' "$out/python3-velkio.contents" || fail "byte code in python3-velkio"
fi
for package in $packages; do
  expect "$package" " \./usr/share/doc/$package/copyright\$"
  expect "$package" " \./usr/share/doc/$package/changelog\.gz\$"
  # Nothing architecture-dependent outside the multiarch directory, where
  # the packages of another architecture would put the same path.
  outside=$(awk '{ print $6 }' "$out/$package.contents" |
    grep -E '^\./usr/lib/.' | grep -Ev "^\./usr/lib/($triplet|python3)/" || true)
  [ -z "$outside" ] || fail "$package has files in /usr/lib outside /$libdir: $outside"
done

if command -v lintian >/dev/null; then
  echo "lintian:"
  # Errors fail the check; warnings and notes are shown.
  status=0
  lintian --fail-on error "$out"/debs/*.deb >"$out/lintian.log" 2>&1 || status=$?
  grep -v '^running with root privileges' "$out/lintian.log" | sed 's/^/  /'
  [ "$status" -eq 0 ] || fail "lintian reports errors"
  echo "  no error"
else
  echo "lintian is not installed: the packages are not linted (scripts/setup.sh installs it)"
fi

mkdir -p "$out/root"
for package in $packages; do
  package_arch=$arch
  dpkg-deb --extract "$(deb "$package" "$package_arch")" "$out/root"
done
# The packaged (stripped) libraries: this architecture's, exporting exactly
# the library's functions.
for library in libvelkio libvelkio-sim; do
  description=$(file -b "$out/root/$libdir/$library.so.$version")
  case $description in
  "$elf"*) ;;
  *) fail "$library.so.$version is not $elf: $description" ;;
  esac
  exports=$source/tests/exports_$(echo "${library#lib}" | tr - _).txt
  sh "$source/tests/check_exports.sh" "$out/root/$libdir/$library.so.$version" "$exports" >/dev/null ||
    fail "$library.so.$version exports other names than $exports"
done
echo "$arch packages checked and unpacked into $out/root"
