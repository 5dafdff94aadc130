# Cross-builds the Windows program (emp.exe) with MinGW-w64, and runs what it
# builds under Wine: ctest starts every test program through the emulator.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
# Programs are the build machine's; libraries, headers and packages only the
# target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine's loader; CMakeLists.txt puts the project's own Wine settings in
# front of it.
set(EMP_WINE_LOADER /usr/lib/wine/wine64 CACHE FILEPATH "Wine's loader")
set(CMAKE_CROSSCOMPILING_EMULATOR ${EMP_WINE_LOADER})
