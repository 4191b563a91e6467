#!/usr/bin/env python3
"""Stream playlists asked for as players ask, for the streaming benchmark.

  cpu URL ID PID N      a viewer of the remux (video and AAC audio copied): N segments in order;
                        prints "cpu-seconds media-seconds percent-of-one-core" of the server PID
                        (its own time and that of the ffmpeg runs it waited for)
  speed URL ID N        everything encoded (a browser that plays neither stream as it is): N
                        segments in order; prints "media-seconds wall-seconds times-real-time"
  load URL ID VIEWERS SECONDS
                        VIEWERS viewers (H.264 copied, sound made AAC), each from a random place,
                        asking for the next segment a second after the last one began, for
                        SECONDS; prints the segments served
"""
import os
import random
import re
import sys
import threading
import time
import urllib.parse
import urllib.request


def get(url, timeout=60):
    for _ in range(100):
        try:
            with urllib.request.urlopen(url, timeout=timeout) as r:
                return r.read()
        except urllib.error.HTTPError as e:
            if e.code != 503:
                raise
            time.sleep(float(e.headers.get("Retry-After", "1")))
    raise RuntimeError(f"still busy: {url}")


def segments(base, video_id, video, audio):
    """[(duration, url)] of the media playlist a browser with these codecs gets."""
    q = urllib.parse.urlencode({"id": video_id, "video": video, "audio": audio})
    master_url = f"{base}/api/hls/master.m3u8?{q}"
    master = get(master_url).decode()
    media_url = urllib.parse.urljoin(master_url, [l for l in master.splitlines() if l and not l.startswith("#")][0])
    media = get(media_url).decode().splitlines()
    out = []
    for i, line in enumerate(media):
        m = re.match(r"#EXTINF:([0-9.]+)", line)
        if m:
            out.append((float(m.group(1)), urllib.parse.urljoin(media_url, media[i + 1])))
    return out


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime + cutime + cstime) / os.sysconf("SC_CLK_TCK")


def main():
    cmd, base, video_id = sys.argv[1:4]
    if cmd == "cpu":
        pid, n = int(sys.argv[4]), int(sys.argv[5])
        segs = segments(base, video_id, "h264", "aac")[:n]
        before = cpu_seconds(pid)
        for _, url in segs:
            get(url)
        time.sleep(1)  # the prefetches of the last request end and are counted
        used = cpu_seconds(pid) - before
        media = sum(d for d, _ in segs)
        print(f"{used:.2f} {media:.1f} {100 * used / media:.2f}")
    elif cmd == "speed":
        n = int(sys.argv[4])
        segs = segments(base, video_id, "", "")[:n]
        start = time.monotonic()
        for _, url in segs:
            get(url, timeout=120)
        wall = time.monotonic() - start
        media = sum(d for d, _ in segs)
        print(f"{media:.1f} {wall:.1f} {media / wall:.2f}")
    elif cmd == "load":
        viewers, seconds = int(sys.argv[4]), float(sys.argv[5])
        segs = segments(base, video_id, "h264", "aac")
        served = [0]
        lock = threading.Lock()
        end = time.monotonic() + seconds

        def viewer(k):
            i = random.Random(k).randrange(len(segs))
            while time.monotonic() < end:
                began = time.monotonic()
                get(segs[i % len(segs)][1])
                time.sleep(max(0.0, 1.0 - (time.monotonic() - began)))
                with lock:
                    served[0] += 1
                i += 1

        threads = [threading.Thread(target=viewer, args=(k,)) for k in range(viewers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(served[0])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
