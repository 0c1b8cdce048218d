# The release package: made with cpack, unpacked, its files listed and the shipped DLL inspected.
# Set: CPACK, CONFIG (the build's CPackConfig.cmake), WORK, PACKAGE (the ZIP's name without
# .zip), BUILD_TYPE, OBJDUMP.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/unpacked")
execute_process(COMMAND "${CPACK}" --config "${CONFIG}" -B "${WORK}" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${WORK}/${PACKAGE}.zip" WORKING_DIRECTORY "${WORK}/unpacked"
                COMMAND_ERROR_IS_FATAL ANY)
set(root "${WORK}/unpacked/${PACKAGE}")

string(TOLOWER "${BUILD_TYPE}" config)
if(config STREQUAL "")
  set(config noconfig)
endif()
set(dll bin/Korvanel-Daemon-Windows-Bridge.dll)
set(expected
  README.md
  ${dll}
  ${dll}.debug
  include/korvanel_daemon_windows_bridge.h
  lib/Korvanel-Daemon-Windows-Bridge.def
  lib/Korvanel-Daemon-Windows-Bridge.lib
  lib/cmake/KorvanelDaemonWindowsBridge/KorvanelDaemonWindowsBridgeConfig.cmake
  lib/cmake/KorvanelDaemonWindowsBridge/KorvanelDaemonWindowsBridgeConfigVersion.cmake
  lib/cmake/KorvanelDaemonWindowsBridge/KorvanelDaemonWindowsBridgeTargets-${config}.cmake
  lib/cmake/KorvanelDaemonWindowsBridge/KorvanelDaemonWindowsBridgeTargets.cmake)
file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
list(SORT expected)
list(SORT found)
if(NOT found STREQUAL expected)
  string(REPLACE ";" "\n  " found "${found}")
  string(REPLACE ";" "\n  " expected "${expected}")
  message(FATAL_ERROR "the package holds\n  ${found}\ninstead of\n  ${expected}")
endif()

function(sections file out)
  execute_process(COMMAND "${OBJDUMP}" -h "${file}" OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump -h failed on ${file}")
  endif()
  string(REGEX MATCHALL "\n +[0-9]+ +[^ ]+" lines "${dump}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^\n +[0-9]+ +" "" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

sections("${root}/${dll}" shipped)
foreach(name IN LISTS shipped)
  if(name MATCHES "^\\.debug_")
    message(FATAL_ERROR "the shipped DLL carries debug information (${name}); its sections: ${shipped}")
  endif()
endforeach()
if(NOT ".gnu_debuglink" IN_LIST shipped)
  message(FATAL_ERROR "the shipped DLL does not name its debug file; its sections: ${shipped}")
endif()
sections("${root}/${dll}.debug" debug)
if(NOT ".debug_info" IN_LIST debug)
  message(FATAL_ERROR "the debug file holds no .debug_info; its sections: ${debug}")
endif()

file(SIZE "${root}/${dll}" dllSize)
file(SIZE "${root}/${dll}.debug" debugSize)
message(STATUS "${PACKAGE}.zip: DLL ${dllSize} bytes, its debug file ${debugSize} bytes")
