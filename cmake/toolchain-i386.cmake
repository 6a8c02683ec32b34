# 32-bit x86 Linux (i386) on an x86-64 Debian machine: the system's gcc and
# g++ with -m32 (Debian's g++-multilib), the i386 multiarch triplet for the
# install directories and the Debian packages.
#
# Where the kernel cannot run i386 programs (a 64-bit kernel built without
# IA-32 emulation answers "Exec format error"), or where asked to, every
# program the build makes runs under qemu-i386 (Debian's qemu-user): CMake
# prefixes it to each test whose command is one of the build's executables,
# and the tests that run a built program from a script get it in
# VELKIO_EMULATOR.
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

# How the build's programs run here: VELKIO_I386_RUN=auto (the default)
# runs them natively where the kernel can, else under qemu-i386; native or
# qemu forces one, so that a machine that runs i386 programs can test the
# emulated path too (cmake --preset i386 -DVELKIO_I386_RUN=qemu). The i386
# dynamic loader (libc6-i386) is itself an i386 program: whether it runs
# tells whether the kernel runs i386 programs.
set(VELKIO_I386_RUN auto CACHE STRING
    "How the i386 build's programs run on this machine: auto, native or qemu")
set_property(CACHE VELKIO_I386_RUN PROPERTY STRINGS auto native qemu)
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  execute_process(COMMAND /lib/ld-linux.so.2 --version
    RESULT_VARIABLE velkio_i386_runs OUTPUT_QUIET ERROR_QUIET)
  set(velkio_i386_run "${VELKIO_I386_RUN}")
  if(velkio_i386_run STREQUAL "auto")
    if(velkio_i386_runs STREQUAL "0")
      set(velkio_i386_run native)
    else()
      set(velkio_i386_run qemu)
    endif()
  endif()
  if(velkio_i386_run STREQUAL "qemu")
    find_program(VELKIO_QEMU_I386 qemu-i386)
    if(NOT VELKIO_QEMU_I386)
      message(FATAL_ERROR "The i386 programs are to run under qemu-i386, which is not installed: "
        "install qemu-user (scripts/setup.sh does)")
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR "${VELKIO_QEMU_I386}")
  elseif(velkio_i386_run STREQUAL "native")
    if(NOT velkio_i386_runs STREQUAL "0")
      message(FATAL_ERROR "VELKIO_I386_RUN is native, but this machine cannot run i386 programs "
        "(/lib/ld-linux.so.2 does not run): use auto or qemu")
    endif()
  else()
    message(FATAL_ERROR "VELKIO_I386_RUN is \"${VELKIO_I386_RUN}\": it must be auto, native or qemu")
  endif()
  if(NOT velkio_i386_reported)
    set(velkio_i386_reported TRUE)
    message(STATUS "i386 programs run here: ${velkio_i386_run} (VELKIO_I386_RUN=${VELKIO_I386_RUN})")
  endif()
endif()
