# What a user installs: `cmake --build build --target package` (or
# scripts/package.sh, which builds only what the packages hold) makes
#   build/kestiva_<version>_amd64.deb          the Debian package "kestiva"
#   build/kestiva-<version>-linux-x86_64.tar.gz  the same programs unpacked
#
# One package carries all three programs: the desktop program supervises the
# hub found beside it (/usr/bin/kestiva-sync), and the updater installs one
# signed file per release ("linux-x86_64-deb"), so a hub in a package of its
# own would be left at the old version by every update. The relay is small
# and needs nothing the desktop does not.
#
# The package is not multi-arch, so dpkg keeps its file list as
# kestiva.list, which the updater's package-manager probe looks for. Its
# dependencies come from dpkg-shlibdeps over the three programs.
#
# The tarball ("linux-x86_64-tarball") holds one folder with the programs
# side by side, as the updater unpacks it over an unpacked copy
# (--strip-components=1), and the desktop entry, icons and metainfo below
# share/ for a user who integrates it by hand.
if(NOT TARGET kestiva OR NOT TARGET kestiva-sync OR NOT TARGET kestiva-relay)
  return()
endif()

# A release build: the updater on, with the release key and update address
# from these settings. A developer build leaves the key empty, which keeps
# the update service off.
option(KESTIVA_RELEASE "Build for release: requires the release key and an https update address" OFF)
include(${CMAKE_CURRENT_LIST_DIR}/KestivaReleaseSettings.cmake)
if(KESTIVA_RELEASE)
  kestiva_check_release_settings(problems
    PUBKEY "${KESTIVA_UPDATE_PUBKEY}" BASE_URL "${KESTIVA_UPDATE_BASE_URL}"
    ARTIFACT_HOSTS "${KESTIVA_ARTIFACT_HOSTS}" CA_FILE "${KESTIVA_UPDATE_CA_FILE}" VERSION "${KESTIVA_VERSION}")
  if(problems)
    message(FATAL_ERROR "KESTIVA_RELEASE: ${problems}")
  endif()
endif()

set(KESTIVA_APP_ID "app.kestiva.Kestiva")
set(kestiva_data ${PROJECT_SOURCE_DIR}/desktop/data)
string(REGEX REPLACE "^v" "" KESTIVA_PACKAGE_VERSION "${KESTIVA_VERSION}")
# The metainfo's release date: SOURCE_DATE_EPOCH when set (reproducible
# builds), else the day of configuration.
string(TIMESTAMP KESTIVA_RELEASE_DATE "%Y-%m-%d" UTC)
# The repository states no licence, so the metainfo claims none beyond the
# default; a licence chosen later goes here.
set(KESTIVA_PROJECT_LICENSE "LicenseRef-proprietary")
set(kestiva_metainfo ${CMAKE_BINARY_DIR}/package-data/${KESTIVA_APP_ID}.metainfo.xml)
configure_file(${kestiva_data}/${KESTIVA_APP_ID}.metainfo.xml.in ${kestiva_metainfo} @ONLY)

