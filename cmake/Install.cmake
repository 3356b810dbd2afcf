# Install rules, the CMake package `kelvane` and the pkg-config files.
#
# Included at the end of the top-level CMakeLists.txt, once every target exists.
#
# Components (one RPM each, see packaging/kelvane.spec):
#   runtime      libkelvane-agent.so.1 and libkelvane-extn-client.so.1 (and their
#                versioned files), the licence texts, the README, the directories
#                /etc/kelvane and /var/lib/kelvane
#   development  the public headers, the name links, the CMake package, the .pc files,
#                the consumer example
#   standins     the two stand-in platform layers, qelmin (with its command module in
#                LIBDIR/qelmin) and kelvane-gateway with
#                their manual pages and qelmin's bash completion, the layers' CMake
#                targets, the headers of what the layers offer beyond the contracts
#                (toolkit_standin.hpp, extension_standin.hpp) and the commented sample
#                of the extension settings file; a real platform brings its own layers
#                under the same sonames
#
# Export sets, one per file, so that a consumer can load the deliverables without the
# stand-ins:
#   kelvane-api-targets                 kelvane::toolkit_api, kelvane::extension_api
#                                       (the layer headers' include roots and spdlog)
#   kelvane-{toolkit,extension}-standin kelvane::toolkit, kelvane::extension
#   kelvane-agent-targets               kelvane::agent
#   kelvane-extn-client-targets         kelvane::extn_client
# Each deliverable names its layer target as a link-dependent library, so a consumer's
# link finds the layer's soname (-rpath-link) wherever that target points.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Shared libraries are installed 0755, as RPM distributions expect (their dependency
# generator and debuginfo extraction take executable ELF files only). CMake's default
# on a Debian build host is 0644, Debian's own policy.
set(CMAKE_INSTALL_SO_NO_EXE OFF)

