# What a release ships, and the packages CPack makes of it:
#   Windows: a zip with the service, tallowenctl (which registers the service from its own folder),
#            the administrator's guide and the licence.
#   Linux:   a .deb with the service under /usr/libexec, tallowenctl in /usr/bin, the systemd unit,
#            the guide, the licence (as copyright) and a changelog under
#            /usr/share/doc/tallowen-helper.
#   script/package makes the release zip and the MSI itself from these install rules (stripped,
#   then signed: stripping would drop a signature), not with CPack.
# Only these files have install rules: tests, the demo child and the fuzzers are never installed.
set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VENDOR "TallowenHelperService authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Launches one pinned executable for local clients over HTTP on 127.0.0.1:47890")
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS TallowenHelperService tallowenctl RUNTIME DESTINATION .)
  install(FILES "${CMAKE_SOURCE_DIR}/docs/admin-guide.md" DESTINATION . RENAME admin-guide.txt)
  install(FILES "${CMAKE_SOURCE_DIR}/LICENSE" DESTINATION . RENAME LICENSE.txt)

  set(CPACK_GENERATOR ZIP)
  set(TALLOWEN_ZIP_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-win64")
  set(CPACK_PACKAGE_FILE_NAME "${TALLOWEN_ZIP_NAME}")
else()
  # The unit's ExecStart names this path: the package installs under /usr.
  install(TARGETS tallowen-helper-service RUNTIME DESTINATION libexec/tallowen-helper)
  install(TARGETS tallowenctl RUNTIME DESTINATION bin)
  install(FILES "${CMAKE_SOURCE_DIR}/packaging/tallowen-helper.service"
          DESTINATION /lib/systemd/system)
  # Debian's layout for the documentation: the licence as the copyright file and a changelog in
  # Debian's format (lintian requires both), compressed as dpkg tools expect (gzip -9, no name or
  # time stamp inside). Its date is the configure time, or SOURCE_DATE_EPOCH when set.
  set(TALLOWEN_DEB_MAINTAINER "TallowenHelperService authors <maintainers@tallowen.invalid>"
      CACHE STRING "The .deb's Maintainer field: a name and a mail address")
  string(TIMESTAMP _changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(_changelog "${CMAKE_BINARY_DIR}/packaging/changelog")
  file(WRITE "${_changelog}"
       "tallowen-helper (${PROJECT_VERSION}) stable; urgency=medium\n\n"
       "  * Release ${PROJECT_VERSION} of TallowenHelperService.\n\n"
       " -- ${TALLOWEN_DEB_MAINTAINER}  ${_changelog_date}\n")
  execute_process(COMMAND gzip -9 -n -c "${_changelog}" OUTPUT_FILE "${_changelog}.gz"
                  COMMAND_ERROR_IS_FATAL ANY)
  install(FILES "${CMAKE_SOURCE_DIR}/docs/admin-guide.md" "${_changelog}.gz"
          DESTINATION share/doc/tallowen-helper)
  install(FILES "${CMAKE_SOURCE_DIR}/LICENSE" DESTINATION share/doc/tallowen-helper
          RENAME copyright)
  execute_process(COMMAND gzip -9 -n -c "${CMAKE_SOURCE_DIR}/packaging/debian/tallowenctl.1"
                  OUTPUT_FILE "${CMAKE_BINARY_DIR}/packaging/tallowenctl.1.gz"
                  COMMAND_ERROR_IS_FATAL ANY)
  install(FILES "${CMAKE_BINARY_DIR}/packaging/tallowenctl.1.gz" DESTINATION share/man/man1)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_NAME tallowen-helper)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TALLOWEN_DEB_MAINTAINER}")
  # Lines of at most 80 characters, as lintian wants them.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "A systemd service through which a client program on the same machine\nlaunches one executable, pinned by its SHA-256 at build time, stops it\nand reads its standard error; and tallowenctl, its administration tool.")
  # The libraries' packages (libc6, libssl3, libnghttp2-14, ...) as dpkg-shlibdeps finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      "${CMAKE_SOURCE_DIR}/packaging/debian/postinst"
      "${CMAKE_SOURCE_DIR}/packaging/debian/prerm"
      "${CMAKE_SOURCE_DIR}/packaging/debian/postrm")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
