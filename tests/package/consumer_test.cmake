# A host project outside this source tree (the example host) against the installed package:
# install, configure with find_package and the package's own copy of the toolchain file, build,
# run, and resolve an export of the DLL copied beside the program to its file and line through the
# debug file copied beside it. Set: BUILD_DIR, SOURCE_DIR, WORK, GENERATOR, MAKE_PROGRAM,
# TOOLCHAIN_FILE, BUILD_TYPE, VERSION, OBJDUMP, SYMBOLIZER, and EMULATOR (empty on Windows).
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
set(package "${WORK}/install/lib/cmake/KorvanelDaemonWindowsBridge")
get_filename_component(toolchain "${TOOLCHAIN_FILE}" NAME)
set(toolchain "${package}/toolchains/${toolchain}")
if(NOT EXISTS "${toolchain}")
  message(FATAL_ERROR "the package lacks the toolchain file ${toolchain}")
endif()
run("configure" ${CMAKE_COMMAND} -S "${SOURCE_DIR}/examples" -B "${WORK}/build" -G "${GENERATOR}"
    "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_TOOLCHAIN_FILE=${toolchain}"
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
  # The toolchain file that the refusal names is in the package.
  string(REGEX REPLACE "[ \n]+" "" joined "${output}")
  string(REGEX MATCH "toolchainfilesuchas([^,]*mingw-w64-x86_64\\.cmake)," named "${joined}")
  if(named STREQUAL "" OR NOT EXISTS "${CMAKE_MATCH_1}")
    message(FATAL_ERROR "the refusal names no toolchain file of the package:\n${output}")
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

# The debug file beside the copied DLL, and an export of that DLL resolved through it to the
# source file and line that define it: without the debug file a symbolizer prints ??:0:0.
set(dll "${WORK}/build/Korvanel-Daemon-Windows-Bridge.dll")
file(GLOB debugFiles "${WORK}/build/Korvanel-Daemon-Windows-Bridge.pdb" "${WORK}/build/Korvanel-Daemon-Windows-Bridge.dll.debug")
if(NOT debugFiles)
  message(FATAL_ERROR "no debug file was copied beside the program's DLL")
endif()
if(NOT SYMBOLIZER)
  message(FATAL_ERROR "no llvm-symbolizer to resolve the copied DLL's symbols (scripts/setup.sh installs LLVM's tools)")
endif()
execute_process(COMMAND "${OBJDUMP}" -p "${dll}" OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "ImageBase[ \t]+([0-9a-fA-F]+)" found "${headers}")
set(base "${CMAKE_MATCH_1}")
# The export's slot in the name table, then its address in the address table of that slot.
string(REGEX MATCH "\\[ *([0-9]+)\\] getResultErrorCode\n" found "${headers}")
set(slot "${CMAKE_MATCH_1}")
string(REGEX MATCH "\\[ *${slot}\\] \\+base\\[ *[0-9]+\\] ([0-9a-fA-F]+) Export RVA" found "${headers}")
set(rva "${CMAKE_MATCH_1}")
if(base STREQUAL "" OR slot STREQUAL "" OR rva STREQUAL "")
  message(FATAL_ERROR "getResultErrorCode was not found in the export table of ${dll}:\n${headers}")
endif()
math(EXPR address "0x${base} + 0x${rva}" OUTPUT_FORMAT HEXADECIMAL)
execute_process(COMMAND "${SYMBOLIZER}" "--obj=${dll}" "${address}" WORKING_DIRECTORY "${WORK}"
                OUTPUT_VARIABLE symbol ERROR_VARIABLE symbol COMMAND_ERROR_IS_FATAL ANY)
if(NOT symbol MATCHES "getResultErrorCode" OR NOT symbol MATCHES "src[/\\]boundary[/\\]result_exports\\.cpp:[1-9][0-9]*")
  message(FATAL_ERROR "getResultErrorCode at ${address} of the copied DLL does not resolve to its file and line:\n${symbol}")
endif()
message(STATUS "getResultErrorCode at ${address}: ${symbol}")
