# Install rules for a server (the Debian package's layout: scripts/package.sh) and CPack's Debian
# package. The paths outside the prefix (/etc, /lib/systemd) are absolute, as the unit and the
# configuration name them.
include(GNUInstallDirs)

set(QUIPPA_MAINTAINER "The Quippa authors <quippa@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
# The package's version: the project's, or another that scripts/package.sh is given (a test's next
# version).
set(QUIPPA_PACKAGE_VERSION "" CACHE STRING "Version of the Debian package (empty: the project's)")
if(NOT QUIPPA_PACKAGE_VERSION)
  set(QUIPPA_PACKAGE_VERSION ${PROJECT_VERSION})
endif()
string(REGEX REPLACE ".*<(.*)>.*" "\\1" QUIPPA_MAINTAINER_EMAIL "${QUIPPA_MAINTAINER}")

# Man page and changelog go in gzipped, without time stamps, as Debian wants them.
set(gen ${PROJECT_BINARY_DIR}/package)
configure_file(contrib/quippa.8 ${gen}/quippa.8 @ONLY)
configure_file(contrib/quippa-takedown.8 ${gen}/quippa-takedown.8 @ONLY)
configure_file(contrib/debian/changelog.in ${gen}/changelog @ONLY)
add_custom_command(
  OUTPUT ${gen}/quippa.8.gz ${gen}/quippa-takedown.8.gz ${gen}/changelog.gz
  COMMAND gzip -9nf -k ${gen}/quippa.8 ${gen}/quippa-takedown.8 ${gen}/changelog
  DEPENDS ${gen}/quippa.8 ${gen}/quippa-takedown.8 ${gen}/changelog
  VERBATIM)
add_custom_target(quippa_package_docs ALL DEPENDS ${gen}/quippa.8.gz ${gen}/quippa-takedown.8.gz ${gen}/changelog.gz)

install(TARGETS quippa RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quippa-takedown RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(PROGRAMS contrib/quippa-last-record DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quippa
        RENAME last-record)
# The templates are the operator's to edit: conffiles in /etc/quippa/tmpl (contrib/debian/conffiles),
# which dpkg keeps across upgrades. The front page's precompressed siblings stay out: an upgrade would
# put a new version's siblings, newer than an edited index.html, beside it, and browsers would get
# the new page while the edit stays on disk. The front page goes out plain until the operator makes
# them (README.md, "Compressed replies").
install(DIRECTORY site/tmpl DESTINATION /etc/quippa
        PATTERN *.gz EXCLUDE PATTERN *.br EXCLUDE PATTERN *.zst EXCLUDE)
# The vendored files' licences are in the copyright file.
install(DIRECTORY site/static DESTINATION ${CMAKE_INSTALL_DATADIR}/quippa
        PATTERN LICENSE-* EXCLUDE)
install(CODE "
  if(NOT EXISTS \"${PROJECT_SOURCE_DIR}/site/static/vendor/prism-core.min.js\")
    message(FATAL_ERROR \"site/static/vendor/ is missing: run scripts/site.sh first\")
  endif()")
install(FILES contrib/quippa.cfg DESTINATION /etc/quippa)
install(FILES contrib/quippa.logrotate DESTINATION /etc/logrotate.d RENAME quippa)
install(FILES contrib/quippa.service DESTINATION /lib/systemd/system)
install(FILES contrib/quippa.tmpfiles DESTINATION lib/tmpfiles.d RENAME quippa.conf)
install(FILES ${gen}/quippa.8.gz ${gen}/quippa-takedown.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES contrib/prometheus/quippa-rules.yml DESTINATION ${CMAKE_INSTALL_DOCDIR}/prometheus)
install(FILES README.md contrib/cluster.md contrib/nginx.conf contrib/debian/copyright
              ${gen}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quippa)
set(CPACK_PACKAGE_VERSION ${QUIPPA_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUIPPA_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# procps: the unit reloads with /bin/kill.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, procps")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
# ssl-cert: the nginx recipe's certificate until a real one replaces it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx, ssl-cert")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small self-hosted paste service")
# CPack puts the summary first and indents these lines; an empty line becomes " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quippa takes text posted from its web form or with curl, keeps each paste
as one plain file and answers with a link that shows it highlighted, with
line numbers, as a bare page or as the text itself. There are no accounts,
no database and no deletion.

The package runs it as a systemd service under its own user, on loopback,
for a reverse proxy that terminates TLS (an nginx recipe is included).")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/contrib/debian/conffiles
    ${PROJECT_SOURCE_DIR}/contrib/debian/preinst
    ${PROJECT_SOURCE_DIR}/contrib/debian/postinst
    ${PROJECT_SOURCE_DIR}/contrib/debian/prerm
    ${PROJECT_SOURCE_DIR}/contrib/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
