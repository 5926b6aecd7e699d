# The fuzz build: a separate configuration with clang, where the core library carries the
# coverage instrumentation and every tests/fuzz/fuzz_<name>.cpp becomes a libFuzzer program
# fuzz_<name>. bench/fuzz configures it (build/fuzz) and runs each target in turn:
#
#   cmake --preset fuzz
#   cmake --build --preset fuzz        (the target fuzz_all)
#
# The ordinary builds replay the same targets' corpora from CTest (tests/fuzz/CMakeLists.txt)
# with a plain main(), so they need no clang.

option(SKIFF_FUZZ "Build the libFuzzer targets (clang only)" OFF)

# Sources a target needs beyond the core, for both the fuzz and the replay builds.
set(SKIFF_FUZZ_EXTRA_fuzz_update_manifest ${CMAKE_SOURCE_DIR}/tests/support/manifest_signer.cpp)

if(SKIFF_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "SKIFF_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  # clang 14 cannot emit the function-type check for coroutine frames ("Cannot represent a
  # difference across sections"), so that one check of UBSan is left out.
  set(skiff_fuzz_sanitizers -fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  target_compile_options(skiffdrop_core PRIVATE -fsanitize=fuzzer-no-link ${skiff_fuzz_sanitizers})
  target_link_options(skiffdrop_core INTERFACE -fsanitize=address,undefined)

  file(GLOB skiff_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_*.cpp)
  add_custom_target(fuzz_all)
  foreach(src ${skiff_fuzz_sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src} ${SKIFF_FUZZ_EXTRA_${name}})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${skiff_fuzz_sanitizers})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE skiff_warnings skiffdrop_core)
    add_dependencies(fuzz_all ${name})
  endforeach()
endif()
