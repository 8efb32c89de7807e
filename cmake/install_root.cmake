# Run by cmake --install (see install.cmake), once the final prefix and DESTDIR
# are known. The build passes in where it was configured to install:
#   quv_configured_prefix, quv_configured_registry, quv_configured_root
#   quv_bindir, quv_mandir, quv_localstatedir   (relative to the prefix)
#   quv_value_key       the install root's key below the registry
#   quv_registry_stage  a build-tree directory to stage the value in

# The registry value must hold an absolute path; a relative --prefix is taken
# from the directory cmake --install runs in.
cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX NORMALIZE OUTPUT_VARIABLE quv_prefix)
string(REGEX REPLACE "(.)/+$" "\\1" quv_prefix "${quv_prefix}")
if(quv_prefix STREQUAL "${quv_configured_prefix}")
  set(quv_registry "${quv_configured_registry}")
  set(quv_root "${quv_configured_root}")
else()
  cmake_path(SET quv_registry NORMALIZE "${quv_prefix}/${quv_bindir}/../etc/quv/registry")
  cmake_path(SET quv_root NORMALIZE "${quv_prefix}/${quv_localstatedir}/quv")
endif()
set(quv_value_dir "${quv_registry}/${quv_value_key}")

# Every user who runs a program or delivers mail must reach the programs, the
# registry and the install root, whatever umask the install ran with: each
# directory from the prefix, the registry's parent and the install root down
# to them, and each one this install makes above those, gets read and search
# for all.
set(quv_dirs)
function(quv_reach top sub)
  set(opened)
  set(up "$ENV{DESTDIR}${top}")
  while(NOT EXISTS "${up}")
    list(APPEND opened "${up}")
    cmake_path(GET up PARENT_PATH up)
  endwhile()
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${top}/${sub}")
  set(down "$ENV{DESTDIR}${top}")
  list(APPEND opened "${down}")
  string(REPLACE "/" ";" parts "${sub}")
  foreach(part IN LISTS parts)
    string(APPEND down "/${part}")
    list(APPEND opened "${down}")
  endforeach()
  set(quv_dirs ${quv_dirs} ${opened} PARENT_SCOPE)
endfunction()
foreach(quv_dir "${quv_bindir}" "${quv_mandir}/man1" "${quv_mandir}/man8")
  quv_reach("${quv_prefix}" "${quv_dir}")
endforeach()
cmake_path(GET quv_registry PARENT_PATH quv_registry_parent)
cmake_path(GET quv_registry FILENAME quv_registry_name)
quv_reach("${quv_registry_parent}" "${quv_registry_name}/${quv_value_key}")
quv_reach("${quv_root}" tmp)
quv_reach("${quv_root}" spool/mail)
list(REMOVE_DUPLICATES quv_dirs)
execute_process(COMMAND chmod go+rx ${quv_dirs} RESULT_VARIABLE quv_status)
if(NOT quv_status EQUAL 0)
  message(FATAL_ERROR "could not open the install's directories to all users")
endif()

# The value names the root that the installed programs will see, never the
# staging tree that DESTDIR points to. Each destination stages its value
# apart, so that installs from one build tree into several places at once
# never mix them up.
string(MD5 quv_key "$ENV{DESTDIR}${quv_prefix}")
file(WRITE "${quv_registry_stage}/${quv_key}/InstallRoot" "1\n${quv_root}/")
file(INSTALL "${quv_registry_stage}/${quv_key}/InstallRoot" DESTINATION "${quv_value_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
function(quv_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE quv_status)
  if(NOT quv_status EQUAL 0)
    string(REPLACE ";" " " quv_command "${ARGN}")
    message(FATAL_ERROR "${quv_command} failed")
  endif()
endfunction()

# tmp is 1777 as the system's temporary directory always is. spool/mail is
# laid out as Debian lays out /var/mail: mode 2775, owner root, group mail,
# with dropkeep set-group-ID mail (2755), so that dropkeep alone creates and
# locks in it for whichever account delivers, and no local user can make
# another's maildrop or lock file first. That needs root and a group mail,
# and is done for an install into the configured prefix itself; the Debian
# package does it in its postinst. Any other install (another prefix, a
# DESTDIR staging tree, no group mail, not root) keeps a 1777 spool, where
# any user adds maildrops, and a plain program, and says so.
set(quv_tmp "$ENV{DESTDIR}${quv_root}/tmp")
message(STATUS "Mode 1777: ${quv_tmp}")
quv_run(chmod 1777 "${quv_tmp}")

set(quv_spool "$ENV{DESTDIR}${quv_root}/spool/mail")
set(quv_dropkeep "$ENV{DESTDIR}${quv_prefix}/${quv_bindir}/dropkeep")
execute_process(COMMAND id -u OUTPUT_VARIABLE quv_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND getent group mail OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE quv_no_mail)
if(NOT quv_prefix STREQUAL "${quv_configured_prefix}")
  set(quv_plain "not the configured prefix ${quv_configured_prefix}")
elseif(NOT "$ENV{DESTDIR}" STREQUAL "")
  set(quv_plain "a DESTDIR staging tree")
elseif(NOT quv_uid STREQUAL "0")
  set(quv_plain "not installed as root")
elseif(NOT quv_no_mail EQUAL 0)
  set(quv_plain "no group mail")
endif()
if(DEFINED quv_plain)
  message(STATUS "Mode 1777: ${quv_spool}, and dropkeep a plain program (${quv_plain})")
  quv_run(chmod 1777 "${quv_spool}")
else()
  message(STATUS "Mode 2775, owner root, group mail: ${quv_spool}")
  quv_run(chown root:mail "${quv_spool}")
  quv_run(chmod 2775 "${quv_spool}")
  message(STATUS "Set-group-ID mail (2755): ${quv_dropkeep}")
  quv_run(chgrp mail "${quv_dropkeep}")
  quv_run(chmod 2755 "${quv_dropkeep}")
endif()
