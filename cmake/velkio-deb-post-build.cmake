# Run by CPack once the Debian packages are built (CPACK_POST_BUILD_SCRIPTS):
# adds the fields CPack does not write and rebuilds each package with dpkg-deb.
#   CPACK_VELKIO_MULTI_ARCH        PACKAGE=VALUE...: the Multi-Arch field
#   CPACK_VELKIO_DEPENDS_RENAMES   OLD=NEW...: package names to replace in
#                                  Depends (whole names only)
#   CPACK_VELKIO_LDCONFIG_TRIGGER  PACKAGE...: packages whose postinst and
#                                  postrm only call ldconfig; they get dpkg's
#                                  ldconfig trigger instead
find_program(velkio_dpkg_deb dpkg-deb REQUIRED)

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  get_filename_component(name "${deb}" NAME)
  get_filename_component(dir "${deb}" DIRECTORY)
  set(tree "${dir}/_velkio-post-build/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${dir}/_velkio-post-build")
  execute_process(COMMAND "${velkio_dpkg_deb}" --raw-extract "${deb}" "${tree}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not unpack ${deb}")
  endif()

  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX MATCH "(^|\n)Package: ([^\n]*)" _ "${control}")
  set(package "${CMAKE_MATCH_2}")
  set(changed FALSE)

  foreach(entry IN LISTS CPACK_VELKIO_MULTI_ARCH)
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 entry_package)
    list(GET entry 1 entry_value)
    if(entry_package STREQUAL package AND NOT control MATCHES "(^|\n)Multi-Arch:")
      string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*)" "\\1\\2\nMulti-Arch: ${entry_value}"
             control "${control}")
      set(changed TRUE)
    endif()
  endforeach()

  if(CPACK_VELKIO_DEPENDS_RENAMES AND control MATCHES "(^|\n)Depends: ([^\n]*)")
    set(depends "${CMAKE_MATCH_2}")
    set(new_depends "${depends}")
    foreach(entry IN LISTS CPACK_VELKIO_DEPENDS_RENAMES)
      string(REPLACE "=" ";" entry "${entry}")
      list(GET entry 0 old)
      list(GET entry 1 new)
      string(REPLACE "+" "\\+" old_pattern "${old}")
      string(REGEX REPLACE "(^|, |\\| )${old_pattern}( |,|$)" "\\1${new}\\2" new_depends "${new_depends}")
    endforeach()
    if(NOT new_depends STREQUAL depends)
      string(REPLACE "Depends: ${depends}" "Depends: ${new_depends}" control "${control}")
      set(changed TRUE)
    endif()
  endif()

  if(package IN_LIST CPACK_VELKIO_LDCONFIG_TRIGGER)
    foreach(script postinst postrm)
      if(EXISTS "${tree}/DEBIAN/${script}")
        file(STRINGS "${tree}/DEBIAN/${script}" lines)
        list(FILTER lines EXCLUDE REGEX
             "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|[\t ]*ldconfig|fi|[\t ]*)$")
        if(lines)
          message(FATAL_ERROR "The ${script} of ${package} does more than call ldconfig: ${lines}")
        endif()
        file(REMOVE "${tree}/DEBIAN/${script}")
      endif()
    endforeach()
    file(WRITE "${tree}/DEBIAN/triggers" "activate-noawait ldconfig\n")
    set(changed TRUE)
  endif()

  if(changed)
    file(WRITE "${tree}/DEBIAN/control" "${control}")
    execute_process(COMMAND "${velkio_dpkg_deb}" --root-owner-group -Zxz --build "${tree}" "${deb}"
                    OUTPUT_QUIET RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "dpkg-deb could not rebuild ${deb}")
    endif()
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
if(dir)
  file(REMOVE_RECURSE "${dir}/_velkio-post-build")
endif()
