# Install rules and the Debian package.
#
# Our test and [ behave differently from the system's own, so by default
# nothing is installed where it would shadow them on a user's PATH: the
# programs, their pages, the registry and the install root all live below
# /opt/quvtools, unless the user names another prefix.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/quvtools CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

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

# The programs find their registry as ../etc/quv/registry from their own
# directory, so its place follows the bin directory, whatever that is named.
cmake_path(SET quv_registry_dir NORMALIZE "${CMAKE_INSTALL_BINDIR}/../etc/quv/registry")
set(quv_value_dir "${quv_registry_dir}/Machine/SOFTWARE/Vestorin/Tarmel")
set(quv_root_dir "${CMAKE_INSTALL_LOCALSTATEDIR}/quv")

install(DIRECTORY DESTINATION ${quv_root_dir}/tmp)
install(DIRECTORY DESTINATION ${quv_root_dir}/spool/mail)

# The install root's value and the directory modes are made at install time:
# only then is the final prefix known (cmake --install --prefix), and install
# permissions cannot carry the sticky bit.
#
# tmp is 1777 as the system's temporary directory always is. spool/mail is
# 1777 too: the users who deliver are whoever the mail transport runs dropkeep
# as (one pipe account, or each recipient under a mailbox command), and no
# group is known here that they all share. The sticky bit keeps one user from
# removing or replacing another's maildrop, and dropkeep refuses a maildrop
# that is a link or not a regular file.
string(CONFIGURE [[
set(quv_value_dir "@quv_value_dir@")
set(quv_root_dir "@quv_root_dir@")
set(quv_reached_dirs "@CMAKE_INSTALL_BINDIR@" "@CMAKE_INSTALL_MANDIR@/man1"
    "@CMAKE_INSTALL_MANDIR@/man8" "@quv_value_dir@" "@quv_root_dir@/spool")
set(quv_stage "@CMAKE_BINARY_DIR@/install-registry")
# The registry value must hold an absolute path; a relative --prefix is taken
# from the directory cmake --install runs in.
cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX NORMALIZE OUTPUT_VARIABLE quv_prefix)
cmake_path(ABSOLUTE_PATH quv_root_dir BASE_DIRECTORY "${quv_prefix}" NORMALIZE
           OUTPUT_VARIABLE quv_root)
cmake_path(ABSOLUTE_PATH quv_value_dir BASE_DIRECTORY "${quv_prefix}" NORMALIZE
           OUTPUT_VARIABLE quv_value_dest)
# It names the root that the installed programs will see, never the staging
# tree that DESTDIR points to. Each destination stages its value apart, so that
# installs from one build tree into several places at once never mix them up.
string(MD5 quv_key "$ENV{DESTDIR}${quv_prefix}")
file(WRITE "${quv_stage}/${quv_key}/InstallRoot" "1\n${quv_root}/")
file(INSTALL "${quv_stage}/${quv_key}/InstallRoot" DESTINATION "${quv_value_dest}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Every user who runs a program or delivers mail must reach the programs, the
# registry and the install root, whatever umask the install ran with: each
# directory from the prefix down to them gets read and search for all.
set(quv_dirs "$ENV{DESTDIR}${quv_prefix}")
foreach(quv_dir IN LISTS quv_reached_dirs)
  while(NOT IS_ABSOLUTE "${quv_dir}" AND NOT quv_dir STREQUAL "")
    list(APPEND quv_dirs "$ENV{DESTDIR}${quv_prefix}/${quv_dir}")
    cmake_path(GET quv_dir PARENT_PATH quv_dir)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES quv_dirs)
execute_process(COMMAND chmod go+rx ${quv_dirs} RESULT_VARIABLE quv_status)
if(NOT quv_status EQUAL 0)
  message(FATAL_ERROR "could not open the install's directories to all users")
endif()
foreach(quv_dir tmp spool/mail)
  set(quv_path "$ENV{DESTDIR}${quv_root}/${quv_dir}")
  message(STATUS "Mode 1777: ${quv_path}")
  execute_process(COMMAND chmod 1777 "${quv_path}" RESULT_VARIABLE quv_status)
  if(NOT quv_status EQUAL 0)
    message(FATAL_ERROR "could not set the mode of ${quv_path}")
  endif()
endforeach()
]] quv_install_code @ONLY)
install(CODE "${quv_install_code}")

# cpack -G DEB: a package of the same tree, below the same prefix. (No "[" in
# the texts below: CPack's list handling would cut them there.)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quvtools)
set(CPACK_PACKAGE_VENDOR "quvtools")
set(CPACK_PACKAGE_CONTACT "quvtools developers <quvtools@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "dropkeep mail delivery agent and the test, ringlore and idiomake utilities")
set(CPACK_PACKAGE_DESCRIPTION
    "POSIX utilities for an environment that lives under an install root recorded\n\
in its host's registry. dropkeep delivers local mail into locked mbox\n\
maildrops, test evaluates expressions (also in its bracket form), ringlore\n\
prints the signal table and idiomake is the locale-definition front end.\n\
Everything is installed below ${CMAKE_INSTALL_PREFIX}, where it never shadows\n\
the system's own test.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The install step runs with DESTDIR pointing at the staging tree, so that the
# registry value names the packaged prefix rather than the staging tree.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack's own dependency search (CPACK_DEBIAN_PACKAGE_SHLIBDEPS) loses every
# file after the one named "[", so deb_prepare.cmake asks dpkg-shlibdeps itself.
set(CPACK_QUV_PROGRAMS dropkeep test ringlore idiomake)
set(CPACK_QUV_BINDIR ${CMAKE_INSTALL_BINDIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_prepare.cmake)
# The registry value is the administrator's setting: an upgrade must keep an
# edited install root, and only a purge removes it.
cmake_path(ABSOLUTE_PATH quv_value_dir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
           OUTPUT_VARIABLE quv_conffile_dir)
file(WRITE ${CMAKE_BINARY_DIR}/install-debian/conffiles "${quv_conffile_dir}/InstallRoot\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/install-debian/conffiles)
include(CPack)
