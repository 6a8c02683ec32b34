# Debian packages, built with `cpack -G DEB` in the build directory, one per
# install component, for the build's architecture (amd64 from the default
# preset, i386 from the i386 preset):
#   libvelkio1      libvelkio.so.1 (runtime)                       Multi-Arch: same
#   libvelkio-sim1  libvelkio-sim.so.1 (runtime_sim)               Multi-Arch: same
#   libvelkio-dev   headers, .so links, CMake and pkg-config files  Multi-Arch: same
#                   (development)
#   velkio          the velkio tool, its manual page and            Multi-Arch: foreign
#                   /etc/velkio.conf (tools)
#   python3-velkio  the Python package and its compiled module      (not from a
#                   (python)                                        cross build)
# Everything architecture-dependent lies in /usr/lib/<triplet>, and the files
# that the packages of two architectures share (headers, copyright,
# changelog) are the same bytes, so the amd64 and i386 packages install side
# by side. Every package installs under /usr (velkio also /etc/velkio.conf),
# whatever prefix the build was configured with, and carries
# /usr/share/doc/<package>/copyright and changelog.gz. This file is read at the end of the top directory, once every
# install rule is known.
set(VELKIO_PACKAGE_CONTACT "velkio developers <velkio@velkio.invalid>" CACHE STRING
    "Maintainer named in the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkio)
set(CPACK_PACKAGE_CONTACT "${VELKIO_PACKAGE_CONTACT}")
# Each package's description below starts with its own synopsis: CPack adds
# no common summary line when the summary is its own default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped, as Debian ships binaries; the debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file in each library package.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# The architecture is the build's, not the machine's: an i386 build on an
# amd64 machine makes i386 packages.
if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "i386-linux-gnu")
  set(velkio_deb_architecture i386)
elseif(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "x86_64-linux-gnu")
  set(velkio_deb_architecture amd64)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE velkio_deb_architecture
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${velkio_deb_architecture}")

# The package of each component, its Multi-Arch field and its description
# (synopsis, then the long description).
set(velkio_same_version "(= ${PROJECT_VERSION})")
set(velkio_library_packages "libvelkio1 ${velkio_same_version}, libvelkio-sim1 ${velkio_same_version}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvelkio1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "Velk I/O board driver library
libvelkio drives the board through the x86 I/O ports: A/D conversion, paced
and level-triggered sample blocks, analog output, the digital port and the
counter/timer. It needs root or the capability CAP_SYS_RAWIO.")

set(CPACK_DEBIAN_RUNTIME_SIM_PACKAGE_NAME libvelkio-sim1)
set(CPACK_DEBIAN_RUNTIME_SIM_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_SIM_DESCRIPTION
    "Velk I/O board driver library on a simulated board
libvelkio-sim runs the functions of libvelkio on a simulated board with live
signals, a pacer and faults to inject, and a test bench that traces and
scripts every port access. A program linked against libvelkio runs on it
with LD_PRELOAD=libvelkio-sim.so.1.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvelkio-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${velkio_library_packages}")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "Velk I/O board driver library: development files
The headers velkio.h and velkio_sim.h, the CMake package (velkio::velkio,
velkio::velkio-sim) and the pkg-config files velkio.pc and velkio-sim.pc of
libvelkio and libvelkio-sim.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME velkio)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# It loads the libraries at run time, so no linker dependency names them.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${velkio_library_packages}")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "command-line tool for the Velk I/O board
velkio runs every function of the velkio libraries from the shell, on the
board in the I/O ports or on the simulated board: samples, paced and
level-triggered blocks as CSV, JSON or raw data, terminal charts, the analog
output, the digital port, the counters and a demo.")
if(TARGET velkio-tool)
  # The tool's group, mode, capability and configuration: with the package
  # that carries the tool.
  include("${CMAKE_CURRENT_LIST_DIR}/velkio-deb-tool-access.cmake")
  velkio_deb_tool_access(CPACK_DEBIAN_TOOLS)
endif()

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-velkio)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, python3-numpy, ${velkio_library_packages}")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
    "Python binding of the Velk I/O board driver libraries
