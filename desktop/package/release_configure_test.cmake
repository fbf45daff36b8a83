# A release build made the way the README tells a release machine to make
# one, without the tests (a release machine need not have GoogleTest):
# it must configure, and the release command must make the packages'
# contents of the version it is given. Configure only; the folder is thrown
# away.
#   cmake -DSOURCE=<tree> -DSCRATCH=<empty folder> -DCXX=<compiler> -DC=<compiler> -P release_configure_test.cmake
cmake_policy(SET CMP0007 NEW)
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${SCRATCH}" -G Ninja
          -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${C}
          -DKESTIVA_BUILD_TESTS=OFF -DKESTIVA_RELEASE=ON
          -DKESTIVA_UPDATE_PUBKEY=rIspOeoY79HoL00dI/5ZKY198BCGzVJxYOWQLbEklRM=
          -DKESTIVA_UPDATE_BASE_URL=https://updates.kestiva.test
          -DKESTIVA_ARTIFACT_HOSTS=downloads.kestiva.test
          -DKESTIVA_VERSION=v0.1.144
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(problems)
if(NOT rc EQUAL 0)
  list(APPEND problems "the release configure without tests failed (${rc}):\n${out}${err}")
else()
  file(READ "${SCRATCH}/build.ninja" ninja)
  # What scripts/package.sh builds, and none of the tests.
  foreach(target kestiva_package_contents kestiva kestiva-sync kestiva-relay kestiva_icons kestiva_package_changelog
                 kestiva_man_pages)
    if(NOT ninja MATCHES "build ${target}:")
      list(APPEND problems "the release build has no target ${target}")
    endif()
  endforeach()
  if(ninja MATCHES "build [a-z_]+_test:")
    list(APPEND problems "a build without the tests still builds a test binary")
  endif()
endif()

# The README's release command, run twice in one folder for two versions:
# each run configures the folder for its version, and what it builds for the
# packages includes the manual pages, made for that version with their
# characters kept, and the release tool the README publishes with. Each run
# here stops at the build's own manifest, and ninja lists the commands the
# packages' contents would run.
if(NOT problems)
  foreach(version 0.1.144 0.1.145)
    set(args "-DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${C} -DKESTIVA_BUILD_TESTS=OFF -DKESTIVA_RELEASE=ON \
-DKESTIVA_UPDATE_PUBKEY=rIspOeoY79HoL00dI/5ZKY198BCGzVJxYOWQLbEklRM= -DKESTIVA_UPDATE_BASE_URL=https://updates.kestiva.test \
-DKESTIVA_ARTIFACT_HOSTS=downloads.kestiva.test -DKESTIVA_VERSION=v${version}")
    execute_process(
      COMMAND env KESTIVA_BUILD_DIR=${SCRATCH} "KESTIVA_CMAKE_ARGS=${args}" ${SOURCE}/scripts/build.sh build.ninja
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(rc EQUAL 0)
      execute_process(COMMAND ninja -C ${SCRATCH} -t commands kestiva_package_contents
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    endif()
    if(NOT rc EQUAL 0)
      list(APPEND problems "the build of the packages' contents for ${version} failed (${rc}):\n${out}${err}")
      break()
    endif()
    if(NOT out MATCHES "-o tools/release/kestiva-release ")
      list(APPEND problems "version ${version}: the packages' contents do not make tools/release/kestiva-release")
    endif()
    foreach(program kestiva kestiva-sync kestiva-relay)
      string(REGEX MATCH "help2man [^\n]*--version-string=${version} [^\n]*--output=[^ \n]*/${program}\\.1 " page
             "${out}")
      if(NOT page)
        list(APPEND problems "version ${version}: the packages' contents make no manual page of ${program} for it")
      elseif(NOT page MATCHES "--locale=C\\.UTF-8")
        list(APPEND problems "version ${version}: the manual page of ${program} is made in a locale without its characters")
      endif()
    endforeach()
  endforeach()
endif()

file(REMOVE_RECURSE "${SCRATCH}")
if(problems)
  list(JOIN problems "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "a release without the tests configures")
