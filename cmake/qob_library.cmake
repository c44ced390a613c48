# qob_library([DEPS targets...] [TEST_DEPS targets...])
#
# Declares the library of the current directory: qob_<path with underscores>,
# built from every *.cpp file that is not a test. The *_test.cpp files form
# one GoogleTest executable, <library>_test, run from the directory itself so
# that tests find their testdata/ by a relative path.
function(qob_library)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" name "qob_${rel}")

  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(tests ${sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")

  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  qob_unity(${name})

  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    qob_unity(${name}_test)
    qob_add_gtest_suites(${name}_test WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
endfunction()

include("${CMAKE_CURRENT_LIST_DIR}/fs_by_path.cmake")
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL qob_allow_fs_by_path)
