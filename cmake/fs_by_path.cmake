# qob_allow_fs_by_path()
#
# base::fs's writers by path (core/base/fs_by_path.hpp) are for the walker's
# own library and for test code: this defines the macro that header asks for
# (QOB_FS_BY_PATH) on every test-only target of the tree, which is every
# target whose name ends in _test and every target made under tests/ or
# bench/. qob_core_base defines it for itself. Called once, deferred to the
# end of the top directory (qob_library.cmake), so that it sees the targets
# of every directory, whoever made them.
function(qob_allow_fs_by_path)
  set(dirs "${PROJECT_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
        continue()
      endif()
      if(target MATCHES "_test$" OR rel MATCHES "^(tests|bench)(/|$)")
        target_compile_definitions(${target} PRIVATE QOB_FS_BY_PATH)
      endif()
    endforeach()
  endwhile()
endfunction()
