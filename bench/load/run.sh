#!/usr/bin/env bash
# Load and soak: "/hyperpredict" on two keys at a fixed 1,000 requests/s over 8
# connections, "/algoinfo" and "/getalgokeys" at 20 requests/s each, while trainings of
# two other keys run back to back. Prints failures and latencies per attack, whether every
# prediction reply held a prediction, the server's resident memory and open descriptors
# minute by minute and after the run (training loop stopped, its last training ended), and
# the growth from the first minute to after the run.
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
  GO="$(command -v go || echo /usr/local/go/bin/go)"
  [ -x "$GO" ] || { echo "go is needed to build vegeta" >&2; exit 2; }
  mkdir -p "$BIN"
  GOBIN="$BIN" "$GO" install github.com/tsenart/vegeta/v12@v12.12.0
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
# The prediction requests name the models folder and the record's min-max text, as
# callers do: without them "/hyperpredict" answers an empty body at once.
for key in plant sales; do
  curl -sf "$BASE/training?csvfile=$WORK/$key.csv&depvar=y&modelruns=3" >"$WORK/$key.reply"
  /usr/bin/python3 -c 'import json, sys; t = open(sys.argv[1]).read(); print(json.loads(t[t.index("\n") + 1:])["Minmax"])' \
    "$WORK/$key.reply" >"$WORK/$key.minmax"
done

# Trainings of two other keys, back to back, for the whole run; the loop ends with the
# training in progress when the file "stop" appears.
( while [ ! -e "$WORK/stop" ]; do
    for key in other1 other2; do
      [ -e "$WORK/stop" ] && break
      curl -s "$BASE/training?csvfile=$WORK/$key.csv&depvar=y&modelruns=3" >/dev/null && echo "$key" >>"$WORK/trainings.txt"
    done
  done ) &
TRAINER_PID=$!

# Resident memory (kB: all, anonymous, file-backed) and descriptors of the server every 10 s.
sample() {
  echo "$(date +%s) $(awk '/^(VmRSS|RssAnon|RssFile):/ {printf "%s ", $2}' /proc/$AVLO_PID/status)$(ls /proc/$AVLO_PID/fd | wc -l)"
}
( while true; do
    sample
    sleep 10
  done >"$WORK/samples.txt" ) &
SAMPLER_PID=$!
START=$(date +%s)

Q="islogistic=0&fullpathtomodels=$WORK/models"
printf 'GET %s/hyperpredict?algokey=plant_json&inputdata=25,3,4&%s&minmax=%s\nGET %s/hyperpredict?algokey=sales_json&inputdata=22,5,1&%s&minmax=%s\n' \
  "$BASE" "$Q" "$(cat "$WORK/plant.minmax")" "$BASE" "$Q" "$(cat "$WORK/sales.minmax")" >"$WORK/predict.txt"
while read -r _ url; do
  curl -s "$url" | grep -q '"Hyperprediction"' || { echo "no prediction from $url" >&2; exit 1; }
done <"$WORK/predict.txt"
printf 'GET %s/algoinfo?algokey=plant_json\nGET %s/getalgokeys?algokey=all\n' "$BASE" "$BASE" >"$WORK/info.txt"
"$VEGETA" attack -targets="$WORK/info.txt" -rate=40/s -duration="${DURATION}s" -connections=2 -max-connections=2 \
  >"$WORK/info.bin" &
INFO_PID=$!
"$VEGETA" attack -targets="$WORK/predict.txt" -rate="$RATE/s" -duration="${DURATION}s" -connections=8 \
  -max-connections=8 -keepalive=true >"$WORK/predict.bin"
wait "$INFO_PID"
INFO_PID=""
# After the run: no request in flight, the training loop stopped and its last training
# ended (a training still running would count its working memory as growth).
touch "$WORK/stop"
STOPPED=$(date +%s)
wait "$TRAINER_PID" || true
TRAINER_PID=""
kill "$SAMPLER_PID" 2>/dev/null || true
wait "$SAMPLER_PID" 2>/dev/null || true
SAMPLER_PID=""
sleep 1
sample >"$WORK/after.txt"

echo "== /hyperpredict, two keys, $RATE/s over 8 connections, ${DURATION} s (trainings running)"
"$VEGETA" report -type=text "$WORK/predict.bin" | grep -E 'Requests|Latencies|Success|Status Codes|Error' || true
echo "== /algoinfo and /getalgokeys, 40/s"
"$VEGETA" report -type=text "$WORK/info.bin" | grep -E 'Requests|Latencies|Success|Status Codes|Error' || true
echo "== /hyperpredict replies without a prediction (status 200 with an empty or error body)"
"$VEGETA" encode -to json "$WORK/predict.bin" | /usr/bin/python3 -c '
import base64, json, sys
bad = total = 0
for line in sys.stdin:
    total += 1
    if b"\"Hyperprediction\"" not in base64.b64decode(json.loads(line).get("body") or ""):
        bad += 1
print(f"{bad} of {total}")'
echo "== trainings completed meanwhile: $(wc -l <"$WORK/trainings.txt" 2>/dev/null || echo 0) (the last one ended $(($(cut -d" " -f1 "$WORK/after.txt") - 1 - STOPPED)) s after the attacks)"
echo "== server resident memory and descriptors, minute by minute (anonymous: heap and stacks; file: code)"
awk -v s="$START" '{ m = int(($1 - s) / 60); last = $0 }
  $1 >= s && !(m in seen) { seen[m] = 1; printf "%3d min: %7d kB (anonymous %7d kB, file %6d kB), %3d fds\n", m, $2, $3, $4, $5 }
  END { split(last, b, " "); printf "    end: %7d kB (anonymous %7d kB, file %6d kB), %3d fds (last sample of the attacks)\n", b[2], b[3], b[4], b[5] }' \
  "$WORK/samples.txt"
awk '{ printf "  after: %7d kB (anonymous %7d kB, file %6d kB), %3d fds (trainings stopped, no request)\n", $2, $3, $4, $5 }' \
  "$WORK/after.txt"
cat "$WORK/samples.txt" "$WORK/after.txt" | awk -v s="$START" '$1 - s >= 60 && !m { m = $0 } { last = $0 }
  END { split(m, a, " "); split(last, b, " ");
        printf "after the first minute: %d kB, %d fds; after the run: %d kB, %d fds; growth %.1f %% (goal <= 10 %%)\n",
               a[2], a[5], b[2], b[5], 100 * (b[2] - a[2]) / a[2] }'
