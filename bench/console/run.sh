#!/usr/bin/env bash
# Console bytes of one 20,000-row "/training" and bytes, wall time and the server's CPU seconds of one
# "/avlooptimize" on a neural model, with AVLO_CONSOLELISTS=full and =summary side by side.
# Usage: bench/console/run.sh [modelruns] [rows] [modes]   (25, 20000, "full,summary"; AVLO_BIN defaults to
# build/release/avlo; AVLO_BENCH_PREFIX="chrt -f 10" runs the server ahead of the machine's other work;
# AVLO_BENCH_REPEATS=N takes the optimizer's median over N calls, 7 by default)
set -euo pipefail
cd "$(dirname "$0")/../.."
exec .venv/bin/python bench/console/bench.py "$@"
