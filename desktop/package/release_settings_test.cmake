# The settings a release build refuses: cmake -P release_settings_test.cmake.
cmake_policy(SET CMP0007 NEW)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/KestivaReleaseSettings.cmake)

# Each case: a name, the setting changed from a good release's, its value,
# and what the problem must say ("" for none). The good key came from
# kestiva-release keygen.
set(cases
  "good|VERSION|v0.1.143|"
  "no key|PUBKEY||KESTIVA_UPDATE_PUBKEY is empty"
  "key of 31 bytes|PUBKEY|rIspOeoY79HoL00dI/5ZKY198BCGzVJxYOWQLbEklQ==|not a 32-byte key"
  "key with bits past its 32 bytes|PUBKEY|rIspOeoY79HoL00dI/5ZKY198BCGzVJxYOWQLbEklRN=|not a 32-byte key"
  "url-safe key|PUBKEY|rIspOeoY79HoL00dI_5ZKY198BCGzVJxYOWQLbEklRM=|not a 32-byte key"
  "plain http|BASE_URL|http://updates.kestiva.app|must be an https address"
  "user information|BASE_URL|https://user@updates.kestiva.app|must be an https address"
  "no artifact host|ARTIFACT_HOSTS||KESTIVA_ARTIFACT_HOSTS is empty"
  "a test CA|CA_FILE|/tmp/ca.pem|for test builds"
  "two-part version|VERSION|v1.2|major.minor.patch")
set(failures 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 field)
  list(GET parts 2 value)
  list(GET parts 3 want)
  set(s_PUBKEY "rIspOeoY79HoL00dI/5ZKY198BCGzVJxYOWQLbEklRM=")
  set(s_BASE_URL "https://updates.kestiva.app")
  set(s_ARTIFACT_HOSTS "downloads.kestiva.app")
  set(s_CA_FILE "")
  set(s_VERSION "v0.1.143")
  set(s_${field} "${value}")
  kestiva_check_release_settings(got PUBKEY "${s_PUBKEY}" BASE_URL "${s_BASE_URL}"
    ARTIFACT_HOSTS "${s_ARTIFACT_HOSTS}" CA_FILE "${s_CA_FILE}" VERSION "${s_VERSION}")
  if(want STREQUAL "" AND NOT got STREQUAL "")
    message(SEND_ERROR "${name}: refused: ${got}")
    math(EXPR failures "${failures} + 1")
  elseif(NOT want STREQUAL "" AND NOT got MATCHES "${want}")
    message(SEND_ERROR "${name}: want a problem with \"${want}\", got \"${got}\"")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} release-settings cases failed")
endif()
message(STATUS "release settings: every case as expected")
