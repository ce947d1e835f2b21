# Install rules and packages. An application bundles the program beside its own executable, so
# the install directory is a setting: by default the usual directory of executables under the
# prefix (on Windows the prefix itself), or wherever the application's own executable goes.
include(GNUInstallDirs)
set(CPACK_PACKAGE_NAME quaverlintock)
if(WIN32)
  # On Windows an application's executable usually sits at the top of its install tree.
  set(_quaverlintock_install_dir ".")
else()
  set(_quaverlintock_install_dir "${CMAKE_INSTALL_BINDIR}")
endif()
set(QUAVERLINTOCK_INSTALL_DIR "${_quaverlintock_install_dir}" CACHE STRING
    "Directory, relative to the install prefix, that receives the program (the application's executable directory)")

install(TARGETS Quaverlintock RUNTIME DESTINATION "${QUAVERLINTOCK_INSTALL_DIR}")
if(WIN32)
  # The program is linked statically and needs no DLL beside it: it must not bring its own Qt
  # into a directory that holds the application's. What the static link brings along are the
  # licence notices of Qt, glog and the compiler's runtime.
  set(_quaverlintock_licenses "")
  if(QUAVERLINTOCK_WINDOWS_DEPS)
    set(_quaverlintock_licenses "${QUAVERLINTOCK_WINDOWS_DEPS}/share/licenses")
  endif()
  set(QUAVERLINTOCK_LICENSE_DIR "${_quaverlintock_licenses}" CACHE PATH
      "Directory of the licence notices of the libraries linked into the program")
  if(QUAVERLINTOCK_LICENSE_DIR)
    install(DIRECTORY "${QUAVERLINTOCK_LICENSE_DIR}/"
            DESTINATION "${QUAVERLINTOCK_INSTALL_DIR}/licenses/quaverlintock")
  endif()
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ DEB)
endif()

set(CPACK_PACKAGE_VENDOR Zorvik)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Toggles the software OpenGL module of the application directory it is shipped in")
set(CPACK_PACKAGE_FILE_NAME
    "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_STRIP_FILES ON)
# The archives hold the install tree as it is; the .deb puts it under /opt (see
# PackagingOptions.cmake) so that it never claims a directory of the system's own programs.
configure_file(${CMAKE_CURRENT_LIST_DIR}/PackagingOptions.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/PackagingOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/PackagingOptions.cmake)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quaverlintock developers")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The run-time libraries (Qt, glog) are read off the program by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
