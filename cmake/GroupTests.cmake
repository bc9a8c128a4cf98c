# Run after a test program is linked (cmake -P): lists its GoogleTest cases
# and writes CTEST_FILE with one ctest entry per group of at most GROUP_SIZE
# cases of one suite, named "<Suite>" or "<Suite>/<n>". Each case in its own
# process, as gtest_discover_tests has it, costs a sanitizer start-up (about
# a second) per case; a group pays it once, and a long suite still spreads
# over several entries that ctest runs side by side.
#
# Inputs: TEST_EXECUTABLE, CTEST_FILE, GROUP_SIZE, WORKING_DIR, SOURCE_DIR.
# ctest names must be unique across programs: tools/test-all.sh refuses a
# suite name used by two of them.
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  RESULT_VARIABLE listed
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  TIMEOUT 120)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${listed}):\n${listing}${listing_errors}")
endif()

# Suites in the order listed; a case name without its "  # GetParam() = ..."
# comment. DISABLED_ cases are left out: gtest itself says they exist.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} "")
  elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
    set(name "${CMAKE_MATCH_1}")
    if(NOT name MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
      list(APPEND cases_${suite} "${suite}.${name}")
    endif()
  endif()
endforeach()

set(out "")
foreach(suite IN LISTS suites)
  list(LENGTH cases_${suite} count)
  if(count EQUAL 0)
    continue()
  endif()
  math(EXPR groups "(${count} + ${GROUP_SIZE} - 1) / ${GROUP_SIZE}")
  # Even groups: 17 cases in threes of 6, 6 and 5, not 8, 8 and 1.
  math(EXPR per "(${count} + ${groups} - 1) / ${groups}")
  set(index 0)
  set(group 1)
  while(index LESS count)
    list(SUBLIST cases_${suite} ${index} ${per} members)
    list(JOIN members ":" filter)
    if(groups EQUAL 1)
      set(entry "${suite}")
    else()
      set(entry "${suite}/${group}")
    endif()
    string(APPEND out
      "add_test([==[${entry}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${entry}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
      " ENVIRONMENT [==[FENNDB_SOURCE_DIR=${SOURCE_DIR}]==])\n")
    math(EXPR index "${index} + ${per}")
    math(EXPR group "${group} + 1")
  endwhile()
endforeach()
file(WRITE "${CTEST_FILE}" "${out}")
