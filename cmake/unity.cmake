# qob_unity(<target>)
#
# With QOB_UNITY on, compiles the target's own .cpp files in batches of
# QOB_UNITY_BATCH: each batch is one generated translation unit that includes
# its files by their path from the source root, so that the compiler parses
# the shared headers once per batch instead of once per file. The generated
# files name no absolute path, so they are the same in every checkout and a
# compiler cache shared by several checkouts serves them all. Generated
# sources (embedded files) stay on their own.
#
# Files of one batch share a translation unit: names in their anonymous
# namespaces must differ, and g++'s -Wsubobject-linkage (which takes every
# included .cpp for a header) is off for batched targets.
set(QOB_UNITY_BATCH 8 CACHE STRING "Source files per translation unit when QOB_UNITY is on")

function(qob_unity target)
  if(NOT QOB_UNITY)
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(batchable "")
  set(kept "")
  foreach(src IN LISTS sources)
    get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${dir}")
    get_source_file_property(generated "${path}" TARGET_DIRECTORY ${target} GENERATED)
    # A file marked SKIP_UNITY_BUILD_INCLUSION stays a translation unit (and
    # an object) of its own.
    get_source_file_property(alone "${path}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(path MATCHES "\\.cpp$" AND NOT generated AND NOT alone)
      list(APPEND batchable "${path}")
    else()
      list(APPEND kept "${src}")
    endif()
  endforeach()
  list(LENGTH batchable count)
  if(count LESS 2)
    return()
  endif()

  # The batches replace the files in the target's own list (other targets of
  # the directory may still compile a file on its own).
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  set(content "")
  set(in_batch 0)
  set(batch 0)
  foreach(path IN LISTS batchable)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${path}")
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL QOB_UNITY_BATCH)
      _qob_unity_write(${target} ${batch} "${content}")
      math(EXPR batch "${batch} + 1")
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    _qob_unity_write(${target} ${batch} "${content}")
  endif()

  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# Writes batch <n> of <target> (only when its content changes, so that an
# unchanged batch is not compiled again) and adds it to the target.
function(_qob_unity_write target n content)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_unity_${n}.cpp")
  file(CONFIGURE OUTPUT "${out}" CONTENT "${content}" @ONLY)
  target_sources(${target} PRIVATE "${out}")
endfunction()
