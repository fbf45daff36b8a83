# The package's tests (label "package"): the packages made by cpack as a
# user's `cmake --build build --target package` makes them, checked the way
# Debian's tools check a package, and the update path run end to end from
# one installed version to the next.

# Two copies of the desktop program for the update program test: this
# tree's version and the next one. Their update settings (release key,
# update server, CA, package root, system tools) come from the test.
string(REGEX MATCH "^(v?)([0-9]+)\\.([0-9]+)\\.([0-9]+)" kestiva_version_parts "${KESTIVA_VERSION}")
math(EXPR kestiva_next_patch "${CMAKE_MATCH_4} + 1")
set(KESTIVA_NEXT_VERSION "${CMAKE_MATCH_1}${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${kestiva_next_patch}")
foreach(which this next)
  if(which STREQUAL "this")
    set(v "${KESTIVA_VERSION}")
  else()
    set(v "${KESTIVA_NEXT_VERSION}")
  endif()
  kestiva_build_values(TARGET kestiva_values_update_${which} VERSION "${v}" CHANNEL "${KESTIVA_CHANNEL}"
                       ARTIFACT_HOSTS "downloads.kestiva.test" TEST)
  add_executable(kestiva-update-${which})
  target_link_libraries(kestiva-update-${which} PRIVATE kestiva_values_update_${which} kestiva_program)
  # Stripped like the package's copy, which it replaces in the test's
  # packages.
  target_link_options(kestiva-update-${which} PRIVATE -s)
  set_target_properties(kestiva-update-${which} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/desktop/package)
endforeach()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE kestiva_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
set(KESTIVA_TEST_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package-test)
set(KESTIVA_TEST_DEB ${KESTIVA_TEST_PACKAGE_DIR}/kestiva_${KESTIVA_PACKAGE_VERSION}_${kestiva_deb_arch}.deb)
set(KESTIVA_TEST_TARBALL ${KESTIVA_TEST_PACKAGE_DIR}/kestiva-${KESTIVA_PACKAGE_VERSION}-linux-x86_64.tar.gz)

# The packages, made by cpack from the built tree into a folder of the
# tests' own (a user's `--target package` writes into the build folder).
add_test(NAME package_build
  COMMAND ${CMAKE_CPACK_COMMAND} -B ${KESTIVA_TEST_PACKAGE_DIR} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake)
set_tests_properties(package_build PROPERTIES LABELS package FIXTURES_SETUP kestiva_package TIMEOUT 300)

if(KESTIVA_UPDATE_PUBKEY STREQUAL "")
  set(kestiva_updater_configured 0)
else()
  set(kestiva_updater_configured 1)
endif()
add_test(NAME package_checks
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/check_package.py
          ${KESTIVA_TEST_DEB} ${KESTIVA_TEST_TARBALL} ${KESTIVA_VERSION} ${kestiva_updater_configured})
set_tests_properties(package_checks PROPERTIES LABELS package FIXTURES_REQUIRED kestiva_package TIMEOUT 300)

add_test(NAME package_release_settings COMMAND ${CMAKE_COMMAND} -P ${CMAKE_CURRENT_LIST_DIR}/release_settings_test.cmake)
set_tests_properties(package_release_settings PROPERTIES LABELS package)

# A release build without the tests configures (the release machine's
# first step); configure only, in a folder of its own.
add_test(NAME package_release_configure
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DSCRATCH=${CMAKE_BINARY_DIR}/release-configure-test
          -DCXX=${CMAKE_CXX_COMPILER} -DC=${CMAKE_C_COMPILER} -P ${CMAKE_CURRENT_LIST_DIR}/release_configure_test.cmake)
set_tests_properties(package_release_configure PROPERTIES LABELS package TIMEOUT 300)

# The update path end to end through the installed program's window.
if(TARGET kestiva_shell_harness AND TARGET kestiva_fake_update)
  add_executable(package_update_program_test ${CMAKE_CURRENT_LIST_DIR}/update_program_uitest.cc)
  target_link_libraries(package_update_program_test PRIVATE kestiva_shell_harness kestiva_fake_update kestiva_testing
    GTest::gtest)
  target_compile_definitions(package_update_program_test PRIVATE
    KESTIVA_TEST_DEB="${KESTIVA_TEST_DEB}"
    KESTIVA_UPDATE_THIS="$<TARGET_FILE:kestiva-update-this>"
    KESTIVA_UPDATE_NEXT="$<TARGET_FILE:kestiva-update-next>"
    KESTIVA_RELEASE_TOOL="$<TARGET_FILE:kestiva-release>"
    KESTIVA_THIS_VERSION="${KESTIVA_VERSION}"
    KESTIVA_NEXT_VERSION="${KESTIVA_NEXT_VERSION}")
  add_dependencies(package_update_program_test kestiva-update-this kestiva-update-next kestiva-release)
  kestiva_fast_build(package_update_program_test TEST)
  gtest_discover_tests(package_update_program_test
    PROPERTIES LABELS "package" TIMEOUT 600 FIXTURES_REQUIRED kestiva_package DISCOVERY_TIMEOUT 60)
endif()
