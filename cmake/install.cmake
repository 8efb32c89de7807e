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
# install_root.cmake does it, told where the build was configured to install.
install(CODE "set(quv_configured_prefix \"${quv_configured_prefix}\")
set(quv_configured_registry \"${quv_registry}\")
set(quv_configured_root \"${quv_root}\")
set(quv_bindir \"${CMAKE_INSTALL_BINDIR}\")
set(quv_mandir \"${CMAKE_INSTALL_MANDIR}\")
set(quv_localstatedir \"${CMAKE_INSTALL_LOCALSTATEDIR}\")
set(quv_value_key \"${quv_value_key}\")
set(quv_registry_stage \"${CMAKE_BINARY_DIR}/install-registry\")
include(\"${CMAKE_CURRENT_LIST_DIR}/install_root.cmake\")")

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
set(quv_spool_dir "${quv_root}/spool/mail")
set(CPACK_QUV_SPOOL ${quv_spool_dir})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_prepare.cmake)

# The registry value is the administrator's setting: an upgrade must keep an
# edited install root, and only a purge removes it.
set(quv_control ${CMAKE_BINARY_DIR}/install-debian)
file(WRITE ${quv_control}/conffiles "${quv_registry}/${quv_value_key}/InstallRoot\n")
set(quv_account dropkeep)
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
