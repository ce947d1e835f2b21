# Install rules and packages. An application bundles the program beside its own executable, so
# the install directory is a setting: by default the usual directory of executables under the
# prefix, or wherever the application's own executable goes.
include(GNUInstallDirs)
set(CPACK_PACKAGE_NAME quaverlintock)
set(QUAVERLINTOCK_INSTALL_DIR "${CMAKE_INSTALL_BINDIR}" CACHE STRING
    "Directory, relative to the install prefix, that receives the program (the application's executable directory)")

if(WIN32)
  # A Windows program carries its DLLs: those of the imported libraries it links (Qt, glog and
  # what they link in turn) go beside it.
  install(TARGETS Quaverlintock RUNTIME DESTINATION "${QUAVERLINTOCK_INSTALL_DIR}")
  install(FILES "$<TARGET_RUNTIME_DLLS:Quaverlintock>" DESTINATION "${QUAVERLINTOCK_INSTALL_DIR}")
  # Qt also needs its platform plugin beside the program; windeployqt puts it there.
  get_target_property(_quaverlintock_qmake Qt5::qmake IMPORTED_LOCATION)
  get_filename_component(_quaverlintock_qt_bin "${_quaverlintock_qmake}" DIRECTORY)
  find_program(QUAVERLINTOCK_WINDEPLOYQT windeployqt HINTS "${_quaverlintock_qt_bin}")
  if(QUAVERLINTOCK_WINDEPLOYQT)
    install(CODE "execute_process(COMMAND \"${QUAVERLINTOCK_WINDEPLOYQT}\" --no-translations
                    --no-compiler-runtime --no-opengl-sw
                    \"\${CMAKE_INSTALL_PREFIX}/${QUAVERLINTOCK_INSTALL_DIR}/$<TARGET_FILE_NAME:Quaverlintock>\"
                  COMMAND_ERROR_IS_FATAL ANY)")
  else()
    message(WARNING "windeployqt not found: the installed program lacks Qt's platform plugin")
  endif()
  set(CPACK_GENERATOR ZIP)
else()
  install(TARGETS Quaverlintock RUNTIME DESTINATION "${QUAVERLINTOCK_INSTALL_DIR}")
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
