#!/usr/bin/env bash
# main.sh: the project's main job end to end. Sets up and builds everything,
# then imports a generated market into a private ClickHouse server with the
# bulkferry plug-in and reads it back with ledgerlink (build/bin/qvx_demo).
# Exits non-zero unless the demo reports "round trip OK".
# Then prints the analytics summary of a trade manager run over a generated
# market (build/bin/qvx_analytics_demo, the yieldsheet plug-in).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh && bash scripts/build.sh && bash scripts/with-clickhouse.sh build/bin/qvx_demo

# Trade analytics: no server needed.
build/bin/qvx_analytics_demo
