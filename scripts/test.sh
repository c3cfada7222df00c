#!/usr/bin/env bash
# test.sh: sets up, builds and runs every test.
#
#   1. scripts/setup.sh                      Debian packages and the venv
#   2. scripts/check-format.sh               the layout of .clang-format
#      scripts/build.sh                      build/
#   3. ctest over build/ and pytest over the Python tests, both with a
#      private ClickHouse server (scripts/with-clickhouse.sh)
#   4. sanitizer pass: build-asan/ with -DQVX_SANITIZE=ON (AddressSanitizer
#      and UndefinedBehaviorSanitizer) and ctest over it, again with a
#      private server of its own
#   5. thread pass: build-tsan/ with -DQVX_TSAN=ON (ThreadSanitizer), only
#      the tests of code that runs work on the pool or on threads of its own:
#      the host's (thread pool, parallel-for, resource pool), the connection
#      pool's, the ledgerlink drivers' and factor store's, curvepack's and the
#      Arrow views' (TSAN_TARGETS below), and ctest over them with a private
#      server
#   6. fuzz run: scripts/fuzz.sh, the wire decoder's libFuzzer target for a
#      bounded number of inputs (QVX_FUZZ_RUNS)
#
# Steps 3 to 6 overlap: the build of each later pass (and the fuzz run) goes
# beside the tests of the pass before it, at the lowest CPU priority, and
# takes the processor time that the tests leave idle while they wait:
#
#   tests of build/        beside  the build of build-asan/
#   tests of build-asan/   beside  the build of build-tsan/
#   tests of build-tsan/   beside  the fuzz run
#
# The tests of a pass start when their build has ended. A step beside the
# tests prints its output when it ends, and its processor time in the summary.
#
# Prints a summary and exits non-zero when any step failed.
# Knobs:
#   QVX_SKIP_ASAN=1       leave out the sanitizer pass (step 4)
#   QVX_SKIP_TSAN=1       leave out the thread pass (step 5)
#   QVX_SKIP_FUZZ=1       leave out the fuzz run (step 6)
#   QVX_TEST_TIMEOUT      per-test time limit of ctest in seconds (default 600)
#   QVX_TEST_JOBS         parallel ctest jobs (default: nproc)
#   QVX_TSAN_TEST_JOBS    parallel ctest jobs of the thread pass (default:
#                         twice QVX_TEST_JOBS)
# Extra arguments go to the cmake configure step of both builds.
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
JOBS=${QVX_TEST_JOBS:-$(nproc)}
# The thread pass's tests mostly wait (on their server, pool workers and
# time-outs): one job keeps a processor about a third busy. Twice the jobs
# keep the machine busy, and the fuzz run beside them takes what is left.
TSAN_JOBS=${QVX_TSAN_TEST_JOBS:-$((JOBS * 2))}
TIMEOUT=${QVX_TEST_TIMEOUT:-600}

# --- inner mode: runs under with-clickhouse.sh -------------------------------------
# test.sh --inside BUILD_DIR STATUS_FILE RUN_PYTEST [CTEST_ARGS...]
# Runs ctest over BUILD_DIR (and pytest when RUN_PYTEST is 1) and writes one
# "name rc seconds" line per run into STATUS_FILE.
if [ "${1:-}" = --inside ]; then
  build_dir=$2 status_file=$3 run_pytest=$4
  shift 4
  rc_all=0

  echo "test: ClickHouse at ${QVX_CH_HOST:-?}:${QVX_CH_PORT:-?}" >&2
  t0=$SECONDS
  ctest --test-dir "$build_dir" --output-on-failure -j"$JOBS" --timeout "$TIMEOUT" "$@"
  rc=$?
  # The summary names the tests that failed: the output above them may be
  # long, and a log cut to its end shows only the summary.
  failed=""
  if [ "$rc" -ne 0 ] && [ -s "$build_dir/Testing/Temporary/LastTestsFailed.log" ]; then
    failed="failed: $(cut -d: -f2- "$build_dir/Testing/Temporary/LastTestsFailed.log" | tr '\n' ' ')"
  fi
  echo "ctest:$build_dir $rc $((SECONDS - t0)) $failed" >> "$status_file"
  [ "$rc" -eq 0 ] || rc_all=1

  if [ "$run_pytest" = 1 ]; then
    t0=$SECONDS
    QVX_BUILD_DIR=$ROOT/$build_dir "$ROOT/.venv/bin/python" -m pytest
    rc=$?
    if [ "$rc" -eq 5 ]; then
      echo "test: pytest collected no tests" >&2
      rc=0
    fi
    echo "pytest:$build_dir $rc $((SECONDS - t0))" >> "$status_file"
    [ "$rc" -eq 0 ] || rc_all=1
  fi
  exit "$rc_all"
fi

# --- outer mode ------------------------------------------------------------------------
SUMMARY=()
FAILED=0

record() {  # record NAME RC SECONDS [NOTE]
  local verdict=ok
  [ "$2" -eq 0 ] || { verdict="FAILED (exit $2)"; FAILED=1; }
  SUMMARY+=("$(printf '%-24s %-18s %5ss%s' "$1" "$verdict" "$3" "${4:+  $4}")")
}

