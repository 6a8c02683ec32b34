# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix).
# Its programs run under Wine (Debian's wine64), which ctest uses to run the tests.
set(VELKIO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake")

find_program(VELKIO_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VELKIO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VELKIO_WINE64}")
endif()
