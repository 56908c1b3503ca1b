#!/bin/sh
# Builds the benchmark venv (build/bench-venv) from bench/requirements.txt and
# prints its python. Used by the side-by-side benchmarks only.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
VENV="$ROOT/build/bench-venv"
STAMP="$VENV/.requirements"
if [ ! -x "$VENV/bin/python" ] || ! cmp -s "$ROOT/bench/requirements.txt" "$STAMP"; then
  python3 -m venv "$VENV" >&2
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$ROOT/bench/requirements.txt" >&2
  cp "$ROOT/bench/requirements.txt" "$STAMP"
fi
echo "$VENV/bin/python"
