# What `cmake --install` puts on a host, and the Debian package CPack builds from it.
#
# The program is installed as <prefix>/libexec/club-rank/cron, off every PATH: Debian's cron
# package owns /usr/sbin/cron and cron.service, so everything installed here is named club-rank.
# Paths outside the prefix (/etc/club-rank, /var/lib/club-rank, /var/log/club-rank) are the ones
# systemd and the units use on every host; the prefix only decides where the files go.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

install(TARGETS cron RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/club-rank)

# systemd reads units, sysusers.d and tmpfiles.d from <prefix>/lib for /usr and /usr/local alike
# (never from the multiarch library folder that CMAKE_INSTALL_LIBDIR names on Debian).
# The units name the program by the prefix of the install itself (`cmake --install --prefix`,
# CPack), not by the one configured.
foreach(unit club-rank.service club-rank-once.service)
  install(CODE "
    set(CLUB_RANK_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/club-rank/cron\")
    set(CLUB_RANK_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc/club-rank\")
    configure_file(${PROJECT_SOURCE_DIR}/deploy/systemd/${unit}.in
                   ${PROJECT_BINARY_DIR}/deploy/${unit} @ONLY)")
  install(FILES ${PROJECT_BINARY_DIR}/deploy/${unit} DESTINATION lib/systemd/system)
endforeach()
install(FILES deploy/systemd/club-rank.timer DESTINATION lib/systemd/system)
install(FILES deploy/sysusers.conf DESTINATION lib/sysusers.d
        RENAME club-rank.conf)
install(FILES deploy/tmpfiles.conf DESTINATION lib/tmpfiles.d
        RENAME club-rank.conf)

install(FILES README.md docs/operations.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/club-rank)
install(FILES deploy/vornic.json deploy/env deploy/config/application.yaml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/club-rank/examples)

# The host's own settings: only the package installs them, as conffiles, so that neither an
# upgrade nor a `cmake --install` over a configured host replaces what the operator wrote.
install(FILES deploy/vornic.json deploy/env DESTINATION /etc/club-rank COMPONENT conffiles
        EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME club-rank)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Club participation rankings: ranks club members by games played into Redis")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Ranks the members of every club by the games they played over the calendar week and "
       "month of a day, from the club and game-record MySQL databases into Redis sorted sets. "
       "Runs as club-rank.service (scheduled) or through club-rank.timer.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};conffiles;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "club-rank maintainers <root@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package scripts create the user and the folders with systemd's tools.
set(CPACK_DEBIAN_PACKAGE_DEPENDS systemd)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
