#!/usr/bin/env bash
# build.sh [CMAKE_CONFIGURE_ARGS...]: configures and builds everything.
#
# Extra arguments go to the cmake configure step, e.g.
#   scripts/build.sh -DCMAKE_BUILD_TYPE=Debug
# Knobs:
#   QVX_BUILD_DIR    build folder (default: build)
#   QVX_BUILD_JOBS   parallel build jobs (default: Ninja's choice)
#   QVX_BUILD_TARGETS  targets to build, separated by blanks (default: all)
#   QVX_UNITY_BATCH_SIZE  sources to a batch of a unity build (default: 8,
#                    or 16 where the build runs four jobs or fewer)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
BUILD_DIR=${QVX_BUILD_DIR:-build}

configure=(cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja)
# The Python modules are built for the project venv's interpreter.
if [ -x "$ROOT/.venv/bin/python" ]; then
  configure+=("-DPython3_EXECUTABLE=$ROOT/.venv/bin/python")
fi

# Each batch of a unity build (cmake/QvxUnity.cmake) parses the headers its
# files share once. A machine that compiles only a few batches at once
# gains little from many small ones, and larger batches take it about a
# quarter less processor time; on a machine of many processors the smaller
# batches end sooner. The arguments given come after, and win.
batch=8
[ "${QVX_BUILD_JOBS:-$(nproc)}" -gt 4 ] || batch=16
configure+=("-DQVX_UNITY_BATCH_SIZE=${QVX_UNITY_BATCH_SIZE:-$batch}")

echo "build: ${configure[*]} $*" >&2
"${configure[@]}" "$@"

build=(cmake --build "$BUILD_DIR")
if [ -n "${QVX_BUILD_JOBS:-}" ]; then
  build+=(-j "$QVX_BUILD_JOBS")
fi
if [ -n "${QVX_BUILD_TARGETS:-}" ]; then
  # shellcheck disable=SC2206  # the blanks separate the targets
  build+=(--target ${QVX_BUILD_TARGETS})
fi
echo "build: ${build[*]}" >&2
"${build[@]}"
