# The release package: made with cpack, unpacked, its files listed and the shipped DLL inspected.
# Set: CPACK, CONFIG (the build's CPackConfig.cmake), WORK, PACKAGE (the ZIP's name without
# .zip), BUILD_TYPE, OBJDUMP, and PDB (ON when the build writes a PDB beside the DLL; otherwise the
# DLL's DWARF goes into a .debug file that the DLL links to).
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
if(PDB)
  set(pdb bin/Korvanel-Daemon-Windows-Bridge.pdb)
  set(debugFile ${pdb})
else()
  set(debugFile ${dll}.debug)
endif()
set(expected
  CHANGELOG.md
  LICENSE
  README.md
  THIRD_PARTY_NOTICES.md
  ${dll}
  ${debugFile}
  include/korvanel_daemon_windows_bridge.h
  lib/Korvanel-Daemon-Windows-Bridge.def
  lib/Korvanel-Daemon-Windows-Bridge.lib
  lib/cmake/KorvanelDaemonWindowsBridge/KorvanelDaemonWindowsBridgeConfig.cmake
  lib/cmake/KorvanelDaemonWindowsBridge/KorvanelDaemonWindowsBridgeConfigVersion.cmake
  lib/cmake/KorvanelDaemonWindowsBridge/KorvanelDaemonWindowsBridgeTargets-${config}.cmake
  lib/cmake/KorvanelDaemonWindowsBridge/KorvanelDaemonWindowsBridgeTargets.cmake
  lib/cmake/KorvanelDaemonWindowsBridge/toolchains/clang-mingw-w64-x86_64.cmake
  lib/cmake/KorvanelDaemonWindowsBridge/toolchains/mingw-w64-x86_64.cmake)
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
if(PDB)
  # The DLL's debug directory names its PDB by file name alone, and the PDB is one of the
  # multi-stream files that Windows debuggers read.
  execute_process(COMMAND "${OBJDUMP}" -p "${root}/${dll}" OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
  if(NOT headers MATCHES "CodeView[^\n]*\n[^\n]*format RSDS[^\n]* pdb Korvanel-Daemon-Windows-Bridge\\.pdb\\)")
    message(FATAL_ERROR "the shipped DLL does not name Korvanel-Daemon-Windows-Bridge.pdb in its debug directory:\n${headers}")
  endif()
  file(READ "${root}/${pdb}" magic LIMIT 24 HEX)
  if(NOT magic STREQUAL "4d6963726f736f667420432f432b2b204d534620372e3030")  # "Microsoft C/C++ MSF 7.00"
    message(FATAL_ERROR "${pdb} is not a PDB file")
  endif()
else()
  if(NOT ".gnu_debuglink" IN_LIST shipped)
    message(FATAL_ERROR "the shipped DLL does not name its debug file; its sections: ${shipped}")
  endif()
  sections("${root}/${debugFile}" debug)
  if(NOT ".debug_info" IN_LIST debug)
    message(FATAL_ERROR "the debug file holds no .debug_info; its sections: ${debug}")
  endif()
endif()

file(SIZE "${root}/${dll}" dllSize)
file(SIZE "${root}/${debugFile}" debugSize)
message(STATUS "${PACKAGE}.zip: DLL ${dllSize} bytes, its debug file ${debugFile} ${debugSize} bytes")
