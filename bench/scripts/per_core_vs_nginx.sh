#!/usr/bin/env bash
# Requests per second and p99 of a small JSON route, the daemon against nginx answering the very
# same bytes, both pinned to the same CPUs, measured in turns in the same run.
#   bench/scripts/per_core_vs_nginx.sh BUILD_DIR "0" "0-3"   (CPU lists for taskset)
# The reference is nginx at its best: one worker per CPU of the set, each pinned to its own CPU,
# keep-alive connections never closed on a request count, no access log, and `return 200` of the
# daemon's own answer (its body byte for byte, its Content-Type and other fields; nginx adds its
# Date and a short Server field, which nginx-light cannot leave out).
# Rounds alternate which side goes first, so that neither always runs on a machine the other has
# just warmed or left. Each round prints both sides' req/s and p99 and their ratio; each set ends
# with the medians and the median of the rounds' ratios with its range, the CPU model and the load.
# wrk runs on CPUs outside the servers' set. Needs nginx and wrk, which it installs when missing
# (apt: nginx-light wrk; bench-only, so not in scripts/install-deps); the daemon binds
# 127.0.0.1:8787, so nothing else may hold that port meanwhile.
# As root it can run in a network namespace of its own, beside a daemon already on 8787:
#   unshare -n bash -c 'ip link set lo up && bench/scripts/per_core_vs_nginx.sh build 0 0-3'
# DURATION (wrk's, default 5s) and ROUNDS (default 6, best even) set the length of a set.
set -euo pipefail
build=${1:?build dir}
shift
sets=("${@:-0}")
duration=${DURATION:-5s}
rounds=${ROUNDS:-6}
route=/v1/system/status
if ! command -v nginx >/dev/null || ! command -v wrk >/dev/null || ! command -v curl >/dev/null; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx-light wrk curl >/dev/null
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
# The CPUs of a taskset list, one a line.
cpus_of() { python3 - "$1" <<'PY'
import sys
out = set()
for part in sys.argv[1].split(','):
    a, _, b = part.partition('-')
    out.update(range(int(a), int(b or a) + 1))
print('\n'.join(map(str, sorted(out))))
PY
}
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
# nginx's worker_cpu_affinity: one mask per worker, each with the bit of one CPU of the set.
affinity_masks() { python3 - "$@" <<'PY'
import sys
cpus = [int(c) for c in sys.argv[1:]]
width = max(cpus) + 1
print(' '.join(''.join('1' if width - 1 - i == c else '0' for i in range(width)) for c in cpus))
PY
}
# Waits until `url` answers.
wait_for() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}
# "req/s p99_ms" from wrk's latency output; a run with any answer but 200 (or a socket error)
# measured something else and stops the script.
run_wrk() {
  taskset -c "$1" wrk -t4 -c64 -d"$2" --latency "$3" | awk -v url="$3" '
    /Requests\/sec/ { rps = $2 }
    / 99%/ { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v = v / 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v = v * 1000 }; p99 = v }
    /Non-2xx|Socket errors/ { print url ": " $0 > "/dev/stderr"; bad = 1 }
    END { if (bad) exit 1; printf "%.0f %.3f\n", rps, p99 }'
}
# "median min max" of the numbers on standard input.
summary() { sort -g | awk '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%s %s %s\n", m, v[1], v[NR] }'; }

echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
for set in "${sets[@]}"; do
  mapfile -t cpus < <(cpus_of "$set")
  load=$(others "$set")
  daemon_url="http://127.0.0.1:8787$route"

  mkdir -p "$tmp/data"
  VESKS_DATA_DIR="$tmp/data" VESKS_CHAIN=sim VESKS_FULCRUM_AUTOSTART=0 taskset -c "$set" "$build/dozez/dozez" >/dev/null &
  daemon_pid=$!
  wait_for "$daemon_url"

  # The daemon's answer, which nginx is to give byte for byte.
  curl -s -D "$tmp/head" -o "$tmp/body" "$daemon_url"
  body=$(cat "$tmp/body")
  case $body in *'$'*) echo "the answer holds a \$, which nginx's return would read as a variable" >&2; exit 1 ;; esac
  body=${body//\\/\\\\}
  body=${body//\'/\\\'}
  content_type=$(tr -d '\r' < "$tmp/head" | awk -F': ' 'tolower($1) == "content-type" { print $2 }')
  extra=$(tr -d '\r' < "$tmp/head" | awk -F': ' 'NR > 1 && NF > 1 && tolower($1) !~ /^(content-type|content-length|connection)$/ {
    printf "add_header %s \"%s\" always;\n", $1, $2 }')

  port=$(free_port)
  cat > "$tmp/nginx.conf" <<CONF
worker_processes ${#cpus[@]};
worker_cpu_affinity $(affinity_masks "${cpus[@]}");
pid $tmp/nginx.pid;
error_log $tmp/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  server {
    listen 127.0.0.1:$port;
    location / {
      default_type "$content_type";
      $extra
      return 200 '$body';
    }
  }
}
CONF
  taskset -c "$set" nginx -c "$tmp/nginx.conf" -p "$tmp" &
  nginx_pid=$!
  nginx_url="http://127.0.0.1:$port$route"
  wait_for "$nginx_url"
  if ! cmp -s "$tmp/body" <(curl -s "$nginx_url"); then
    echo "nginx does not give the daemon's body" >&2
    exit 1
  fi

  # Both sides warmed before the first round.
  run_wrk "$load" 1s "$daemon_url" >/dev/null
  run_wrk "$load" 1s "$nginx_url" >/dev/null
  : > "$tmp/rounds"
  for round in $(seq 0 $((rounds - 1))); do
    if [ $((round % 2)) -eq 0 ]; then
      read -r ours ours_p99 < <(run_wrk "$load" "$duration" "$daemon_url")
      read -r ref ref_p99 < <(run_wrk "$load" "$duration" "$nginx_url")
      first=dozez
    else
      read -r ref ref_p99 < <(run_wrk "$load" "$duration" "$nginx_url")
      read -r ours ours_p99 < <(run_wrk "$load" "$duration" "$daemon_url")
      first=nginx
    fi
    echo "$ours $ours_p99 $ref $ref_p99" >> "$tmp/rounds"
    awk -v s="$set" -v f="$first" -v o="$ours" -v op="$ours_p99" -v r="$ref" -v rp="$ref_p99" 'BEGIN {
      printf "cpus %s (%s first): dozez %d req/s p99 %.2f ms | nginx %d req/s p99 %.2f ms | ratio %.3f\n", s, f, o, op, r, rp, o / r }'
  done
  read -r ratio ratio_min ratio_max < <(awk '{ printf "%.4f\n", $1 / $3 }' "$tmp/rounds" | summary)
  read -r ours _ < <(awk '{ print $1 }' "$tmp/rounds" | summary)
  read -r ours_p99 _ < <(awk '{ print $2 }' "$tmp/rounds" | summary)
  read -r ref _ < <(awk '{ print $3 }' "$tmp/rounds" | summary)
  read -r ref_p99 _ < <(awk '{ print $4 }' "$tmp/rounds" | summary)
  printf 'cpus %s: dozez %.0f req/s p99 %.2f ms | nginx %.0f req/s p99 %.2f ms | median ratio %.2f (%.2f-%.2f) over %d rounds | load %s\n' \
    "$set" "$ours" "$ours_p99" "$ref" "$ref_p99" "$ratio" "$ratio_min" "$ratio_max" "$rounds" \
    "$(uptime | sed 's/.*load average: //')"

  kill "$daemon_pid" "$nginx_pid"; wait "$daemon_pid" "$nginx_pid" 2>/dev/null || true
  daemon_pid=""; nginx_pid=""
  rm -rf "$tmp/data"
done
