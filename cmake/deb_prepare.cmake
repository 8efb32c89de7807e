# Runs under cpack -G DEB after the install into the staging tree and before
# the package is built.

set(quv_stage "${CPACK_TEMPORARY_DIRECTORY}")

# The package's dependencies are the shared libraries of its dynamically
# linked programs, as dpkg-shlibdeps finds them.
set(quv_dynamic)
foreach(quv_program IN LISTS CPACK_QUV_PROGRAMS)
  set(quv_file "${quv_stage}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_QUV_BINDIR}/${quv_program}")
  execute_process(COMMAND readelf --dynamic "${quv_file}" OUTPUT_VARIABLE quv_dynamic_section
                  RESULT_VARIABLE quv_status ERROR_QUIET)
  if(NOT quv_status EQUAL 0)
    message(FATAL_ERROR "readelf could not read ${quv_file}")
  endif()
  if(quv_dynamic_section MATCHES "\\(NEEDED\\)")
    list(APPEND quv_dynamic "${quv_file}")
  endif()
endforeach()
if(quv_dynamic)
  # dpkg-shlibdeps wants a debian/control beside it; it is made outside the
  # staging tree so that it never lands in the package.
  set(quv_work "${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps")
  file(MAKE_DIRECTORY "${quv_work}/debian")
  file(WRITE "${quv_work}/debian/control" "")
  execute_process(COMMAND dpkg-shlibdeps -O ${quv_dynamic}
                  WORKING_DIRECTORY "${quv_work}"
                  OUTPUT_VARIABLE quv_shlibs ERROR_VARIABLE quv_errors
                  RESULT_VARIABLE quv_status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT quv_status EQUAL 0 OR NOT quv_shlibs MATCHES "^shlibs:Depends=(.+)$")
    message(FATAL_ERROR "dpkg-shlibdeps failed:\n${quv_errors}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
  message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
endif()

# The staging tree was made with the packager's umask; the directories above
# the prefix become part of the package too, so every one of them is opened
# to all users (below the prefix the install itself saw to it).
set(quv_dir "${CPACK_PACKAGING_INSTALL_PREFIX}")
while(NOT quv_dir STREQUAL "/" AND NOT quv_dir STREQUAL "")
  execute_process(COMMAND chmod go+rx "${quv_stage}${quv_dir}")
  cmake_path(GET quv_dir PARENT_PATH quv_dir)
endwhile()
