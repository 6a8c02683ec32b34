#!/usr/bin/env bash
# Installs velkio's Debian packages on this machine with apt-get, builds and
# runs the examples and the Python tests against them as a user would, then
# removes the packages and checks that none of their files is left behind.
# It changes the system, so scripts/test.sh runs it on CI only (as root).
#   scripts/check-system-install.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=$(cd "${1:-build}" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "$0 installs packages: run it as root" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
packages=(libvelkio1 libvelkio-sim1 libvelkio-dev velkio python3-velkio)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A run that stopped half-way may have left them installed.
for package in "${packages[@]}"; do
  if installed "$package"; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y "$package" >/dev/null
  fi
done

version=$(sed -n 's/^Version: //p' "$build/velkio.pc")
sh cmake/check-deb.sh "$build" "$work/deb" "$version"
debs=("$work/deb/debs/"*.deb)
[ "${#debs[@]}" -eq "${#packages[@]}" ] || fail "${#debs[@]} packages, not ${#packages[@]}"

# What the packages bring, and which of their directories the system had before.
for deb in "${debs[@]}"; do
  dpkg-deb --contents "$deb" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||'
done | grep -v '^$' | sort -u >"$work/paths"
while read -r path; do
  if [ -d "$path" ]; then echo "$path"; fi
done <"$work/paths" >"$work/dirs-before"

# The hardware helper, under the library directory of the packages' architecture.
helper=$(dpkg-deb --contents "$work/deb/debs/"velkio_*.deb | awk '{ print $6 }' |
  sed -n 's|^\./\(.*/velkio/velkio-hw\)$|/\1|p')
[ -n "$helper" ] || fail "the package velkio carries no hardware helper"

# As an upgrade finds it from a package that gave the tool itself to the
# group velkio: that package's statoverride, which this one removes.
getent group velkio >/dev/null || groupadd --system velkio
if dpkg-statoverride --list /usr/bin/velkio >/dev/null; then dpkg-statoverride --remove /usr/bin/velkio; fi
dpkg-statoverride --add root velkio 0750 /usr/bin/velkio

echo "=== apt-get install ${debs[*]##*/}"
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${debs[@]}" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
for package in "${packages[@]}"; do installed "$package" || fail "$package is not installed"; done

echo "=== the examples, through CMake and through pkg-config"
examples/check-installed.sh cmake system "$work/cmake"
examples/check-installed.sh pkg-config system "$work/pkg-config"

if grep -qx /usr/bin/velkio "$work/paths"; then
  echo "=== the tool and its manual page"
  # It loads the installed library from its own installation.
  (unset VELKIO_LIBDIR; /usr/bin/velkio --sim-board private info)  # a board of its own
  echo "=== the tool, its hardware helper, their group, modes and capability, the configuration"
  getent group velkio >/dev/null || fail "no group velkio"
  ! dpkg-statoverride --list /usr/bin/velkio >/dev/null || fail "the tool's old statoverride is left"
  [ "$(stat -c '%U:%G %a' /usr/bin/velkio)" = "root:root 755" ] ||
    fail "/usr/bin/velkio is $(stat -c '%U:%G %a' /usr/bin/velkio), not root:root 755"
  [ -z "$(getcap /usr/bin/velkio)" ] || fail "/usr/bin/velkio has a capability: $(getcap /usr/bin/velkio)"
  [ "$(stat -c '%U:%G %a' "$helper")" = "root:velkio 750" ] ||
    fail "$helper is $(stat -c '%U:%G %a' "$helper"), not root:velkio 750"
  getcap "$helper" | grep -q 'cap_sys_rawio=ep' || fail "$helper lacks cap_sys_rawio+ep"
  [ "$(stat -c '%U:%G %a' /etc/velkio.conf)" = "root:root 644" ] || fail "/etc/velkio.conf mode"
  dpkg-query -W -f='${Conffiles}\n' velkio | grep -q '/etc/velkio.conf' ||
    fail "/etc/velkio.conf is not a conffile"
  # A member of the group, without root: the tool runs the helper, which has
  # the capability, drives only the listed base, and gives the capability up.
  member=(setpriv --reuid=65534 --regid=65534 "--groups=$(getent group velkio | cut -d: -f3)")
  (cd "$work" && "${member[@]}" /usr/bin/velkio --sim-board private info >/dev/null) || fail "a member of velkio cannot run the tool"
  if "${member[@]}" /usr/bin/velkio --board hw --base 0x280 info 2>"$work/refused"; then
    fail "base 0x280 was driven"
  fi
  grep -q "0x280 is not listed in /etc/velkio.conf" "$work/refused" || { cat "$work/refused"; fail "0x280 not refused"; }
  "${member[@]}" /usr/bin/velkio --board hw info >/dev/null 2>"$work/hw" || true
  if grep -q "lacks CAP_SYS_RAWIO\|not in the group" "$work/hw"; then cat "$work/hw"; fail "a member of velkio cannot use the helper"; fi
  # Anyone else: the simulated board and the demo, and for the hardware one
  # sentence on joining the group.
  outsider=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  (cd "$work" && "${outsider[@]}" /usr/bin/velkio demo >/dev/null) || fail "a non-member cannot run velkio demo"
  (cd "$work" && "${outsider[@]}" /usr/bin/velkio --sim-board private --board sim read -c 0 >/dev/null) ||
    fail "a non-member cannot read the simulated board"
  status=0
  "${outsider[@]}" /usr/bin/velkio --board hw info >/dev/null 2>"$work/outsider" || status=$?
  [ "$status" -eq 1 ] && [ "$(wc -l <"$work/outsider")" -eq 1 ] &&
    grep -q "you are not in the group velkio.*sudo adduser nobody velkio" "$work/outsider" ||
    { cat "$work/outsider"; fail "a non-member running --board hw is not told to join velkio (status $status)"; }
  # The page as man finds it (where man-db is installed).
  if command -v man >/dev/null; then
    # grep reads the whole page (no -q): with pipefail, a writer cut off by
    # SIGPIPE would fail the check however the page looks.
    MANWIDTH=80 man velkio 2>/dev/null | grep 'velkio acquire' >/dev/null ||
      fail "man velkio shows no subcommands"
  fi
  zcat /usr/share/man/man1/velkio.1.gz | grep '^\.SS "velkio acquire"' >/dev/null ||
    fail "the manual page has no section on velkio acquire"
