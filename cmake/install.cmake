# cmake --install: the programs, the manual pages, the sample configuration,
# the service files and the event collector, under CMAKE_INSTALL_PREFIX
# (DESTDIR is honoured, as by every install() rule).
#
#   sbin/tessvane                      bin/tessvane-check
#   bin/tessvane-collector             share/man/man{1,5,7,8}/...
#   etc/tessvane.conf.sample
#   on Linux:   lib/systemd/system/tessvane.service
#               lib/tmpfiles.d/tessvane.conf   (the runtime directory)
#   on FreeBSD: etc/rc.d/tessvane
#
# The service files name the installed paths (without DESTDIR). cmake --install
# lists what it wrote in install_manifest.txt; the uninstall target removes
# exactly those files (DESTDIR honoured).
include(GNUInstallDirs)

set(TESSVANE_SBINDIR ${CMAKE_INSTALL_FULL_SBINDIR})
set(TESSVANE_SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
set(TESSVANE_TMPFILESDIR ${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d)
set(dist ${PROJECT_SOURCE_DIR}/dist)
# Both are configured on every system, so that their tests run anywhere.
configure_file(${dist}/systemd/tessvane.service.in ${PROJECT_BINARY_DIR}/dist/tessvane.service
               @ONLY)
configure_file(${dist}/freebsd/tessvane.in ${PROJECT_BINARY_DIR}/dist/rc.d/tessvane @ONLY)

install(TARGETS tessvane RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS tessvane-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/contrib/tessvane-collector
        DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/tessvane-check.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/man/tessvane.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES ${PROJECT_SOURCE_DIR}/man/tessvane.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/man/tessvane-metrics.7 DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)
install(FILES ${dist}/tessvane.conf.sample DESTINATION ${CMAKE_INSTALL_SYSCONFDIR})
if(CMAKE_SYSTEM_NAME STREQUAL "FreeBSD")
  install(PROGRAMS ${PROJECT_BINARY_DIR}/dist/rc.d/tessvane
          DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/rc.d)
else()
  install(FILES ${PROJECT_BINARY_DIR}/dist/tessvane.service
          DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
  install(FILES ${dist}/systemd/tessvane.tmpfiles DESTINATION ${TESSVANE_TMPFILESDIR}
          RENAME tessvane.conf)
endif()

add_custom_target(uninstall
                  COMMAND ${CMAKE_COMMAND} -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
                  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
                  COMMENT "Removing the files listed in install_manifest.txt")
