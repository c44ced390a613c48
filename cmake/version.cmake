# Which build of qob this is, decided at configure time.
#
# Stamped values (read by internal/version): QOB_VERSION, QOB_COMMIT and
# QOB_BUILD_DATE when given on the cmake command line (a release build sets
# them); otherwise, in a git checkout, the version from `git describe` (a
# tag v<digits>...), the commit as its first 7 hex digits with "-dirty" for
# uncommitted changes to tracked files, and the build date from
# SOURCE_DATE_EPOCH or else the commit time; without git the placeholders
# dev, unknown and unknown.
#
# Build metadata (read by core/version), as a toolchain would record it: the
# main module version "(devel)" (the tag itself when HEAD is exactly at a
# version tag) and, in a git checkout, vcs.revision (the full hash),
# vcs.time (the commit time, UTC) and vcs.modified (true or false).
#
# The build configures itself again when HEAD moves (a commit, a checkout);
# uncommitted edits show in vcs.modified after the next configure.

set(QOB_VERSION "" CACHE STRING "version stamped into qob (empty: from git, else dev)")
set(QOB_COMMIT "" CACHE STRING "commit stamped into qob (empty: from git, else unknown)")
set(QOB_BUILD_DATE "" CACHE STRING "build date stamped into qob (empty: from git, else unknown)")

set(QOB_MODULE_VERSION "(devel)")
set(QOB_VCS_REVISION "")
set(QOB_VCS_TIME "")
set(QOB_VCS_MODIFIED "")
set(_qob_describe "")

find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    OUTPUT_VARIABLE _qob_rev RESULT_VARIABLE _qob_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_qob_rc EQUAL 0 AND _qob_rev MATCHES "^[0-9a-f]+$")
    set(QOB_VCS_REVISION "${_qob_rev}")
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC
        "${GIT_EXECUTABLE}" -c log.showSignature=false show -s
        "--format=%cd" "--date=format-local:%Y-%m-%dT%H:%M:%SZ" HEAD
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      OUTPUT_VARIABLE _qob_time RESULT_VARIABLE _qob_rc
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_qob_rc EQUAL 0)
      set(QOB_VCS_TIME "${_qob_time}")
    endif()
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" status --porcelain --untracked-files=no
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      OUTPUT_VARIABLE _qob_status RESULT_VARIABLE _qob_rc
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_qob_rc EQUAL 0)
      if(_qob_status STREQUAL "")
        set(QOB_VCS_MODIFIED "false")
      else()
        set(QOB_VCS_MODIFIED "true")
      endif()
    endif()
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" describe --tags --match "v[0-9]*"
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      OUTPUT_VARIABLE _qob_describe RESULT_VARIABLE _qob_rc
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT _qob_rc EQUAL 0)
      set(_qob_describe "")
    endif()
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" describe --tags --match "v[0-9]*" --exact-match
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      OUTPUT_VARIABLE _qob_tag RESULT_VARIABLE _qob_rc
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_qob_rc EQUAL 0 AND NOT _qob_tag STREQUAL "")
      set(QOB_MODULE_VERSION "${_qob_tag}")
    endif()
    # Configure again when HEAD moves to another branch or commit.
    foreach(_qob_ref IN ITEMS HEAD logs/HEAD)
      if(EXISTS "${PROJECT_SOURCE_DIR}/.git/${_qob_ref}")
        set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY
                     CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/.git/${_qob_ref}")
      endif()
    endforeach()
  endif()
endif()

# The stamped values.
if(NOT QOB_VERSION STREQUAL "")
  set(QOB_STAMP_VERSION "${QOB_VERSION}")
elseif(NOT _qob_describe STREQUAL "")
  set(QOB_STAMP_VERSION "${_qob_describe}")
else()
  set(QOB_STAMP_VERSION "dev")
endif()

if(NOT QOB_COMMIT STREQUAL "")
  set(QOB_STAMP_COMMIT "${QOB_COMMIT}")
elseif(NOT QOB_VCS_REVISION STREQUAL "")
  string(SUBSTRING "${QOB_VCS_REVISION}" 0 7 QOB_STAMP_COMMIT)
  if(QOB_VCS_MODIFIED STREQUAL "true")
    string(APPEND QOB_STAMP_COMMIT "-dirty")
  endif()
else()
  set(QOB_STAMP_COMMIT "unknown")
endif()

if(NOT QOB_BUILD_DATE STREQUAL "")
  set(QOB_STAMP_BUILD_DATE "${QOB_BUILD_DATE}")
elseif(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  # string(TIMESTAMP) takes its time from SOURCE_DATE_EPOCH when it is set.
  string(TIMESTAMP QOB_STAMP_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
elseif(NOT QOB_VCS_TIME STREQUAL "")
  set(QOB_STAMP_BUILD_DATE "${QOB_VCS_TIME}")
else()
  set(QOB_STAMP_BUILD_DATE "unknown")
endif()

# qob_cxx_string(<out var> <text>): the text as a C++ string literal.
function(qob_cxx_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

message(STATUS "qob version ${QOB_STAMP_VERSION}, commit ${QOB_STAMP_COMMIT}, "
               "built ${QOB_STAMP_BUILD_DATE}")
