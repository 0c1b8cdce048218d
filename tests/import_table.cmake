# Fails unless the DLL is a PE32+ x86-64 image that imports only libraries that Windows loads
# from the system directory alone, whatever the host's search path: its known DLLs (the
# KnownDLLs list of the session manager) and ntdll, which every process has mapped before its
# first import. A library beside the host, or beside the DLL when the host loads it with an
# altered search path, can then never stand in for an import. Other system libraries
# (netapi32, pdh, user32) are looked up in the system directory when they are first needed.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${DLL}")
endif()
string(FIND "${dump}" "file format pei-x86-64" isPe64)
if(isPe64 EQUAL -1)
  message(FATAL_ERROR "${DLL} is not a PE32+ x86-64 image")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]*" imports "${dump}")
if(NOT imports)
  message(FATAL_ERROR "no imports found in ${DLL}")
endif()
set(system kernel32.dll advapi32.dll ole32.dll oleaut32.dll ntdll.dll msvcrt.dll psapi.dll)
# Loaded only when asked for: user32 connects the process to a window station and its desktop;
# netapi32 and pdh are no known DLLs.
set(on_demand user32.dll netapi32.dll pdh.dll)
foreach(line IN LISTS imports)
  string(REPLACE "DLL Name: " "" name "${line}")
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" lower)
  list(FIND on_demand "${lower}" deferred)
  if(NOT deferred EQUAL -1)
    message(FATAL_ERROR "the DLL imports ${name}, which it must load only when it is needed")
  endif()
  list(FIND system "${lower}" known)
  if(known EQUAL -1)
    message(FATAL_ERROR "the DLL imports ${name}, which is no known DLL: a file of that name beside the host would be loaded instead")
  endif()
  message(STATUS "imports ${name}")
endforeach()
