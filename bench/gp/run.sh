#!/usr/bin/env bash
# Evolved-program figures: tree evaluation speed, one engine Run at modelruns
# 25, and the side-by-side fit against gplearn (bench venv).
# Usage: bench/gp/run.sh   (after `make build`; the release preset builds the benches)
set -euo pipefail
cd "$(dirname "$0")/../.."
B=build/release
for t in gp_eval_bench gp_engine_bench gp_fit_bench; do
  [ -x "$B/$t" ] || { echo "build the benches first: cmake --build --preset release" >&2; exit 1; }
done
echo "== tree evaluation"
"$B/gp_eval_bench"
echo "== engine Run, modelruns 25, 1000 x 10"
"$B/gp_engine_bench" 1000 25 >/dev/null
echo "== side by side with gplearn"
PY=$(bench/venv.sh)
"$PY" bench/gp/vs_gplearn.py "$B/gp_fit_bench" "${REPEATS:-3}"
