# Run by ctest through qob_add_gtest_suites (cmake -P): lists the suites (or,
# with `cases` true, the cases) of one GoogleTest program and writes the ctest
# commands that register them. Inputs: program, target, workdir, cost, cases,
# output.
#
# --gtest_list_tests prints each suite as an unindented "Suite." line (typed
# and parameterised ones followed by a "  # TypeParam = ..." comment) and each
# case under it indented by two spaces.

execute_process(COMMAND "${program}" --gtest_list_tests
  WORKING_DIRECTORY "${workdir}"
  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors)

set(script "")
macro(register name filter enabled)
  string(APPEND script
    "add_test(\"${target}.${name}\" \"${program}\" \"--gtest_filter=${filter}\")\n"
    "set_tests_properties(\"${target}.${name}\" PROPERTIES WORKING_DIRECTORY \"${workdir}\" COST ${cost}")
  if(NOT ${enabled})
    string(APPEND script " DISABLED TRUE")
  endif()
  string(APPEND script ")\n")
endmacro()

if(NOT status EQUAL 0)
  # A program that cannot list its tests still shows up, as a failing test.
  string(APPEND script "add_test(\"${target}.list\" \"${program}\" --gtest_list_tests)\n"
                       "set_tests_properties(\"${target}.list\" PROPERTIES WORKING_DIRECTORY \"${workdir}\")\n")
else()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(enabled_${suite} FALSE)
    elseif(line MATCHES "^  ([^ ]+)" AND suites)
      set(case "${CMAKE_MATCH_1}")
      set(case_on TRUE)
      if(case MATCHES "^DISABLED_" OR suite MATCHES "(^|/)DISABLED_")
        set(case_on FALSE)
      endif()
      if(case_on)
        set(enabled_${suite} TRUE)
      endif()
      if(cases)
        register("${suite}.${case}" "${suite}.${case}" case_on)
      endif()
    endif()
  endforeach()
  if(NOT cases)
    foreach(suite IN LISTS suites)
      register("${suite}" "${suite}.*" enabled_${suite})
    endforeach()
  endif()
endif()
file(WRITE "${output}" "${script}")
