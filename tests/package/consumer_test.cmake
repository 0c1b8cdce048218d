# A host project outside this source tree (the example host) against the installed package:
# install, configure with find_package, build, run. Set: BUILD_DIR, SOURCE_DIR, WORK, GENERATOR,
# MAKE_PROGRAM, TOOLCHAIN_FILE, BUILD_TYPE, VERSION, and EMULATOR (empty on Windows).
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

run("install" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK}/install")
run("configure" ${CMAKE_COMMAND} -S "${SOURCE_DIR}/examples" -B "${WORK}/build" -G "${GENERATOR}"
    "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}"
    "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}" "-DCMAKE_PREFIX_PATH=${WORK}/install")
if(NOT output MATCHES "KorvanelDaemonWindowsBridge ${VERSION} found")
  message(FATAL_ERROR "the package's version was not reported as ${VERSION}:\n${output}")
endif()
run("build" ${CMAKE_COMMAND} --build "${WORK}/build")

# A consumer configured for another system is turned away by the package, with its reason.
if(NOT CMAKE_HOST_WIN32)
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}/examples" -B "${WORK}/host-build" -G "${GENERATOR}"
                  "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_PREFIX_PATH=${WORK}/install"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \n]+" " " flat "${output}")  # cmake folds a long message over lines
  if(status EQUAL 0 OR NOT flat MATCHES "is a 64-bit Windows DLL, but this project is configured for Linux")
    message(FATAL_ERROR "a consumer configured for ${CMAKE_HOST_SYSTEM_NAME} was not refused (${status}):\n${output}")
  endif()
endif()

# The DLL beside the program is the installed one.
file(SHA256 "${WORK}/install/bin/Korvanel-Daemon-Windows-Bridge.dll" installed)
file(SHA256 "${WORK}/build/Korvanel-Daemon-Windows-Bridge.dll" copied)
if(NOT installed STREQUAL copied)
  message(FATAL_ERROR "the program's DLL is not the installed one")
endif()

execute_process(COMMAND ${EMULATOR} "${WORK}/build/example_host.exe" WORKING_DIRECTORY "${WORK}/build"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 120)
if(NOT status EQUAL 0 OR NOT output MATCHES "spawnChildProcess[^\n]* error=0" OR NOT output MATCHES "example host: done")
  message(FATAL_ERROR "the example host failed (${status}):\n${output}")
endif()
message(STATUS "${output}")
