# The release package of the desktop program: a Debian package named
# "kestiva" (not multi-arch, so dpkg keeps its file list as kestiva.list,
# which the install-kind probe and the usage ping look for), installing
# /usr/bin/kestiva. `cpack -G DEB` in the build folder makes it.
if(NOT TARGET kestiva)
  return()
endif()
install(TARGETS kestiva RUNTIME DESTINATION bin)
string(REGEX REPLACE "^v" "" kestiva_package_version "${KESTIVA_VERSION}")
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kestiva")
set(CPACK_PACKAGE_VERSION "${kestiva_package_version}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "E-mail client for the Linux desktop")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(KESTIVA_PACKAGE_MAINTAINER "Kestiva developers <dev@kestiva.app>" CACHE STRING "Maintainer of the release package")
set(CPACK_PACKAGE_CONTACT "${KESTIVA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_NAME "kestiva")
set(CPACK_DEBIAN_PACKAGE_SECTION "mail")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_STRIP_FILES ON)
include(CPack)
