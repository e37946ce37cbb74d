# The version has one home: project(... VERSION x.y.z) in the top CMakeLists.txt. From it:
#   MERRIDEX_VERSION          x.y.z: the window title, the Windows version resource and manifest,
#                             the manual page (app/version.h, resources/merridex-version.h)
#   MERRIDEX_RELEASE_VERSION  what names the downloads and goes into the package metadata and the
#                             installer: x.y.z when the source is not a git checkout or HEAD is at
#                             the tag vx.y.z; otherwise x.y.z+git.<git describe> (dots for dashes,
#                             so that it stays a valid Debian version), e.g. 1.0.1+git.1ebe29f.dirty
set(MERRIDEX_VERSION ${PROJECT_VERSION})
set(MERRIDEX_RELEASE_VERSION ${PROJECT_VERSION})
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --always --dirty --match "v[0-9]*"
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE describe_failed
                  OUTPUT_VARIABLE describe OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT describe_failed AND NOT describe STREQUAL "v${PROJECT_VERSION}")
    string(REGEX REPLACE "[^A-Za-z0-9]+" "." describe "${describe}")
    set(MERRIDEX_RELEASE_VERSION "${PROJECT_VERSION}+git.${describe}")
  endif()
endif()
# Scripts read it from the cache (scripts/package-windows, scripts/release).
set(MERRIDEX_RELEASE_VERSION ${MERRIDEX_RELEASE_VERSION} CACHE INTERNAL "The version that names the downloads" FORCE)
message(STATUS "MERRIDEX updater ${MERRIDEX_VERSION}, release version ${MERRIDEX_RELEASE_VERSION}")

