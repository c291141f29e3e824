# What `make install` puts where, and the Debian package CPack makes of it (`make deb`).
# Built with CMAKE_INSTALL_PREFIX=/usr: the binary in /usr/bin, the unit in
# /lib/systemd/system, the settings in /etc/default (a conffile), documentation in
# /usr/share/doc/manifest-agent and the man page in section 8.
set(PACKAGE_NAME manifest-agent)
set(PACKAGE_MAINTAINER "Drovask release engineering <release@drovask.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(PACKAGE_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(PACKAGE_BUILD ${CMAKE_BINARY_DIR}/packaging)

# Debian wants the changelog and the man page compressed, without a time stamp.
set(PACKAGE_GZIPPED)
foreach(name changelog manifest-agent.8)
  add_custom_command(
    OUTPUT ${PACKAGE_BUILD}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PACKAGE_BUILD}
    COMMAND gzip -9n -c ${PACKAGE_DIR}/${name} > ${PACKAGE_BUILD}/${name}.gz
    DEPENDS ${PACKAGE_DIR}/${name}
    VERBATIM)
  list(APPEND PACKAGE_GZIPPED ${PACKAGE_BUILD}/${name}.gz)
endforeach()
add_custom_target(package-docs ALL DEPENDS ${PACKAGE_GZIPPED})
# conffiles lists what dpkg keeps when the administrator changed it.
file(WRITE ${PACKAGE_BUILD}/conffiles "/etc/default/${PACKAGE_NAME}\n")

install(TARGETS manifest-agent RUNTIME DESTINATION bin)
install(FILES ${PACKAGE_DIR}/manifest-agent.service DESTINATION /lib/systemd/system)
install(FILES ${PACKAGE_DIR}/manifest-agent.default DESTINATION /etc/default
        RENAME ${PACKAGE_NAME})
install(FILES ${PACKAGE_DIR}/copyright ${PACKAGE_BUILD}/changelog.gz ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION share/doc/${PACKAGE_NAME})
install(FILES ${PACKAGE_BUILD}/manifest-agent.8.gz DESTINATION share/man/man8)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "release-manifest HTTP service for update clients")
set(CPACK_PACKAGE_DESCRIPTION
    "Keeps, for one vendor, a catalogue of software products and the latest\n\
release of each for every branch, channel, architecture and operating\n\
system, and answers update clients over HTTP. Build pipelines publish\n\
releases through its write endpoints. Runs as a hardened systemd service\n\
with a state directory of its own.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PACKAGE_BUILD}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
