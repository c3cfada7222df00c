# QvxArrow.cmake: Arrow and Parquet C++ from the pyarrow wheel of the build
# interpreter.
#
# The wheel ships the headers and libarrow.so.<N> / libparquet.so.<N>, but no
# CMake package and no unversioned .so links, so the libraries are imported by
# full path. Defines the global imported targets
#
#   qvx::arrow     libarrow   (headers of the wheel on its include path)
#   qvx::parquet   libparquet (links qvx::arrow)
#
# and the variables
#
#   QVX_ARROW_PYTHON        the interpreter that was asked
#   QVX_ARROW_VERSION       e.g. 21.0.0
#   QVX_ARROW_INCLUDE_DIR   pyarrow.get_include()
#   QVX_ARROW_LIBRARY_DIR   the folder of the libraries
#
# The wheel's folder is not on the loader's path. CMake puts the folder of a
# library imported by full path on the build run path of every target that
# links it; installed targets get it with INSTALL_RPATH_USE_LINK_PATH.
#
# The interpreter is the one the Python modules are built for
# (QvxInterpreter.cmake), or else whatever find_package(Python3) finds.
#
# At configure time a small program is built, linked and run against both
# libraries with our compiler flags, so that a wheel built for the other
# std::string ABI stops the configuration with a clear message instead of
# undefined symbols when a plug-in is loaded.

if(TARGET qvx::arrow)
  return()
endif()

include(QvxInterpreter)
qvx_choose_python(QVX_ARROW_PYTHON)
if(NOT QVX_ARROW_PYTHON)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(QVX_ARROW_PYTHON "${Python3_EXECUTABLE}")
endif()

execute_process(
  COMMAND "${QVX_ARROW_PYTHON}" -c
          "import pyarrow as pa; print(pa.__version__); print(pa.get_include()); print(pa.get_library_dirs()[0])"
  OUTPUT_VARIABLE _qvx_arrow_out
  ERROR_VARIABLE _qvx_arrow_err
  RESULT_VARIABLE _qvx_arrow_rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _qvx_arrow_rc EQUAL 0)
  message(FATAL_ERROR
    "pyarrow is not importable by ${QVX_ARROW_PYTHON}: ${_qvx_arrow_err}"
    "Run scripts/setup.sh, or pass -DQVX_PYTHON=<python with pyarrow>.")
endif()
string(REPLACE "\n" ";" _qvx_arrow_out "${_qvx_arrow_out}")
list(GET _qvx_arrow_out 0 QVX_ARROW_VERSION)
list(GET _qvx_arrow_out 1 QVX_ARROW_INCLUDE_DIR)
list(GET _qvx_arrow_out 2 QVX_ARROW_LIBRARY_DIR)

# The versioned file names: libarrow.so.2100 for Arrow 21.0.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _qvx_arrow_mm "${QVX_ARROW_VERSION}")
math(EXPR _qvx_arrow_so "${CMAKE_MATCH_1} * 100 + ${CMAKE_MATCH_2}")

