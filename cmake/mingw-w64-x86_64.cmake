# Cross-builds the Windows program (64-bit) with Debian's mingw-w64:
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# (scripts/build-windows does this, with libusb-1.0 built for Windows first).
# Libraries built for Windows are looked for in VELLOR_WINDOWS_PREFIX as well.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw_triplet x86_64-w64-mingw32)

# The posix flavour gives the C++ threads that the test framework uses.
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)

# Where scripts/build-windows puts libusb-1.0 built for Windows.
get_filename_component(vellor_default_prefix "${CMAKE_CURRENT_LIST_DIR}/../build/windows/libusb/prefix"
                       ABSOLUTE)
set(VELLOR_WINDOWS_PREFIX "${vellor_default_prefix}" CACHE PATH
    "Prefix of libraries built for Windows (libusb-1.0)")
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet} ${VELLOR_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only what was built for Windows, never this system's.
set(ENV{PKG_CONFIG_LIBDIR} "${VELLOR_WINDOWS_PREFIX}/lib/pkgconfig:/usr/${mingw_triplet}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained console program: no runtime DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under wine, from a scratch prefix.
find_program(VELLOR_WINE NAMES wine wine64)
if(VELLOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELLOR_WINE})
endif()
