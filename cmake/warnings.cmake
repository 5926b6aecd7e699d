# The warnings every target of ours is built with; each target links skiff_warnings. Headers of
# other projects come in as system includes, so their warnings stay out.
add_library(skiff_warnings INTERFACE)
target_compile_options(skiff_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(SKIFF_WERROR)
  target_compile_options(skiff_warnings INTERFACE -Werror)
endif()
