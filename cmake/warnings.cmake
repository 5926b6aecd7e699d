# The warnings every target of ours is built with; each target links skiff_warnings. Headers of
# other projects come in as system includes, so their warnings stay out.
add_library(skiff_warnings INTERFACE)
target_compile_options(skiff_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(SKIFF_WERROR)
  target_compile_options(skiff_warnings INTERFACE -Werror)
endif()
# Compiled several to a unit, the sources are included files, and GCC takes a type of one that
# holds a file-local type (a coroutine's frame, a lambda) for a header's type that other units
# could see differently. The builds that compile each source alone keep the warning.
if(CMAKE_UNITY_BUILD)
  target_compile_options(skiff_warnings INTERFACE -Wno-subobject-linkage)
endif()
