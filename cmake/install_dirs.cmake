# The install's directories, chosen before lib/ is added: the programs are
# built knowing their install's bin directory and registry.
#
# Our test and [ behave differently from the system's own, so by default
# nothing is installed where it would shadow them on a user's PATH: the
# programs, their pages, the registry and the install root all live below
# /opt/quvtools, unless the user names another prefix.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/quvtools CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

# Where the registry and the install root go. An install into the prefix the
# build was configured for takes its directories from GNUInstallDirs, which
# gives an /opt/<package> prefix configuration and variable-data directories of
# its own (/etc/opt/<package>, /var/opt/<package>) and any other prefix P the
# shared P/etc and P/var, where ours are a quv/ subdirectory. The programs know
# that install's bin directory and registry (host/getreg_paths.h, which
# lib/host/CMakeLists.txt makes); installed anywhere else (cmake --install
# --prefix), they look beside their bin directory, so that everything stays
# below that prefix.
cmake_path(SET quv_configured_prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/+$" "\\1" quv_configured_prefix "${quv_configured_prefix}")
if(quv_configured_prefix MATCHES "^/opt/.")
  set(quv_registry "${CMAKE_INSTALL_FULL_SYSCONFDIR}/registry")
  set(quv_root "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}")
else()
  set(quv_registry "${CMAKE_INSTALL_FULL_SYSCONFDIR}/quv/registry")
  set(quv_root "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/quv")
endif()
set(quv_value_key "Machine/SOFTWARE/Vestorin/Tarmel")
