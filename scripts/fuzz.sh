#!/usr/bin/env bash
# fuzz.sh: builds the libFuzzer target of the ClickHouse wire decoder with
# clang (build-fuzz/) and runs it for a bounded number of inputs, starting
# from the corpus that wire_fuzz_seeds writes. Exits non-zero when the build
# fails or the fuzzer finds an input that crashes the decoder, trips a
# sanitizer or lets an exception other than the client's own escape; the
# input is then left in build-fuzz/findings/.
#
# Knobs:
#   QVX_FUZZ_RUNS        inputs to try (default 1000000)
#   QVX_FUZZ_BUILD_DIR   build folder (default build-fuzz)
#   QVX_BUILD_JOBS       parallel build jobs (default: Ninja's choice)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
BUILD_DIR=${QVX_FUZZ_BUILD_DIR:-build-fuzz}
RUNS=${QVX_FUZZ_RUNS:-1000000}

CXX_CLANG=$(command -v clang++ || true)
[ -n "$CXX_CLANG" ] || { echo "fuzz: clang++ not found (scripts/setup.sh installs it)" >&2; exit 1; }

cmake -S "$ROOT/clickhouse_client/fuzz" -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_CXX_COMPILER="$CXX_CLANG" -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
build=(cmake --build "$BUILD_DIR")
[ -z "${QVX_BUILD_JOBS:-}" ] || build+=(-j "$QVX_BUILD_JOBS")
"${build[@]}" >&2

# A fresh corpus each run: the seeds, and what this run adds to them.
corpus=$BUILD_DIR/corpus
findings=$BUILD_DIR/findings
rm -rf "$corpus" "$findings"
mkdir -p "$corpus" "$findings"
"$BUILD_DIR/wire_fuzz_seeds" "$corpus"

echo "fuzz: $RUNS inputs from $(ls "$corpus" | wc -l) seeds" >&2
# A fixed seed makes a run repeatable; inputs stay small, as packets are.
"$BUILD_DIR/wire_fuzz" -runs="$RUNS" -seed=1 -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$findings/" "$corpus"
