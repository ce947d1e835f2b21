# quaverlintock_install_beside(<target> [DESTINATION <dir>] [COMPONENT <component>])
#
# Installs Quaverlintock into the directory where <target>, an executable of the calling project,
# is installed: <dir> when given (relative to the install prefix, as in install(TARGETS)),
# otherwise CMAKE_INSTALL_BINDIR, where install(TARGETS) puts an executable by default. The
# program acts on the directory it lies in, so it must lie beside the application's executable.
# Where the program needs licence notices beside it (the static Windows build: the global property
# QUAVERLINTOCK_LICENSE_NOTICES names their directory), they go to licenses/quaverlintock there.
#
# Defined both by Quaverlintock's own tree (add_subdirectory, FetchContent) and by its installed
# package (find_package(Quaverlintock)); the program is Quaverlintock::Quaverlintock either way.
function(quaverlintock_install_beside target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION;COMPONENT" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quaverlintock_install_beside: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET "${target}")
    message(FATAL_ERROR "quaverlintock_install_beside: ${target} is not a target")
  endif()
  get_target_property(type "${target}" TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "quaverlintock_install_beside: ${target} is not an executable")
  endif()
  if(NOT arg_DESTINATION)
    include(GNUInstallDirs)
    set(arg_DESTINATION "${CMAKE_INSTALL_BINDIR}")
  endif()
  set(component)
  if(arg_COMPONENT)
    set(component COMPONENT "${arg_COMPONENT}")
  endif()
  install(PROGRAMS "$<TARGET_FILE:Quaverlintock::Quaverlintock>" DESTINATION "${arg_DESTINATION}"
          ${component})
  get_property(licenses GLOBAL PROPERTY QUAVERLINTOCK_LICENSE_NOTICES)
  if(licenses)
    install(DIRECTORY "${licenses}/" DESTINATION "${arg_DESTINATION}/licenses/quaverlintock"
            ${component})
  endif()
endfunction()
