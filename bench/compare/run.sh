#!/usr/bin/env bash
# This build against a base commit, on the same "/training" requests.
#   bench/compare/run.sh BASE=<commit> [RUNS=3] [MODELRUNS=10] [SETS=diabetes,friedman1]
#                        [THIS_ENV="AVLO_POLISH=1"] [BASE_ENV="..."]
#   make compare BASE=<commit>
# Builds the base commit in a temporary git worktree (release preset) once and keeps its
# server under build/compare/<sha>/avlo; this build's server is build/release/avlo (built
# here when missing; AVLO_BIN overrides it). Then trains each data set of bench/quality
# alternately on both servers, RUNS times each, every training in a fresh server and a fresh
# work folder, with the same AVLO_SEED on both sides, and prints the median wall and CPU
# seconds of the server process, the ratio this/base and the test score of both.
# BASE_BIN names an already built base server instead (BASE then only labels it); BUILD_ONLY=1
# builds the base and prints the path of its server.
# THIS_ENV and BASE_ENV add settings (space-separated KEY=VALUE) to one side's avlo.env, so
# `BASE=HEAD THIS_ENV=AVLO_POLISH=1` weighs a setting within one build.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$ROOT"
for arg in "$@"; do
  case "$arg" in
    *=*) export "${arg%%=*}=${arg#*=}" ;;
    *) echo "usage: $0 BASE=<commit> [RUNS=3] [MODELRUNS=10] [SETS=a,b] [THIS_ENV=..] [BASE_ENV=..]" >&2; exit 2 ;;
  esac
done
[ -n "${BASE:-}" ] || { echo "name the base: $0 BASE=<commit>" >&2; exit 2; }
SHA="$(git rev-parse --verify "${BASE}^{commit}")"
OUT="$ROOT/build/compare/$SHA"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-/work}" CCACHE_NOHASHDIR=1
JOBS="${JOBS:-2}"

# The base's server, built once per commit.
if [ -n "${BASE_BIN:-}" ]; then
  BASE_SERVER="$BASE_BIN"
elif [ ! -x "$OUT/avlo" ]; then
  SRC="$ROOT/build/compare/src-$SHA"
  cleanup() { git -C "$ROOT" worktree remove --force "$SRC" 2>/dev/null || rm -rf "$SRC"; git -C "$ROOT" worktree prune; }
  trap cleanup EXIT
  rm -rf "$SRC"
  git worktree add --detach "$SRC" "$SHA" >&2
  (cd "$SRC" && cmake --preset release >/dev/null && cmake --build --preset release -j "$JOBS" --target avlo) >&2
  mkdir -p "$OUT"
  cp "$SRC/build/release/avlo" "$OUT/avlo.tmp" && mv "$OUT/avlo.tmp" "$OUT/avlo"
  cleanup
  trap - EXIT
fi
BASE_SERVER="${BASE_SERVER:-$OUT/avlo}"

THIS="${AVLO_BIN:-$ROOT/build/release/avlo}"
if [ -z "${AVLO_BIN:-}" ]; then
  (cmake --preset release >/dev/null && cmake --build --preset release -j "$JOBS" --target avlo) >&2
fi
[ "${BUILD_ONLY:-0}" = 1 ] && { echo "$BASE_SERVER"; exit 0; }
PY="$("$ROOT/bench/venv.sh")"
exec "$PY" "$ROOT/bench/compare/compare.py" --this "$THIS" --base "$BASE_SERVER" --base-name "$(git rev-parse --short "$SHA")" \
  --runs "${RUNS:-3}" --modelruns "${MODELRUNS:-10}" ${SETS:+--sets "$SETS"} \
  --this-env "${THIS_ENV:-}" --base-env "${BASE_ENV:-}"