function(_qvx_arrow_import target libname)
  set(soname "lib${libname}.so.${_qvx_arrow_so}")
  set(path "${QVX_ARROW_LIBRARY_DIR}/${soname}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "pyarrow ${QVX_ARROW_VERSION} has no ${path}")
  endif()
  add_library(${target} SHARED IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${path}"
    IMPORTED_SONAME "${soname}"
    INTERFACE_INCLUDE_DIRECTORIES "${QVX_ARROW_INCLUDE_DIR}")
endfunction()

_qvx_arrow_import(qvx::arrow arrow)
_qvx_arrow_import(qvx::parquet parquet)
set_property(TARGET qvx::parquet APPEND PROPERTY INTERFACE_LINK_LIBRARIES qvx::arrow)

# Cached, so that a second include from another folder sees them too.
foreach(var QVX_ARROW_PYTHON QVX_ARROW_VERSION QVX_ARROW_INCLUDE_DIR QVX_ARROW_LIBRARY_DIR)
  set(${var} "${${var}}" CACHE INTERNAL "")
endforeach()

# --- std::string ABI check -----------------------------------------------------
# Arrow's API passes std::string everywhere, so a program that builds a status
# text through the library only links and runs when both sides agree.
if(NOT QVX_ARROW_ABI_CHECKED STREQUAL "${QVX_ARROW_LIBRARY_DIR};${CMAKE_CXX_FLAGS}")
  set(_qvx_arrow_src "${CMAKE_BINARY_DIR}/CMakeFiles/qvx_arrow_abi_check.cpp")
  file(WRITE "${_qvx_arrow_src}" [=[
#include <arrow/api.h>
#include <parquet/properties.h>
#include <iostream>
#include <string>
int main() {
    std::string text = arrow::Status::IOError("abi check").ToString();
    std::string created_by = parquet::WriterProperties::Builder().build()->created_by();
    std::cout << arrow::GetBuildInfo().version_string << "\n";
    return text == "IOError: abi check" && !created_by.empty() ? 0 : 1;
}
]=])
  get_directory_property(_qvx_arrow_defs COMPILE_DEFINITIONS)
  list(TRANSFORM _qvx_arrow_defs PREPEND "-D")
  try_run(_qvx_arrow_run _qvx_arrow_compiled
    "${CMAKE_BINARY_DIR}/CMakeFiles/qvx_arrow_abi_check"
    "${_qvx_arrow_src}"
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${QVX_ARROW_INCLUDE_DIR}"
                "-DCMAKE_BUILD_RPATH=${QVX_ARROW_LIBRARY_DIR}"
    COMPILE_DEFINITIONS ${_qvx_arrow_defs}
    LINK_LIBRARIES "${QVX_ARROW_LIBRARY_DIR}/libparquet.so.${_qvx_arrow_so}"
                   "${QVX_ARROW_LIBRARY_DIR}/libarrow.so.${_qvx_arrow_so}"
    CXX_STANDARD 17
    COMPILE_OUTPUT_VARIABLE _qvx_arrow_compile_out
    RUN_OUTPUT_VARIABLE _qvx_arrow_run_out)
  if(NOT _qvx_arrow_compiled OR NOT _qvx_arrow_run EQUAL 0)
    # Name the ABI of each side, which is what goes wrong in practice.
    file(WRITE "${_qvx_arrow_src}.abi.cpp"
         "#include <string>\nint main() { return _GLIBCXX_USE_CXX11_ABI; }\n")
    try_run(_qvx_abi_ours _qvx_abi_compiled "${CMAKE_BINARY_DIR}/CMakeFiles/qvx_arrow_abi_ours"
            "${_qvx_arrow_src}.abi.cpp" COMPILE_DEFINITIONS ${_qvx_arrow_defs})
    file(STRINGS "${QVX_ARROW_LIBRARY_DIR}/libarrow.so.${_qvx_arrow_so}" _qvx_cxx11
         REGEX "__cxx11" LIMIT_COUNT 1)
    if(_qvx_cxx11)
      set(_qvx_theirs "the C++11 std::string ABI (_GLIBCXX_USE_CXX11_ABI=1)")
    else()
      set(_qvx_theirs "the old std::string ABI (_GLIBCXX_USE_CXX11_ABI=0)")
    endif()
    message(FATAL_ERROR
      "Arrow ${QVX_ARROW_VERSION} from ${QVX_ARROW_LIBRARY_DIR} cannot be used by this build.\n"
      "The wheel was built with ${_qvx_theirs}; this build compiles with "
      "_GLIBCXX_USE_CXX11_ABI=${_qvx_abi_ours}. Build with the same ABI as the wheel "
      "(check CMAKE_CXX_FLAGS) or use a pyarrow built for it.\n"
      "Test program: compiled=${_qvx_arrow_compiled} run=${_qvx_arrow_run}\n"
      "${_qvx_arrow_run_out}\n${_qvx_arrow_compile_out}")
  endif()
  string(STRIP "${_qvx_arrow_run_out}" _qvx_arrow_run_out)
  message(STATUS "Arrow ${_qvx_arrow_run_out} and Parquet from ${QVX_ARROW_LIBRARY_DIR} "
                 "(std::string ABI checked)")
  set(QVX_ARROW_ABI_CHECKED "${QVX_ARROW_LIBRARY_DIR};${CMAKE_CXX_FLAGS}"
      CACHE INTERNAL "Arrow libraries whose std::string ABI matched the build")
endif()