# The icon: the SVG, and PNGs of the theme's fixed sizes rendered from it.
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(kestiva-render-icon ${kestiva_data}/render_icon.cc)
target_link_libraries(kestiva-render-icon PRIVATE PkgConfig::GDK_PIXBUF)
set(kestiva_icon_sizes 16 24 32 48 64 128 256 512)
set(kestiva_icon_pngs)
foreach(size ${kestiva_icon_sizes})
  set(png ${CMAKE_BINARY_DIR}/package-data/icons/${size}/${KESTIVA_APP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package-data/icons/${size}
    COMMAND kestiva-render-icon ${kestiva_data}/icons/${KESTIVA_APP_ID}.svg ${size} ${png}
    DEPENDS kestiva-render-icon ${kestiva_data}/icons/${KESTIVA_APP_ID}.svg
    COMMENT "Rendering the ${size}px icon")
  list(APPEND kestiva_icon_pngs ${png})
endforeach()
add_custom_target(kestiva_icons ALL DEPENDS ${kestiva_icon_pngs})

# Install rules, once per layout: "system" for the Debian package and
# `cmake --install`, "portable" (never installed by default) for the tarball.
foreach(layout system portable)
  if(layout STREQUAL "system")
    set(bin bin)
    set(extra)
  else()
    set(bin .)
    set(extra EXCLUDE_FROM_ALL)
  endif()
  install(TARGETS kestiva kestiva-sync kestiva-relay RUNTIME DESTINATION ${bin} COMPONENT ${layout} ${extra})
  install(FILES ${kestiva_data}/${KESTIVA_APP_ID}.desktop DESTINATION share/applications COMPONENT ${layout} ${extra})
  install(FILES ${kestiva_metainfo} DESTINATION share/metainfo COMPONENT ${layout} ${extra})
  install(FILES ${kestiva_data}/icons/${KESTIVA_APP_ID}.svg DESTINATION share/icons/hicolor/scalable/apps
          COMPONENT ${layout} ${extra})
  foreach(size ${kestiva_icon_sizes})
    install(FILES ${CMAKE_BINARY_DIR}/package-data/icons/${size}/${KESTIVA_APP_ID}.png
            DESTINATION share/icons/hicolor/${size}x${size}/apps COMPONENT ${layout} ${extra})
  endforeach()
endforeach()
# What Debian asks of every package beside its files.
set(kestiva_changelog ${CMAKE_BINARY_DIR}/package-data/changelog.gz)
string(TIMESTAMP kestiva_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/package-data/changelog
  "kestiva (${KESTIVA_PACKAGE_VERSION}) stable; urgency=medium\n\n"
  "  * Release ${KESTIVA_VERSION} (${KESTIVA_CHANNEL} channel).\n\n"
  " -- Kestiva developers <dev@kestiva.app>  ${kestiva_changelog_date}\n")
add_custom_command(OUTPUT ${kestiva_changelog}
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/package-data/changelog > ${kestiva_changelog}
  DEPENDS ${CMAKE_BINARY_DIR}/package-data/changelog
  COMMENT "Compressing the package changelog")
add_custom_target(kestiva_package_changelog ALL DEPENDS ${kestiva_changelog})
install(FILES ${kestiva_data}/copyright ${kestiva_changelog} DESTINATION share/doc/kestiva COMPONENT system)

# A manual page per program, made from its own help text, so the page and
# `<program> help` never disagree. The programs run with an empty
# environment in an empty folder: nothing of the builder's home or settings
# reaches the pages (the hub's help names its data folder from $HOME).
find_program(KESTIVA_HELP2MAN help2man)
if(NOT KESTIVA_HELP2MAN)
  message(FATAL_ERROR "help2man is missing: scripts/install-deps.sh installs it (scripts/packages.txt)")
endif()
set(kestiva_man_dir ${CMAKE_BINARY_DIR}/package-data/man)
file(MAKE_DIRECTORY ${kestiva_man_dir})
# The pages' date, like the metainfo's: SOURCE_DATE_EPOCH when set.
string(TIMESTAMP kestiva_man_epoch "%s" UTC)
set(kestiva_man_pages)
foreach(page
    "kestiva|--help|e-mail client for the Linux desktop"
    "kestiva-sync|help|personal sync server (hub) of the Kestiva e-mail client"
    "kestiva-relay|help|relay service that gives Kestiva hubs behind home routers a public address")
  string(REPLACE "|" ";" page "${page}")
  list(GET page 0 program)
  list(GET page 1 help_option)
  list(GET page 2 summary)
  set(out ${kestiva_man_dir}/${program}.1)
  add_custom_command(OUTPUT ${out}.gz
    COMMAND env -i HOME=~ PATH=/usr/bin:/bin LC_ALL=C.UTF-8 ASAN_OPTIONS=detect_leaks=0
            SOURCE_DATE_EPOCH=${kestiva_man_epoch}
            ${KESTIVA_HELP2MAN} --locale=C.UTF-8 --no-info --no-discard-stderr --section=1
            --version-string=${KESTIVA_PACKAGE_VERSION} --help-option=${help_option} --name=${summary}
            --output=${out} $<TARGET_FILE:${program}>
    COMMAND gzip -9 -n -f ${out}
    DEPENDS ${program}
    WORKING_DIRECTORY ${kestiva_man_dir}
    COMMENT "Writing the manual page of ${program}"
    VERBATIM)
  list(APPEND kestiva_man_pages ${out}.gz)
endforeach()
add_custom_target(kestiva_man_pages ALL DEPENDS ${kestiva_man_pages})
install(FILES ${kestiva_man_pages} DESTINATION share/man/man1 COMPONENT system)

# Everything the packages install that the build makes, and the release
# tool that publishes them (never packaged), in one target:
# scripts/package.sh builds this and no list of its own, so a folder where
# nothing else was built packages and publishes too, and a new version's
# files are made again before they are packaged.
add_custom_target(kestiva_package_contents)
add_dependencies(kestiva_package_contents kestiva kestiva-sync kestiva-relay kestiva_icons kestiva_package_changelog
                 kestiva_man_pages kestiva-release)

# The relay's system unit, installed disabled: a relay operator writes
# /etc/kestiva-relay.env and enables it (README, "Running a relay"). The
# unit in the tree names the program where a copy by hand puts it; the
# package's names /usr/bin.
set(kestiva_relay_unit_src ${PROJECT_SOURCE_DIR}/server/cmd/kestiva-relay/kestiva-relay.service)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kestiva_relay_unit_src})
file(READ ${kestiva_relay_unit_src} kestiva_relay_unit)
string(REPLACE "ExecStart=/usr/local/bin/kestiva-relay " "ExecStart=/usr/bin/kestiva-relay " kestiva_relay_unit_pkg
       "${kestiva_relay_unit}")
