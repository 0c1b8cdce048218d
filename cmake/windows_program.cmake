# A Windows binary of this project (the DLL, a test, a benchmark, the example). With a GNU-like
# toolchain (mingw-w64's GCC, or clang for mingw) its C and C++ runtimes and the thread library go
# inside it, so that it runs on a plain Windows machine, and under Wine, with nothing beside it.
# MSVC's runtime is chosen with CMAKE_MSVC_RUNTIME_LIBRARY instead.
function(kdwb_windows_program target)
  if(MINGW)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()
