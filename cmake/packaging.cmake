# The Debian package: cpack in a build tree makes rq57_VERSION_ARCH.deb with
# everything cmake --install puts in place (the tool, the libraries, headers,
# pkg-config and CMake files, the manual, completion, the Python module where
# it is built), its dependencies from dpkg-shlibdeps.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(RQ57_DEB_ARCH armhf)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE RQ57_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rq57)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "rq57 developers <rq57@rq57.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver and command-line tool for the RQ57 time-of-flight sensor")
set(CPACK_PACKAGE_DESCRIPTION "The ranging core library, the i2c-dev transport and the rq57 tool, which\n\
brings an RQ57 up on a Linux board (rq57 doctor), streams its readings and\n\
runs its calibrations; a virtual RQ57 for trying it without hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "rq57_${PROJECT_VERSION}_${RQ57_DEB_ARCH}.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${RQ57_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(TARGET _rq57)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS python3)  # the Python module
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries reach ld.so's cache through the ldconfig trigger, not through
# maintainer scripts (which stay empty).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
# dpkg-shlibdeps finds the package's own libraries in the staging tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_LIBDIR})

# What every Debian package carries: its copyright and changelog.
set(RQ57_DEB_DOC ${CMAKE_INSTALL_DATADIR}/doc/rq57)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION ${RQ57_DEB_DOC})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME rq57)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in changelog @ONLY)
add_custom_command(OUTPUT changelog.gz
  COMMAND gzip -9n -c changelog > changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/changelog VERBATIM)
add_custom_target(rq57_changelog ALL DEPENDS changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${RQ57_DEB_DOC})
include(CPack)
