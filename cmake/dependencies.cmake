# Every dependency comes from Debian's packages (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# The small C and C++ libraries are linked statically where Debian ships
# their archives: every shared library costs each start of a program the
# loader's mapping and symbol lookups, and qob is started again and again
# (tests, shell completion, the terminal UI's hand-overs, the installer).
function(qob_prefer_static target archive)
  find_library(qob_static_${archive} NAMES ${archive} NO_CACHE)
  if(qob_static_${archive})
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES
                          "${qob_static_${archive}};Threads::Threads")
  endif()
endfunction()
find_package(Threads REQUIRED)
qob_prefer_static(PkgConfig::RE2 libre2.a)
qob_prefer_static(PkgConfig::UTF8PROC libutf8proc.a)
qob_prefer_static(PkgConfig::YAML libyaml.a)
qob_prefer_static(PkgConfig::SODIUM libsodium.a)

# The web UI's logic-less templates: kainjow's single-header Mustache
# (libkainjow-mustache-dev), which ships neither a CMake package nor a
# pkg-config file. The header states its version on its first lines; the
# layout kit is written against 4.1.
find_path(KAINJOW_MUSTACHE_INCLUDE_DIR kainjow/mustache.hpp REQUIRED)
file(STRINGS "${KAINJOW_MUSTACHE_INCLUDE_DIR}/kainjow/mustache.hpp" kainjow_mustache_banner
     REGEX "Mustache v[0-9]" LIMIT_COUNT 1)
string(REGEX MATCH "[0-9]+(\\.[0-9]+)+" KAINJOW_MUSTACHE_VERSION "${kainjow_mustache_banner}")
if(NOT KAINJOW_MUSTACHE_VERSION OR KAINJOW_MUSTACHE_VERSION VERSION_LESS 4.1)
  message(FATAL_ERROR "kainjow/mustache.hpp 4.1 or later is needed, found "
                      "'${KAINJOW_MUSTACHE_VERSION}' in ${KAINJOW_MUSTACHE_INCLUDE_DIR}")
endif()
message(STATUS "Found kainjow Mustache ${KAINJOW_MUSTACHE_VERSION}")
add_library(kainjow::mustache INTERFACE IMPORTED)
target_include_directories(kainjow::mustache INTERFACE "${KAINJOW_MUSTACHE_INCLUDE_DIR}")
