# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE).
#
# CPack's RPM generator writes one License tag into every package. Each RPM names the
# licences of what it holds instead: CPACK_KELVANE_RPM_LICENSE_<component>, put in
# place whenever the generator reads the name of the component it is packing.
macro(_kelvane_rpm_component_license variable access value)
  if("${access}" STREQUAL "READ_ACCESS" AND DEFINED CPACK_KELVANE_RPM_LICENSE_${value})
    set(CPACK_RPM_PACKAGE_LICENSE "${CPACK_KELVANE_RPM_LICENSE_${value}}")
  endif()
endmacro()
if(CPACK_GENERATOR STREQUAL "RPM")
  variable_watch(CPACK_RPM_PACKAGE_COMPONENT _kelvane_rpm_component_license)
endif()

# The platform's directories and the sample settings are installed to absolute paths
# (/etc/kelvane, /var/lib/kelvane). An archive is made through DESTDIR so that they land
# in it, below usr/, etc/ and var/, and never on the build host.
if(CPACK_GENERATOR MATCHES "^(TGZ|TXZ|ZIP|TBZ2|TZST|7Z)$")
  set(CPACK_SET_DESTDIR ON)
endif()
