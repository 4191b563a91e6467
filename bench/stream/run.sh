#!/bin/bash
# Streaming benchmark: vidmora-serve and nginx (sendfile on) serve the same files on loopback.
#   1. sequential whole-file download of a 1 GiB file (MB/s, median of five)
#   2. 64 concurrent clients asking for random 1 MiB ranges for 10 s (requests/s)
#   3. listing a folder of 10,000 entries for 10 s (requests/s; nginx: autoindex as JSON)
#   4. 64 clients asking for 100 cached posters at random (requests/s, p50 and p99 latency;
#      nginx serves the same JPEG files)
#   5. the random ranges of 2 alone, then while 200 posters not yet cached are being made
#      (8 at a time asked for); the second must stay at 0.9x the first or better
#   6. poster making time, one at a time, of 1080p and 4K sources (median and p95)
#   7. seek to first frame in Chromium at 10 random points of a 2-hour MKV (H.264, AC-3 5.1)
#      played through the stream playlist (hls.js, audio made AAC), against the same points of
#      the same content as a plain MP4 played by byte range (p50 and p95, ms)
#   8. the random ranges of 2 alone, then while 8 stream viewers each ask for a segment a
#      second (six times faster than they play, as when seeking about); the second must stay
#      at 0.9x the first or better
#   9. once: the CPU one viewer of a remux (H.264 and AAC copied) costs, in % of one core, and
#      how fast 1080p HEVC is made H.264 on 2 cores (times real time)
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
for tool in nginx wrk curl python3 node taskset; do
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
# Poster sources: every name is a hard link, so each is a poster of its own to make.
poster_runs=${BENCH_POSTERS:-20}
mkdir -p "$work/media/cached" "$work/media/posters" "$work/media/load" "$work/media/p1080" "$work/media/p2160"
clip() {  # clip OUT SIZE SECONDS RATE
  ffmpeg -hide_banner -v error -y -f lavfi -i "testsrc2=size=$2:rate=$4:d=$3" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g "$(( $4 * 2 ))" "$1"
}
clip "$work/clip360.mp4" 640x360 12 25
clip "$work/clip1080.mp4" 1920x1080 12 25
clip "$work/clip2160.mp4" 3840x2160 12 10
for i in $(seq 100); do ln "$work/clip360.mp4" "$work/media/cached/c$i.mp4"; done
# Stream sources: a minute looped with its packets copied, so hours cost seconds to make.
mkdir -p "$work/media/stream"
ffmpeg -hide_banner -v error -y -f lavfi -i "testsrc2=size=640x360:rate=25:d=60" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:d=60" \
  -filter_complex "[1:a]pan=5.1|FL=c0|FR=c0|FC=c0|LFE=c0|BL=c0|BR=c0[a]" -map 0:v -map "[a]" \
  -c:v libx264 -preset veryfast -b:v 800k -g 96 -pix_fmt yuv420p -c:a ac3 -b:a 192k "$work/minute.mkv"
ffmpeg -hide_banner -v error -y -stream_loop 119 -i "$work/minute.mkv" -c copy "$work/media/stream/film.mkv"
ffmpeg -hide_banner -v error -y -i "$work/media/stream/film.mkv" -c:v copy -c:a aac -ac 2 -b:a 160k \
  -movflags +faststart "$work/media/stream/film.mp4"
ffmpeg -hide_banner -v error -y -i "$work/media/stream/film.mp4" -c copy "$work/media/stream/aac.mkv"
ffmpeg -hide_banner -v error -y -t 600 -i "$work/media/stream/aac.mkv" -c copy "$work/media/stream/remux.mkv"
ffmpeg -hide_banner -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25:d=20" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:d=20" -c:v libx265 -preset ultrafast \
  -x265-params log-level=error -pix_fmt yuv420p -c:a aac "$work/hevc20.mkv"
ffmpeg -hide_banner -v error -y -stream_loop 5 -i "$work/hevc20.mkv" -c copy "$work/media/stream/hevc.mkv"
for i in $(seq "$poster_runs"); do
  ln "$work/clip1080.mp4" "$work/media/p1080/p$i.mp4"
  ln "$work/clip2160.mp4" "$work/media/p2160/p$i.mp4"
done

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
HOME="$work/home" XDG_CACHE_HOME="$work/cache" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" \
  "$serve" --port "$vidmora_port" --media "$work/media" 2>"$work/serve.log" &
vidmora_pid=$!
pids+=($vidmora_pid)

nginx_url="http://127.0.0.1:$nginx_port"
vidmora_url="http://127.0.0.1:$vidmora_port"
wait_http "$nginx_url/big.mp4"
wait_http "$vidmora_url/api/files"
# The same server on two cores, for the figure of what encoding costs on a small machine.
two_port=$(free_port)
HOME="$work/home" XDG_CACHE_HOME="$work/cache2" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" \
  taskset -c 0,1 "$serve" --port "$two_port" --media "$work/media" 2>"$work/serve2.log" &
