# Cross build for 64-bit Windows with the LLVM tools: clang and lld targeting x86_64-w64-mingw32,
# with the mingw-w64 headers and libraries and the C++ library of mingw-w64's GCC (POSIX threads).
# Give the build a type other than Debug (the preset uses RelWithDebInfo): unoptimised, clang
# emits its own out-of-line std::type_info::operator==, which libstdc++ 12 also defines in
# libstdc++.a, and lld refuses the duplicate; optimised, the comparison is inlined.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(kdwb_triple x86_64-w64-mingw32)

set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${kdwb_triple})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${kdwb_triple})
set(CMAKE_RC_COMPILER llvm-rc)
set(CMAKE_AR llvm-ar CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib CACHE FILEPATH "")
set(CMAKE_OBJCOPY llvm-objcopy CACHE FILEPATH "")

# Debian's GCC for mingw-w64 keeps its C++ library in a directory named "<version>-posix", which
# clang's driver does not recognise as a GCC version: name its headers and libraries here.
file(GLOB kdwb_gcc_dirs LIST_DIRECTORIES true /usr/lib/gcc/${kdwb_triple}/*-posix)
list(SORT kdwb_gcc_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET kdwb_gcc_dirs 0 kdwb_gcc_dir)
if(NOT IS_DIRECTORY "${kdwb_gcc_dir}/include/c++")
  message(FATAL_ERROR "no C++ library of mingw-w64's GCC (POSIX threads) under /usr/lib/gcc/${kdwb_triple}")
endif()
set(CMAKE_CXX_FLAGS_INIT
    "-isystem ${kdwb_gcc_dir}/include/c++ -isystem ${kdwb_gcc_dir}/include/c++/${kdwb_triple} -isystem ${kdwb_gcc_dir}/include/c++/backward")
# That C++ library uses POSIX threads (winpthreads), which clang links only when asked to.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -L${kdwb_gcc_dir} -pthread")
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${kdwb_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
