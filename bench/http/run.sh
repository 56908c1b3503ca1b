#!/usr/bin/env bash
# Throughput of /areyoubusy against nginx serving a static file of the same size,
# both measured with wrk (keep-alive) in the same run. Prints both rates and the ratio.
#   bench/http/run.sh [seconds]        AVLO_BIN, WRK_THREADS, WRK_CONNECTIONS ("8 64") override
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
AVLO_BIN="${AVLO_BIN:-$ROOT/build/release/avlo}"
SECONDS_PER_RUN="${1:-10}"
THREADS="${WRK_THREADS:-2}"
CONNECTIONS="${WRK_CONNECTIONS:-8 64}"
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

for tool in "$AVLO_BIN" "$NGINX" "$(command -v wrk || true)" "$(command -v curl || true)"; do
  [ -n "$tool" ] && [ -x "$tool" ] || { echo "missing: ${tool:-wrk or curl} (run scripts/setup, make build)" >&2; exit 2; }
done

WORK="$(mktemp -d /tmp/avlo-bench-http.XXXXXX)"
chmod 755 "$WORK"
AVLO_PID="" NGINX_PID=""
cleanup() {
  [ -n "$AVLO_PID" ] && kill "$AVLO_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"

# AVLO in its own working directory.
mkdir -p "$WORK/avlo"
printf 'TORVADEBUG=0\n' >"$WORK/avlo/avlo.env"
AVLO_PORT_NO="$(free_port)"
# exec: $! must be the server itself, not a subshell that outlives it.
(cd "$WORK/avlo" && exec env -u AVLO_IP -u AVLO_PORT "$AVLO_BIN" 127.0.0.1 "$AVLO_PORT_NO" >"$WORK/avlo.out" 2>&1) &
AVLO_PID=$!
wait_port "$AVLO_PORT_NO"
BODY_SIZE="$(curl -s "http://127.0.0.1:$AVLO_PORT_NO/areyoubusy" | wc -c)"

# nginx, not daemonised, with its own prefix and a static file of the same size.
mkdir -p "$WORK/nginx/html" "$WORK/nginx/logs" "$WORK/nginx/tmp"
chmod -R 755 "$WORK/nginx"
head -c "$BODY_SIZE" /dev/zero | tr '\0' 'a' >"$WORK/nginx/html/areyoubusy"
chmod 644 "$WORK/nginx/html/areyoubusy"
NGINX_PORT_NO="$(free_port)"
cat >"$WORK/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  keepalive_requests 1000000;
  default_type text/plain;
  server {
    listen 127.0.0.1:$NGINX_PORT_NO;
    root $WORK/nginx/html;
  }
}
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/logs/error.log" &
NGINX_PID=$!
wait_port "$NGINX_PORT_NO"
NGINX_SIZE="$(curl -s "http://127.0.0.1:$NGINX_PORT_NO/areyoubusy" | wc -c)"
[ "$NGINX_SIZE" = "$BODY_SIZE" ] || { echo "nginx serves $NGINX_SIZE bytes, AVLO $BODY_SIZE" >&2; exit 1; }

# CPU time (clock ticks) the processes named have used, and the requests per second and
# the server CPU per request (µs) of one wrk run; the second figure holds up better than
# the rate when other work shares the machine.
ticks() { for p in "$@"; do awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || true; done | awk '{ t += $1 } END { print t + 0 }'; }
HZ="$(getconf CLK_TCK)"
rate() {
  local url=$1 c=$2; shift 2
  local t0 t1 out
  t0="$(ticks "$@")"
  out="$(wrk -t"$THREADS" -c"$c" -d"${SECONDS_PER_RUN}s" "$url")"
  t1="$(ticks "$@")"
  awk -v t=$((t1 - t0)) -v hz="$HZ" '/requests in/ { n = $1 } /^Requests\/sec:/ { r = $2 } END { printf "%s %.1f\n", r, t / hz * 1e6 / n }' <<<"$out"
}
# Short warm-up for both, then the measured runs.
wrk -t1 -c4 -d1s "http://127.0.0.1:$AVLO_PORT_NO/areyoubusy" >/dev/null
wrk -t1 -c4 -d1s "http://127.0.0.1:$NGINX_PORT_NO/areyoubusy" >/dev/null
echo "body size: $BODY_SIZE bytes, wrk -t$THREADS -d${SECONDS_PER_RUN}s, keep-alive; $(uptime | sed 's/.*\(load average\)/\1/')"
NGINX_PIDS="$NGINX_PID $(pgrep -P "$NGINX_PID" | tr "\n" " ")"
for c in $CONNECTIONS; do
  # shellcheck disable=SC2086
  read -r AVLO_RATE AVLO_CPU <<<"$(rate "http://127.0.0.1:$AVLO_PORT_NO/areyoubusy" "$c" "$AVLO_PID")"
  # shellcheck disable=SC2086
  read -r NGINX_RATE NGINX_CPU <<<"$(rate "http://127.0.0.1:$NGINX_PORT_NO/areyoubusy" "$c" $NGINX_PIDS)"
  awk -v c="$c" -v a="$AVLO_RATE" -v n="$NGINX_RATE" -v ac="$AVLO_CPU" -v nc="$NGINX_CPU" \
    'BEGIN { printf "%3d connections: AVLO /areyoubusy %8.0f/s, nginx static file %8.0f/s, ratio %.2f (goal >= 0.80); server CPU per request %.1f us and %.1f us\n", c, a, n, a / n, ac, nc }'
done
echo "after the runs: $(uptime | sed 's/.*\(load average\)/\1/')"
