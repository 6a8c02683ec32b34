# What `cmake --install` puts where on Windows, and the ZIP that CPack makes of
# it (`cpack` in the build directory):
#   bin/      velkio.dll, velkio-sim.dll
#   lib/      their import libraries libvelkio.dll.a, libvelkio-sim.dll.a
#   include/  velkio.h, velkio_sim.h
#   README.md
include(GNUInstallDirs)

install(TARGETS velkio velkio-sim
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/include/velkio.h" "${PROJECT_SOURCE_DIR}/include/velkio_sim.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION .)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(VELKIO_WINDOWS_ARCH x64)
else()
  set(VELKIO_WINDOWS_ARCH x86)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME velkio)
set(VELKIO_ZIP_NAME "velkio-${PROJECT_VERSION}-windows-${VELKIO_WINDOWS_ARCH}")
set(CPACK_PACKAGE_FILE_NAME "${VELKIO_ZIP_NAME}")
set(CPACK_STRIP_FILES ON)
include(CPack)

if(VELKIO_BUILD_TESTS)
  # The ZIP holds the DLLs, the import libraries, the headers and the README,
  # and nothing else.
  add_test(NAME windows_zip
    COMMAND sh "${PROJECT_SOURCE_DIR}/tests/windows/check_zip.sh" "${CMAKE_CPACK_COMMAND}"
            "${PROJECT_BINARY_DIR}" "${VELKIO_ZIP_NAME}")
endif()
