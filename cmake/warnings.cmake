# The project's own compiler warnings (and MSVC's standard conformance), in targets that the
# project's targets link, so that they reach no third-party code built alongside (GoogleTest).
if(MSVC)
  set(kdwb_warning_options /W4 /permissive- /utf-8)
else()
  set(kdwb_warning_options -Wall -Wextra)
endif()
add_library(kdwb_warnings INTERFACE)
target_compile_options(kdwb_warnings INTERFACE ${kdwb_warning_options})

# The tests', which spell records with partial brace initialisers on purpose (after the warnings
# above, which would turn that warning on again).
add_library(kdwb_test_warnings INTERFACE)
target_compile_options(kdwb_test_warnings INTERFACE ${kdwb_warning_options}
  $<$<CXX_COMPILER_ID:GNU,Clang>:-Wno-missing-field-initializers>)
