# Tests of the build. Every Windows test runs under Wine in the cross builds, in the build's own
# prefix, whose server the `wine` fixture starts and stops.

# What a GoogleTest program prints once it has run every test, and before each failed one's name
# in its closing list.
set(kdwb_gtest_summary "\\[  PASSED  \\] [0-9]+ tests?\\.")
set(kdwb_gtest_failure "\\[  FAILED  \\]")

# kdwb_add_test(NAME COMMAND program arguments... [SUMMARY regex] [FAILURE regex] [RETRY_ON regex]
#               [CHILDREN] [STRESS] [TIMEOUT seconds] [PROPERTIES name value...])
# SUMMARY: the line the program prints once it has run to its end; GoogleTest's (with its FAILURE
# line) unless given. The test passes only with that line, no FAILURE line and code 0 (see
# tests/summary_check.cmake): under Wine a test program can end at once with code 0 when the server
# crashes. A test whose PROPERTIES set PASS_REGULAR_EXPRESSION passes by that line alone instead.
# RETRY_ON: a failed run whose output matches is run once more (a fault that Wine reports of its
# own).
# CHILDREN: the test starts children and takes turns with the others that do. Under the load of
# hundreds of starts Wine's process creation begins failing with "Internal error", which no test
# is about; and Wine hands an ended process's id to the next new process at once, so a test that
# checks that an id has gone, or that a walk left a process alone, must not meet the processes of
# another test.
# STRESS: one of the tests that take most of a run's time or memory (`ctest -LE stress` leaves
# them out).
# TIMEOUT: on Windows 300 s unless given. Wine's CreateProcess waits for the new process to finish
# starting, and once in some thousand starts that never happens: a test caught in it fails at its
# time limit instead of stalling CI.
function(kdwb_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "CHILDREN;STRESS" "TIMEOUT;SUMMARY;FAILURE;RETRY_ON" "COMMAND;PROPERTIES")
  if(NOT arg_TIMEOUT AND WIN32)
    set(arg_TIMEOUT 300)
  endif()
  if("PASS_REGULAR_EXPRESSION" IN_LIST arg_PROPERTIES)
    add_test(NAME ${name} COMMAND ${arg_COMMAND})
  else()
    if(NOT arg_SUMMARY)
      set(arg_SUMMARY "${kdwb_gtest_summary}")
      set(arg_FAILURE "${kdwb_gtest_failure}")
    endif()
    # The program by its path, under the emulator, as add_test would run a target named first.
    list(POP_FRONT arg_COMMAND program)
    if(TARGET ${program})
      set(program ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${program}>)
    endif()
    set(check -DSUMMARY=${arg_SUMMARY})
    if(arg_FAILURE)
      list(APPEND check -DFAILURE=${arg_FAILURE})
    endif()
    if(arg_RETRY_ON)
      list(APPEND check -DRETRY_ON=${arg_RETRY_ON})
    endif()
    if(arg_TIMEOUT)
      math(EXPR limit "${arg_TIMEOUT} * 95 / 100")
      list(APPEND check -DTIMEOUT=${limit})
    endif()
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND} ${check} -P ${PROJECT_SOURCE_DIR}/tests/summary_check.cmake -- ${program} ${arg_COMMAND})
  endif()
  if(arg_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_CHILDREN)
    set_property(TEST ${name} APPEND PROPERTY RESOURCE_LOCK wine_children)
  endif()
  if(arg_STRESS)
    set_tests_properties(${name} PROPERTIES LABELS stress)
  endif()
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine)
  endif()
  if(arg_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${arg_PROPERTIES})
  endif()
endfunction()

# The options among FLAGS... that the calling function was given (its arg_FLAG set), in `out`,
# to hand on to another function.
macro(kdwb_flags_given out)
  set(${out})
  foreach(flag ${ARGN})
    if(arg_${flag})
      list(APPEND ${out} ${flag})
    endif()
  endforeach()
endmacro()

# kdwb_add_test_program(NAME SOURCES files... [LINK ...] [INCLUDE ...] [DEPENDS ...] [GUI] [WIDE_MAIN]
#                       [ARGUMENTS arguments...] [SUMMARY regex] [CHILDREN] [STRESS] [TIMEOUT seconds]
#                       [PROPERTIES name value...] [NO_TEST])
# A test program (see kdwb_add_program) built with the tests' warnings, and its test of the same
# name (see kdwb_add_test) unless NO_TEST: the program run with ARGUMENTS.
function(kdwb_add_test_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "GUI;WIDE_MAIN;CHILDREN;STRESS;NO_TEST" "TIMEOUT;SUMMARY"
                        "SOURCES;LINK;INCLUDE;DEPENDS;ARGUMENTS;PROPERTIES")
  kdwb_flags_given(flags GUI WIDE_MAIN)
  kdwb_add_program(${name} SOURCES ${arg_SOURCES} LINK ${arg_LINK} INCLUDE ${arg_INCLUDE} DEPENDS ${arg_DEPENDS}
                   WARNINGS kdwb_test_warnings ${flags})
  if(arg_NO_TEST)
    return()
  endif()
  kdwb_flags_given(test_flags CHILDREN STRESS)
  if(arg_TIMEOUT)
    list(APPEND test_flags TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_SUMMARY)
    list(APPEND test_flags SUMMARY ${arg_SUMMARY})
  endif()
  if(arg_PROPERTIES)
    list(APPEND test_flags PROPERTIES ${arg_PROPERTIES})
  endif()
  kdwb_add_test(${name} COMMAND ${name} ${arg_ARGUMENTS} ${test_flags})
endfunction()
