# The summary check against programs that end in each way it tells apart:
#   cmake -DCHECK=summary_check.cmake -P summary_check_test.cmake
cmake_minimum_required(VERSION 3.25)
set(summary "\\[  PASSED  \\] [0-9]+ tests?\\.")
set(failure "\\[  FAILED  \\]")
# Each case: whether the check passes, the words it must give, and the program's shell text (its
# commands apart on lines of their own, since a semicolon would split the case).
set(cases
  "PASS||echo '[  PASSED  ] 3 tests.'"
  "FAIL|without its summary|echo '[ RUN      ] Some.Test'"
  "FAIL|without its summary|true"
  "FAIL|ended with 1|echo '[  PASSED  ] 3 tests.'\nexit 1"
  "FAIL|reported a failure|echo '[  PASSED  ] 2 tests.'\necho '[  FAILED  ] 1 test, listed below:'"
  "PASS|running it once more|if [ -e summary_check_retried ]\nthen echo '[  PASSED  ] 1 test.'\nelse touch summary_check_retried\necho 'wine client error'\nexit 5\nfi"
  "FAIL|ended with 5|echo 'wine client error'\nexit 5")
file(REMOVE summary_check_retried)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 expected)
  list(GET fields 1 words)
  list(GET fields 2 script)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSUMMARY=${summary} -DFAILURE=${failure} -DRETRY_ON=wine.client.error
                          -P ${CHECK} -- sh -c "${script}"
                  RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(code EQUAL 0)
    set(outcome PASS)
  else()
    set(outcome FAIL)
  endif()
  if(NOT outcome STREQUAL expected OR (words AND NOT output MATCHES "${words}"))
    message(FATAL_ERROR "`${script}`: the check gave ${outcome} (expected ${expected}, saying '${words}'):\n${output}")
  endif()
endforeach()
file(REMOVE summary_check_retried)
message("the summary check: every case as expected")
