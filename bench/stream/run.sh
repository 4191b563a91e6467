#!/bin/bash
# Streaming benchmark: vidmora-serve and nginx (sendfile on) serve the same files on loopback.
#   1. sequential whole-file download of a 1 GiB file (MB/s, best of 3)
#   2. 64 concurrent clients asking for random 1 MiB ranges for 10 s (requests/s)
#   3. listing a folder of 10,000 entries for 10 s (requests/s; nginx: autoindex as JSON)
# Prints each figure, the Vidmora/nginx ratio, and vidmora-serve's RSS before and after.
# Usage: bench/stream/run.sh PATH/TO/vidmora-serve   (needs nginx-light, wrk, curl)
set -euo pipefail
serve=$(realpath "${1:?usage: run.sh PATH/TO/vidmora-serve}")
here=$(cd "$(dirname "$0")" && pwd)
duration=${BENCH_SECONDS:-10}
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

best_speed() {  # MB/s of the fastest of three whole downloads
  local best=0
  for _ in 1 2 3; do
    local s
    s=$(curl -s -o /dev/null -w '%{speed_download}' "$1")
    best=$(python3 -c "print(max($best, $s / 1e6))")
  done
  printf '%.0f' "$best"
}
wrk_rps() {  # requests/s reported by wrk
  wrk -t2 -c"$1" -d"${duration}s" "${@:3}" "$2" | awk '/^Requests\/sec/ {printf "%.0f", $2}'
}
ratio() { python3 -c "print(f'{$1 / $2:.2f}' if $2 else 'n/a')"; }

echo
printf '%-44s %12s %12s %8s\n' "figure" "vidmora" "nginx" "ratio"
v=$(best_speed "$vidmora_url/api/video?id=big.mp4"); n=$(best_speed "$nginx_url/big.mp4")
printf '%-44s %12s %12s %8s\n' "whole 1 GiB file, MB/s (best of 3)" "$v" "$n" "$(ratio "$v" "$n")"
v=$(wrk_rps 64 "$vidmora_url/api/video?id=big.mp4" -s "$here/range.lua")
n=$(wrk_rps 64 "$nginx_url/big.mp4" -s "$here/range.lua")
printf '%-44s %12s %12s %8s\n' "random 1 MiB ranges, 64 clients, req/s" "$v" "$n" "$(ratio "$v" "$n")"
v=$(wrk_rps 16 "$vidmora_url/api/files?path=many")
n=$(wrk_rps 16 "$nginx_url/many/")
printf '%-44s %12s %12s %8s\n' "listing of 10,000 entries, 16 clients, req/s" "$v" "$n" "$(ratio "$v" "$n")"
rss_after=$(rss_kib $vidmora_pid)
echo
echo "vidmora-serve RSS: ${rss_before} KiB before, ${rss_after} KiB after"