# Where the CMake package files go, below the prefix; follows the library directory
# unless set on the command line.
if(NOT DEFINED KELVANE_INSTALL_CMAKEDIR)
  set(KELVANE_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/kelvane")
endif()

# ---- Headers: the public API only ----
install(FILES
    "${PROJECT_SOURCE_DIR}/include/kelvane/handlers/agent.hpp"
    "${PROJECT_BINARY_DIR}/generated/include/kelvane/handlers/agent_export.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/kelvane/handlers"
  COMPONENT development)
install(FILES
    "${PROJECT_SOURCE_DIR}/include/kelvane/extn/client.hpp"
    "${PROJECT_BINARY_DIR}/generated/include/kelvane/extn/client_export.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/kelvane/extn"
  COMPONENT development)
# The layer contracts: the agent's header includes the toolkit's, and a platform that
# supplies its own layers builds them against these.
install(FILES
    "${PROJECT_SOURCE_DIR}/include/kelvane/platform/toolkit.hpp"
    "${PROJECT_BINARY_DIR}/generated/include/kelvane/platform/toolkit_export.h"
    "${PROJECT_SOURCE_DIR}/include/kelvane/platform/extension.hpp"
    "${PROJECT_BINARY_DIR}/generated/include/kelvane/platform/extension_export.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/kelvane/platform"
  COMPONENT development)
# What the stand-in layers offer beyond the contracts goes with the stand-ins: code
# built against these headers needs those layers.
install(FILES
    "${PROJECT_SOURCE_DIR}/include/kelvane/platform/toolkit_standin.hpp"
    "${PROJECT_SOURCE_DIR}/include/kelvane/platform/extension_standin.hpp"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/kelvane/platform"
  COMPONENT standins)

# ---- Targets ----
# Their include roots, below the prefix once installed, are declared with the targets
# (kelvane_header_library in KelvaneLibrary.cmake).
install(TARGETS kelvane_toolkit_api kelvane_extension_api EXPORT kelvane-api)

install(TARGETS kelvane_agent
  EXPORT kelvane-agent
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    COMPONENT runtime
    NAMELINK_COMPONENT development)
install(TARGETS kelvane_extn_client
  EXPORT kelvane-extn-client
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    COMPONENT runtime
    NAMELINK_COMPONENT development)

# The stand-ins have no name link: their CMake targets name the versioned file, and the
# .pc files hand the layer to the linker through -rpath-link only.
install(TARGETS kelvane_toolkit
  EXPORT kelvane-toolkit-standin
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT standins NAMELINK_SKIP)
install(TARGETS kelvane_extension
  EXPORT kelvane-extension-standin
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT standins NAMELINK_SKIP)

# Relocatable: the tarball may be unpacked anywhere. qelmin finds its command module in
# a private directory below the library directory (not on the library path); the
# module links both layers itself, so they are loaded before the libraries that bind
# them.
# (qelmin's RUNPATH, $ORIGIN/../LIBDIR/qelmin, is set with the target.)
install(TARGETS qelmin RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT standins)
set_target_properties(kelvane_qelmin_commands PROPERTIES INSTALL_RPATH "$ORIGIN/..")
install(TARGETS kelvane_qelmin_commands
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}/qelmin" COMPONENT standins)
# The local gateway for test and demo hosts, next to qelmin; it links the extension layer.
set_target_properties(kelvane-gateway PROPERTIES
  INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS kelvane-gateway RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT standins)
# Their manual pages and qelmin's bash completion.
install(FILES "${PROJECT_SOURCE_DIR}/tools/qelmin/qelmin.1" "${PROJECT_SOURCE_DIR}/tools/gateway/kelvane-gateway.1"
  DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT standins)
install(FILES "${PROJECT_SOURCE_DIR}/tools/qelmin/completion/qelmin"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions" COMPONENT standins)

# ---- Licences, documentation, the platform's directories, the sample settings ----
# Licence texts go where RPM distributions keep them, one directory per package: the
# stand-ins package carries them too (qelmin holds CLI11, named in the notices).
set(KELVANE_INSTALL_LICENSEDIR "${CMAKE_INSTALL_DATAROOTDIR}/licenses")
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES"
  DESTINATION "${KELVANE_INSTALL_LICENSEDIR}/kelvane" COMPONENT runtime)
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES"
  DESTINATION "${KELVANE_INSTALL_LICENSEDIR}/kelvane-standins" COMPONENT standins)
