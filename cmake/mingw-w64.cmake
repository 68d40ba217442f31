# Cross-compiles for 64-bit Windows with MinGW-w64 and runs what it builds under Wine.
# The compilers are the posix thread model ones: std::thread, std::jthread and std::mutex
# need it (the win32 model has none of them in GCC 12).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The static libraries that scripts/windows-deps cross-builds; it prints their prefix. The
# environment variable, when set, wins over the cache (scripts/test sets it on every run).
if(NOT "$ENV{PENNOWL_WINDOWS_DEPS}" STREQUAL "")
  set(PENNOWL_WINDOWS_DEPS "$ENV{PENNOWL_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built Windows libraries" FORCE)
endif()
if(NOT PENNOWL_WINDOWS_DEPS OR NOT EXISTS "${PENNOWL_WINDOWS_DEPS}/include")
  message(FATAL_ERROR "No Windows libraries: run scripts/windows-deps and pass the prefix it prints "
                      "in PENNOWL_WINDOWS_DEPS (environment or cache variable)")
endif()
# The checks CMake compiles on the side need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PENNOWL_WINDOWS_DEPS)

# Libraries, headers and packages come from the prefix alone (never the Linux ones under /usr);
# programs (ninja, the host's tools) from the host.
set(CMAKE_FIND_ROOT_PATH "${PENNOWL_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One program with everything linked in: no toolchain DLL (libstdc++, libgcc_s,
# libwinpthread) has to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest and the test discovery run the programs under Wine, in a prefix kept in the build folder.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run;${CMAKE_BINARY_DIR}/wine-prefix")
