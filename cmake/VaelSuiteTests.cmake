# Run by CTest before it runs anything (see vael_suite_tests in Vael.cmake):
# lists the tests of EXECUTABLE and writes TESTS_FILE, one CTest test for each
# GoogleTest suite. A sanitizer test process takes seconds to start and to
# check for leaks at its exit; a process a suite pays that once for all of its
# tests, and a failure still names the test in the suite's output.
#
# Inputs: EXECUTABLE, EMULATOR (a list, may be empty), TESTS_FILE, ENVIRONMENT
# (a list), TIMEOUT (seconds for one test; a suite gets it for each of its tests).

function(vael_write_suite_tests)
  execute_process(
    COMMAND ${EMULATOR} "${EXECUTABLE}" --gtest_list_tests
    OUTPUT_VARIABLE listing
    RESULT_VARIABLE result
    TIMEOUT 60)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${EXECUTABLE} failed (${result}):\n${listing}")
  endif()

  # A suite line is "Suite." or "Prefix/Suite/0.  # TypeParam = ..."; its
  # tests follow it, indented.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites)
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(count_${suite} 0)
    elseif(line MATCHES "^  [^ ]" AND NOT suite STREQUAL "")
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endforeach()

  set(launcher "")
  foreach(part IN LISTS EMULATOR)
    string(APPEND launcher " [==[${part}]==]")
  endforeach()
  set(script "")
  foreach(suite IN LISTS suites)
    math(EXPR timeout "${TIMEOUT} * ${count_${suite}}")
    string(APPEND script
      "add_test([==[${suite}]==]${launcher} [==[${EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT ${timeout}"
      " ENVIRONMENT [==[${ENVIRONMENT}]==])\n")
    if(suite MATCHES "^DISABLED_")
      string(APPEND script "set_tests_properties([==[${suite}]==] PROPERTIES DISABLED TRUE)\n")
    endif()
  endforeach()
  file(WRITE "${TESTS_FILE}" "${script}")
endfunction()
