# qvx_add_header_check(<name> BASE <dir> HEADERS ... [LIBS ...])
#
# Checks that every header compiles on its own: for each header a generated
# source that includes it twice (the second time tests its include guard) and
# nothing else, all compiled into the object library <name>, which the normal
# build builds. A header that leans on what its includer happened to include
# first fails the build here. Headers are named relative to BASE, as their
# users include them; LIBS give the include paths and definitions they need.
function(qvx_add_header_check name)
  cmake_parse_arguments(H "" "BASE" "HEADERS;LIBS" ${ARGN})
  set(sources)
  foreach(header IN LISTS H_HEADERS)
    file(RELATIVE_PATH rel "${H_BASE}" "${header}")
    string(MAKE_C_IDENTIFIER "${rel}" id)
    set(source "${CMAKE_CURRENT_BINARY_DIR}/${name}/${id}.cpp")
    # Written only when its text changes, so a configure rebuilds nothing.
    file(CONFIGURE OUTPUT "${source}"
         CONTENT "// Generated: ${rel} compiles on its own.\n#include \"${rel}\"\n#include \"${rel}\"\n")
    list(APPEND sources "${source}")
  endforeach()
  add_library(${name} OBJECT ${sources})
  target_link_libraries(${name} PRIVATE ${H_LIBS})
  # What counts is that each compiles: no optimisation and no debug
  # information, which cost most of the time of those that instantiate
  # templates (the archive test helpers' export records).
  target_compile_options(${name} PRIVATE -O0 -g0)
  # Each header in a compiler run of its own, in a unity build too.
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
endfunction()
