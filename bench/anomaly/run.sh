#!/usr/bin/env bash
# Anomaly test figures: Checkanomaly with its console written to a file, against
# a std::to_chars baseline that formats the same numbers.
# Usage: bench/anomaly/run.sh [N P R]   (after `make build`; the release preset builds the benches)
set -euo pipefail
cd "$(dirname "$0")/../.."
B=build/release
[ -x "$B/anomaly_bench" ] || { echo "build the benches first: cmake --build --preset release" >&2; exit 1; }
echo "== peer-group tests"
"$B/anomaly_bench" "${1:-10000}" "${2:-1000}" "${3:-3}"
