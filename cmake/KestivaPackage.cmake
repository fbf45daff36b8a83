# One static library per package folder, plus one GoogleTest binary when the
# folder has *_test.cc files. Sources are picked up by glob so that adding a
# file to a package needs no edit here; re-run cmake (the glob is
# CONFIGURE_DEPENDS) when files come or go.
#
#   kestiva_package(NAME db DEPS kestiva_base SQLite::SQLite3
#                   TEST_DEPS kestiva_testing)
#
# SUBDIRS names sub-folders whose files belong to the same library and test
# binary (a concern given its own folder before it has its own library).
#
# Produces target kestiva_<NAME>, and <NAME>_test labelled <NAME> in ctest,
# or <NAME>:<label>:... with LABELS, so that `ctest -L desktop` finds the
# package too. (One label only: gtest_discover_tests flattens a list of
# them into separate property arguments, which drops all but the first.)
# Both are unity builds (KestivaFastBuild.cmake).
#
# OWN_NETWORK runs the test binary in a network namespace of its own
# (testing/own_network.sh), for tests that make and drop links.
function(kestiva_package)
  cmake_parse_arguments(P "OWN_NETWORK" "NAME" "DEPS;TEST_DEPS;EXCLUDE;LABELS;SUBDIRS" ${ARGN})
  set(lib_globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(test_globs ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  set(fuzz_globs ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cc)
  foreach(sub ${P_SUBDIRS})
    list(APPEND lib_globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cc)
    list(APPEND test_globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*_test.cc)
    list(APPEND fuzz_globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*_fuzz.cc)
  endforeach()
  file(GLOB lib_srcs CONFIGURE_DEPENDS ${lib_globs})
  file(GLOB test_srcs CONFIGURE_DEPENDS ${test_globs})
  file(GLOB fuzz_srcs CONFIGURE_DEPENDS ${fuzz_globs})
  list(REMOVE_ITEM lib_srcs ${test_srcs} ${fuzz_srcs})
  foreach(ex ${P_EXCLUDE})
    list(REMOVE_ITEM lib_srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT lib_srcs)
    return()  # a package folder whose sources have not landed yet
  endif()
  set(lib kestiva_${P_NAME})
  # The layering check (testing/layering) reads every package's folder and
  # declared libraries from this list.
  string(REPLACE ";" "," deps_csv "${P_DEPS}")
  string(REPLACE ";" "," test_deps_csv "${P_TEST_DEPS}")
  set_property(GLOBAL APPEND PROPERTY KESTIVA_PACKAGE_TABLE
    "${lib}\t${CMAKE_CURRENT_SOURCE_DIR}\t${deps_csv}\t${test_deps_csv}\n")
  add_library(${lib} STATIC ${lib_srcs})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${lib} PUBLIC ${P_DEPS})
  kestiva_fast_build(${lib} LIBRARY)
  # libFuzzer targets: one executable per *_fuzz.cc, only in a clang build
  # with -DKESTIVA_FUZZ=ON; they are never part of the test run.
  if(KESTIVA_FUZZ)
    foreach(f ${fuzz_srcs})
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${fname} ${f})
      target_compile_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${fname} PRIVATE ${lib})
      # A dictionary (<target>.dict) and seed documents (<target>_seeds/)
      # beside the source go beside the binary, where the fuzzing loop of
      # the README finds them.
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${fname}.dict)
        configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${fname}.dict ${CMAKE_CURRENT_BINARY_DIR}/${fname}.dict COPYONLY)
      endif()
      if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${fname}_seeds)
        file(GLOB seeds CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${fname}_seeds/*)
        foreach(seed ${seeds})
          get_filename_component(seed_name ${seed} NAME)
          configure_file(${seed} ${CMAKE_CURRENT_BINARY_DIR}/${fname}_seeds/${seed_name} COPYONLY)
        endforeach()
      endif()
    endforeach()
  endif()
  if(test_srcs AND KESTIVA_BUILD_TESTS)
    set(t ${P_NAME}_test)
    add_executable(${t} ${test_srcs})
    target_link_libraries(${t} PRIVATE ${lib} ${P_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    kestiva_fast_build(${t} TEST)
    if(P_OWN_NETWORK)
      kestiva_own_network(${t})
    endif()
    set(label ${P_NAME})
    foreach(l ${P_LABELS})
      string(APPEND label ":${l}")
    endforeach()
    gtest_discover_tests(${t}
      PROPERTIES LABELS "${label}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# A test target whose tests make and drop network links runs them, and its
# test listing, in a network namespace of its own, so that the machine's
# other tests never see those links come and go. Call before
# gtest_discover_tests, which reads the property when called.
function(kestiva_own_network target)
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/testing/own_network.sh)
endfunction()
