#!/usr/bin/env bash
# Load and soak: "/hyperpredict" on two keys at a fixed 1,000 requests/s over 8
# connections, "/algoinfo" and "/getalgokeys" at 20 requests/s each, while trainings of
# two other keys run back to back. Prints failures and latencies per attack, and the
# server's resident memory and open descriptors after the first minute and at the end.
#   bench/load/run.sh [seconds]      (default 600; RATE overrides 1000)
# The rate-limited generator is vegeta, built once into build/bench-bin with `go install`.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
AVLO_BIN="${AVLO_BIN:-$ROOT/build/release/avlo}"
DURATION="${1:-600}"
RATE="${RATE:-1000}"
BIN="$ROOT/build/bench-bin"
VEGETA="$BIN/vegeta"
if [ ! -x "$VEGETA" ]; then
  command -v go >/dev/null || { echo "go is needed to build vegeta" >&2; exit 2; }
  mkdir -p "$BIN"
  GOBIN="$BIN" go install github.com/tsenart/vegeta/v12@v12.12.0
fi
[ -x "$AVLO_BIN" ] || { echo "missing $AVLO_BIN (make build)" >&2; exit 2; }

WORK="$(mktemp -d /tmp/avlo-bench-load.XXXXXX)"
AVLO_PID="" TRAINER_PID="" SAMPLER_PID="" INFO_PID=""
cleanup() {
  # The loops with the child each runs (a curl, a sleep), the attack, then the server.
  local kids=""
  for p in "$TRAINER_PID" "$SAMPLER_PID"; do [ -n "$p" ] && kids="$kids $(pgrep -P "$p" | tr "\n" " ")" || true; done
  for p in "$TRAINER_PID" "$SAMPLER_PID" $kids "$INFO_PID" "$AVLO_PID"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"

# Four data files: y = 3 + 2a - 5b (+ c for the training loop's files).
for name in plant sales other1 other2; do
  { echo "Id,a,b,c,y"
    for i in $(seq 0 199); do
      a=$((20 + (i * 7) % 11)); b=$((1 + (i * 3) % 7)); c=$(((i * 5) % 13))
      echo "$i,$a,$b,$c,$((3 + 2 * a - 5 * b + c))"
    done; } >"$WORK/$name.csv"
done
printf 'TORVADEBUG=0\nMODELPASSPHRASE=bench-pass\n' >"$WORK/avlo.env"
mkdir -p "$WORK/models"
PORT="$(free_port)"
# exec: $! must be the server itself, not a subshell that outlives it.
(cd "$WORK" && exec env -u AVLO_IP -u AVLO_PORT -u MODELPASSPHRASE -u TORVADEBUG "$AVLO_BIN" 127.0.0.1 "$PORT" >"$WORK/avlo.out" 2>&1) &
AVLO_PID=$!
wait_port "$PORT"
BASE="http://127.0.0.1:$PORT"
for key in plant sales; do
  curl -sf "$BASE/training?csvfile=$WORK/$key.csv&depvar=y&modelruns=3" >/dev/null
done

# Trainings of two other keys, back to back, for the whole run.
( while true; do
    for key in other1 other2; do curl -s "$BASE/training?csvfile=$WORK/$key.csv&depvar=y&modelruns=3" >/dev/null; done
  done ) &
TRAINER_PID=$!

# Resident memory (kB) and descriptors of the server every 10 s.
( while true; do
    echo "$(date +%s) $(awk '/VmRSS/ {print $2}' /proc/$AVLO_PID/status) $(ls /proc/$AVLO_PID/fd | wc -l)"
    sleep 10
  done >"$WORK/samples.txt" ) &
SAMPLER_PID=$!
START=$(date +%s)

printf 'GET %s/hyperpredict?algokey=plant_json&inputdata=25,3,4&islogistic=0\nGET %s/hyperpredict?algokey=sales_json&inputdata=22,5,1&islogistic=0\n' \
  "$BASE" "$BASE" >"$WORK/predict.txt"
printf 'GET %s/algoinfo?algokey=plant_json\nGET %s/getalgokeys?algokey=all\n' "$BASE" "$BASE" >"$WORK/info.txt"
"$VEGETA" attack -targets="$WORK/info.txt" -rate=40/s -duration="${DURATION}s" -connections=2 -max-connections=2 \
  >"$WORK/info.bin" &
INFO_PID=$!
"$VEGETA" attack -targets="$WORK/predict.txt" -rate="$RATE/s" -duration="${DURATION}s" -connections=8 \
  -max-connections=8 -keepalive=true >"$WORK/predict.bin"
wait "$INFO_PID"
INFO_PID=""

echo "== /hyperpredict, two keys, $RATE/s over 8 connections, ${DURATION} s (trainings running)"
"$VEGETA" report -type=text "$WORK/predict.bin" | grep -E 'Requests|Latencies|Success|Status Codes|Error' || true
echo "== /algoinfo and /getalgokeys, 40/s"
"$VEGETA" report -type=text "$WORK/info.bin" | grep -E 'Requests|Latencies|Success|Status Codes|Error' || true
echo "== server resident memory and descriptors"
awk -v s="$START" 'NR == 1 { first = $0 } $1 - s >= 60 && !m { m = $0 } { last = $0 }
  END { split(m, a, " "); split(last, b, " ");
        printf "after the first minute: %d kB, %d fds; at the end: %d kB, %d fds; growth %.1f %%\n",
               a[2], a[3], b[2], b[3], 100 * (b[2] - a[2]) / a[2] }' "$WORK/samples.txt"