step() {  # step NAME CMD...: runs CMD and records its result
  local name=$1 t0=$SECONDS rc
  shift
  echo >&2
  echo "==== $name: $*" >&2
  "$@"
  rc=$?
  record "$name" "$rc" "$((SECONDS - t0))"
  return "$rc"
}

# A step beside the tests: a build (or the fuzz run) at the lowest CPU
# priority, so that it takes the processor time that the tests leave idle
# while they wait on their servers, relays and time-outs, and the tests run as
# fast as alone. Once those tests have ended it goes back to the normal
# priority (where the user may raise it again: as root), so that on a machine
# busy with other work it gets its fair share, as the steps one after the
# other did. It runs in a session of its own (its process group), which is
# stopped when this script ends first. Its output goes into a file and is
# printed whole when it ends, after the tests' own output.
BG_PID="" BG_NAME="" BG_LOG="" BG_STATUS=""
bg_start() {  # bg_start NAME CMD...
  BG_NAME=$1
  shift
  BG_LOG=$(mktemp)
  BG_STATUS=$(mktemp)
  echo >&2
  echo "==== $BG_NAME (beside the tests, at nice 19; output when it ends): $*" >&2
  (
    t0=$SECONDS
    setsid nice -n 19 "$@" > "$BG_LOG" 2>&1 &
    echo "$!" > "$BG_STATUS.group"
    wait "$!"
    rc=$?
    # The processor time it took (its children's user and system time).
    # times runs in this shell: in a pipe or a command substitution it would
    # count the children of a fresh subshell, which has none.
    times > "$BG_STATUS.times"
    cpu=$(awk 'NR == 2 {
      for (i = 1; i <= 2; i++) { split($i, p, "m"); s += p[1] * 60 + p[2] }
      printf "%.0f", s }' "$BG_STATUS.times")
    echo "$rc $((SECONDS - t0)) $cpu" > "$BG_STATUS"
  ) &
  BG_PID=$!
}

bg_group() {  # the process group of the step of bg_start, once it has started
  [ -n "$BG_PID" ] || return 1
  local _
  for _ in $(seq 50); do
    [ ! -s "$BG_STATUS.group" ] || break
    kill -0 "$BG_PID" 2> /dev/null || break
    sleep 0.1
  done
  [ -s "$BG_STATUS.group" ] && cat "$BG_STATUS.group"
}

bg_wait() {  # waits for the step of bg_start, prints its output, records it
  local rc=1 secs=0 cpu="" group
  if group=$(bg_group); then
    renice -n 0 -g "$group" > /dev/null 2>&1 || true
  fi
  wait "$BG_PID"
  read -r rc secs cpu < "$BG_STATUS" || { rc=1; secs=0; }
  echo >&2
  echo "==== $BG_NAME: output" >&2
  cat "$BG_LOG" >&2
  record "$BG_NAME" "$rc" "$secs" "beside the tests, ${cpu:-?}s of processor time"
  rm -f "$BG_LOG" "$BG_STATUS" "$BG_STATUS.group" "$BG_STATUS.times"
  BG_PID=""
  return "$rc"
}

bg_stop() {  # on an early exit: stops the step of bg_start
  local group
  if group=$(bg_group); then
    kill -TERM -- "-$group" 2> /dev/null
  fi
  [ -z "$BG_PID" ] || rm -f "$BG_LOG" "$BG_STATUS" "$BG_STATUS.group" "$BG_STATUS.times"
}
trap bg_stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs the tests of one build tree with a private ClickHouse server.
run_tests() {  # run_tests BUILD_DIR RUN_PYTEST [CTEST_ARGS...]
  local build_dir=$1 run_pytest=$2 status_file rc t0=$SECONDS
  shift 2
  status_file=$(mktemp)
  echo >&2
  echo "==== tests of $build_dir (private ClickHouse server)" >&2
  bash "$ROOT/scripts/with-clickhouse.sh" \
    bash "$ROOT/scripts/test.sh" --inside "$build_dir" "$status_file" "$run_pytest" "$@"
  rc=$?
  if [ -s "$status_file" ]; then
    local name step_rc secs note
    while read -r name step_rc secs note; do
      record "$name" "$step_rc" "$secs" "$note"
    done < "$status_file"
    # The wrapper's own failure (e.g. stopping the server) with passing tests.
    if [ "$rc" -ne 0 ] && ! awk '$2 != 0 {bad=1} END {exit !bad}' "$status_file"; then
      record "clickhouse:$build_dir" "$rc" "$((SECONDS - t0))"
    fi
  else
    # Nothing ran: the private server did not come up.
    record "clickhouse:$build_dir" "$(( rc == 0 ? 1 : rc ))" "$((SECONDS - t0))"
  fi
  rm -f "$status_file"
}

