#!/usr/bin/env bash
# Broker overhead of /torvatraining and the newest-message read, on a real Kafka
# broker on loopback (started here, jars from scripts/setup).
# Usage: bench/stream/run.sh [repeats]   (AVLO_BIN defaults to build/release/avlo)
set -euo pipefail
cd "$(dirname "$0")/../.."
exec .venv/bin/python bench/stream/bench.py "$@"
