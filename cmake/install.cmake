# Install rules and the Debian package, for the directories that
# install_dirs.cmake chose.

install(TARGETS dropkeep test_program ringlore idiomake
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The links are made here once and installed as links, so that DESTDIR, the
# install manifest and the package all see them like any other file.
set(quv_links ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${quv_links})
file(CREATE_LINK test ${quv_links}/[ SYMBOLIC)
file(CREATE_LINK test.1 ${quv_links}/[.1 SYMBOLIC)
install(FILES ${quv_links}/[ DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/man/test.1 ${quv_links}/[.1
              ${PROJECT_SOURCE_DIR}/man/ringlore.1 ${PROJECT_SOURCE_DIR}/man/idiomake.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/man/dropkeep.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# The install root's value and the directory modes are made at install time:
# only then is the final prefix known (cmake --install --prefix), and install
# permissions cannot carry the sticky or the set-group-ID bit.
#
# tmp is 1777 as the system's temporary directory always is. spool/mail is
# laid out as Debian lays out /var/mail: mode 2775, owner root, group mail,
# with dropkeep set-group-ID mail (2755), so that dropkeep alone creates and
# locks in it for whichever account delivers, and no local user can make
# another's maildrop or lock file first. That needs root and a group mail,
# and is done for an install into the configured prefix itself; the Debian
# package does it in its postinst. Any other install (another prefix, a
# DESTDIR staging tree, no group mail, not root) keeps a 1777 spool, where
# any user adds maildrops, and a plain program, and says so.
string(CONFIGURE [[
# The registry value must hold an absolute path; a relative --prefix is taken
# from the directory cmake --install runs in.
cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX NORMALIZE OUTPUT_VARIABLE quv_prefix)
string(REGEX REPLACE "(.)/+$" "\\1" quv_prefix "${quv_prefix}")
if(quv_prefix STREQUAL "@quv_configured_prefix@")
  set(quv_registry "@quv_registry@")
  set(quv_root "@quv_root@")
else()
  cmake_path(SET quv_registry NORMALIZE "${quv_prefix}/@CMAKE_INSTALL_BINDIR@/../etc/quv/registry")
  cmake_path(SET quv_root NORMALIZE "${quv_prefix}/@CMAKE_INSTALL_LOCALSTATEDIR@/quv")
endif()
set(quv_value_dir "${quv_registry}/@quv_value_key@")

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
foreach(quv_dir "@CMAKE_INSTALL_BINDIR@" "@CMAKE_INSTALL_MANDIR@/man1" "@CMAKE_INSTALL_MANDIR@/man8")
  quv_reach("${quv_prefix}" "${quv_dir}")
endforeach()
cmake_path(GET quv_registry PARENT_PATH quv_registry_parent)
cmake_path(GET quv_registry FILENAME quv_registry_name)
quv_reach("${quv_registry_parent}" "${quv_registry_name}/@quv_value_key@")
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
set(quv_stage "@CMAKE_BINARY_DIR@/install-registry")
string(MD5 quv_key "$ENV{DESTDIR}${quv_prefix}")
file(WRITE "${quv_stage}/${quv_key}/InstallRoot" "1\n${quv_root}/")
file(INSTALL "${quv_stage}/${quv_key}/InstallRoot" DESTINATION "${quv_value_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
function(quv_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE quv_status)
  if(NOT quv_status EQUAL 0)
    string(REPLACE ";" " " quv_command "${ARGN}")
    message(FATAL_ERROR "${quv_command} failed")
  endif()
endfunction()
set(quv_tmp "$ENV{DESTDIR}${quv_root}/tmp")
message(STATUS "Mode 1777: ${quv_tmp}")
quv_run(chmod 1777 "${quv_tmp}")

set(quv_spool "$ENV{DESTDIR}${quv_root}/spool/mail")
set(quv_dropkeep "$ENV{DESTDIR}${quv_prefix}/@CMAKE_INSTALL_BINDIR@/dropkeep")
execute_process(COMMAND id -u OUTPUT_VARIABLE quv_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND getent group mail OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE quv_no_mail)
if(NOT quv_prefix STREQUAL "@quv_configured_prefix@")
  set(quv_plain "not the configured prefix @quv_configured_prefix@")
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
]] quv_install_code @ONLY)
install(CODE "${quv_install_code}")

# cpack -G DEB: a package of the same tree. (No "[" in the texts below:
# CPack's list handling would cut them there.)
set(quv_packaging ${PROJECT_SOURCE_DIR}/packaging/debian)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quvtools)
set(CPACK_PACKAGE_VENDOR "quvtools")
# The same name and address as the changelog's last entry.
set(CPACK_PACKAGE_CONTACT "quvtools developers <quvtools@example.org>")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "dropkeep mail delivery agent and the test, ringlore and idiomake utilities")
set(CPACK_PACKAGE_DESCRIPTION
    "POSIX utilities for an environment that lives under an install root recorded\n\
in its host's registry. dropkeep delivers local mail into locked mbox\n\
maildrops, test evaluates expressions (also in its bracket form), ringlore\n\
prints the signal table and idiomake is the locale-definition front end.\n\
The programs are installed below ${CMAKE_INSTALL_PREFIX}, where they never\n\
shadow the system's own test.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The install step runs with DESTDIR pointing at the staging tree, so that the
# registry value names the packaged prefix rather than the staging tree.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack's own dependency search (CPACK_DEBIAN_PACKAGE_SHLIBDEPS) loses every
# file after the one named "[", so deb_prepare.cmake asks dpkg-shlibdeps itself,
# strips the programs and adds the package's documents. postinst makes its
# account with groupadd and useradd.
set(CPACK_QUV_PROGRAMS dropkeep test ringlore idiomake)
set(CPACK_QUV_BINDIR ${CMAKE_INSTALL_BINDIR})
set(CPACK_QUV_PACKAGING ${quv_packaging})
set(CPACK_QUV_DEPENDS passwd)
set(CPACK_QUV_SPOOL ${quv_root}/spool/mail)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_prepare.cmake)

# The registry value is the administrator's setting: an upgrade must keep an
# edited install root, and only a purge removes it.
set(quv_control ${CMAKE_BINARY_DIR}/install-debian)
file(WRITE ${quv_control}/conffiles "${quv_registry}/${quv_value_key}/InstallRoot\n")
set(quv_account dropkeep)
set(quv_spool_dir "${quv_root}/spool/mail")
set(quv_dropkeep_path "${CMAKE_INSTALL_FULL_BINDIR}/dropkeep")
cmake_path(GET quv_registry PARENT_PATH quv_registry_parent)
foreach(quv_script postinst postrm)
  configure_file(${quv_packaging}/${quv_script}.in ${quv_control}/${quv_script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${quv_control}/conffiles ${quv_control}/postinst
                                       ${quv_control}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
