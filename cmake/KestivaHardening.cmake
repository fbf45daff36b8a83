# The hardening Debian gives every package it builds (dpkg-buildflags with
# hardening=+all): checked buffer and string calls, stack canaries, a
# read-only relocation table bound at start, and position-independent
# programs. The package is made from the ordinary build folder
# (scripts/package.sh, `ctest -L package`), so every build has them and the
# test suite runs against the code that ships.
#
# _FORTIFY_SOURCE needs the optimiser (glibc warns without it), so a Debug
# build goes without; so do sanitizer and fuzz builds, whose interceptors
# take the place of the checked calls. -DKESTIVA_HARDENING=OFF leaves all
# of it out, for comparing against a plain build.
option(KESTIVA_HARDENING "Build with Debian's hardening flags (fortify, stack protector, relro and now, PIE)" ON)

if(KESTIVA_HARDENING)
  add_compile_options(-fstack-protector-strong -fPIE)
  add_link_options(-pie -Wl,-z,relro -Wl,-z,now)
  string(TOLOWER "${KESTIVA_SANITIZE}" kestiva_hardening_sanitize)
  if(NOT KESTIVA_FUZZ AND (kestiva_hardening_sanitize STREQUAL "off" OR kestiva_hardening_sanitize STREQUAL ""))
    # Replaces a level the compiler may define by itself.
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
endif()
