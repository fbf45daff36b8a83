# Unity builds and (optional) precompiled headers for the tree's targets.
#
# Most of a clean build went into the same code compiled again in every file:
# the standard library, nlohmann::json's and GoogleTest's templates and the
# inline functions of our own headers, instantiated and optimised once per
# file. A unity build compiles a target's files in batches, one translation
# unit per batch, so all of that is done once per batch: a batch of six files
# costs about as much as two of them compiled alone. Libraries and test
# binaries are built this way.
#
# A batch shares one namespace scope, so two files of a target must not define
# the same file-local name (an anonymous-namespace helper, a static constant).
# A clash shows as a redefinition or ambiguity error naming both files; rename
# one of the two, or, until that is done, keep one file out of the batches
# beside its kestiva_package():
#   set_source_files_properties(x.cc PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# -DKESTIVA_UNITY_BUILD=OFF builds every file on its own.
option(KESTIVA_UNITY_BUILD "Compile libraries and test binaries in batches of files" ON)
# Large batches pay most: every package's library and test binary fit in one
# today. The cap keeps a growing package from becoming one huge file; a
# smaller one (or OFF) suits a long edit-compile loop on a single package.
set(KESTIVA_UNITY_BATCH_SIZE 16 CACHE STRING "Source files per unity batch (0: the whole target)")

# Precompiled headers are measured and left off: with the batches above they
# saved nothing measurable on a clean build, and g++ 12 does not keep the
# "#pragma GCC diagnostic" state of a precompiled header (GCC PR 64117), which
# turns libstdc++'s own silenced -Warray-bounds false positives back on.
# -DKESTIVA_PCH=ON gives every library and program one shared precompiled
# header and every test binary another (REUSE_FROM); only third-party headers
# go in, so a change to one of ours never rebuilds them.
option(KESTIVA_PCH "Precompile the standard library, GoogleTest and nlohmann::json headers" OFF)

if(KESTIVA_PCH)
  # A precompiled header is only used with the macros it was built with;
  # GTK, libsecret and GoogleTest ask for -pthread (_REENTRANT), so every
  # file gets it.
  add_compile_options(-pthread)
  # ccache caches compiles that use a precompiled header only when it may
  # ignore the header's macros and __DATE__/__TIME__ (nothing here uses them).
  if(CMAKE_CXX_COMPILER_LAUNCHER STREQUAL CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
  endif()

  set(std_headers
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio>
    <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex>
    <optional> <set> <span> <sstream> <string> <string_view> <thread> <tuple> <unordered_map>
    <unordered_set> <utility> <variant> <vector> <tl/expected.hpp>)
  # The targets that compile the shared headers; their libraries give them the
  # include paths and macros of their users.
  function(kestiva_pch_host name)
    set(src ${CMAKE_BINARY_DIR}/pch/${name}.cc)
    file(CONFIGURE OUTPUT ${src} CONTENT "// Compiles the shared precompiled header.\n")
    add_library(${name} OBJECT ${src})
  endfunction()
  kestiva_pch_host(kestiva_pch_library)
  target_link_libraries(kestiva_pch_library PRIVATE tl::expected)
  target_precompile_headers(kestiva_pch_library PRIVATE ${std_headers})
  if(KESTIVA_BUILD_TESTS)
    kestiva_pch_host(kestiva_pch_test)
    target_link_libraries(kestiva_pch_test PRIVATE tl::expected nlohmann_json::nlohmann_json
      GTest::gtest GTest::gmock)
    target_precompile_headers(kestiva_pch_test PRIVATE ${std_headers}
      <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# kestiva_fast_build(<target> LIBRARY|TEST|PROGRAM)
# Unity batches for libraries and test binaries; with KESTIVA_PCH, the shared
# precompiled header of the target's kind (a program uses the libraries').
function(kestiva_fast_build target kind)
  if(KESTIVA_UNITY_BUILD AND NOT kind STREQUAL "PROGRAM")
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KESTIVA_UNITY_BATCH_SIZE})
    # g++ takes every .cc of a batch for a header, and a header's class must
    # not hold a type from an anonymous namespace; in a .cc that is fine.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  if(KESTIVA_PCH)
    if(kind STREQUAL "TEST")
      target_precompile_headers(${target} REUSE_FROM kestiva_pch_test)
    else()
      target_precompile_headers(${target} REUSE_FROM kestiva_pch_library)
    endif()
  endif()
endfunction()
