# With clang and lld: every program of the build links a copy of GCC's libstdc++.a whose inline and
# template functions keep their unwind entries. The distribution strips the library of unneeded
# symbols, which takes the section symbols of those functions' `.pdata$`/`.xdata$` sections; GNU ld
# pairs such sections by name, lld drops them, and an exception thrown through one of those
# functions (a std::runtime_error whose text finds no memory, say) then unwinds with the wrong
# registers. unwind_repair/repair_comdat_unwind.cpp says how the copy is made; it is made once per
# build tree, again when the library or the program changes.
if(NOT (MINGW AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  return()
endif()
if(NOT DEFINED kdwb_gcc_dir OR NOT EXISTS "${kdwb_gcc_dir}/libstdc++.a")
  message(FATAL_ERROR "no libstdc++.a of mingw-w64's GCC: the toolchain file names its directory as kdwb_gcc_dir")
endif()
find_program(KDWB_HOST_CXX NAMES c++ g++ clang++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)

set(kdwb_unwind_dir ${CMAKE_BINARY_DIR}/unwind-repaired)
set(kdwb_unwind_source ${CMAKE_CURRENT_LIST_DIR}/unwind_repair/repair_comdat_unwind.cpp)
set(kdwb_unwind_input ${kdwb_gcc_dir}/libstdc++.a)
set(kdwb_unwind_output ${kdwb_unwind_dir}/libstdc++.a)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kdwb_unwind_source} ${kdwb_unwind_input})
if(NOT EXISTS ${kdwb_unwind_output} OR ${kdwb_unwind_source} IS_NEWER_THAN ${kdwb_unwind_output}
   OR ${kdwb_unwind_input} IS_NEWER_THAN ${kdwb_unwind_output})
  file(MAKE_DIRECTORY ${kdwb_unwind_dir})
  execute_process(COMMAND ${KDWB_HOST_CXX} -O2 -std=c++17 ${kdwb_unwind_source} -o ${kdwb_unwind_dir}/repair_comdat_unwind
                  RESULT_VARIABLE kdwb_failed)
  if(kdwb_failed)
    message(FATAL_ERROR "cannot build ${kdwb_unwind_source} with ${KDWB_HOST_CXX}")
  endif()
  execute_process(COMMAND ${kdwb_unwind_dir}/repair_comdat_unwind ${kdwb_unwind_input} ${kdwb_unwind_output}.new
                  RESULT_VARIABLE kdwb_failed OUTPUT_VARIABLE kdwb_said OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT kdwb_failed)
    execute_process(COMMAND ${CMAKE_RANLIB} ${kdwb_unwind_output}.new RESULT_VARIABLE kdwb_failed)
  endif()
  if(kdwb_failed)
    message(FATAL_ERROR "cannot make ${kdwb_unwind_output} from ${kdwb_unwind_input}")
  endif()
  file(RENAME ${kdwb_unwind_output}.new ${kdwb_unwind_output})
  message(STATUS "${kdwb_said}")
endif()
# Searched before the toolchain's directory, so that the driver's -lstdc++ finds the copy.
foreach(kind EXE SHARED MODULE)
  string(PREPEND CMAKE_${kind}_LINKER_FLAGS "-L${kdwb_unwind_dir} ")
endforeach()
