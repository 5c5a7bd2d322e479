# Installs the C++ library with an exported CMake package, so that a C++ program can use
#
#   find_package(orvelin 0.3 REQUIRED)
#   target_link_libraries(app PRIVATE orvelin::orvelin)
#
# Headers go to <prefix>/include/orvelin/{core,engine,tools,persistence}; a program
# includes them as <orvelin/engine/temporal_engine.hpp>, the spelling the headers use among
# themselves too.
#
# On by default for a top-level build; off inside a Python wheel build (the wheel ships the
# module, not a C++ SDK) and when orvelin is a subproject of another build.

if(DEFINED SKBUILD OR NOT CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  set(_orvelin_install_default OFF)
else()
  set(_orvelin_install_default ON)
endif()
option(ORVELIN_INSTALL "Install the C++ library, its headers and a CMake package" ${_orvelin_install_default})
if(NOT ORVELIN_INSTALL)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORVELIN_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/orvelin"
    CACHE STRING "Where the orvelin CMake package files are installed, relative to the prefix")

target_include_directories(orvelin PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/orvelin/"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/orvelin"
        FILES_MATCHING PATTERN "*.hpp")

# The warning flags are linked privately; a static library still names them in its export,
# so they travel along as an empty link-only target unless the build links them as
# $<BUILD_INTERFACE:orvelin_warnings>.
get_target_property(_orvelin_links orvelin LINK_LIBRARIES)
set(_orvelin_exported orvelin)
if("orvelin_warnings" IN_LIST _orvelin_links)
  list(APPEND _orvelin_exported orvelin_warnings)
endif()

install(TARGETS ${_orvelin_exported}
        EXPORT orvelinTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(EXPORT orvelinTargets
        NAMESPACE orvelin::
        DESTINATION "${ORVELIN_INSTALL_CMAKEDIR}")

# The template is written verbatim: configure_package_config_file fills in @PACKAGE_INIT@.
file(WRITE "${PROJECT_BINARY_DIR}/orvelinConfig.cmake.in" [=[
@PACKAGE_INIT@

include(CMakeFindDependencyMacro)
# orvelin::orvelin links nlohmann_json publicly: the tool adapter's interface speaks its JSON type.
find_dependency(nlohmann_json 3.11)

include("${CMAKE_CURRENT_LIST_DIR}/orvelinTargets.cmake")
check_required_components(orvelin)
]=])
configure_package_config_file(
  "${PROJECT_BINARY_DIR}/orvelinConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/orvelinConfig.cmake"
  INSTALL_DESTINATION "${ORVELIN_INSTALL_CMAKEDIR}")
# 0.x releases may change the interface between minor versions.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/orvelinConfigVersion.cmake"
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/orvelinConfig.cmake" "${PROJECT_BINARY_DIR}/orvelinConfigVersion.cmake"
        DESTINATION "${ORVELIN_INSTALL_CMAKEDIR}")
