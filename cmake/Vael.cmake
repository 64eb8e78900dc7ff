# vael_library(NAME SOURCES ... [DEPS ...])
# A static library whose headers are included by their path from the repository root.
function(vael_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# vael_tests(NAME SOURCES ... [DEPS ...])
# One GoogleTest program; each test becomes a CTest test, found when ctest runs.
function(vael_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests read only files of this repository (VAEL_SOURCE_DIR), never shared data.
  target_compile_definitions(${name} PRIVATE VAEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# vael_benchmark(NAME SOURCES ... [DEPS ...]): built with everything else, never run by ctest.
# Benchmarks may read large inputs from VAEL_SHARED_DATA_DIR; each says so and
# skips that case when the folder is missing.
function(vael_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE VAEL_SHARED_DATA_DIR="${VAEL_SHARED_DATA_DIR}")
endfunction()
