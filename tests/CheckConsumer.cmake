# Builds the consumer project in tests/consumer both ways an application's CMake build takes
# Quaverlintock in: find_package against our installed package, moved away from where it was
# installed, and our source tree added as a subdirectory. Each time the consumer's install tree must
# hold its executable and Quaverlintock side by side, and that Quaverlintock must switch a module
# there. As a subdirectory we must add no test, no benchmark and nothing but the program to the
# consumer's package.
#
# -DSOURCE_DIR, -DBUILD_DIR (ours), -DWORK (scratch), -DGENERATOR, -DBUILD_TYPE, -DEXE_SUFFIX;
# for a cross build -DTOOLCHAIN and -DEMULATOR.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(failed)
    message(FATAL_ERROR "failed (${failed}): ${ARGN}\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()


cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
set(configure_options -G "${GENERATOR}" -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
if(TOOLCHAIN)
  list(APPEND configure_options -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
set(consumer "ConsumerApp${EXE_SUFFIX}")
set(program "Quaverlintock${EXE_SUFFIX}")
if(EXE_SUFFIX)
  # The Windows build: the program comes with the licence notices of what it links.
  set(expected_extra licenses/quaverlintock/qtbase/LICENSE.LGPL3)
else()
  set(expected_extra)
endif()

# The consumer's install tree: its executable and the program side by side in bin, and the
# program switching a module there.
function(check_install_tree prefix)
  file(GLOB_RECURSE files RELATIVE "${prefix}" "${prefix}/*")
  if(NOT "bin/${consumer}" IN_LIST files)
    message(FATAL_ERROR "no bin/${consumer} in ${prefix}: ${files}")
  endif()
  if(NOT "bin/${program}" IN_LIST files)
    message(FATAL_ERROR "no bin/${program} beside it: ${files}")
  endif()
  foreach(extra IN LISTS expected_extra)
    if(NOT "bin/${extra}" IN_LIST files)
      message(FATAL_ERROR "no bin/${extra}: ${files}")
    endif()
  endforeach()
  file(WRITE "${prefix}/bin/opengl32software.dll" "module")
  run(${CMAKE_COMMAND} -E env --unset=LOCALAPPDATA ${EMULATOR} "${prefix}/bin/${program}" --switch)
  if(NOT EXISTS "${prefix}/bin/opengl32.dll")
    message(FATAL_ERROR "the installed program did not switch the module")
  endif()
  if(EXISTS "${prefix}/bin/opengl32software.dll")
    message(FATAL_ERROR "the parked module is still there")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# 1. Against the installed package, moved after its installation.
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK}/installed")
file(RENAME "${WORK}/installed" "${WORK}/moved")
set(package_dir "${WORK}/moved/lib/cmake/Quaverlintock")
if(TOOLCHAIN)
  # A cross build searches packages only below its root paths; the package is named directly.
  set(find_option -DQuaverlintock_DIR=${package_dir})
else()
  set(find_option -DCMAKE_PREFIX_PATH=${WORK}/moved)
endif()
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/consumer" -B "${WORK}/package-build"
    ${configure_options} ${find_option})
run(${CMAKE_COMMAND} --build "${WORK}/package-build" --parallel ${jobs})
run(${CMAKE_COMMAND} --install "${WORK}/package-build" --prefix "${WORK}/package-install")
check_install_tree("${WORK}/package-install")

# A version the package does not offer is refused.
file(WRITE "${WORK}/version/CMakeLists.txt"
     "cmake_minimum_required(VERSION 3.25)\nproject(V LANGUAGES NONE)\n"
     "find_package(Quaverlintock 2.0 QUIET)\n"
     "if(Quaverlintock_FOUND)\n  message(FATAL_ERROR \"version 2.0 accepted\")\nendif()\n")
run(${CMAKE_COMMAND} -S "${WORK}/version" -B "${WORK}/version-build" ${configure_options}
    ${find_option})

# 2. With our tree added as a subdirectory.
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/consumer" -B "${WORK}/subdirectory-build"
    ${configure_options} -DQUAVERLINTOCK_SOURCE=${SOURCE_DIR})
run(${CMAKE_COMMAND} --build "${WORK}/subdirectory-build" --parallel ${jobs})
run(${CMAKE_COMMAND} --install "${WORK}/subdirectory-build" --prefix "${WORK}/subdirectory-install")
check_install_tree("${WORK}/subdirectory-install")

run(${CMAKE_CTEST_COMMAND} -N --test-dir "${WORK}/subdirectory-build")
if(NOT output MATCHES "Total Tests: 0")
  message(FATAL_ERROR "our tests reached the consumer's: ${output}")
endif()
run(${CMAKE_COMMAND} --build "${WORK}/subdirectory-build" --target help)
if(output MATCHES "QuaverlintockFloor|PlatformTest|QuaverlintockTest")
  message(FATAL_ERROR "our benchmark or tests are targets of the consumer: ${output}")
endif()

# The consumer's package holds its executable and the program, and nothing else of ours.
run(${CMAKE_COMMAND} -E chdir "${WORK}/subdirectory-build" cpack -B "${WORK}/packages")
run(${CMAKE_COMMAND} -E tar tf "${WORK}/packages/consumer.tar.gz")
string(REGEX REPLACE "\n$" "" listed "${output}")
string(REPLACE "\n" ";" listed "${listed}")
set(files)
foreach(entry IN LISTS listed)
  if(NOT entry MATCHES "/$")
    string(REGEX REPLACE "^consumer/" "" entry "${entry}")
    list(APPEND files "${entry}")
  endif()
endforeach()
list(FILTER files EXCLUDE REGEX "^bin/licenses/quaverlintock/")
list(SORT files)
if(NOT files STREQUAL "bin/${consumer};bin/${program}")
  message(FATAL_ERROR "the consumer's package holds: ${files}")
endif()
message(STATUS "consumer built against the moved package and with our tree as a subdirectory")
