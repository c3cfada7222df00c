# QvxPython.cmake: the road for CPython extension modules.
#
# Finds the build interpreter and pybind11 and offers
#
#   qvx_add_python_module(<base> SOURCES ... [LIBS ...])
#
# which builds the module <base><QVX_PY_SUFFIX> (for example simdscout311 under
# Python 3.11) into QVX_PYTHON_MODULE_DIR.
#
# The interpreter: qvx_choose_python (QvxInterpreter.cmake), else whatever
# find_package(Python3) finds on the machine.
#
# Variables set for the callers:
#   QVX_PYTHON              the interpreter used for the build
#   QVX_PY_VERSION_MAJOR    e.g. 3
#   QVX_PY_VERSION_MINOR    e.g. 11
#   QVX_PY_VERSION_TEXT     e.g. "3.11"
#   QVX_PY_SUFFIX           e.g. "311", appended to module names
#   QVX_PY_INCLUDE_DIRS     the interpreter's C headers
#   QVX_PYTHON_MODULE_DIR   where the modules are written (<build>/python)
#
# Every module target gets the compile definitions
#   QVX_PY_VERSION_TEXT="3.11", QVX_PY_SUFFIX="311",
#   QVX_PY_MODULE_NAME=<base><suffix> (a bare token, for PyInit_ names) and
#   QVX_PY_MODULE_NAME_TEXT="<base><suffix>".

# Per directory: the found packages and their imported targets are directory
# scoped, so every folder that builds modules finds them for itself.
include_guard(DIRECTORY)

set(QVX_PYTHON "" CACHE FILEPATH "Python interpreter used to build the extension modules")

include(QvxInterpreter)
qvx_choose_python(_qvx_python)

if(_qvx_python)
  # FindPython3 takes Python3_EXECUTABLE as the one interpreter to use.
  set(Python3_EXECUTABLE "${_qvx_python}" CACHE FILEPATH "Python interpreter" FORCE)
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)

set(QVX_PYTHON "${Python3_EXECUTABLE}")
set(QVX_PY_VERSION_MAJOR "${Python3_VERSION_MAJOR}")
set(QVX_PY_VERSION_MINOR "${Python3_VERSION_MINOR}")
set(QVX_PY_VERSION_TEXT "${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}")
set(QVX_PY_SUFFIX "${Python3_VERSION_MAJOR}${Python3_VERSION_MINOR}")
set(QVX_PY_INCLUDE_DIRS "${Python3_INCLUDE_DIRS}")
set(QVX_PYTHON_MODULE_DIR "${CMAKE_BINARY_DIR}/python")

# pybind11 comes from the interpreter's own site-packages (the venv).
execute_process(
  COMMAND "${Python3_EXECUTABLE}" -m pybind11 --cmakedir
  OUTPUT_VARIABLE _qvx_pybind11_dir
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_VARIABLE _qvx_pybind11_err
  RESULT_VARIABLE _qvx_pybind11_rc)
if(NOT _qvx_pybind11_rc EQUAL 0)
  message(FATAL_ERROR
    "pybind11 is not installed for ${Python3_EXECUTABLE} (${_qvx_pybind11_err}). "
    "Run scripts/setup.sh, or pass -DQVX_PYTHON=<python with pybind11>.")
endif()
set(pybind11_DIR "${_qvx_pybind11_dir}" CACHE PATH "pybind11 CMake package folder" FORCE)
find_package(pybind11 CONFIG REQUIRED)

message(STATUS "Python modules: ${Python3_EXECUTABLE} (${QVX_PY_VERSION_TEXT}, "
               "suffix ${QVX_PY_SUFFIX}), pybind11 ${pybind11_VERSION}, "
               "output ${QVX_PYTHON_MODULE_DIR}")

# qvx_add_python_module(<base> SOURCES ... [LIBS ...])
# Defines the target <base><QVX_PY_SUFFIX>; the target name is also returned
# in <base>_PY_TARGET for the caller.
function(qvx_add_python_module base)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  set(target "${base}${QVX_PY_SUFFIX}")
  pybind11_add_module(${target} MODULE ${M_SOURCES})
  target_link_libraries(${target} PRIVATE ${M_LIBS})
  target_compile_definitions(${target} PRIVATE
    QVX_PY_VERSION_TEXT="${QVX_PY_VERSION_TEXT}"
    QVX_PY_SUFFIX="${QVX_PY_SUFFIX}"
    QVX_PY_MODULE_NAME=${target}
    QVX_PY_MODULE_NAME_TEXT="${target}")
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${QVX_PYTHON_MODULE_DIR}")
  # The entry point is the module's only export; symbols of static libraries
  # linked in (cpu_features, ...) stay inside it.
  set(version_script "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  file(CONFIGURE OUTPUT "${version_script}"
       CONTENT "{\n  global: PyInit_${target};\n  local: *;\n};\n")
  target_link_options(${target} PRIVATE "-Wl,--version-script=${version_script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${version_script}")
  # The sanitizer builds run no Python: their modules are built only on request.
  if(QVX_SANITIZER_BUILD)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
  set(${base}_PY_TARGET ${target} PARENT_SCOPE)
endfunction()
