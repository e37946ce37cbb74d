# Writes what resources/merridex.rc takes from the version into MERRIDEX_RESOURCES_OUT: the header
# merridex-version.h (x,y,z,0 and "x.y.z.0") and the manifest merridex.manifest (assembly version
# x.y.z.0), for MERRIDEX_VERSION x.y.z. The build includes this file; scripts/check-windows-resources
# runs it with cmake -P.
if(NOT MERRIDEX_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "MERRIDEX_VERSION must be x.y.z, not '${MERRIDEX_VERSION}'")
endif()
set(MERRIDEX_VERSION_RC "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
set(MERRIDEX_VERSION_FOUR "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.0")
get_filename_component(merridex_resources_in ${CMAKE_CURRENT_LIST_DIR}/../resources ABSOLUTE)
configure_file(${merridex_resources_in}/merridex-version.h.in ${MERRIDEX_RESOURCES_OUT}/merridex-version.h @ONLY)
configure_file(${merridex_resources_in}/merridex.manifest.in ${MERRIDEX_RESOURCES_OUT}/merridex.manifest @ONLY)
