# CPack: the RPMs for the platform's hosts, split the way RPM distributions split a
# library, and one tarball of everything.
#
#   kelvane                     the two .so.1 libraries, licence texts, README, and the
#                               directories /etc/kelvane and /var/lib/kelvane
#   kelvane-devel               headers, .so name links, CMake package, .pc files and the
#                               consumer example; requires kelvane of the same version
#   kelvane-standins            the stand-in layers, qelmin, their CMake targets and the
#                               sample extension settings, for test and demo hosts
#   kelvane-debuginfo,          the debug information of the two binary packages,
#   kelvane-standins-debuginfo  split off by rpmbuild's find-debuginfo (debugedit)
#
# Requirements come from rpmbuild's generators: ELF needs give the sonames
# (libkelvane-toolkit.so.1()(64bit), libspdlog.so.1.10()(64bit), ...), which either the
# platform's own layer package or kelvane-standins provides, and the .pc files give the
# -devel package its pkgconfig() requirements with the pinned versions. Declared here
# only what no soname says: libcurl, which the client library loads by soname at run
# time, and the exact version pairing of the packages built together.
#
# Debuginfo: CPack rewrites the source paths in the debug information to
# CPACK_RPM_BUILD_SOURCE_DIRS_PREFIX and refuses a source directory whose path is
# shorter than that; scripts/package configures through a link of sufficient length.

set(CPACK_PACKAGE_NAME "kelvane")
set(CPACK_PACKAGE_VENDOR "kelvane")
set(CPACK_PACKAGE_CONTACT "kelvane platform team")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "kelvane")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_STRIP_FILES OFF)
if(NOT CPACK_GENERATOR)
  set(CPACK_GENERATOR "RPM;TGZ")
endif()
# The project has no public home page yet; a build for a distribution sets it.
set(KELVANE_PACKAGE_URL "" CACHE STRING "Home page named by the URL tag of the RPMs (none when empty)")
if(KELVANE_PACKAGE_URL)
  set(CPACK_PACKAGE_HOMEPAGE_URL "${KELVANE_PACKAGE_URL}")
endif()

# ---- Components: one RPM each ----
include(CPackComponent)
set(CPACK_COMPONENTS_ALL runtime development standins)
cpack_add_component(runtime DISPLAY_NAME "Libraries")
cpack_add_component(development DISPLAY_NAME "Headers and package files" DEPENDS runtime)
cpack_add_component(standins DISPLAY_NAME "Stand-in layers and qelmin" DEPENDS runtime)

# ---- RPM ----
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
# %{?dist} is empty on a build host without one and .el9, .fc40, ... in a distribution's
# build root.
set(CPACK_RPM_PACKAGE_RELEASE_DIST ON)
set(CPACK_RPM_PACKAGE_GROUP "System Environment/Libraries")
set(CPACK_RPM_PACKAGE_AUTOREQPROV ON)
# The License tag of each package (cmake/CPackProjectConfig.cmake sets it per component):
# nlohmann-json (MIT) is compiled into every binary, and so are the templates of spdlog
# and fmt (MIT) that they instantiate; CLI11 (BSD-3-Clause) into qelmin. The headers of
# -devel are the project's own.
set(CPACK_RPM_PACKAGE_LICENSE "Apache-2.0 AND MIT")
set(CPACK_KELVANE_RPM_LICENSE_runtime "Apache-2.0 AND MIT")
set(CPACK_KELVANE_RPM_LICENSE_development "Apache-2.0")
set(CPACK_KELVANE_RPM_LICENSE_standins "Apache-2.0 AND MIT AND BSD-3-Clause")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/CPackProjectConfig.cmake")
# Not relocatable: the packages own /etc/kelvane and /var/lib/kelvane.
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
# Debian's rpm takes the execute bits off shared libraries (brp-elfperms); RPM
# distributions keep them (0755). The Packager tag and the signature are the release
# build system's.
set(CPACK_RPM_SPEC_MORE_DEFINE "%global __brp_elfperms /bin/true")
# Directories that the system's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  "/usr/${CMAKE_INSTALL_LIBDIR}/cmake"
  "/usr/${CMAKE_INSTALL_LIBDIR}/pkgconfig"
  "${CMAKE_INSTALL_FULL_DATAROOTDIR}/licenses"
  "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}"
  "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib")

set(CPACK_RPM_DEBUGINFO_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_BUILD_SOURCE_DIRS_PREFIX "/usr/src/debug/kelvane-${PROJECT_VERSION}")
# The build tree holds nothing that the debug information needs (the generated export
# headers hold macros only), so only the source tree is rewritten and shipped.
set(CPACK_BUILD_SOURCE_DIRS "${PROJECT_SOURCE_DIR}")

# The exact pairing of packages built together: the stand-ins, qelmin and the -devel
# files are made for these libraries and no other build of them.
set(_kelvane_licenses "${CMAKE_INSTALL_FULL_DATAROOTDIR}/licenses")

set(_kelvane_same_build "kelvane%{?_isa} = %{version}-%{release}")

