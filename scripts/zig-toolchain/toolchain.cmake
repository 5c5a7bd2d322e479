# Compiles with zig's clang for an old glibc, linking libc++ in statically, so the module asks
# the machine it runs on for nothing newer than that glibc: the portable wheels of scripts/wheel.
# The wrappers beside this file read two variables from the environment: ORVELIN_ZIG, the zig
# program, and ORVELIN_ZIG_TARGET, such as x86_64-linux-gnu.2.17. CMake wants each tool as one
# program without arguments, hence the wrappers.
set(CMAKE_C_COMPILER "${CMAKE_CURRENT_LIST_DIR}/cc")
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/c++")
set(CMAKE_AR "${CMAKE_CURRENT_LIST_DIR}/ar" CACHE FILEPATH "zig's archiver")
set(CMAKE_RANLIB "${CMAKE_CURRENT_LIST_DIR}/ranlib" CACHE FILEPATH "zig's ranlib")
