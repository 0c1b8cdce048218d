# Install step: moves the installed DLL's debug information into a file beside it and links the
# two (.gnu_debuglink), so that the shipped DLL is small and a debugger still finds its symbols
# (the debug file keeps the symbol table too, so the DLL keeps none).
# The install rule sets kdwb_objcopy and kdwb_dll (the DLL's file name).
set(dll "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/${kdwb_dll}")
set(debug "${dll}.debug")
execute_process(COMMAND "${kdwb_objcopy}" --only-keep-debug "${dll}" "${debug}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${kdwb_objcopy}" --strip-all "--add-gnu-debuglink=${debug}" "${dll}" COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "Debug information: ${debug}")
