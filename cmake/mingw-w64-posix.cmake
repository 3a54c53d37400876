# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the -posix flavour: the -win32 one has
# no std::thread, std::mutex or std::future with GCC 12). The libraries built from Debian's source
# packages live in CORVANE_WINDOWS_PREFIX (scripts/build-windows-deps prints it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CORVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVANE_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${CORVANE_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${CORVANE_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT CORVANE_WINDOWS_PREFIX AND DEFINED ENV{CORVANE_WINDOWS_PREFIX})
  set(CORVANE_WINDOWS_PREFIX $ENV{CORVANE_WINDOWS_PREFIX})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANE_WINDOWS_PREFIX)
# The prefix comes first: its static archives win over the import libraries (libz.dll.a) of
# Debian's mingw-w64 packages, whose DLLs the program would then need.
set(CMAKE_FIND_ROOT_PATH ${CORVANE_WINDOWS_PREFIX} /usr/${CORVANE_MINGW_TRIPLE})
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)
set(CMAKE_PREFIX_PATH ${CORVANE_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static runtime: the program ships without libstdc++/libgcc/winpthread DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# pkg-config looks only at the prefix's own .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${CORVANE_WINDOWS_PREFIX}/lib/pkgconfig:${CORVANE_WINDOWS_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
