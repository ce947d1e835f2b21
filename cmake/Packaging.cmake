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

install(TARGETS Quaverlintock EXPORT QuaverlintockTargets
        RUNTIME DESTINATION "${QUAVERLINTOCK_INSTALL_DIR}" COMPONENT Runtime)
if(QUAVERLINTOCK_LICENSE_DIR)
  # The program is linked statically and needs no DLL beside it: it must not bring its own Qt
  # into a directory that holds the application's. What the static link brings along are the
  # licence notices of Qt, glog and the compiler's runtime.
  install(DIRECTORY "${QUAVERLINTOCK_LICENSE_DIR}/"
          DESTINATION "${QUAVERLINTOCK_INSTALL_DIR}/licenses/quaverlintock" COMPONENT Runtime)
endif()

# The CMake package: find_package(Quaverlintock) gives the imported Quaverlintock::Quaverlintock,
# its version, and quaverlintock_install_beside. Every path in it is relative to the prefix.
include(CMakePackageConfigHelpers)
set(QUAVERLINTOCK_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Quaverlintock")
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuaverlintockConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QuaverlintockConfig.cmake
  INSTALL_DESTINATION "${QUAVERLINTOCK_PACKAGE_DIR}"
  PATH_VARS QUAVERLINTOCK_INSTALL_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QuaverlintockConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(EXPORT QuaverlintockTargets NAMESPACE Quaverlintock::
        DESTINATION "${QUAVERLINTOCK_PACKAGE_DIR}" COMPONENT Development)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/QuaverlintockConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/QuaverlintockConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/QuaverlintockInstallBeside.cmake
        DESTINATION "${QUAVERLINTOCK_PACKAGE_DIR}" COMPONENT Development)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ DEB)
endif()
# The packages are for shipping beside an application's executable: the program (and on Windows
# its licence notices) alone, without the CMake package.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Quaverlintock;Runtime;/")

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
