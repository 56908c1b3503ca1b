#!/usr/bin/env bash
# Prediction quality on small public data sets, read from the server's own
# predictions file, with the plausibility check on (AVLO_PLAUSIBILITYCHECK=1,
# the shipped setting) and off (0), next to scikit-learn's linear models fitted
# on exactly the same split and min-max scaling.
#   bench/quality/run.sh [modelruns [--set KEY=VALUE ...] [--no-flaml]]   AVLO_BIN overrides the server
# Builds nothing: needs build/release/avlo (cmake --preset release && ninja -C build/release avlo).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
AVLO_BIN="${AVLO_BIN:-$ROOT/build/release/avlo}"
[ -x "$AVLO_BIN" ] || { echo "missing $AVLO_BIN: run 'cmake --preset release && ninja -C build/release avlo'" >&2; exit 2; }
PY="$("$ROOT/bench/venv.sh")"
exec "$PY" "$ROOT/bench/quality/quality.py" --avlo "$AVLO_BIN" --modelruns "${1:-10}" "${@:2}"
