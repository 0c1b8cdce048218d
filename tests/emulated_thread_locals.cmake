# Fails when the DLL holds a thread-local variable that the toolchain emulates (a variable of
# GCC's emulated TLS, named __emutls_v.*). Its first use on each thread allocates, and when that
# fails the emulation ends the process: a host thread that merely asks, or a child's new stream
# reader, would then take the host down for want of memory. The library's per-thread state lives
# in the system's thread-local slots instead.
execute_process(COMMAND ${OBJDUMP} -t ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${DLL}")
endif()
string(REGEX MATCHALL "__emutls_v\\.[^\n]*" emulated "${dump}")
if(emulated)
  list(REMOVE_DUPLICATES emulated)
  string(REPLACE ";" "\n  " listed "${emulated}")
  message(FATAL_ERROR "the DLL has emulated thread-local variables:\n  ${listed}")
endif()
