# vael_library(NAME SOURCES ... [DEPS ...])
# A static library whose headers are included by their path from the repository root.
# In Debug (the tests' build) a library is optimised lightly (-Og) and carries
# line tables only: the tests spend their time in its code, which under the
# sanitizers runs several times faster so. -Og runs the tests as fast as -O1 did
# and compiles in two thirds of its time. Sanitizer reports still name files and lines.
function(vael_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-Og -g1>)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# vael_test_code(NAME): a target that exists for the tests or the benchmarks. In
# Debug it carries line tables only: sanitizer reports and backtraces still name
# files and lines, and there is a third less to compile, assemble and link.
# Its own code goes without UndefinedBehaviorSanitizer, whose checks on every
# access, shift and conversion of the unoptimised test code cost 8-21% of its
# compile time (the null and alignment checks alone a quarter before); the
# libraries under test keep every check, and AddressSanitizer stays on the
# test code's own accesses, where a dangling result of a library shows.
function(vael_test_code name)
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-g1 -fno-sanitize=undefined>)
endfunction()

# vael_test_executable(NAME SOURCES ... DEPS ...)
# A GoogleTest program linked with gtest/gmock; the callers decide how CTest runs it.
# Tests read only files of this repository (VAEL_SOURCE_DIR).
function(vael_test_executable name sources deps)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${deps} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE VAEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  vael_test_code(${name})
  vael_test_headers(${name})
endfunction()

# vael_test_headers(NAME): the test program parses GoogleTest's and the standard
# library's headers from one precompiled header that every test program shares:
# they are about a fifth of each test unit's compile. The shared header is built
# with the test code's flags, and a program whose flags differ fails to build
# (-Winvalid-pch under -Werror) rather than quietly parse them again. Only the
# tests' Debug build uses it: GCC 12 loses the system-header mark of a
# precompiled header's lines, and an optimised build then prints its inlining
# warnings about the standard library's own code.
function(vael_test_headers name)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  if(NOT TARGET vael_test_pch)
    set(source "${PROJECT_BINARY_DIR}/vael_test_pch.cpp")
    file(CONFIGURE OUTPUT "${source}" CONTENT "// the shared test headers are all this unit has\n")
    add_library(vael_test_pch OBJECT "${source}")
    target_link_libraries(vael_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_compile_options(vael_test_pch PRIVATE -pthread)
    vael_test_code(vael_test_pch)
    target_precompile_headers(vael_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <string> <vector> <map>
      <set> <memory> <functional> <optional> <algorithm> <random> <thread> <atomic> <chrono> <filesystem> <fstream>)
  endif()
  # -pthread defines a macro the C library's headers read: one value for all.
  target_compile_options(${name} PRIVATE -pthread)
  target_precompile_headers(${name} REUSE_FROM vael_test_pch)
endfunction()

# vael_tests(NAME SOURCES ... [DEPS ...] [EMULATOR launcher [ARGS...]] [PROCESS_PER_TEST])
# One GoogleTest program, found when ctest runs; each of its suites becomes a
# CTest test. EMULATOR: a launcher that runs the program, for discovery and
# every test. PROCESS_PER_TEST: each test becomes a CTest test of its own, for
# programs whose every test starts a desktop and programs of its own anyway.
function(vael_tests name)
  cmake_parse_arguments(ARG "PROCESS_PER_TEST" "" "SOURCES;DEPS;EMULATOR" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  vael_test_executable(${name} "${ARG_SOURCES}" "${ARG_DEPS}")
  if(ARG_EMULATOR)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR "${ARG_EMULATOR}")
  endif()
  set(environment "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  if(ARG_PROCESS_PER_TEST)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${environment}")
  else()
    vael_suite_tests(${name} "${environment}")
  endif()
endfunction()

# vael_suite_tests(NAME ENVIRONMENT)
# Each GoogleTest suite of the program becomes one CTest test, found when ctest
# runs (cmake/VaelSuiteTests.cmake), with ENVIRONMENT set and the program's
# CROSSCOMPILING_EMULATOR as its launcher.
set(VAEL_SUITE_TESTS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/VaelSuiteTests.cmake")
function(vael_suite_tests name environment)
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake")
  set(exe "$<TARGET_FILE:${name}>")
  set(emulator "$<TARGET_PROPERTY:${name},CROSSCOMPILING_EMULATOR>")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"if(EXISTS [==[${exe}]==])
  if(NOT EXISTS [==[${tests_file}]==] OR NOT [==[${tests_file}]==] IS_NEWER_THAN [==[${exe}]==])
    set(EXECUTABLE [==[${exe}]==])
    set(EMULATOR [==[${emulator}]==])
    set(TESTS_FILE [==[${tests_file}]==])
    set(ENVIRONMENT [==[${environment}]==])
    set(TIMEOUT 600)
    include([==[${VAEL_SUITE_TESTS_SCRIPT}]==])
    vael_write_suite_tests()
  endif()
  include([==[${tests_file}]==])
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# vael_benchmark(NAME SOURCES ... [DEPS ...]): built with everything else, never run by ctest.
function(vael_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  vael_test_code(${name})
  # The tests' Debug build only proves that a benchmark builds and links; its
  # own code is measured in Release, so here it goes uninstrumented and without
  # debug information (the libraries under it keep their sanitizers).
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-fno-sanitize=all -g0>)
endfunction()
