# Runs under cpack -G DEB after the install into the staging tree and before
# the package is built.

set(quv_stage "${CPACK_TEMPORARY_DIRECTORY}")

# The programs are stripped as Debian's own packages are. The package's
# dependencies are the shared libraries of its dynamically linked programs, as
# dpkg-shlibdeps finds them, and what its maintainer scripts run.
set(quv_dynamic)
foreach(quv_program IN LISTS CPACK_QUV_PROGRAMS)
  set(quv_file "${quv_stage}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_QUV_BINDIR}/${quv_program}")
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note "${quv_file}"
                  RESULT_VARIABLE quv_status)
  if(NOT quv_status EQUAL 0)
    message(FATAL_ERROR "strip failed on ${quv_file}")
  endif()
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
  set(quv_depends "${CMAKE_MATCH_1}, ${CPACK_QUV_DEPENDS}")
else()
  set(quv_depends "${CPACK_QUV_DEPENDS}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${quv_depends}")
message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")

# The staging install left the spool a 1777 directory; the package ships it
# closed, and its postinst gives it to the group mail, mode 2775.
execute_process(COMMAND chmod 0755 "${quv_stage}${CPACK_QUV_SPOOL}" RESULT_VARIABLE quv_status)
if(NOT quv_status EQUAL 0)
  message(FATAL_ERROR "could not set the mode of the staged spool")
endif()

# The copyright, the changelog (compressed without a time stamp, so that the
# package is the same from one build to the next), the adduser.local example
# and lintian's overrides.
set(quv_doc "${quv_stage}/usr/share/doc/${CPACK_PACKAGE_NAME}")
set(quv_overrides "${quv_stage}/usr/share/lintian/overrides")
file(MAKE_DIRECTORY "${quv_doc}/examples" "${quv_overrides}")
file(COPY_FILE "${CPACK_QUV_PACKAGING}/copyright" "${quv_doc}/copyright")
file(COPY_FILE "${CPACK_QUV_PACKAGING}/adduser.local" "${quv_doc}/examples/adduser.local")
file(COPY_FILE "${CPACK_QUV_PACKAGING}/lintian-overrides"
     "${quv_overrides}/${CPACK_PACKAGE_NAME}")
execute_process(COMMAND gzip -9nc "${CPACK_QUV_PACKAGING}/changelog"
                OUTPUT_FILE "${quv_doc}/changelog.Debian.gz" RESULT_VARIABLE quv_status)
if(NOT quv_status EQUAL 0)
  message(FATAL_ERROR "gzip failed on the changelog")
endif()
execute_process(COMMAND chmod 0644 "${quv_doc}/copyright" "${quv_doc}/changelog.Debian.gz"
                "${quv_doc}/examples/adduser.local" "${quv_overrides}/${CPACK_PACKAGE_NAME}")
foreach(quv_dir usr usr/share usr/share/doc usr/share/doc/${CPACK_PACKAGE_NAME}
        usr/share/doc/${CPACK_PACKAGE_NAME}/examples usr/share/lintian usr/share/lintian/overrides)
  execute_process(COMMAND chmod 0755 "${quv_stage}/${quv_dir}")
endforeach()

# The staging tree was made with the packager's umask; the directories above
# the prefix become part of the package too, so every one of them is opened
# to all users (below the prefix the install itself saw to it).
set(quv_dir "${CPACK_PACKAGING_INSTALL_PREFIX}")
while(NOT quv_dir STREQUAL "/" AND NOT quv_dir STREQUAL "")
  execute_process(COMMAND chmod go+rx "${quv_stage}${quv_dir}")
  cmake_path(GET quv_dir PARENT_PATH quv_dir)
endwhile()
