include(GenerateExportHeader)
include(GNUInstallDirs)

# kelvane_header_library(<target> EXPORT_NAME <name>)
#
# The include roots of a public header of include/kelvane/ and its generated export
# macro, as one interface target: the source tree and the build tree's generated
# headers while building, the installed include directory once installed. The public
# headers use C++17 (std::optional, std::variant); consumers get at least that.
function(kelvane_header_library target)
  cmake_parse_arguments(ARG "" "EXPORT_NAME" "" ${ARGN})
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE
    "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>"
    "$<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated/include>"
    "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  target_compile_features(${target} INTERFACE cxx_std_17)
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${ARG_EXPORT_NAME})
endfunction()

# kelvane_shared_library(<target> OUTPUT <name> [EXPORT_HEADER <path below include/>
#                        BASE_NAME <macro prefix>] [EXPORT_NAME <name>])
#
# One shared library of the project: versioned soname (.so.1), hidden visibility,
# a generated export header, immediate binding so that a platform layer missing a
# name makes loading fail, and the project's flags. EXPORT_NAME names the installed
# target (kelvane::<name>).
function(kelvane_shared_library target)
  cmake_parse_arguments(ARG "" "OUTPUT;EXPORT_HEADER;BASE_NAME;EXPORT_NAME" "" ${ARGN})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${ARG_OUTPUT}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE -Wl,-z,now -Wl,--no-undefined)
  target_link_libraries(${target} PRIVATE kelvane::options)
  target_compile_definitions(${target} PRIVATE KELVANE_LIBRARY_VERSION="${PROJECT_VERSION}")
  if(ARG_EXPORT_NAME)
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${ARG_EXPORT_NAME})
  endif()
  if(ARG_EXPORT_HEADER)
    generate_export_header(${target}
      BASE_NAME ${ARG_BASE_NAME}
      EXPORT_FILE_NAME "${PROJECT_BINARY_DIR}/generated/include/${ARG_EXPORT_HEADER}")
  endif()
endfunction()
