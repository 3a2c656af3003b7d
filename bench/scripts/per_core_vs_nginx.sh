#!/usr/bin/env bash
# Requests per second and p99 of a small JSON route, the daemon against nginx (one worker per
# CPU, answering a fixed JSON body) pinned to the same CPUs, measured in turns in the same run.
#   bench/scripts/per_core_vs_nginx.sh BUILD_DIR "0" "0-3"   (CPU lists for taskset)
# wrk runs on CPUs outside the servers' set. Needs nginx and wrk, which it installs when missing
# (apt: nginx-light wrk; bench-only, so not in scripts/install-deps); the daemon binds
# 127.0.0.1:8787, so nothing else may hold that port meanwhile. Each set ends with the median of
# its rounds' ratios.
# As root it can run in a network namespace of its own, beside a daemon already on 8787:
#   unshare -n bash -c 'ip link set lo up && bench/scripts/per_core_vs_nginx.sh build 0 0-3'
set -euo pipefail
build=${1:?build dir}
shift
sets=("${@:-0}")
duration=${DURATION:-5s}
rounds=${ROUNDS:-3}
if ! command -v nginx >/dev/null || ! command -v wrk >/dev/null; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx-light wrk >/dev/null
fi
tmp=$(mktemp -d)
nginx_pid=""
daemon_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_count() { taskset -c "$1" nproc; }
# The CPUs of the machine not in the set, for the load generator.
others() { python3 - "$1" <<'PY'
import os, sys
def parse(t):
    out = set()
    for part in t.split(','):
        a, _, b = part.partition('-')
        out.update(range(int(a), int(b or a) + 1))
    return out
rest = sorted(set(os.sched_getaffinity(0)) - parse(sys.argv[1]))
print(','.join(map(str, rest)) or '0')
PY
}
# "req/s p99_ms" from wrk's latency output.
run_wrk() {
  taskset -c "$1" wrk -t4 -c64 -d"$duration" --latency "$2" | awk '
    /Requests\/sec/ { rps = $2 }
    / 99%/ { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v = v / 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v = v * 1000 }; p99 = v }
    END { printf "%.0f %.2f\n", rps, p99 }'
}

for set in "${sets[@]}"; do
  n=$(cpu_count "$set")
  load=$(others "$set")
  port=$(free_port)
  cat > "$tmp/nginx.conf" <<CONF
worker_processes $n;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$port;
    location / { default_type application/json; return 200 '{"state":"setup","ok":true}'; }
  }
}
CONF
  taskset -c "$set" nginx -c "$tmp/nginx.conf" -p "$tmp" &
  nginx_pid=$!
  mkdir -p "$tmp/data"
  VESKS_DATA_DIR="$tmp/data" VESKS_CHAIN=sim VESKS_FULCRUM_AUTOSTART=0 taskset -c "$set" "$build/dozez/dozez" >/dev/null &
  daemon_pid=$!
  sleep 1
  ratios=()
  for _ in $(seq "$rounds"); do
    read -r ours ours_p99 < <(run_wrk "$load" "http://127.0.0.1:8787/v1/system/status")
    read -r ref ref_p99 < <(run_wrk "$load" "http://127.0.0.1:$port/")
    awk -v s="$set" -v o="$ours" -v op="$ours_p99" -v r="$ref" -v rp="$ref_p99" 'BEGIN {
      printf "cpus %s: dozez %d req/s p99 %.2f ms | nginx %d req/s p99 %.2f ms | ratio %.2f\n", s, o, op, r, rp, o / r }'
    ratios+=("$(awk -v o="$ours" -v r="$ref" 'BEGIN { printf "%.3f", o / r }')")
  done
  printf '%s\n' "${ratios[@]}" | sort -n | awk -v s="$set" '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "cpus %s: median ratio %.2f over %d rounds\n", s, m, NR }'

  kill "$daemon_pid" "$nginx_pid"; wait "$daemon_pid" "$nginx_pid" 2>/dev/null || true
  daemon_pid=""; nginx_pid=""
done