pids+=($!)
wait_http "http://127.0.0.1:$two_port/api/files"
hls_js=$here/../../frontend/node_modules/hls.js/dist/hls.min.js
[ -f "$hls_js" ] || { echo "run.sh: no $hls_js (npm ci in frontend/)" >&2; exit 1; }
rss_before=$(rss_kib $vidmora_pid)

# Posters made once by vidmora (the cache is warm from here on), the same JPEGs for nginx.
for i in $(seq 100); do
  curl -sf -o "$work/media/posters/c$i.jpg" "$vidmora_url/api/poster?id=cached/c$i.mp4"
done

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

# wrk_latency CLIENTS URL ARGS...: "requests/s p50-ms p99-ms"
wrk_latency() {
  wrk -t2 -c"$1" -d"${duration}s" --latency "${@:2}" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /^Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.0f %.2f %.2f", rps, p50, p99 }'
}
posters_vidmora() { wrk_latency 64 "$vidmora_url/" -s "$here/posters.lua" -- '/api/poster?id=cached/c%d.mp4' 100; }
posters_nginx() { wrk_latency 64 "$nginx_url/" -s "$here/posters.lua" -- '/posters/c%d.jpg' 100; }
# Streaming while 200 posters of new files are asked for, 8 at a time (the server makes 2 at
# once); prints "alone under posters-still-running". One client process with 8 threads asks:
# a curl process per poster would itself cost the streaming more than the posters do.
ranges_under_posters() {
  local round=$1 alone under maker running
  alone=$(wrk_rps 64 "$vidmora_url/api/video?id=big.mp4" -s "$here/range.lua")
  for i in $(seq 200); do ln "$work/clip1080.mp4" "$work/media/load/r${round}_$i.mp4"; done
  python3 - "$vidmora_url" "$round" <<'PY' &
import concurrent.futures, sys, urllib.request
url, rnd = sys.argv[1], sys.argv[2]
def poster(i):
    try:
        with urllib.request.urlopen(f"{url}/api/poster?id=load/r{rnd}_{i}.mp4", timeout=600) as r:
            r.read()
    except OSError:
        pass
with concurrent.futures.ThreadPoolExecutor(8) as pool:
    list(pool.map(poster, range(1, 201)))
PY
  maker=$!
  under=$(wrk_rps 64 "$vidmora_url/api/video?id=big.mp4" -s "$here/range.lua")
  running=no
  kill -0 "$maker" 2>/dev/null && running=yes
  wait "$maker" || true
  echo "$alone $under $running"
}
# poster_times FOLDER: seconds per poster made, one at a time, sorted
poster_times() {
  for i in $(seq "$poster_runs"); do
    curl -s -o /dev/null -w '%{time_total}\n' "$vidmora_url/api/poster?id=$1/p$i.mp4"
  done | sort -n
}

