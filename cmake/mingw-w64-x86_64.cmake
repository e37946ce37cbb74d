# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix: the POSIX
# thread model, which std::thread and std::mutex need). The tests run under Wine as the
# cross-compiling emulator. scripts/test-windows drives it all.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DMERRIDEX_WINDOWS_DEPS=<prefix holding libusb-1.0 built for Windows> \
#         -DMERRIDEX_WINDOWS_QT=<Qt 5 built for Windows: scripts/build-qt-windows prints it>
# Without MERRIDEX_WINDOWS_QT, configure with -DMERRIDEX_BUILD_APP=OFF (the engine alone).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

# Libraries and headers come from the MinGW sysroot and the prefix of Windows builds, never
# from the host; programs (pkg-config, wine) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
if(MERRIDEX_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${MERRIDEX_WINDOWS_DEPS})
  # pkg-config looks in the prefix only (its .pc files hold absolute paths).
  set(ENV{PKG_CONFIG_LIBDIR} ${MERRIDEX_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
if(MERRIDEX_WINDOWS_QT)
  # Qt lives outside the sysroot: without it in the root path, find_package would not look there.
  list(APPEND CMAKE_FIND_ROOT_PATH ${MERRIDEX_WINDOWS_QT})
  list(APPEND CMAKE_PREFIX_PATH ${MERRIDEX_WINDOWS_QT})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Executables link the MinGW runtime in. Qt's DLLs need the runtime DLLs (libstdc++, libgcc,
# winpthread), which come from these folders: the tests find them there under Wine, and the
# Windows package ships them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(MERRIDEX_WINDOWS_DLL_DIRS "")
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${dll_path}")
    get_filename_component(dll_path "${dll_path}" REALPATH)
    get_filename_component(dll_dir "${dll_path}" DIRECTORY)
    list(APPEND MERRIDEX_WINDOWS_DLL_DIRS ${dll_dir})
  endif()
endforeach()
if(MERRIDEX_WINDOWS_QT)
  list(APPEND MERRIDEX_WINDOWS_DLL_DIRS ${MERRIDEX_WINDOWS_QT}/bin)
endif()
list(REMOVE_DUPLICATES MERRIDEX_WINDOWS_DLL_DIRS)

# Tests run under Wine, headless, in a Wine prefix of the build's own, without the .NET and HTML
# engines that a new prefix would otherwise offer to install. Debian's wine64 puts its loader
# outside PATH unless the wine package is there too.
find_program(MERRIDEX_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(MERRIDEX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all
      WINEDLLOVERRIDES=mscoree,mshtml= ${MERRIDEX_WINE})
endif()
