# CPack: two RPMs for the platform's hosts and one tarball of everything.
#
#   kelvane           the two libraries, their headers, the CMake package and .pc files
#   kelvane-standins  the stand-in layers and qelmin, for test and demo hosts
#
# The libraries need their layers by soname; rpmbuild's dependency generator turns the
# ELF needs into requirements (libkelvane-toolkit.so.1()(64bit), ...), which either the
# platform's own layer package or kelvane-standins provides.

set(CPACK_PACKAGE_NAME "kelvane")
set(CPACK_PACKAGE_VENDOR "kelvane")
set(CPACK_PACKAGE_CONTACT "kelvane platform team")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "kelvane")
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_STRIP_FILES OFF)
if(NOT CPACK_GENERATOR)
  set(CPACK_GENERATOR "RPM;TGZ")
endif()

# ---- Components ----
include(CPackComponent)
set(CPACK_COMPONENTS_ALL runtime development standins)
cpack_add_component_group(libraries
  DISPLAY_NAME "kelvane libraries"
  DESCRIPTION "libkelvane-agent.so.1 and libkelvane-extn-client.so.1 with their headers")
cpack_add_component_group(standins
  DISPLAY_NAME "kelvane stand-ins"
  DESCRIPTION "Stand-in platform layers and the qelmin admin tool for test and demo hosts")
cpack_add_component(runtime DISPLAY_NAME "Libraries" GROUP libraries)
cpack_add_component(development DISPLAY_NAME "Headers and package files" GROUP libraries
  DEPENDS runtime)
cpack_add_component(standins DISPLAY_NAME "Stand-in layers and qelmin" GROUP standins
  DEPENDS runtime)

# ---- RPM ----
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
set(CPACK_RPM_PACKAGE_GROUP "System Environment/Libraries")
set(CPACK_RPM_PACKAGE_AUTOREQPROV ON)
# No /usr/lib/.build-id links: they would make both packages own the same directories
# and add nothing for packages without a debuginfo companion.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none")
# Directories that the system's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  "/usr/${CMAKE_INSTALL_LIBDIR}/cmake"
  "/usr/${CMAKE_INSTALL_LIBDIR}/pkgconfig")

set(CPACK_RPM_LIBRARIES_PACKAGE_NAME "kelvane")
set(CPACK_RPM_LIBRARIES_PACKAGE_SUMMARY "kelvane agent and extension-client libraries")
set(CPACK_RPM_LIBRARIES_PACKAGE_DESCRIPTION
  "The agent command handlers (libkelvane-agent.so.1) and the host-extension client (libkelvane-extn-client.so.1), their headers, CMake package and pkg-config files. Each library binds its platform layer by soname when it loads.")
set(CPACK_RPM_LIBRARIES_PACKAGE_REQUIRES "libcurl, spdlog, fmt")

set(CPACK_RPM_STANDINS_PACKAGE_NAME "kelvane-standins")
set(CPACK_RPM_STANDINS_PACKAGE_SUMMARY "kelvane stand-in platform layers and qelmin")
set(CPACK_RPM_STANDINS_PACKAGE_DESCRIPTION
  "Small real implementations of the toolkit (libkelvane-toolkit.so.1) and extension (libkelvane-extension.so.1) layers for a Linux host, every path below KELVANE_ROOT, and the qelmin admin tool that loads both libraries. A production platform supplies its own layers instead.")
set(CPACK_RPM_STANDINS_PACKAGE_REQUIRES
  "kelvane = ${PROJECT_VERSION}, libcurl, spdlog, fmt, sqlite-libs")

# ---- Tarball: every component in one archive ----
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)

include(CPack)
