# Sanitizer builds.
#
#   -DKESTIVA_SANITIZE=address   AddressSanitizer, LeakSanitizer and UBSan (ON means the same)
#   -DKESTIVA_SANITIZE=thread    ThreadSanitizer
#
# The two cannot share a build: use a build folder for each. Every test of a
# sanitizer build runs with the suppressions in testing/sanitizers/, which
# name only system libraries (font configuration, the JavaScript engine,
# GLib's type system) whose own allocations and races we cannot mend; a
# report with a frame of ours in it is never suppressed there.
set(KESTIVA_SANITIZE OFF CACHE STRING "Sanitizer build: OFF, address (ASan+UBSan, also ON) or thread (TSan)")
set_property(CACHE KESTIVA_SANITIZE PROPERTY STRINGS OFF ON address thread)

set(KESTIVA_TEST_ENVIRONMENT "")
set(kestiva_supp_dir ${PROJECT_SOURCE_DIR}/testing/sanitizers)
string(TOLOWER "${KESTIVA_SANITIZE}" kestiva_sanitize)
if(kestiva_sanitize STREQUAL "on" OR kestiva_sanitize STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(KESTIVA_TEST_ENVIRONMENT "LSAN_OPTIONS=suppressions=${kestiva_supp_dir}/lsan.supp:print_suppressions=0")
elseif(kestiva_sanitize STREQUAL "thread")
  if(KESTIVA_FUZZ)
    message(FATAL_ERROR "KESTIVA_SANITIZE=thread cannot be combined with KESTIVA_FUZZ (AddressSanitizer)")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(KESTIVA_TEST_ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${kestiva_supp_dir}/tsan.supp:second_deadlock_stack=1:print_suppressions=0")
elseif(NOT kestiva_sanitize STREQUAL "off" AND NOT kestiva_sanitize STREQUAL "")
  message(FATAL_ERROR "KESTIVA_SANITIZE must be OFF, ON, address or thread, not '${KESTIVA_SANITIZE}'")
endif()

# Every GoogleTest binary of the tree, the window tests with their own
# registration included, gets the sanitizer's options: the wrapper adds them
# to each gtest_discover_tests call made after this file is included.
if(KESTIVA_TEST_ENVIRONMENT AND COMMAND gtest_discover_tests)
  function(gtest_discover_tests target)
    _gtest_discover_tests(${target} ${ARGN} PROPERTIES ENVIRONMENT "${KESTIVA_TEST_ENVIRONMENT}")
  endfunction()
endif()
