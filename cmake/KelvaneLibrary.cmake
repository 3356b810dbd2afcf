include(GenerateExportHeader)

# kelvane_shared_library(<target> OUTPUT <name> EXPORT_HEADER <path below include/>)
#
# One shared library of the project: versioned soname (.so.1), hidden visibility,
# a generated export header, immediate binding so that a platform layer missing a
# name makes loading fail, and the project's flags.
function(kelvane_shared_library target)
  cmake_parse_arguments(ARG "" "OUTPUT;EXPORT_HEADER;BASE_NAME" "" ${ARGN})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${ARG_OUTPUT}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE -Wl,-z,now -Wl,--no-undefined)
  target_link_libraries(${target} PRIVATE kelvane::options)
  target_compile_definitions(${target} PRIVATE KELVANE_LIBRARY_VERSION="${PROJECT_VERSION}")
  if(ARG_EXPORT_HEADER)
    generate_export_header(${target}
      BASE_NAME ${ARG_BASE_NAME}
      EXPORT_FILE_NAME "${PROJECT_BINARY_DIR}/generated/include/${ARG_EXPORT_HEADER}")
  endif()
endfunction()
