# Installing and packaging the server (release builds only).
#
#   make install [PREFIX=/usr/local] [DESTDIR=...]   bin/avlo, bin/avlodb, etc/avlo/avlo.env,
#                                                     share/doc/avlo/, lib/systemd/system/avlo.service
#   make deb                                          build/release/deb/avlo_<version>_<arch>.deb (CPack)
#
# The package installs under /usr with its settings in /etc/avlo (AVLO_CONF_DIR=/etc/avlo,
# set by `make deb`); a plain install keeps everything under its prefix.
include(GNUInstallDirs)

set(AVLO_VERSION "8.8.53")
option(AVLO_DEB "Install rules of the Debian package (set by make deb only)" OFF)
if(AVLO_DEB)
  set(AVLO_CONF_DIR "/etc/avlo")
  # Debian 12 keeps the system units in /lib (its packages do not move files to /usr/lib yet).
  set(AVLO_UNIT_DIR "/lib/systemd/system")
else()
  # Under the prefix (make install sets the prefix when it configures).
  set(AVLO_CONF_DIR "${CMAKE_INSTALL_SYSCONFDIR}/avlo")
  set(AVLO_UNIT_DIR "lib/systemd/system")
endif()
# The unit names the installed paths.
if(IS_ABSOLUTE "${AVLO_CONF_DIR}")
  set(AVLO_CONF_PATH "${AVLO_CONF_DIR}")
else()
  set(AVLO_CONF_PATH "${CMAKE_INSTALL_PREFIX}/${AVLO_CONF_DIR}")
endif()
set(AVLO_BIN_DIR "${CMAKE_INSTALL_FULL_BINDIR}")
set(AVLO_DOC_DIR "${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/avlo")

# The installed settings: the shipped ones, listening on 127.0.0.1:8000.
file(READ ${CMAKE_SOURCE_DIR}/config/avlo.env AVLO_ENV_TEXT)
string(REGEX REPLACE "\nAVLO_IP=[^\n]*" "\nAVLO_IP=127.0.0.1" AVLO_ENV_TEXT "${AVLO_ENV_TEXT}")
string(REGEX REPLACE "\nAVLO_PORT=[^\n]*" "\nAVLO_PORT=8000" AVLO_ENV_TEXT "${AVLO_ENV_TEXT}")
if(AVLO_DEB)
  string(REPLACE "\n# Passphrase sealing every model file." "\n# The package generates a passphrase of its own at its first install into
# /etc/avlo/passphrase.env, which the service passes in its environment (the environment
# wins over this file); the value below is then not used.
# Passphrase sealing every model file." AVLO_ENV_TEXT "${AVLO_ENV_TEXT}")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/avlo.env "${AVLO_ENV_TEXT}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/avlo.service.in ${CMAKE_BINARY_DIR}/packaging/avlo.service @ONLY)

install(TARGETS avlo avlodb_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/avlo.env DESTINATION ${AVLO_CONF_DIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/avlo.service DESTINATION ${AVLO_UNIT_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/avlo)
if(AVLO_DEB)
  # Debian's copyright file (pointing at the licence) and changelog.
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright COPYONLY)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.Debian COPYONLY)
  execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/changelog.Debian)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/avlo)
endif()

# The Debian package.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "avlo")
set(CPACK_PACKAGE_VERSION "${AVLO_VERSION}")
set(CPACK_PACKAGE_CONTACT "AVLO developers <avlo-dev@example.org>")
set(CPACK_PACKAGE_VENDOR "AVLO")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "automatic machine-learning server for edge machines")
set(CPACK_PACKAGE_DESCRIPTION "AVLO trains regression and classification models from CSV files or
message-broker topics, keeps the most accurate of several model kinds, stores
it encrypted, and answers predictions and input optimisations over a small
HTTP query-string API. The package runs it as the systemd service avlo in
/var/lib/avlo, listening on 127.0.0.1:8000.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "science")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_RELEASE "1")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, debconf (>= 0.5) | debconf-2.0, init-system-helpers (>= 1.54)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles
  ${CMAKE_SOURCE_DIR}/packaging/debian/config
  ${CMAKE_SOURCE_DIR}/packaging/debian/templates
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}/deb")
include(CPack)
