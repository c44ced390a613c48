# qob_add_gtest_suites(<target> WORKING_DIRECTORY <dir> [COST <n>] [CASES])
#
# Registers the GoogleTest program <target> with ctest as one test per test
# suite, named <target>.<Suite> and run as `<program> --gtest_filter=<Suite>.*`
# from <dir>. One process per suite, not per case: a sanitizer program costs a
# noticeable part of a second to start, and a suite's SetUpTestSuite (a
# registry, a server) is then set up once for all its cases, as written.
#
# The suites are listed when ctest starts, by running the program with
# --gtest_list_tests, and listed again only when the program is newer than the
# list (or than this file or the listing script). A suite whose cases are all disabled is registered as disabled.
# CASES registers one test per case instead (<target>.<Suite>.<Case>), for
# programs whose every case runs long (the crash drivers), so that their
# cases run side by side.
function(qob_add_gtest_suites target)
  cmake_parse_arguments(ARG "CASES" "WORKING_DIRECTORY;COST" "" ${ARGN})
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(qob_program \"$<TARGET_FILE:${target}>\")
set(qob_list \"${list_file}\")
if(NOT EXISTS \"\${qob_list}\" OR \"\${qob_program}\" IS_NEWER_THAN \"\${qob_list}\"
   OR \"\${CMAKE_CURRENT_LIST_FILE}\" IS_NEWER_THAN \"\${qob_list}\"
   OR \"${PROJECT_SOURCE_DIR}/cmake/gtest_suites_list.cmake\" IS_NEWER_THAN \"\${qob_list}\")
  execute_process(COMMAND \"${CMAKE_COMMAND}\"
    -D \"program=\${qob_program}\" -D \"target=${target}\"
    -D \"workdir=${ARG_WORKING_DIRECTORY}\" -D \"cost=${ARG_COST}\" -D \"cases=${ARG_CASES}\"
    -D \"output=\${qob_list}\"
    -P \"${PROJECT_SOURCE_DIR}/cmake/gtest_suites_list.cmake\")
endif()
include(\"\${qob_list}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
