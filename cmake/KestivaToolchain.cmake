# Compiler launcher, linker and debug-info layout: settings that make the build
# faster without changing what the programs do. Each one falls back silently
# to the plain toolchain when its tool is missing.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# A linker that is several times faster than GNU ld on the test binaries:
# mold when installed, else lld.
option(KESTIVA_FAST_LINKER "Link with mold, or lld, when the compiler can use one" ON)
if(KESTIVA_FAST_LINKER)
  include(CheckLinkerFlag)
  foreach(linker mold lld)
    find_program(KESTIVA_LD_${linker} ld.${linker})
    if(KESTIVA_LD_${linker})
      check_linker_flag(CXX -fuse-ld=${linker} KESTIVA_CAN_USE_LD_${linker})
      if(KESTIVA_CAN_USE_LD_${linker})
        add_link_options(-fuse-ld=${linker})
        message(STATUS "Linking with ${KESTIVA_LD_${linker}}")
        break()
      endif()
    endif()
  endforeach()
endif()

# Full debug info made every test binary about 300 MB (the skeleton units,
# address tables and GNU pubnames stay in the link even with split DWARF), so a
# clean build passed 15 GB and filled small disks. Line tables and function
# names still give a readable backtrace; -DKESTIVA_FULL_DEBUG_INFO=ON brings
# back variables and types for a debugger session.
option(KESTIVA_FULL_DEBUG_INFO "Full debug info in RelWithDebInfo builds (else line tables only)" OFF)
if(NOT KESTIVA_FULL_DEBUG_INFO AND CMAKE_CXX_FLAGS_RELWITHDEBINFO MATCHES "(^| )-g( |$)")
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
endif()

# Debug info stays in .dwo files beside the objects instead of passing through
# every static library and link.
option(KESTIVA_SPLIT_DWARF "Keep debug info in .dwo files beside the objects" ON)
if(KESTIVA_SPLIT_DWARF)
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-gsplit-dwarf KESTIVA_CAN_SPLIT_DWARF)
  if(KESTIVA_CAN_SPLIT_DWARF)
    add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-gsplit-dwarf>)
  endif()
endif()

# The compiler's intermediate assembly goes through pipes rather than files in
# /tmp: a small /tmp (a tmpfs, a nearly full root) otherwise fails a build that
# the build directory's own disk has room for.
add_compile_options(-pipe)

# The line and address tables left in each test binary with split DWARF are
# still some 20 MB a binary, and there are over two hundred of them; the
# linker compresses them (gdb and backtraces read them as before), which takes
# a clean build from about 7 GB to about 5.
include(CheckLinkerFlag)
check_linker_flag(CXX -Wl,--compress-debug-sections=zlib KESTIVA_CAN_COMPRESS_DEBUG)
if(KESTIVA_CAN_COMPRESS_DEBUG)
  add_link_options($<$<CONFIG:Debug,RelWithDebInfo>:-Wl,--compress-debug-sections=zlib>)
endif()
