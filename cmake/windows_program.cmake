# A Windows binary of this project (the DLL, a test, a benchmark, the example). With a GNU-like
# toolchain (mingw-w64's GCC, or clang for mingw) its C and C++ runtimes and the thread library go
# inside it, so that it runs on a plain Windows machine, and under Wine, with nothing beside it.
# MSVC's runtime is chosen with CMAKE_MSVC_RUNTIME_LIBRARY instead.
function(kdwb_windows_program target)
  if(MINGW)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

# A program of the build's own (a test or a benchmark):
#   kdwb_add_program(NAME SOURCES files... [LINK libraries...] [INCLUDE directories...]
#                    [DEPENDS targets...] [WARNINGS target] [GUI] [WIDE_MAIN])
# DEPENDS names what it needs built first without linking it (the DLL it loads, the helper child
# it starts); GUI makes a program without a console, WIDE_MAIN one whose entry point is wmain or
# wWinMain.
function(kdwb_add_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "GUI;WIDE_MAIN" "WARNINGS" "SOURCES;LINK;INCLUDE;DEPENDS")
  if(arg_GUI)
    add_executable(${name} WIN32 ${arg_SOURCES})
  else()
    add_executable(${name} ${arg_SOURCES})
  endif()
  if(NOT arg_WARNINGS)
    set(arg_WARNINGS kdwb_warnings)
  endif()
  target_link_libraries(${name} PRIVATE ${arg_LINK} ${arg_WARNINGS})
  if(arg_INCLUDE)
    target_include_directories(${name} PRIVATE ${arg_INCLUDE})
  endif()
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
  kdwb_windows_program(${name})
  if(MINGW AND arg_WIDE_MAIN)
    target_link_options(${name} PRIVATE -municode)
  endif()
endfunction()
