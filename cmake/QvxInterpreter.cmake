# QvxInterpreter.cmake: which Python interpreter the build asks, for the
# extension modules (QvxPython.cmake) and for the Arrow and Parquet libraries
# of its pyarrow wheel (QvxArrow.cmake), so that both always agree.
#
#   qvx_choose_python(<var>)
#
# sets <var> to the first of
#   1. -DQVX_PYTHON=/path/to/python
#   2. ${CMAKE_SOURCE_DIR}/.venv/bin/python (the project venv of scripts/setup.sh)
#   3. -DPython3_EXECUTABLE=/path/to/python
# or to "" when none is given: the caller then takes whatever
# find_package(Python3) finds on the machine.
include_guard(GLOBAL)

function(qvx_choose_python var)
  if(QVX_PYTHON)
    set(python "${QVX_PYTHON}")
  elseif(EXISTS "${CMAKE_SOURCE_DIR}/.venv/bin/python")
    set(python "${CMAKE_SOURCE_DIR}/.venv/bin/python")
  elseif(Python3_EXECUTABLE)
    set(python "${Python3_EXECUTABLE}")
  else()
    set(python "")
  endif()
  set(${var} "${python}" PARENT_SCOPE)
endfunction()
