# The Debian package, made by CPack from a build configured for the system:
#     cmake -S . -B build/package -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo
#     cmake --build build/package && (cd build/package && cpack -G DEB)
# (scripts/package.sh does that). The compiled-in paths follow the prefix configured, so the package
# must be built with /usr. The helper is installed root-owned and set-user-ID (CPack's archive gives
# every file to root), which the trusted-copy search of the system domain accepts: a packaged
# installation needs no self-repair.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrin)
set(kestrin_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${kestrin_changelog}
  COMMAND gzip -9n -c ${CMAKE_CURRENT_LIST_DIR}/debian/changelog > ${kestrin_changelog}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)
add_custom_target(kestrin_changelog ALL DEPENDS ${kestrin_changelog})
install(FILES ${kestrin_changelog} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrin)

install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
  RENAME kestrin)

# Debian wants manual pages compressed; scripts/package.sh turns this on. It runs after every other
# install rule (the root directory's last), over the pages the installation holds.
option(KESTRIN_COMPRESS_MANUALS "Install the manual pages gzip-compressed" OFF)
if(KESTRIN_COMPRESS_MANUALS)
  install(CODE "
    file(GLOB kestrin_pages \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man[0-9]/*.[0-9]\")
    foreach(page IN LISTS kestrin_pages)
      execute_process(COMMAND gzip -9nf \${page} COMMAND_ERROR_IS_FATAL ANY)
    endforeach()")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_PACKAGE_NAME kestrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kestrin maintainers <maintainers@users.noreply.c-seed-d2f577e7.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "schedule RTC wake-ups as an ordinary user")
set(CPACK_PACKAGE_DESCRIPTION "Kestrin lets ordinary users and applications schedule and cancel
timed wake-ups of the machine (RTC alarms) through a small set-user-ID
helper, kestrin-tool, started once per request. kestrinctl is the
command for people; libkestrin and kestrin/kestrin.h serve applications;
kestrin-plutil checks, converts and edits property lists. The RTC alarm
is kept armed at boot and after every resume.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
