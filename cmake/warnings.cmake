# The project's own compiler warnings (and MSVC's standard conformance), in one target that the
# project's targets link, so that they reach no third-party code built alongside (GoogleTest).
add_library(kdwb_warnings INTERFACE)
if(MSVC)
  target_compile_options(kdwb_warnings INTERFACE /W4 /permissive- /utf-8)
else()
  target_compile_options(kdwb_warnings INTERFACE -Wall -Wextra)
endif()
