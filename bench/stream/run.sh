#!/bin/bash
# Streaming benchmark: vidmora-serve and nginx (sendfile on) serve the same files on loopback.
#   1. sequential whole-file download of a 1 GiB file (MB/s, median of five)
#   2. 64 concurrent clients asking for random 1 MiB ranges for 10 s (requests/s)
#   3. listing a folder of 10,000 entries for 10 s (requests/s; nginx: autoindex as JSON)
# Each round measures every figure on both servers back to back (which one goes first
# alternates), so a ratio compares runs made under the same load. Prints every round, then
# the median of each figure and of the per-round ratios, and vidmora-serve's RSS.
# BENCH_ROUNDS sets the number of rounds (default 5), BENCH_SECONDS each wrk run's length.
# Usage: bench/stream/run.sh PATH/TO/vidmora-serve   (needs nginx-light, wrk, curl)
set -euo pipefail
serve=$(realpath "${1:?usage: run.sh PATH/TO/vidmora-serve}")
here=$(cd "$(dirname "$0")" && pwd)
duration=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-5}
for tool in nginx wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed (scripts/packages/bench.txt)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/vidmora-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
wait_http() {
  for _ in $(seq 100); do curl -sf -o /dev/null "$1" && return 0; sleep 0.1; done
  echo "run.sh: nothing answers at $1" >&2; exit 1
}

echo "preparing files in $work"
chmod 755 "$work"  # nginx workers run as an unprivileged user
mkdir -p "$work/media/many" "$work/home" "$work/nginx"
dd if=/dev/zero of="$work/media/big.mp4" bs=1M count=1024 status=none
(cd "$work/media/many" && seq -f "clip%05g.mp4" 1 10000 | xargs touch)

nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/media;
    location /many/ { autoindex on; autoindex_format json; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)

vidmora_port=$(free_port)
# A bus address that leads nowhere: the benchmark never announces anything on the network.
HOME="$work/home" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" \
  "$serve" --port "$vidmora_port" --media "$work/media" 2>"$work/serve.log" &
vidmora_pid=$!
pids+=($vidmora_pid)

nginx_url="http://127.0.0.1:$nginx_port"
vidmora_url="http://127.0.0.1:$vidmora_port"
wait_http "$nginx_url/big.mp4"
wait_http "$vidmora_url/api/files"
rss_before=$(rss_kib $vidmora_pid)

speed() {  # MB/s: the median of five whole downloads (one takes half a second, too short alone)
  for _ in 1 2 3 4 5; do curl -s -o /dev/null -w '%{speed_download}\n' "$1"; done |
    sort -n | awk '{v[NR] = $1} END {printf "%.0f", v[3] / 1e6}'
}
wrk_rps() {  # requests/s reported by wrk
  wrk -t2 -c"$1" -d"${duration}s" "${@:3}" "$2" | awk '/^Requests\/sec/ {printf "%.0f", $2}'
}
# measure NAME ROUND VIDMORA-COMMAND... -- NGINX-COMMAND...: one round's pair, the order alternating.
results="$work/results"
measure() {
  local name=$1 round=$2; shift 2
  local vcmd=() ncmd=() v n
  while [ "$1" != -- ]; do vcmd+=("$1"); shift; done; shift
  ncmd=("$@")
  if (( round % 2 )); then v=$("${vcmd[@]}"); n=$("${ncmd[@]}"); else n=$("${ncmd[@]}"); v=$("${vcmd[@]}"); fi
  echo "$name	$round	$v	$n" >>"$results"
  printf '  %-44s %10s %10s %8s\n' "$name" "$v" "$n" "$(python3 -c "print(f'{$v / $n:.2f}' if $n else 'n/a')")"
}

whole="whole 1 GiB file, MB/s"
ranges="random 1 MiB ranges, 64 clients, req/s"
listing="listing of 10,000 entries, 16 clients, req/s"
for round in $(seq "$rounds"); do
  echo
  printf 'round %-38s %10s %10s %8s\n' "$round of $rounds" "vidmora" "nginx" "ratio"
  measure "$whole" "$round" speed "$vidmora_url/api/video?id=big.mp4" -- speed "$nginx_url/big.mp4"
  measure "$ranges" "$round" wrk_rps 64 "$vidmora_url/api/video?id=big.mp4" -s "$here/range.lua" \
    -- wrk_rps 64 "$nginx_url/big.mp4" -s "$here/range.lua"
  measure "$listing" "$round" wrk_rps 16 "$vidmora_url/api/files?path=many" -- wrk_rps 16 "$nginx_url/many/"
done
rss_after=$(rss_kib $vidmora_pid)

echo
echo "medians of $rounds rounds (ratio: median of the per-round ratios)"
python3 - "$results" "$whole" "$ranges" "$listing" <<'PY'
import statistics, sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
print(f"{'figure':<46} {'vidmora':>10} {'nginx':>10} {'ratio':>8} {'min':>6} {'max':>6}")
for name in sys.argv[2:]:
    pairs = [(float(v), float(n)) for f, _, v, n in rows if f == name]
    ratios = [v / n for v, n in pairs if n]
    print(f"{name:<46} {statistics.median(v for v, _ in pairs):>10.0f} {statistics.median(n for _, n in pairs):>10.0f}"
          f" {statistics.median(ratios):>8.2f} {min(ratios):>6.2f} {max(ratios):>6.2f}")
PY
echo
echo "vidmora-serve RSS: ${rss_before} KiB before, ${rss_after} KiB after"