# libcurl is loaded by soname when the first HTTPS session opens (never linked), so no
# generator sees it.
# libcrypto (the agent's installer checksum) and SQLite (the toolkit stand-in's
# stored manifest) are loaded the same way, when first used, and so is ICU's common
# library (the INI dialect's and the result code's Unicode rules), under the major
# version of the headers built against.
string(REGEX MATCH "^[0-9]+" _kelvane_icu_major "${ICU_VERSION}")
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_kelvane_curl "libcurl.so.4()(64bit)")
  set(_kelvane_crypto "libcrypto.so.3()(64bit)")
  set(_kelvane_sqlite "libsqlite3.so.0()(64bit)")
  set(_kelvane_icu "libicuuc.so.${_kelvane_icu_major}()(64bit)")
else()
  set(_kelvane_curl "libcurl.so.4")
  set(_kelvane_crypto "libcrypto.so.3")
  set(_kelvane_sqlite "libsqlite3.so.0")
  set(_kelvane_icu "libicuuc.so.${_kelvane_icu_major}")
endif()

# ldconfig after install and removal (distributions with glibc's file triggers run it
# anyway; a second run is harmless).
set(_kelvane_ldconfig "${PROJECT_BINARY_DIR}/packaging/ldconfig.sh")
file(WRITE "${_kelvane_ldconfig}" "/sbin/ldconfig\n")

set(CPACK_RPM_RUNTIME_PACKAGE_NAME "kelvane")
set(CPACK_RPM_RUNTIME_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_RUNTIME_PACKAGE_SUMMARY "Agent command handlers and host-extension client libraries")
set(CPACK_RPM_RUNTIME_PACKAGE_DESCRIPTION
  "The agent command handlers (libkelvane-agent.so.1) that the platform's
administration tool calls to manage the tessivar monitoring agent, and the
host-extension client (libkelvane-extn-client.so.1) through which the
platform talks to a host appliance's gateway. Each library binds its platform
layer by soname when it loads.")
set(CPACK_RPM_RUNTIME_PACKAGE_REQUIRES "${_kelvane_curl}, ${_kelvane_crypto}, ${_kelvane_icu}")
set(CPACK_RPM_RUNTIME_DEBUGINFO_PACKAGE ON)
set(CPACK_RPM_RUNTIME_POST_INSTALL_SCRIPT_FILE "${_kelvane_ldconfig}")
set(CPACK_RPM_RUNTIME_POST_UNINSTALL_SCRIPT_FILE "${_kelvane_ldconfig}")
set(CPACK_RPM_RUNTIME_USER_FILELIST
  "%license ${_kelvane_licenses}/kelvane/LICENSE"
  "%license ${_kelvane_licenses}/kelvane/THIRD-PARTY-NOTICES"
  "%doc ${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/kelvane/README.md"
  "%dir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/kelvane"
  "%dir ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/kelvane")

set(CPACK_RPM_DEVELOPMENT_PACKAGE_NAME "kelvane-devel")
set(CPACK_RPM_DEVELOPMENT_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_DEVELOPMENT_PACKAGE_SUMMARY "Development files of the kelvane libraries")
set(CPACK_RPM_DEVELOPMENT_PACKAGE_DESCRIPTION
  "Headers, name links, the CMake package (find_package(kelvane)) and the
pkg-config files (kelvane-agent, kelvane-extn-client) for building platform
code against libkelvane-agent.so.1 and libkelvane-extn-client.so.1, with an
example consumer.")
set(CPACK_RPM_DEVELOPMENT_PACKAGE_GROUP "Development/Libraries")
set(CPACK_RPM_DEVELOPMENT_PACKAGE_REQUIRES "${_kelvane_same_build}")
set(CPACK_RPM_DEVELOPMENT_USER_FILELIST
  "%doc ${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/kelvane-devel/examples")

set(CPACK_RPM_STANDINS_PACKAGE_NAME "kelvane-standins")
set(CPACK_RPM_STANDINS_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_STANDINS_PACKAGE_SUMMARY "Stand-in platform layers and the qelmin admin tool")
set(CPACK_RPM_STANDINS_PACKAGE_DESCRIPTION
  "Small real implementations of the toolkit (libkelvane-toolkit.so.1) and
extension (libkelvane-extension.so.1) layers for a Linux host, every path
below KELVANE_ROOT, and the qelmin admin tool that loads both libraries, for
test and demo hosts. A production platform supplies its own layers instead.")
set(CPACK_RPM_STANDINS_PACKAGE_REQUIRES "${_kelvane_same_build}, ${_kelvane_sqlite}")
set(CPACK_RPM_STANDINS_DEBUGINFO_PACKAGE ON)
set(CPACK_RPM_STANDINS_POST_INSTALL_SCRIPT_FILE "${_kelvane_ldconfig}")
set(CPACK_RPM_STANDINS_POST_UNINSTALL_SCRIPT_FILE "${_kelvane_ldconfig}")
set(CPACK_RPM_STANDINS_USER_FILELIST
  "%license ${_kelvane_licenses}/kelvane-standins/LICENSE"
  "%license ${_kelvane_licenses}/kelvane-standins/THIRD-PARTY-NOTICES"
  "%config(noreplace) ${CMAKE_INSTALL_FULL_SYSCONFDIR}/kelvane/extension.conf")

unset(_kelvane_licenses)
unset(_kelvane_same_build)
unset(_kelvane_curl)
unset(_kelvane_ldconfig)

# ---- Tarball: every component in one archive ----
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)

include(CPack)
