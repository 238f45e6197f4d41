# The installed application: the program, its launcher entry, icons, AppStream data
# and shipped resources under the install prefix, and the Debian package made of them
# (`cpack -G DEB` in the build folder; `make package`).
#
# Nothing installed carries the prefix: the program finds its resources beside itself
# (bin/../share/quorvi), so a package built from any build folder installs under /usr.

set(QUORVI_APP_ID "com.wexo318.quorvi")
set(QUORVI_DESKTOP_DIR ${PROJECT_SOURCE_DIR}/resources/desktop)
set(QUORVI_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/resources/debian)
set(QUORVI_PACKAGE_MAINTAINER "The Quorvi developers <quorvi@wexo318.com>"
  CACHE STRING "Maintainer named in the Debian package and its changelog")

# The PNG icons come from the one SVG drawing at build time (rsvg-convert, found by
# src/CMakeLists.txt for the tray's copy).
set(QUORVI_ICON_SVG ${QUORVI_DESKTOP_DIR}/${QUORVI_APP_ID}.svg)
set(QUORVI_ICON_SIZES 16 32 48 64 128 256)
set(QUORVI_ICON_DIR ${CMAKE_BINARY_DIR}/desktop/icons/hicolor)
set(_quorvi_icon_files)
foreach(size IN LISTS QUORVI_ICON_SIZES)
  set(png ${QUORVI_ICON_DIR}/${size}x${size}/apps/${QUORVI_APP_ID}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUORVI_ICON_DIR}/${size}x${size}/apps
    COMMAND ${QUORVI_RSVG_CONVERT} --width ${size} --height ${size} --format png --output ${png} ${QUORVI_ICON_SVG}
    DEPENDS ${QUORVI_ICON_SVG}
    COMMENT "Rendering the ${size}x${size} icon"
    VERBATIM)
  list(APPEND _quorvi_icon_files ${png})
endforeach()

# The metainfo's release is the project's version, dated by QUORVI_RELEASE_DATE.
configure_file(${QUORVI_DESKTOP_DIR}/${QUORVI_APP_ID}.metainfo.xml.in
  ${CMAKE_BINARY_DIR}/desktop/${QUORVI_APP_ID}.metainfo.xml @ONLY)

# Debian's changelog of a native package, one entry for this version, compressed the
# way the archive wants it (no name or time stamp in the gzip header).
execute_process(COMMAND date -u -R -d "${QUORVI_RELEASE_DATE} 00:00:00"
  OUTPUT_VARIABLE QUORVI_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file(${QUORVI_DEBIAN_DIR}/changelog.in ${CMAKE_BINARY_DIR}/desktop/changelog.txt @ONLY)
set(QUORVI_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/desktop/doc/changelog.gz)
add_custom_command(
  OUTPUT ${QUORVI_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/desktop/changelog.txt ${CMAKE_BINARY_DIR}/desktop/doc/changelog
  COMMAND gzip -9 -n -f ${CMAKE_BINARY_DIR}/desktop/doc/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/desktop/changelog.txt
  VERBATIM)

add_custom_target(quorvi_desktop_files ALL DEPENDS ${_quorvi_icon_files} ${QUORVI_CHANGELOG_GZ})

install(TARGETS quorvi RUNTIME DESTINATION bin)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/tools DESTINATION share/quorvi PATTERN ".gitkeep" EXCLUDE)
install(FILES ${QUORVI_DESKTOP_DIR}/${QUORVI_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${QUORVI_ICON_SVG} DESTINATION share/icons/hicolor/scalable/apps)
foreach(size IN LISTS QUORVI_ICON_SIZES)
  install(FILES ${QUORVI_ICON_DIR}/${size}x${size}/apps/${QUORVI_APP_ID}.png
    DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/desktop/${QUORVI_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${QUORVI_DEBIAN_DIR}/copyright ${QUORVI_CHANGELOG_GZ} DESTINATION share/doc/quorvi)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUORVI_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for a rule-based proxy core")
# CPack indents each line of the long description by one space; it does not wrap them.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quorvi downloads, configures, starts and controls an external rule-based
proxy core and talks to its controller over a private socket. It manages
profiles and subscriptions, shows the core's proxy groups, connections and
logs, keeps usage statistics, backs up its data and offers network tools
and throughput tests, with a tray icon for the core's actions.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so dpkg-shlibdeps cannot see them: the tray's indicator library
# (start-up stops without one), the second TLS build of libcurl and the desktop tools
# that register the link schemes.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libayatana-appindicator3-1 | libappindicator3-1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, desktop-file-utils, libcurl3-gnutls")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${QUORVI_DEBIAN_DIR}/postinst ${QUORVI_DEBIAN_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
