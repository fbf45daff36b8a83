# What a release build must be given (-DKESTIVA_RELEASE=ON): the release
# public key, an https update address, artifact hosts, a version, and no
# extra CA. kestiva_check_release_settings(<out> PUBKEY .. BASE_URL ..
# ARTIFACT_HOSTS .. CA_FILE .. VERSION ..) sets <out> to the problems found,
# one sentence each, or to nothing. Also runs as a script for its test:
#   cmake -DPUBKEY=... -DBASE_URL=... -DARTIFACT_HOSTS=... -DCA_FILE=... -DVERSION=... -P KestivaReleaseSettings.cmake
function(kestiva_check_release_settings out)
  cmake_parse_arguments(R "" "PUBKEY;BASE_URL;ARTIFACT_HOSTS;CA_FILE;VERSION" "" ${ARGN})
  set(problems)
  string(STRIP "${R_PUBKEY}" key)
  # 32 bytes in standard base64: 43 characters, the last of them one of
  # the 16 that leave the final four bits zero, and one "=".
  if(key STREQUAL "")
    list(APPEND problems "KESTIVA_UPDATE_PUBKEY is empty: set the release public key (kestiva-release keygen prints it).")
  else()
    string(LENGTH "${key}" key_length)
    if(NOT key_length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
      list(APPEND problems "KESTIVA_UPDATE_PUBKEY is not a 32-byte key in standard base64.")
    endif()
  endif()
  string(STRIP "${R_BASE_URL}" url)
  if(NOT url MATCHES "^https://[^/@:]+(:[0-9]+)?(/.*)?$")
    list(APPEND problems "KESTIVA_UPDATE_BASE_URL must be an https address without user information.")
  endif()
  string(STRIP "${R_ARTIFACT_HOSTS}" hosts)
  if(hosts STREQUAL "")
    list(APPEND problems "KESTIVA_ARTIFACT_HOSTS is empty.")
  endif()
  string(STRIP "${R_CA_FILE}" ca)
  if(NOT ca STREQUAL "")
    list(APPEND problems "KESTIVA_UPDATE_CA_FILE is for test builds: a release trusts the system's CAs only.")
  endif()
  string(STRIP "${R_VERSION}" version)
  if(NOT version MATCHES "^v?[0-9]+\\.[0-9]+\\.[0-9]+([-+].*)?$")
    list(APPEND problems "KESTIVA_VERSION must read as major.minor.patch.")
  endif()
  list(JOIN problems " " text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kestiva_check_release_settings(problems PUBKEY "${PUBKEY}" BASE_URL "${BASE_URL}"
    ARTIFACT_HOSTS "${ARTIFACT_HOSTS}" CA_FILE "${CA_FILE}" VERSION "${VERSION}")
  if(problems)
    message(FATAL_ERROR "${problems}")
  endif()
  message(STATUS "release settings accepted")
endif()
