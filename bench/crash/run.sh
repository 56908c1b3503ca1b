#!/usr/bin/env bash
# Whole-server crash safety: 100 SIGKILLs at random moments of /training (every kind,
# deploy mode 1), /avlooptimize and /movetodeploy, each followed by file checks and a
# restart that must serve every key.   bench/crash/run.sh [kills] [seed]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
export AVLO_BIN="${AVLO_BIN:-$ROOT/build/release/avlo}"
export AVLO_TOOLS="${AVLO_TOOLS:-$ROOT/build/release}"
cd "$ROOT/tests/e2e"
exec "$ROOT/.venv/bin/python" crash_driver.py "${1:-100}" "${2:-1}"
