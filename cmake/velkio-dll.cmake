# The Windows DLLs' exports. A DLL exports exactly the entries of its
# module-definition files, by name and by ordinal: velkio.dll the twenty
# functions, velkio-sim.dll those and the test bench after them. The entries
# carry the 32-bit __stdcall decoration; --kill-at exports them undecorated.
#
# The import library keeps the decorated names for the callers to link
# against. On 32-bit Windows the linker would write one that links the plain
# names, which no caller of a __stdcall function asks for, so dlltool writes
# it there from the same file.

function(velkio_dll_exports name)
  set(def "${CMAKE_CURRENT_BINARY_DIR}/${name}.def")
  set(content "")
  foreach(part IN LISTS ARGN)
    file(READ "${CMAKE_CURRENT_SOURCE_DIR}/${part}" text)
    if(NOT content STREQUAL "")
      # One EXPORTS section: the entries of a later file continue the first's.
      string(REGEX REPLACE "(^|\n)EXPORTS\n" "\\1" text "${text}")
    endif()
    string(APPEND content "${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${part}")
  endforeach()
  # Written through a copy so that an unchanged file keeps its time stamp.
  file(WRITE "${def}.new" "${content}")
  configure_file("${def}.new" "${def}" COPYONLY)

  # velkio.dll and velkio-sim.dll; import libraries libvelkio.dll.a and libvelkio-sim.dll.a.
  set_target_properties(${name} PROPERTIES PREFIX "" LINK_DEPENDS "${def}")
  target_link_options(${name} PRIVATE "${def}" -Wl,--kill-at)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND "${CMAKE_DLLTOOL}" --kill-at --input-def "${def}" --dllname "$<TARGET_FILE_NAME:${name}>"
              --output-lib "$<TARGET_LINKER_FILE:${name}>"
      VERBATIM)
  endif()
endfunction()
