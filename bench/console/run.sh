#!/usr/bin/env bash
# Console bytes of one 20,000-row "/training" and bytes and wall time of one "/avlooptimize"
# on a neural model, with AVLO_CONSOLELISTS=full and =summary side by side.
# Usage: bench/console/run.sh [modelruns] [rows] [modes]   (25, 20000, "full,summary"; AVLO_BIN defaults to
# build/release/avlo; AVLO_BENCH_PREFIX="chrt -f 10" runs the server ahead of the machine's other work)
set -euo pipefail
cd "$(dirname "$0")/../.."
exec .venv/bin/python bench/console/bench.py "$@"
