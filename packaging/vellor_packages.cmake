# Two Debian packages, built by CPack (bash scripts/package):
#   vellor-update         vellor_update, its manual page, README
#   vellor-update-server  vellor_update_server, its manual page, the systemd
#                         units (one service, one template for instances
#                         behind a balancer), their options file
#                         /etc/default/vellor-update-server, the images
#                         folder, the HAProxy example
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vellor-update)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "vellor_update maintainers")
set(CPACK_PACKAGE_CONTACT "vellor_update maintainers <maintainers@users.noreply.c-seed-2b875f2b.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(VELLOR_DEBIAN_VERSION ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program server)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME vellor-update)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION "firmware updater for the Vellor USB adapter
vellor_update finds the Vellor adapter on the USB bus through libusb 0.1 (or
asks its owner for its serial number), downloads the adapter's firmware image
from the update server and hands it to the flasher fw_update, a separate
program that must be on the PATH.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME vellor-update-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "update server for the Vellor USB adapter's firmware
vellor_update_server answers each vellor_update request with the firmware
image of the adapter's serial number from its images folder. The package
brings a systemd unit, vellor-update-server.service, which is installed but
not enabled: put the images into /var/lib/vellor-update/images first. The
template vellor-update-server@.service runs instances behind HAProxy.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/vellor-update-server/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/vellor-update-server/postinst
    ${CMAKE_CURRENT_LIST_DIR}/vellor-update-server/prerm
    ${CMAKE_CURRENT_LIST_DIR}/vellor-update-server/postrm)

# What Debian wants in every package's documentation folder.
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
# The server's upgrade notes (apt-listchanges shows them before an upgrade).
configure_file(${CMAKE_CURRENT_LIST_DIR}/NEWS.Debian.in ${CMAKE_BINARY_DIR}/packaging/NEWS.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/NEWS.Debian.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/packaging/NEWS.Debian
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/NEWS.Debian VERBATIM)
add_custom_target(debian_news ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/NEWS.Debian.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/NEWS.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vellor-update-server COMPONENT server)
foreach(pair program:vellor-update server:vellor-update-server)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME ${package} COMPONENT ${component})
endforeach()

include(CPack)
