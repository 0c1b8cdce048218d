# Runs a test program and passes only when it ends with code 0 and has printed its summary line,
# with no line of failure: a program that ends before its summary has not passed, whatever its
# code. Under Wine that is the one sign of some deaths: when a process is terminated in the first
# moments of its start, Wine's server crashes and every process of the prefix, the test program
# included, ends at once with code 0.
#   cmake -DSUMMARY=regex [-DFAILURE=regex] [-DRETRY_ON=regex] [-DTIMEOUT=seconds]
#         -P summary_check.cmake -- PROGRAM [ARGUMENTS...]
# FAILURE: a line that fails the run even after its summary (GoogleTest's lines of failed tests).
# RETRY_ON: a failed run whose output matches is run once more, and only then (a fault that Wine
# reports of its own, such as "wine client error").
# TIMEOUT: the program is ended after so many seconds (set below the test's own limit, so that the
# program does not outlive a test that CTest ends).
cmake_minimum_required(VERSION 3.25)
set(command)
set(seen_separator FALSE)
foreach(i RANGE 1 ${CMAKE_ARGC})
  if(i EQUAL CMAKE_ARGC)
    break()
  endif()
  if(seen_separator)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(seen_separator TRUE)
  endif()
endforeach()
if(NOT command OR NOT DEFINED SUMMARY)
  message(FATAL_ERROR "usage: cmake -DSUMMARY=regex [...] -P summary_check.cmake -- PROGRAM [ARGUMENTS...]")
endif()
set(limit)
if(TIMEOUT)
  set(limit TIMEOUT ${TIMEOUT})
endif()

foreach(attempt 1 2)
  execute_process(COMMAND ${command} ${limit} RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE output
                  ECHO_OUTPUT_VARIABLE ECHO_ERROR_VARIABLE)
  if(NOT code STREQUAL "0")
    set(verdict "ended with ${code}")
  elseif(NOT output MATCHES "${SUMMARY}")
    set(verdict "ended with code 0 without its summary (${SUMMARY}): it did not run to its end")
  elseif(FAILURE AND output MATCHES "${FAILURE}")
    set(verdict "reported a failure (${FAILURE}) and still ended with code 0")
  else()
    return()
  endif()
  if(attempt EQUAL 2 OR NOT RETRY_ON OR NOT output MATCHES "${RETRY_ON}")
    message(FATAL_ERROR "the test program ${verdict}")
  endif()
  message("the test program ${verdict}, on a fault that names its cause (${RETRY_ON}): running it once more")
endforeach()
