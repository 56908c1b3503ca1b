#!/usr/bin/env bash
# Slow clients: 1,000 connections from 127.0.0.2 sending one header byte every 5 s while
# /areyoubusy is timed from 127.0.0.1 and a long /training runs. The server uses the
# shipped config/avlo.env (its per-address bound must stay above the slow-client count).
#   bench/slowclients/run.sh     SLOW_CLIENTS, BYTE_EVERY, TRAIN_ROWS, TRAIN_MODELRUNS, HOLD_SECONDS override
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
AVLO_BIN="${AVLO_BIN:-$ROOT/build/release/avlo}"
[ -x "$AVLO_BIN" ] || { echo "missing $AVLO_BIN (make build)" >&2; exit 2; }

WORK="$(mktemp -d /tmp/avlo-bench-slow.XXXXXX)"
AVLO_PID=""
cleanup() {
  [ -n "$AVLO_PID" ] && kill "$AVLO_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"

{ cat "$ROOT/config/avlo.env"; echo "TORVADEBUG=0"; } | grep -v '^TORVADEBUG=1' >"$WORK/avlo.env"
PORT="$(free_port)"
# exec: $! must be the server itself, not a subshell that outlives it.
(cd "$WORK" && exec env -u AVLO_IP -u AVLO_PORT -u TORVADEBUG "$AVLO_BIN" 127.0.0.1 "$PORT" >"$WORK/avlo.out" 2>&1) &
AVLO_PID=$!
wait_port "$PORT"
grep -E '^AVLO_(REQUEST|IDLE|MAX)' "$WORK/avlo.env" | tr '\n' ' '; echo
/usr/bin/python3 "$ROOT/bench/slowclients/slowclients.py" "http://127.0.0.1:$PORT" "$WORK"
