# Safe access to the board for the Debian package that carries the velkio
# tool, kept apart so that it can follow the tool into whichever package ships
# it:
#  - the system group velkio, made by postinst if missing (and kept on purge,
#    as Debian keeps system groups: files may still be its);
#  - the tool /usr/bin/velkio, an ordinary program every user may run (the
#    simulated board, the demo, files): root:root 0755, no capability. An
#    upgrade undoes what earlier packages gave it: their statoverride
#    root:velkio 0750, and its capability;
#  - the hardware helper /usr/lib/<triplet>/velkio/velkio-hw, the same
#    program, which the tool runs for --board hw: owned root:velkio, mode
#    0750, with the file capability cap_sys_rawio+ep, so that members of
#    velkio, and nobody else, drive the boards the configuration lists
#    without root. The owner and mode are a dpkg-statoverride (an
#    administrator's own override is kept); the capability is set again at
#    each configure, after dpkg has unpacked and chowned the file (a chown
#    clears it), and only while the helper is root's, no one outside root and
#    its group may run it and only root may change it: an override that
#    says otherwise leaves it without the capability, and postinst says so;
#  - the configuration /etc/velkio.conf (listing 0x300), a conffile.
#
# velkio_deb_tool_access(<prefix of the CPACK_DEBIAN_<COMPONENT>_ variables>
#                        [LDCONFIG])
# sets that package's CONTROL_EXTRA (postinst, postrm, conffiles) and adds to
# its Depends. LDCONFIG: the package also carries the shared libraries, so
# its maintainer scripts run ldconfig (CPack's own scripts, which would, give
# way to these).
function(velkio_deb_tool_access var_prefix)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "LDCONFIG" "" "")
  set(tool "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/velkio")
  set(helper "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/velkio/velkio-hw")
  set(group velkio)
  set(ldconfig "")
  if(ARG_LDCONFIG)
    set(ldconfig "ldconfig")
  endif()
  set(dir "${PROJECT_BINARY_DIR}/cpack/tool-access")
  file(CONFIGURE OUTPUT "${dir}/postinst" @ONLY CONTENT [[#!/bin/sh
set -e
if [ "$1" = configure ]; then
  @ldconfig@
  if ! getent group @group@ >/dev/null; then
    groupadd --system @group@
  fi
  # The tool is an ordinary program now: what earlier packages gave it goes.
  if dpkg-statoverride --list @tool@ | grep -Eqx "root @group@ 0?750 @tool@"; then
    dpkg-statoverride --remove @tool@
    chown root:root @tool@
    chmod 0755 @tool@
  fi
  if [ -n "$(getcap @tool@)" ]; then
    setcap -r @tool@
  fi
  if ! dpkg-statoverride --list @helper@ >/dev/null; then
    dpkg-statoverride --update --add root @group@ 0750 @helper@
  fi
  # Members of @group@ drive the listed boards without root, through the
  # helper; but never with a capability others may use or change.
  owner=$(stat -c %u @helper@)
  group=$(stat -c %G @helper@)
  mode=$(stat -c %a @helper@)
  if [ "$owner" = 0 ] && { [ "$group" = @group@ ] || [ "$group" = root ]; } &&
    [ $((0$mode & 07023)) -eq 0 ]; then
    if ! setcap cap_sys_rawio+ep @helper@; then
      echo "velkio: @helper@ could not be given CAP_SYS_RAWIO (a file system without extended attributes?): the board needs root" >&2
    fi
  else
    setcap -r @helper@ 2>/dev/null || true
    echo "velkio: @helper@ is not given CAP_SYS_RAWIO, as its owner, group and mode ($(stat -c '%U:%G %04a' @helper@), a dpkg-statoverride) would let others than root and the group @group@ run or change it: the board needs root" >&2
  fi
fi
]])
  file(CONFIGURE OUTPUT "${dir}/postrm" @ONLY CONTENT [[#!/bin/sh
set -e
if [ "$1" = remove ] || [ "$1" = purge ]; then
  @ldconfig@
  # The package's own overrides only: an administrator's stays.
  for file in @helper@ @tool@; do
    if dpkg-statoverride --list $file | grep -Eqx "root @group@ 0?750 $file"; then
      dpkg-statoverride --remove $file
    fi
  done
fi
]])
  file(WRITE "${dir}/conffiles" "/etc/velkio.conf\n")
  foreach(script postinst postrm)
    file(CHMOD "${dir}/${script}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  set(${var_prefix}_PACKAGE_CONTROL_EXTRA "${dir}/postinst;${dir}/postrm;${dir}/conffiles"
      PARENT_SCOPE)
  # groupadd, dpkg-statoverride, setcap.
  set(depends "passwd, libcap2-bin")
  if(${var_prefix}_PACKAGE_DEPENDS)
    set(depends "${${var_prefix}_PACKAGE_DEPENDS}, ${depends}")
  endif()
  set(${var_prefix}_PACKAGE_DEPENDS "${depends}" PARENT_SCOPE)
endfunction()
