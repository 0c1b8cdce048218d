# Runs a test program once more when, and only when, its first run failed on a fault that Wine
# itself reports ("wine client error": under heavy load Wine's client side can lose its link to
# the server mid-write and end the process, a child's writes cut short with it). Any other failure,
# and any failure of the second run, fails the test.
#   cmake -DPROGRAM=... [-DEMULATOR=...] [-DARGUMENTS=a|b|c] -P wine_fault_retry.cmake
string(REPLACE "|" ";" arguments "${ARGUMENTS}")
foreach(attempt 1 2)
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${arguments} RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  message("${output}")
  if(result EQUAL 0)
    return()
  endif()
  if(attempt EQUAL 2 OR NOT output MATCHES "wine client error")
    message(FATAL_ERROR "failed (${result})")
  endif()
  message("Wine reported a fault of its own (above); running once more")
endforeach()
