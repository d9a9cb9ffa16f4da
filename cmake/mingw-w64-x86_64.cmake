# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64),
# posix thread model: std::thread and std::mutex need it.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DORYN_WIN_DEPS=DIR ...
# ORYN_WIN_DEPS is a prefix holding what the host system cannot offer for
# Windows: check built for MinGW and the capture library's headers and
# import library (scripts/windows-deps.sh makes it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORYN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORYN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORYN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORYN_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${ORYN_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ORYN_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

set(ORYN_WIN_DEPS "" CACHE PATH "Prefix with check and the capture library for Windows")
# The compiler checks read this file again in their own projects.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORYN_WIN_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${ORYN_MINGW_TRIPLE} ${ORYN_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read the Windows .pc files only, never the host's.
if(ORYN_WIN_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${ORYN_WIN_DEPS}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/${ORYN_MINGW_TRIPLE}/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")

# Programs run under Wine when CMake or a test needs to run one.
find_program(ORYN_WINE wine64 wine)
if(ORYN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORYN_WINE})
endif()