whole="whole 1 GiB file, MB/s"
ranges="random 1 MiB ranges, 64 clients, req/s"
listing="listing of 10,000 entries, 16 clients, req/s"
posters="cached posters, 64 clients, req/s"
for round in $(seq "$rounds"); do
  echo
  printf 'round %-38s %10s %10s %8s\n' "$round of $rounds" "vidmora" "nginx" "ratio"
  measure "$whole" "$round" speed "$vidmora_url/api/video?id=big.mp4" -- speed "$nginx_url/big.mp4"
  measure "$ranges" "$round" wrk_rps 64 "$vidmora_url/api/video?id=big.mp4" -s "$here/range.lua" \
    -- wrk_rps 64 "$nginx_url/big.mp4" -s "$here/range.lua"
  measure "$listing" "$round" wrk_rps 16 "$vidmora_url/api/files?path=many" -- wrk_rps 16 "$nginx_url/many/"
  if (( round % 2 )); then v=$(posters_vidmora); n=$(posters_nginx); else n=$(posters_nginx); v=$(posters_vidmora); fi
  read -r vr vp50 vp99 <<<"$v"
  read -r nr np50 np99 <<<"$n"
  echo "$posters	$round	$vr	$nr" >>"$results"
  echo "posters p50 ms	$round	$vp50	$np50" >>"$results"
  echo "posters p99 ms	$round	$vp99	$np99" >>"$results"
  printf '  %-44s %10s %10s %8s\n' "$posters" "$vr" "$nr" "$(python3 -c "print(f'{$vr / $nr:.2f}' if $nr else 'n/a')")"
  printf '  %-44s %10s %10s\n' "  p50 / p99 latency, ms" "$vp50/$vp99" "$np50/$np99"
  read -r alone under running <<<"$(ranges_under_posters "$round")"
  echo "ranges under poster making	$round	$under	$alone" >>"$results"
  printf '  %-44s %10s %10s %8s\n' "ranges while making 200 posters (vs alone)" "$under" "$alone" \
    "$(python3 -c "print(f'{$under / $alone:.2f}' if $alone else 'n/a')")"
  [ "$running" = yes ] || echo "  (the 200 posters were all made before this measure ended: it understates the load)"
  read -r _ hp50 hp95 _ _ mp50 mp95 _ _ cp50 cp95 _ <<<"$(node "$here/seek.mjs" "$vidmora_url" "$hls_js" stream/film.mkv \
    stream/film.mp4 10 "$round" stream/aac.mkv | tr '\n' ' ')"
  echo "seek p50 ms	$round	$hp50	$mp50" >>"$results"
  echo "seek p95 ms	$round	$hp95	$mp95" >>"$results"
  printf '  %-44s %10s %10s %8s\n' "seek to first frame p50/p95 ms (remux vs MP4)" "$hp50/$hp95" "$mp50/$mp95" \
    "$(python3 -c "print(f'{$hp95 / $mp95:.2f}' if $mp95 else 'n/a')")"
  echo "seek p95 ms, sound copied	$round	$cp95	$mp95" >>"$results"
  printf '  %-44s %10s %10s %8s\n' "  the same with AAC sound, copied" "$cp50/$cp95" "$mp50/$mp95" \
    "$(python3 -c "print(f'{$cp95 / $mp95:.2f}' if $mp95 else 'n/a')")"
  alone=$(wrk_rps 64 "$vidmora_url/api/video?id=big.mp4" -s "$here/range.lua")
  python3 "$here/hls_load.py" load "$vidmora_url" stream/film.mkv 8 "$(( duration + 2 ))" >"$work/served" &
  viewers=$!
  sleep 1
  under=$(wrk_rps 64 "$vidmora_url/api/video?id=big.mp4" -s "$here/range.lua")
  wait "$viewers" || true
  echo "ranges under stream viewers	$round	$under	$alone" >>"$results"
  printf '  %-44s %10s %10s %8s\n' "ranges while 8 viewers stream (vs alone)" "$under" "$alone" \
    "$(python3 -c "print(f'{$under / $alone:.2f}' if $alone else 'n/a')")  ($(cat "$work/served") segments)"
done
rss_after=$(rss_kib $vidmora_pid)

echo
echo "poster making, one at a time ($poster_runs each; the queue and ffmpeg's start included)"
for folder in p1080 p2160; do
  poster_times "$folder" | python3 -c '
import statistics, sys
t = [float(x) for x in sys.stdin if x.strip()]
p95 = t[min(len(t) - 1, round(0.95 * (len(t) - 1)))]
print(f"  {sys.argv[1]:<8} median {statistics.median(t) * 1000:7.0f} ms   p95 {p95 * 1000:7.0f} ms")' "$folder"
done

echo
echo "streams, once"
read -r used media pct <<<"$(python3 "$here/hls_load.py" cpu "$vidmora_url" stream/remux.mkv "$vidmora_pid" 60)"
echo "  one viewer of a remux: ${used} s of CPU for ${media} s of video: ${pct} % of one core"
read -r media wall speed <<<"$(python3 "$here/hls_load.py" speed "http://127.0.0.1:$two_port" stream/hevc.mkv 12)"
echo "  1080p HEVC made H.264 on 2 cores: ${media} s of video in ${wall} s: ${speed}x real time"

echo
echo "medians of $rounds rounds (ratio: median of the per-round ratios)"
python3 - "$results" "$whole" "$ranges" "$listing" "$posters" "posters p50 ms" "posters p99 ms" \
  "ranges under poster making" "seek p50 ms" "seek p95 ms" "seek p95 ms, sound copied" "ranges under stream viewers" <<'PY'
import statistics, sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
print(f"{'figure':<46} {'vidmora':>10} {'nginx':>10} {'ratio':>8} {'min':>6} {'max':>6}")
for name in sys.argv[2:]:
    pairs = [(float(v), float(n)) for f, _, v, n in rows if f == name]
    ratios = [v / n for v, n in pairs if n]
    v, n = statistics.median(v for v, _ in pairs), statistics.median(n for _, n in pairs)
    fmt = ".2f" if max(v, n) < 100 else ".0f"
    print(f"{name:<46} {v:>10{fmt}} {n:>10{fmt}}"
          f" {statistics.median(ratios):>8.2f} {min(ratios):>6.2f} {max(ratios):>6.2f}")
print("(ranges under poster making and under stream viewers: the nginx column is vidmora streaming alone;")
print(" seeks: the vidmora column is the remuxed MKV through hls.js, the nginx column the same content as")
print(" a plain MP4 played by byte range from vidmora-serve)")
PY
echo
echo "vidmora-serve RSS: ${rss_before} KiB before, ${rss_after} KiB after"
