# nlohmann json for the zig build, from headers staged in include/ beside this file. The
# system's own CMake package names /usr/include, whose headers are for the host's glibc, not
# the older one the wheels target; this one names only the staged folder.
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/include")
endif()
