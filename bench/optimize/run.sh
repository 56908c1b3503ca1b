#!/usr/bin/env bash
# Wall time of one /avlooptimize request per model kind on a 10-input model.
# Usage: bench/optimize/run.sh [--repeat N]   (AVLO_BIN defaults to build/release/avlo; N requests per
# kind, timed together: the processor time comes in clock ticks)
set -euo pipefail
cd "$(dirname "$0")/../.."
exec .venv/bin/python bench/optimize/bench.py "$@"
