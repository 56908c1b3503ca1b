#!/usr/bin/env bash
# Side-by-side figures of the model kinds, and the whole "/training" against its
# slowest kind, in one run on one fixed data set (1,000 rows x 10 inputs, 750
# training and 250 test rows, the search's own split):
#   1. engines_bench: every kind's Run at modelruns 25 (wall) and the test R² of
#      the kept model; sklearn_side.py: scikit-learn on the same rows.
#   2. the release server: GET /training?...&modelruns=25 on the same file,
#      timed against the slowest kind's Run from step 1.
# Builds nothing: needs build/release (cmake --preset release && ninja -C build/release engines_bench avlo).
#   bench/engines/run.sh [repeats]          AVLO_BIN, ENGINES_BENCH override; KEEP=1 keeps the work folder;
#                                           ENGINES_RUNS=n trains at modelruns n instead of 25
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
AVLO_BIN="${AVLO_BIN:-$ROOT/build/release/avlo}"
ENGINES_BENCH="${ENGINES_BENCH:-$ROOT/build/release/engines_bench}"
REPEATS="${1:-3}"
# modelruns of both sides: 25 unless ENGINES_RUNS says otherwise (shorter runs while exploring).
export ENGINES_RUNS="${ENGINES_RUNS:-25}"
RUNS="$ENGINES_RUNS"

for bin in "$AVLO_BIN" "$ENGINES_BENCH"; do
  [ -x "$bin" ] || { echo "missing $bin: run 'cmake --preset release && ninja -C build/release engines_bench avlo'" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "missing: curl (run scripts/setup)" >&2; exit 2; }
PY="$("$ROOT/bench/venv.sh")"

WORK="$(mktemp -d /tmp/avlo-bench-engines.XXXXXX)"
AVLO_PID=""
cleanup() {
  [ -n "$AVLO_PID" ] && kill "$AVLO_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  [ "${KEEP:-0}" = 1 ] && echo "work folder kept: $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

echo "load before: $(uptime)" >&2
echo "engines (our side), $REPEATS repeats each..." >&2
"$ENGINES_BENCH" "$WORK" "$REPEATS" >"$WORK/avlo.jsonl"
echo "the kinds /training trains, at once, one thread each..." >&2
"$ENGINES_BENCH" "$WORK/together" "$REPEATS" together >"$WORK/together.jsonl"
echo "scikit-learn side..." >&2
"$PY" "$ROOT/bench/engines/sklearn_side.py" "$WORK" "$REPEATS" >"$WORK/sklearn.jsonl"

# Whole training: each repeat trains a file of its own name, so every one is a
# first training like the engine runs above, on a server of its own started with
# AVLO_SEED=1000+i-1: the seed engines_bench gave its repeat i, so the slowest
# kind inside the training draws what it drew alone and both sides do the same
# work (without the seed a training drew new settings every time, and the ratio
# compared unrelated amounts of work).
SERVER="$WORK/server"
mkdir -p "$SERVER"
printf 'TORVADEBUG=0\nMODELPASSPHRASE=bench-pass\n' >"$SERVER/avlo.env"
echo "whole /training, $REPEATS repeats..." >&2
: >"$WORK/training.jsonl"
: >"$SERVER/avlo.out"
for i in $(seq 1 "$REPEATS"); do
  PORT="$(free_port)"
  (cd "$SERVER" && exec env -u AVLO_IP -u AVLO_PORT -u MODELPASSPHRASE -u TORVADEBUG AVLO_SEED=$((1000 + i - 1)) \
    "$AVLO_BIN" 127.0.0.1 "$PORT" >>"$SERVER/avlo.out" 2>&1) &
  AVLO_PID=$!
  wait_port "$PORT"
  cp "$WORK/reg.csv" "$SERVER/bench$i.csv"
  before_lines=$(wc -l <"$SERVER/avlo.out")
  before_cpu=$(cpu_ticks "$AVLO_PID")
  wall=$(curl -s -o "$SERVER/reply$i.json" -w '%{time_total}' \
    "http://127.0.0.1:$PORT/training?csvfile=$SERVER/bench$i.csv&depvar=y&modelruns=$RUNS")
  after_cpu=$(cpu_ticks "$AVLO_PID")
  after_lines=$(wc -l <"$SERVER/avlo.out")
  kill "$AVLO_PID"
  wait "$AVLO_PID" 2>/dev/null || true
  AVLO_PID=""
  grep -q '"Algokey"' "$SERVER/reply$i.json" || { echo "training failed: $(head -c 400 "$SERVER/reply$i.json")" >&2; exit 1; }
  algo=$(sed -n 's/^ *"MachineLearningAlgorithm": "\(.*\)",*$/\1/p' "$SERVER/reply$i.json")
  printf '{"wall_s":%s,"cpu_s":%s,"console_lines":%d,"chosen":"%s"}\n' "$wall" \
    "$(awk -v a="$before_cpu" -v b="$after_cpu" -v hz="$(getconf CLK_TCK)" 'BEGIN{print (b-a)/hz}')" \
    $((after_lines - before_lines)) "$algo" >>"$WORK/training.jsonl"
done
echo "load after: $(uptime)" >&2

/usr/bin/python3 "$ROOT/bench/engines/report.py" "$WORK"
