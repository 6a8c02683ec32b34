# 32-bit x86 Linux (i386) on an x86-64 Debian machine: the system's gcc and
# g++ with -m32 (Debian's g++-multilib), the i386 multiarch triplet for the
# install directories and the Debian packages.
#
# Where the kernel cannot run i386 programs (a 64-bit kernel built without
# IA-32 emulation answers "Exec format error"), every program the build makes
# runs under qemu-i386 (Debian's qemu-user): CMake prefixes it to each test
# whose command is one of the build's executables, and the tests that run a
# built program from a script get it in VELKIO_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT -m32)
endforeach()

# With the triplet above, find_library and find_package look in the i386
# and lib32 directories, not in the host's x86_64 ones; headers and packages
# that serve every architecture (CLI11) are still found.

# The i386 dynamic loader (libc6-i386) is itself an i386 program: whether it
# runs tells whether the kernel runs i386 programs.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  execute_process(COMMAND /lib/ld-linux.so.2 --version
    RESULT_VARIABLE velkio_i386_runs OUTPUT_QUIET ERROR_QUIET)
  if(NOT velkio_i386_runs STREQUAL "0")
    find_program(VELKIO_QEMU_I386 qemu-i386)
    if(NOT VELKIO_QEMU_I386)
      message(FATAL_ERROR "This machine cannot run i386 programs and has no qemu-i386: "
        "install qemu-user (scripts/setup.sh does)")
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR "${VELKIO_QEMU_I386}")
  endif()
endif()