install(FILES "${PROJECT_SOURCE_DIR}/README.md"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/kelvane" COMPONENT runtime)
install(FILES
    "${PROJECT_SOURCE_DIR}/examples/consumer/CMakeLists.txt"
    "${PROJECT_SOURCE_DIR}/examples/consumer/main.cpp"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/kelvane-devel/examples/consumer"
  COMPONENT development)

# The platform's configuration and state directories: the runtime package owns them
# (the platform's own layers and the stand-ins keep their files there). Relative to the
# prefix by default, so a staging install stays inside its prefix; the "package" preset
# sets CMAKE_INSTALL_SYSCONFDIR=/etc and CMAKE_INSTALL_LOCALSTATEDIR=/var.
install(DIRECTORY DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/kelvane" COMPONENT runtime)
install(DIRECTORY DESTINATION "${CMAKE_INSTALL_LOCALSTATEDIR}/lib/kelvane" COMPONENT runtime)

# The extension stand-in's settings file, every key commented out with its default; it
# will hold the gateway password, so it is readable by root only.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/extension.conf"
  DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/kelvane"
  PERMISSIONS OWNER_READ OWNER_WRITE
  COMPONENT standins)

# ---- Versions of the header libraries that the public API carries ----
# Required by the CMake package and the .pc files (and so by the -devel RPM's generated
# pkgconfig() requirements), from the versions this build found: spdlog of the same
# major.minor (the logger type and the soname libspdlog.so.MAJOR.MINOR), and
# nlohmann_json from 3.11 on exactly this version, since its types live in a
# namespace tagged with the version (nlohmann::json_abi_v3_11_2): another version
# gives undefined references at link time. Before 3.11 there is no tag and the types
# are the same from this version up to 3.11.
set(KELVANE_NLOHMANN_JSON_VERSION "${nlohmann_json_VERSION}")
if(nlohmann_json_VERSION VERSION_GREATER_EQUAL 3.11)
  string(REPLACE "." "_" KELVANE_NLOHMANN_JSON_ABI_TAG "json_abi_v${nlohmann_json_VERSION}")
  set(KELVANE_NLOHMANN_JSON_FIND_VERSION "${nlohmann_json_VERSION} EXACT")
  set(KELVANE_NLOHMANN_JSON_PC_REQUIRES "nlohmann_json = ${nlohmann_json_VERSION}")
  set(KELVANE_NLOHMANN_JSON_NEED
    "exactly that version: its types live in the ABI namespace nlohmann::${KELVANE_NLOHMANN_JSON_ABI_TAG}")
else()
  set(KELVANE_NLOHMANN_JSON_ABI_TAG "")
  set(KELVANE_NLOHMANN_JSON_FIND_VERSION "${nlohmann_json_VERSION}...<3.11")
  set(KELVANE_NLOHMANN_JSON_PC_REQUIRES "nlohmann_json >= ${nlohmann_json_VERSION}, nlohmann_json < 3.11")
  set(KELVANE_NLOHMANN_JSON_NEED
    "a version from that one up to 3.11, which moves its types into a namespace tagged with the version")
endif()
set(KELVANE_SPDLOG_VERSION "${spdlog_VERSION}")
if(NOT spdlog_VERSION MATCHES "^([0-9]+)\\.([0-9]+)")
  message(FATAL_ERROR "cannot read spdlog's major and minor version from '${spdlog_VERSION}'")
endif()
set(KELVANE_SPDLOG_MAJOR_MINOR "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
math(EXPR _kelvane_next_minor "${CMAKE_MATCH_2} + 1")
set(KELVANE_SPDLOG_NEXT_MINOR "${CMAKE_MATCH_1}.${_kelvane_next_minor}")
unset(_kelvane_next_minor)

# ---- CMake package ----
foreach(export IN ITEMS kelvane-api kelvane-agent kelvane-extn-client)
  install(EXPORT ${export}
    NAMESPACE kelvane::
    FILE ${export}-targets.cmake
    DESTINATION "${KELVANE_INSTALL_CMAKEDIR}"
    COMPONENT development)
endforeach()
foreach(export IN ITEMS kelvane-toolkit-standin kelvane-extension-standin)
  install(EXPORT ${export}
    NAMESPACE kelvane::
    FILE ${export}-targets.cmake
    DESTINATION "${KELVANE_INSTALL_CMAKEDIR}"
    COMPONENT standins)
endforeach()

configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/kelvaneConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/packaging/kelvaneConfig.cmake"
  INSTALL_DESTINATION "${KELVANE_INSTALL_CMAKEDIR}")
# 1.x consumers accept any 1.y; a new major version changes the ABI (and the sonames).
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/packaging/kelvaneConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/packaging/kelvaneConfig.cmake"
    "${PROJECT_BINARY_DIR}/packaging/kelvaneConfigVersion.cmake"
  DESTINATION "${KELVANE_INSTALL_CMAKEDIR}"
  COMPONENT development)

# ---- pkg-config ----
# The .pc files locate the prefix from their own directory, so a staged or unpacked
# tree works as well as the installed one.
set(KELVANE_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${KELVANE_PKGCONFIG_DIR}")
  set(KELVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH relative "/${KELVANE_PKGCONFIG_DIR}" "/")
  string(REGEX REPLACE "/$" "" relative "${relative}")
  set(KELVANE_PC_PREFIX "\${pcfiledir}/${relative}")
endif()
foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KELVANE_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(KELVANE_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
foreach(pc IN ITEMS kelvane-agent kelvane-extn-client)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in" "${PROJECT_BINARY_DIR}/packaging/${pc}.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/packaging/${pc}.pc"
    DESTINATION "${KELVANE_PKGCONFIG_DIR}"
    COMPONENT development)
endforeach()
