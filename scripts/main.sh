#!/usr/bin/env bash
# main.sh: the project's main job end to end. Sets up and builds what it runs
# (the CMake target main_job: the two demos, the plug-ins they load and the
# Python modules of the example; scripts/test.sh builds the rest of build/
# with the same flags), then imports a generated market into a private
# ClickHouse server with the bulkferry plug-in and reads it back with
# ledgerlink (build/bin/qvx_demo), and reads it once more in Python into
# pandas, as the README's example does (demo/read_kdata.py). Exits non-zero
# unless the demo reports "round trip OK" and the example runs.
# Then prints the analytics summary of a trade manager run over a generated
# market (build/bin/qvx_analytics_demo, the yieldsheet plug-in).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh && QVX_BUILD_TARGETS=main_job bash scripts/build.sh
bash scripts/with-clickhouse.sh bash -c \
    'build/bin/qvx_demo && PYTHONPATH=build/python .venv/bin/python demo/read_kdata.py'

# Trade analytics: no server needed.
build/bin/qvx_analytics_demo