summary() {
  echo >&2
  echo "==================== test summary ====================" >&2
  local line
  for line in "${SUMMARY[@]}"; do
    echo "  $line" >&2
  done
  if [ "$FAILED" -eq 0 ]; then
    echo "  ALL PASSED (${SECONDS}s)" >&2
  else
    echo "  SOME STEPS FAILED (${SECONDS}s)" >&2
  fi
  echo "=======================================================" >&2
}

skipped() {  # skipped NAME WHY
  SUMMARY+=("$(printf '%-24s %s' "$1" "skipped ($2)")")
}

# The sanitizer builds compile with line tables only (-g1): reports keep
# their file and line. The address and undefined-behaviour pass compiles
# without optimisation: its instrumentation makes the optimiser's work about
# twice as long as the code runs slower, and its tests run in a few minutes
# all the same. The thread pass keeps -O1, since its checker slows every
# memory access of unoptimised code far more, and builds fewer programs.
# Like the normal build, both compile in batches of files (a unity build:
# cmake/QvxUnity.cmake).
ASAN_FLAGS="-O0 -g1 -DNDEBUG"
TSAN_FLAGS="-O1 -g1 -DNDEBUG"

# The thread pass builds only the programs whose tests run threads against
# each other: the host's (pool, parallel-for, resource pool), the connection
# pool's, the drivers', the factor store's (which loads and saves the values
# of many stocks on the pool), curvepack's (whose indicators and ranks
# calculate on the pool), the Arrow views' (whose views fill their tables
# from the pool) and colwriter's (whose writers encode columns on threads of
# their own). Only their tests run; the other programs are not built, and
# ctest's placeholders for them are left out.
TSAN_TARGETS="quanvex_tests common_clickhouse_tests ledgerlink_tests ledgerlink_factor_tests
              curvepack_tests curvepack_rank_tests curvepack_archive_tests gridlens_tests
              colwriter_tests"

# Leaks and undefined behaviour fail the tests of the sanitizer pass; a data
# race or a lock-order inversion fails its test at the first report. Each
# sanitizer reads only its own variable.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

built=0
if step setup bash scripts/setup.sh; then
  # A layout that .clang-format would change fails the run; the tests still run.
  step format bash scripts/check-format.sh
  # build/ with the flags that CMakeLists.txt sets, as the main job builds it:
  # after scripts/main.sh, only what it left (tests, benchmarks, header
  # checks) is compiled.
  if step build bash scripts/build.sh "$@"; then
    built=1
  fi
fi

why="set-up or build failed"
run_asan=$built run_tsan=$built run_fuzz=$built
[ "${QVX_SKIP_ASAN:-0}" = 1 ] && { run_asan=0; why_asan="QVX_SKIP_ASAN=1"; }
[ "${QVX_SKIP_TSAN:-0}" = 1 ] && { run_tsan=0; why_tsan="QVX_SKIP_TSAN=1"; }
[ "${QVX_SKIP_FUZZ:-0}" = 1 ] && { run_fuzz=0; why_fuzz="QVX_SKIP_FUZZ=1"; }

# The passes overlap; each build or the fuzz run goes beside the tests of the
# pass before it (bg_start):
#   tests of build/       beside  the build of build-asan/
#   tests of build-asan/  beside  the build of build-tsan/
#   tests of build-tsan/  beside  the fuzz run
if [ "$built" -eq 1 ]; then
  [ "$run_asan" -eq 0 ] ||
    bg_start build-asan env QVX_BUILD_DIR=build-asan bash scripts/build.sh -DQVX_SANITIZE=ON \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$ASAN_FLAGS" "$@"
  run_tests build 1
  asan_built=0
  if [ "$run_asan" -eq 1 ] && bg_wait; then
    asan_built=1
  fi

  [ "$run_tsan" -eq 0 ] ||
    bg_start build-tsan env QVX_BUILD_DIR=build-tsan QVX_BUILD_TARGETS="$TSAN_TARGETS" \
      bash scripts/build.sh -DQVX_TSAN=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$TSAN_FLAGS" "$@"
  [ "$asan_built" -eq 0 ] || run_tests build-asan 0
  tsan_built=0
  if [ "$run_tsan" -eq 1 ] && bg_wait; then
    tsan_built=1
  fi

  [ "$run_fuzz" -eq 0 ] || bg_start fuzz bash scripts/fuzz.sh
  # Arrow's default pool is the mimalloc built into the wheel's libarrow,
  # which the sanitizer does not see: a block that one thread frees and
  # another one takes again looks like a race. The system allocator is
  # intercepted, so the pass runs on it.
  [ "$tsan_built" -eq 0 ] ||
    ARROW_DEFAULT_MEMORY_POOL=system QVX_TEST_JOBS=$TSAN_JOBS run_tests build-tsan 0 -E '_NOT_BUILT$'
  [ "$run_fuzz" -eq 0 ] || bg_wait
fi

[ "$run_asan" -eq 1 ] || skipped sanitizer "${why_asan:-$why}"
[ "$run_tsan" -eq 1 ] || skipped thread-sanitizer "${why_tsan:-$why}"
[ "$run_fuzz" -eq 1 ] || skipped fuzz "${why_fuzz:-$why}"

summary
exit "$FAILED"
