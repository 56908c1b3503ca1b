#!/usr/bin/env bash
# Throughput of /hyperpredict (a stored linear model, inputs scaled with the
# recorded min-max text) against /areyoubusy on the same server, both measured
# with wrk (keep-alive) in the same run. Prints both rates and the ratio.
#   bench/predict/run.sh [seconds]     AVLO_BIN, WRK_THREADS, WRK_CONNECTIONS override
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
AVLO_BIN="${AVLO_BIN:-$ROOT/build/release/avlo}"
SECONDS_PER_RUN="${1:-10}"
THREADS="${WRK_THREADS:-2}"
CONNECTIONS="${WRK_CONNECTIONS:-64}"

for tool in "$AVLO_BIN" "$(command -v wrk || true)" "$(command -v curl || true)"; do
  [ -n "$tool" ] && [ -x "$tool" ] || { echo "missing: ${tool:-wrk or curl} (run scripts/setup, make build)" >&2; exit 2; }
done

WORK="$(mktemp -d /tmp/avlo-bench-predict.XXXXXX)"
AVLO_PID=""
cleanup() {
  [ -n "$AVLO_PID" ] && kill "$AVLO_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"

# A noiseless data file: y = 3 + 2a - 5b, 40 rows.
{
  echo "Date,a,b,y"
  for i in $(seq 0 39); do
    a=$((20 + (i * 7) % 11)); b=$((1 + (i * 3) % 7))
    echo "2024-01-$((i % 28 + 1)),$a,$b,$((3 + 2 * a - 5 * b))"
  done
} >"$WORK/plant.csv"
printf 'TORVADEBUG=0\nMODELPASSPHRASE=bench-pass\n' >"$WORK/avlo.env"

PORT="$(free_port)"
# exec: $! must be the server itself, not a subshell that outlives it.
(cd "$WORK" && exec env -u AVLO_IP -u AVLO_PORT -u MODELPASSPHRASE "$AVLO_BIN" 127.0.0.1 "$PORT" >"$WORK/avlo.out" 2>&1) &
AVLO_PID=$!
wait_port "$PORT"

BASE="http://127.0.0.1:$PORT"
REPLY="$(curl -s "$BASE/training?csvfile=$WORK/plant.csv&depvar=y&modelruns=3")"
MINMAX="$(printf '%s' "$REPLY" | sed -n 's/^ "Minmax": "\(.*\)",$/\1/p')"
[ -n "$MINMAX" ] || { echo "training failed: $REPLY" >&2; exit 1; }
PREDICT="$BASE/hyperpredict?algokey=plant_json&inputdata=24,3&islogistic=0&fullpathtomodels=$WORK/models&minmax=$MINMAX"
ANSWER="$(curl -s "$PREDICT")"
case "$ANSWER" in
  *'"Hyperprediction": 36,'*) ;;
  *) echo "unexpected prediction: $ANSWER" >&2; exit 1 ;;
esac

# The server's processor time so far, in clock ticks (user + system).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$AVLO_PID/stat"; }
TICK="$(getconf CLK_TCK)"
# "<requests per second> <server processor microseconds per request>" of one wrk run.
rate() {
  local before after out
  before="$(cpu_ticks)"
  out="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" "$1")"
  after="$(cpu_ticks)"
  printf '%s\n' "$out" | awk -v t="$((after - before))" -v hz="$TICK" '
    /requests in/ {n = $1} /^Requests\/sec:/ {r = $2}
    END {printf "%s %.1f\n", r, (n > 0 ? t / hz / n * 1e6 : 0)}'
}
wrk -t1 -c4 -d1s "$BASE/areyoubusy" >/dev/null
wrk -t1 -c4 -d1s "$PREDICT" >/dev/null
read -r BUSY_RATE BUSY_CPU <<<"$(rate "$BASE/areyoubusy")"
read -r PREDICT_RATE PREDICT_CPU <<<"$(rate "$PREDICT")"

echo "wrk -t$THREADS -c$CONNECTIONS -d${SECONDS_PER_RUN}s, keep-alive, one server"
echo "/areyoubusy:   $BUSY_RATE requests/s, server CPU $BUSY_CPU us/request"
echo "/hyperpredict: $PREDICT_RATE requests/s, server CPU $PREDICT_CPU us/request"
awk -v p="$PREDICT_RATE" -v b="$BUSY_RATE" 'BEGIN { printf "ratio predict/busy: %.2f (goal >= 0.80)\n", p / b }'