if(kestiva_relay_unit_pkg STREQUAL kestiva_relay_unit)
  message(FATAL_ERROR "${kestiva_relay_unit_src}: no \"ExecStart=/usr/local/bin/kestiva-relay \" line to point at /usr/bin")
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/package-data/kestiva-relay.service CONTENT "${kestiva_relay_unit_pkg}" @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package-data/kestiva-relay.service DESTINATION lib/systemd/system COMPONENT system)

set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_NAME "kestiva")
set(CPACK_PACKAGE_VENDOR "Kestiva developers")
set(CPACK_PACKAGE_VERSION "${KESTIVA_PACKAGE_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "E-mail client for the Linux desktop")
set(CPACK_PACKAGE_DESCRIPTION
  "Kestiva keeps all of a user's mail accounts in one window (IMAP and SMTP,\n"
  "Gmail and Microsoft 365), sorts incoming mail into inbox tabs, and builds a\n"
  "calendar and task list from mail. The package also carries kestiva-sync,\n"
  "the personal sync server that keeps several computers and a phone in step,\n"
  "and kestiva-relay, the relay service for hubs behind home routers.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://kestiva.app")
set(CPACK_PACKAGE_FILE_NAME "kestiva-${KESTIVA_PACKAGE_VERSION}-linux-x86_64")
set(KESTIVA_PACKAGE_MAINTAINER "Kestiva developers <dev@kestiva.app>" CACHE STRING "Maintainer of the release package")
set(CPACK_PACKAGE_CONTACT "${KESTIVA_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME "kestiva")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "mail")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the libraries the programs link; the CA store that
# every TLS connection reads is a file, so it is named here (cpack appends
# the libraries' packages). Without it a system installed without
# recommended packages has no CA store and no connection verifies.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
# pkexec asks for the password of an update's install; xdg-open opens
# links and folders.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, xdg-utils")
set(CPACK_DEBIAN_COMPRESSION_TYPE "gzip")
# The layouts above, one per generator (read by cpack, see the file).
set(KESTIVA_CPACK_BUILD_DIR "${CMAKE_BINARY_DIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/KestivaCPackProject.cmake.in ${CMAKE_BINARY_DIR}/KestivaCPackProject.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_BINARY_DIR}/KestivaCPackProject.cmake")
include(CPack)

if(KESTIVA_BUILD_TESTS)
  include(${PROJECT_SOURCE_DIR}/desktop/package/tests.cmake)
endif()
