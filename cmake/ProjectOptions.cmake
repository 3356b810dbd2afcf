# Build flags live on INTERFACE targets that every project target links, never as
# global definitions, so a consumer of an installed library inherits none of them.

add_library(kelvane_options INTERFACE)
add_library(kelvane::options ALIAS kelvane_options)

target_compile_options(kelvane_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
if(KELVANE_WERROR)
  target_compile_options(kelvane_options INTERFACE -Werror)
endif()
if(KELVANE_ASSERTIONS)
  target_compile_definitions(kelvane_options INTERFACE _GLIBCXX_ASSERTIONS)
endif()
if(KELVANE_SANITIZE)
  target_compile_options(kelvane_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(kelvane_options INTERFACE -fsanitize=address,undefined)
endif()

# The hardening that RPM distributions build their packages with: stack protector,
# fortified libc calls (they need optimisation, so not in Debug builds), full RELRO
# with immediate binding, and position-independent executables. The "package" preset
# turns it on; tests/packaging/check_elf_hardening.sh proves it on every ELF file.
option(KELVANE_HARDENING "Build with the hardening flags of RPM distributions" OFF)
if(KELVANE_HARDENING)
  if(KELVANE_SANITIZE)
    message(FATAL_ERROR "KELVANE_HARDENING and KELVANE_SANITIZE do not mix: "
      "the sanitizers replace the fortified libc calls")
  endif()
  if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR NOT CMAKE_BUILD_TYPE)
    message(FATAL_ERROR "KELVANE_HARDENING needs an optimised build type "
      "(_FORTIFY_SOURCE has no effect without optimisation), not '${CMAKE_BUILD_TYPE}'")
  endif()
  # -U first: a compiler that already defines _FORTIFY_SOURCE would warn on the redefinition.
  target_compile_options(kelvane_options INTERFACE
    -fstack-protector-strong -fstack-clash-protection -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  target_link_options(kelvane_options INTERFACE -Wl,-z,relro -Wl,-z,now)
  # With CMAKE_POSITION_INDEPENDENT_CODE on, executables are compiled with -fPIE and
  # linked with -pie once the linker is known to support it.
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
endif()
