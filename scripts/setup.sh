#!/usr/bin/env bash
# Installs the Debian packages that building and testing velkio need, and only
# those still missing.
#
#   setup.sh        everything the tests need (scripts/test.sh); adds dpkg's
#                   i386 architecture, for the i386 build's emulated PC
#   setup.sh demo   only what building the libraries and the tool needs
#                   (scripts/demo.sh); changes nothing else on the machine
set -euo pipefail

# Building the libraries and the tool.
demo_packages=(cmake ninja-build g++ libcli11-dev nlohmann-json3-dev)

case "${1:-}" in
  demo) profile=demo ;;
  "") profile=test ;;
  *)
    echo "usage: $0 [demo]" >&2
    exit 2
    ;;
esac

packages=(
  "${demo_packages[@]}"
  clang libclang-rt-14-dev binutils pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  # The Debian packages (CPack runs file and dpkg-shlibdeps; lintian checks
  # them; help2man writes the tool's manual page) and the Python binding's
  # tests.
  file dpkg-dev lintian help2man python3 python3-numpy python3-pytest
  # pandas, for the tool's test that pandas.read_csv takes its CSV of a row
  # per scan as it is (skipped without it).
  python3-pandas
  # The Python wheel, built and installed offline (scripts/check-wheel.sh):
  # venv with pip, the build backend, and Python's headers for its compiled
  # single-sample call.
  python3-venv python3-pip python3-setuptools python3-wheel python3-dev
  # The i386 build (preset i386): g++ -m32 with the 32-bit C and C++ runtimes,
  # and qemu-i386 to run its programs where the kernel cannot.
  g++-multilib qemu-user
  # setcap and getcap, for the tool's tests of a privileged copy and the
  # Debian package's (setpriv comes with util-linux).
  libcap2-bin
  # The Windows DLLs: MinGW-w64 cross compilers (posix threads), GoogleTest's
  # sources for them, and Wine to run the 64-bit tests.
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix googletest wine64
  # soxi, to see that the tool's WAV files open in an audio tool.
  sox
  # The hardware library's tests in an emulated PC: QEMU, and a static busybox
  # for its initramfs (the kernel package is fetched by the tests themselves;
  # for the i386 build's, with the i386 busybox, from the i386 archive, which
  # apt is prepared for below).
  qemu-system-x86 busybox-static
)

if [ "$profile" = demo ]; then
  packages=("${demo_packages[@]}")
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi

# The i386 build's emulated PC boots Debian's i386 kernel, which apt fetches
# (apt-get download, nothing installed) once it knows the i386 archive.
update=false
if [ "$profile" = test ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "adding the i386 architecture to dpkg"
  "${sudo[@]}" dpkg --add-architecture i386
  update=true
fi

if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  "${sudo[@]}" apt-get update
  update=false
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
if [ "$update" = true ]; then
  "${sudo[@]}" apt-get update
fi
