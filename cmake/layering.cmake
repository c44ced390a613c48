# qob_check_layers(directories...)
#
# Holds the direction of the tree's dependencies: fails the configuration
# when a library of one of the directories links a qob library of a layer it
# must not reach. The layers, lowest first:
#
#   core/     the shared core; links core/ only
#   webui/    the web UI kit; links core/ and webui/
#   gui/      the desktop installer; links core/ and gui/ (never internal/)
#   internal/ and qobmanual/   qob's own packages; no gui/, cmd/ or tests/
#   cmd/      the programs; anything but tests/
#
# Only direct links are checked: every library is checked, so what a library
# reaches through another obeys the rules as well. Test executables and the
# test-support libraries are not layers of the product and are left out.
function(qob_check_layers)
  foreach(dir IN LISTS ARGN)
    if(dir MATCHES "^tests/")
      continue()
    endif()
    if(dir MATCHES "^core(/|$)")
      set(allowed "^qob_core(_|$)")
    elseif(dir MATCHES "^webui(/|$)")
      set(allowed "^qob_(core|webui)(_|$)")
    elseif(dir MATCHES "^gui(/|$)")
      set(allowed "^qob_(core|gui)(_|$)")
    elseif(dir MATCHES "^(internal|qobmanual)(/|$)")
      set(allowed "^qob_(core|webui|internal|qobmanual)(_|$)")
    elseif(dir MATCHES "^cmd(/|$)")
      set(allowed "^qob_(core|webui|internal|qobmanual|cmd)(_|$)")
    else()
      message(FATAL_ERROR "qob_check_layers: ${dir} belongs to no layer")
    endif()
    get_property(targets DIRECTORY "${PROJECT_SOURCE_DIR}/${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      if(target MATCHES "_test$")
        continue()
      endif()
      get_target_property(libs ${target} LINK_LIBRARIES)
      get_target_property(ilibs ${target} INTERFACE_LINK_LIBRARIES)
      foreach(lib IN LISTS libs ilibs)
        if(lib MATCHES "^qob_" AND NOT lib MATCHES "${allowed}")
          message(FATAL_ERROR "${target} (${dir}) must not link ${lib}: "
                              "dependencies point from cmd/ to internal/ to webui/ or gui/ to core/")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()