fi

echo "=== Python"
libdir=$(cd "$(pkg-config --variable=libdir velkio-sim)" && pwd -P)
includedir=$(cd "$(pkg-config --variable=includedir velkio-sim)" && pwd -P)
python=/usr/bin/python3
(
  cd "$work"
  unset PYTHONPATH VELKIO_SIM_LIBRARY VELKIO_LIBRARY PYTHONDONTWRITEBYTECODE
  # The three lines of the README, run by the system's interpreter, which
  # writes its byte code next to the installed modules: removing the package
  # must remove that too.
  "$python" -c 'import velkio
board = velkio.load("sim")
block = board.ADChanMultiVelk(1000, 3, 500)
assert block.shape == (1000,) and block.dtype == "int16", block
print("paced block of channel 3:", block[:8], "...")'
  PYTHONDONTWRITEBYTECODE=1 VELKIO_TEST_LIBRARY_DIR="$libdir" VELKIO_TEST_INCLUDE_DIR="$includedir" \
    "$python" -m pytest -p no:cacheprovider -q "$repo/bindings/python/tests"
)

echo "=== apt-get purge ${packages[*]}"
DEBIAN_FRONTEND=noninteractive apt-get purge -y "${packages[@]}" >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log"; exit 1; }
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed'; then
    fail "$package is still installed"
  fi
done
for file in /usr/bin/velkio "$helper"; do
  if dpkg-statoverride --list "$file" >/dev/null; then fail "the statoverride of $file is left"; fi
done
left=0
while read -r path; do
  if [ -d "$path" ] && ! [ -L "$path" ]; then
    grep -qxF "$path" "$work/dirs-before" && continue
  elif ! [ -e "$path" ] && ! [ -L "$path" ]; then
    continue
  fi
  echo "left behind: $path" >&2
  left=1
done <"$work/paths"
[ "$left" -eq 0 ] || fail "removing the packages left files behind"

# An administrator's override that lets everyone run the helper: installing
# keeps it, and leaves the helper without the capability, saying why.
if grep -qx /usr/bin/velkio "$work/paths"; then
  echo "=== an administrator's statoverride root root 0755 on $helper"
  dpkg-statoverride --add root root 0755 "$helper"
  status=0
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${debs[@]}" \
    >"$work/override.log" 2>&1 || status=$?
  [ "$(stat -c '%U:%G %a' "$helper")" = "root:root 755" ] &&
    [ -z "$(getcap "$helper")" ] &&
    grep -q "$helper is not given CAP_SYS_RAWIO" "$work/override.log" ||
    { cat "$work/override.log"; getcap "$helper"; fail "the override root root 0755 left $helper with the capability, or unsaid (install status $status)"; }
  DEBIAN_FRONTEND=noninteractive apt-get purge -y "${packages[@]}" >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; exit 1; }
  dpkg-statoverride --list "$helper" | grep -Eqx "root root 0?755 $helper" ||
    fail "purging removed the administrator's statoverride of $helper"
  dpkg-statoverride --remove "$helper"
fi
echo "installed, used and removed cleanly: ${packages[*]} $version"
