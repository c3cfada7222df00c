# Unity builds: with QVX_UNITY_BUILD on (the default), every target compiles
# its sources in batches, several .cpp files to one compiler run, so that the
# headers they share are parsed once a batch and the inline functions and
# templates they all use (the test framework's, the standard library's,
# boost's, the host's) are compiled once a batch instead of once a file. The
# header checks compile every header on its own in any build, so that each
# keeps including what it uses; -DQVX_UNITY_BUILD=OFF compiles every file on
# its own.
#
# GCC takes the .cpp files of a batch for headers, and warns of every type in
# them that uses an unnamed namespace (-Wsubobject-linkage): in a batch that
# warning says nothing, and it is off there.
set(QVX_UNITY_BATCH_SIZE 8 CACHE STRING "Sources to a batch in a unity build")
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${QVX_UNITY_BATCH_SIZE})
if(QVX_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  add_compile_options(-Wno-subobject-linkage)
endif()

# qvx_compile_alone(<source>...): sources that declare a file-local name
# (in an unnamed namespace, or a using-declaration at file scope) that another
# source of the same target declares too; in a unity build they compile on
# their own, outside the batches.
function(qvx_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
