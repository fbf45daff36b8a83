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
