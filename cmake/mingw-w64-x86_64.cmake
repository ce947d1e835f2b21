# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (POSIX thread model) and runs what it
# builds under Wine. Qt and glog for Windows come from tools/windows-deps.sh, which builds them
# into the per-user cache named by QUAVERLINTOCK_CACHE.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The same default as tools/windows-deps.sh: the cache keeps one link, "windows-deps", to the
# dependencies built by the current recipe.
if(DEFINED ENV{QUAVERLINTOCK_CACHE} AND NOT "$ENV{QUAVERLINTOCK_CACHE}" STREQUAL "")
  set(_quaverlintock_cache "$ENV{QUAVERLINTOCK_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_quaverlintock_cache "$ENV{XDG_CACHE_HOME}/quaverlintock")
else()
  set(_quaverlintock_cache "$ENV{HOME}/.cache/quaverlintock")
endif()
set(QUAVERLINTOCK_WINDOWS_DEPS "${_quaverlintock_cache}/windows-deps")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${QUAVERLINTOCK_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained executables: no runtime DLL of the compiler beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(QUAVERLINTOCK_WINE NAMES wine64 wine REQUIRED)
# Through a script of ours, which hands on the program's output only once it has ended: Wine's
# services would otherwise hold the pipe the output is read from.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${QUAVERLINTOCK_WINE})
