# The project's own compiler warnings (and MSVC's standard conformance), in targets that the
# project's targets link, so that they reach no third-party code built alongside (GoogleTest).
# The presets make them errors, so that no warning stays in the tree unread; a build of the
# sources with another compiler, whose warnings the tree has not met, may keep them warnings.
option(KDWB_WARNINGS_AS_ERRORS "Fail the build on any warning in the project's own code" OFF)
if(MSVC)
  set(kdwb_warning_options /W4 /permissive- /utf-8)
  set(kdwb_warnings_as_errors /WX)
else()
  set(kdwb_warning_options -Wall -Wextra)
  set(kdwb_warnings_as_errors -Werror)
endif()
if(KDWB_WARNINGS_AS_ERRORS)
  list(APPEND kdwb_warning_options ${kdwb_warnings_as_errors})
endif()
add_library(kdwb_warnings INTERFACE)
target_compile_options(kdwb_warnings INTERFACE ${kdwb_warning_options})

# The tests', which spell records with partial brace initialisers on purpose (after the warnings
# above, which would turn that warning on again).
add_library(kdwb_test_warnings INTERFACE)
target_compile_options(kdwb_test_warnings INTERFACE ${kdwb_warning_options}
  $<$<CXX_COMPILER_ID:GNU,Clang>:-Wno-missing-field-initializers>)