The velkio package calls libvelkio and libvelkio-sim through ctypes and
exchanges sample blocks as NumPy arrays; its compiled module streams paced
acquisitions, every pacer tick; its bench module configures the simulated
board.")
# The interpreter writes byte code next to the modules; that is removed with
# the package.
if(IS_ABSOLUTE "${VELKIO_PYTHON_INSTALL_DIR}")
  set(velkio_python_dir "${VELKIO_PYTHON_INSTALL_DIR}/velkio")
else()
  set(velkio_python_dir "${CPACK_PACKAGING_INSTALL_PREFIX}/${VELKIO_PYTHON_INSTALL_DIR}/velkio")
endif()
set(velkio_python_prerm "${PROJECT_BINARY_DIR}/cpack/python/prerm")
file(CONFIGURE OUTPUT "${velkio_python_prerm}" @ONLY CONTENT [[#!/bin/sh
set -e
rm -rf "@velkio_python_dir@/__pycache__"
]])
file(CHMOD "${velkio_python_prerm}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA "${velkio_python_prerm}")

# Fields CPack does not write, added to the built packages by
# velkio-deb-post-build.cmake.
set(CPACK_VELKIO_MULTI_ARCH libvelkio1=same libvelkio-sim1=same libvelkio-dev=same velkio=foreign)
# The library packages update the loader's cache through dpkg's ldconfig
# trigger, in place of the ldconfig calls CPack writes into their scripts.
set(CPACK_VELKIO_LDCONFIG_TRIGGER libvelkio1 libvelkio-sim1)
# Built for i386 on an amd64 machine, dpkg-shlibdeps finds the C and C++
# runtimes of the amd64 system's 32-bit compatibility packages; an i386
# system has them under their own names.
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE velkio_host_architecture
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(CPACK_VELKIO_DEPENDS_RENAMES "")
if(velkio_deb_architecture STREQUAL "i386" AND NOT velkio_host_architecture STREQUAL "i386")
  set(CPACK_VELKIO_DEPENDS_RENAMES libc6-i386=libc6 lib32gcc-s1=libgcc-s1 lib32stdc++6=libstdc++6)
endif()
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/velkio-deb-post-build.cmake")

# Every package's copyright file and changelog. Installed only into the
# packages (EXCLUDE_FROM_ALL: not by a plain `cmake --install`).
set(velkio_debian_dir "${CMAKE_CURRENT_LIST_DIR}/debian")
file(STRINGS "${velkio_debian_dir}/changelog" velkio_changelog_head LIMIT_COUNT 1)
if(NOT velkio_changelog_head MATCHES "^velkio \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog starts with '${velkio_changelog_head}': "
    "add an entry for version ${PROJECT_VERSION} on top")
endif()
set(velkio_changelog_gz "${PROJECT_BINARY_DIR}/cpack/changelog.gz")
# -n: no name or time stamp, so the file is the same in every build.
execute_process(COMMAND gzip -9n -c "${velkio_debian_dir}/changelog"
  OUTPUT_FILE "${velkio_changelog_gz}" RESULT_VARIABLE velkio_gzip_result)
if(NOT velkio_gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip failed on cmake/debian/changelog")
endif()
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${velkio_debian_dir}/changelog")
# The Python package comes from a build that makes its compiled module
# (bindings/python/CMakeLists.txt), not from a cross build.
set(velkio_components runtime runtime_sim development tools)
if(VELKIO_PYTHON_PACKAGE)
  list(APPEND velkio_components python)
endif()
foreach(component IN LISTS velkio_components)
  string(TOUPPER "${component}" component_upper)
  set(package "${CPACK_DEBIAN_${component_upper}_PACKAGE_NAME}")
  install(FILES "${velkio_debian_dir}/copyright" "${velkio_changelog_gz}"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}" COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)

foreach(component IN LISTS velkio_components)
  cpack_add_component(${component})
endforeach()
