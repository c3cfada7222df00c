# qvx_plugin_objects(<target>): compiles a target's sources as plug-in code:
# hidden symbols (inline ones too) and no STB_GNU_UNIQUE symbols (below). An
# object library given to a plug-in as $<TARGET_OBJECTS:...> needs them too.
function(qvx_plugin_objects target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${target} PRIVATE -fno-gnu-unique)
endfunction()

# qvx_add_plugin(<name> SOURCES ... [LIBS ...] [EXPORTS ...] [ARCHIVE_RECORDS])
#
# A plug-in is a shared library that the host's plug-in manager opens by name
# (lib<name>.so) and closes again. Its dynamic symbol table holds
# createPlugin, the C names listed in EXPORTS, and nothing else: a version
# script makes every other symbol local, those that the headers of Arrow,
# Parquet, Boost and the standard library and the static libraries linked in
# (the ClickHouse client) would give default visibility included. No other
# library can then bind to a copy of ours: a library that did (libarrow bound
# its type information to colwriter's copies) would keep the plug-in mapped
# after dlclose.
#
# ARCHIVE_RECORDS: the plug-in carries archive bodies, and also exports boost's
# serialization records (singletons, serializers, type records), which
# quanvex/serialization/BoostSerialization.h declares with default visibility.
# Their instances for host types must stay dynamic symbols, so that the
# plug-in's references bind to the host's copies (one per process) and the
# plug-in's own copies, unused, leave with it; the instances for the
# plug-in's own hidden classes are hidden and stay inside.
#
# Template singletons would become STB_GNU_UNIQUE, which dlclose never
# unloads: plug-ins are compiled with -fno-gnu-unique.
function(qvx_add_plugin name)
  cmake_parse_arguments(P "ARCHIVE_RECORDS" "" "SOURCES;LIBS;EXPORTS" ${ARGN})
  add_library(${name} SHARED ${P_SOURCES})
  target_link_libraries(${name} PRIVATE quanvex ${P_LIBS})
  qvx_plugin_objects(${name})

  set(global "createPlugin;")
  foreach(symbol IN LISTS P_EXPORTS)
    string(APPEND global " ${symbol};")
  endforeach()
  if(P_ARCHIVE_RECORDS)
    string(APPEND global "\n    extern \"C++\" {\n      *boost::archive::*;\n"
                         "      *boost::serialization::*;\n    };")
  endif()
  set(version_script "${CMAKE_CURRENT_BINARY_DIR}/${name}.map")
  file(CONFIGURE OUTPUT "${version_script}"
       CONTENT "{\n  global:\n    ${global}\n  local: *;\n};\n")
  target_link_options(${name} PRIVATE -Wl,--no-undefined "-Wl,--version-script=${version_script}")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${version_script}")
endfunction()

# qvx_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [ALONE filter])
# ALONE (a gtest filter) names the tests that run with no other test beside
# them (ctest's RUN_SERIAL): those that measure what the test server as a
# whole does while they run, which the other tests' work would add to.
function(qvx_add_gtest name)
  cmake_parse_arguments(T "" "ALONE" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # Test programs compile with less optimisation than the libraries they test
  # (a later -O wins): they build in a fraction of the time, mostly spent on
  # test bodies and templates, while the code under test keeps its own flags.
  # The sanitizer builds, whose instrumentation multiplies the optimiser's
  # work, compile them without optimisation.
  if(QVX_SANITIZER_BUILD)
    target_compile_options(${name} PRIVATE -O0)
  else()
    target_compile_options(${name} PRIVATE -O1)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(T_ALONE)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_FILTER "-${T_ALONE}"
                         PROPERTIES LABELS "${T_LABELS}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_FILTER "${T_ALONE}"
                         PROPERTIES LABELS "${T_LABELS}" RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                         PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
