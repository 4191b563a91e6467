#!/usr/bin/env python3
"""Start-up time and memory of the window, beside the platform's floor.

Starts the program several times under a private Xvfb with a fresh HOME, and for each run
measures the time from process start to the page's first paint (the shell logs
"[shell] first paint after N ms") and, once painted and settled, the memory of the whole
process tree (UI process, WebKitWebProcess, WebKitNetworkProcess): PSS and RSS summed.
In the same run, turn about with it, it measures the bare window (a WebKitGTK window with
the same web engine flags showing an empty page), so the ratio to what any such window
costs on this machine is visible. Prints min / median / max and the ratios of the medians.
PSS splits shared library pages among every process mapping them, so other WebKit processes
running on the machine at the same time lower it; the private (USS) figure does not move
with them, and a PSS that varies between runs is the sign to look at it.

    bench/startup/run.py [--binary build/vidmora] [--bare build/bench/startup/bare_window]
                         [--runs 5] [--settle 2]

Talks to no network: the program gets no D-Bus system bus, so it cannot announce itself over
multicast DNS; its media server, if it starts one, listens as usual.
"""
import argparse
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PAINT_MARK = "[shell] first paint after "


def start_xvfb():
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 15
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], 0.2)
        if ready:
            chunk = os.read(read_end, 32)
            if not chunk:
                break
            number += chunk
    os.close(read_end)
    if not number.endswith(b"\n"):
        stop(proc)
        sys.exit("Xvfb did not report a display within 15 s")
    return proc, ":" + number.decode().strip()


def stop(proc, grace=5):
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def memory_kib(pids):
    """Sum of Pss, Rss and private (USS) KiB over the given processes, with their names."""
    pss = rss = uss = 0
    names = []
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    key, _, rest = line.partition(":")
                    if key == "Pss":
                        pss += int(rest.split()[0])
                    elif key == "Rss":
                        rss += int(rest.split()[0])
                    elif key in ("Private_Clean", "Private_Dirty"):
                        uss += int(rest.split()[0])
            with open(f"/proc/{p}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            continue
    return pss, rss, uss, names


def one_run(binary, display, settle, timeout):
    home = tempfile.mkdtemp(prefix="vidmora-startup-")
    env = dict(os.environ, HOME=home, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1",
               XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_DATA_HOME=os.path.join(home, ".local/share"),
               # No system bus: the app's DNS-SD announcement must not reach a real avahi-daemon.
               DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(home, "no-system-bus"))
    started = time.monotonic()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    painted_ms = logged_ms = None
    buffer = b""
    try:
        deadline = started + timeout
        while painted_ms is None and time.monotonic() < deadline and proc.poll() is None:
            ready, _, _ = select.select([proc.stderr], [], [], 0.1)
            if not ready:
                continue
            chunk = os.read(proc.stderr.fileno(), 4096)
            if not chunk:
                break
            buffer += chunk
            for line in buffer.decode(errors="replace").splitlines():
                if PAINT_MARK in line:
                    painted_ms = (time.monotonic() - started) * 1000
                    logged_ms = int(line.split(PAINT_MARK)[1].split()[0])
                    break
        if painted_ms is None:
            tail = buffer.decode(errors="replace")[-2000:]
            raise RuntimeError(f"no first paint within {timeout} s; program output:\n{tail}")
        time.sleep(settle)
        pss, rss, uss, names = memory_kib(descendants(proc.pid))
        return painted_ms, logged_ms, pss, rss, uss, names
    finally:
        stop(proc)
        shutil.rmtree(home, ignore_errors=True)


def summary(label, values, unit):
    return (f"{label:<28} min {min(values):8.1f}  median {statistics.median(values):8.1f}  "
            f"max {max(values):8.1f} {unit}")


def measure(label, binary, display, args, results):
    painted, logged, pss, rss, uss, names = one_run(binary, display, args.settle, args.timeout)
    results.append((painted, logged, pss, rss, uss))
    print(f"{label:<6} first paint {painted:5.0f} ms (logged {logged} ms), "
          f"PSS {pss / 1024:6.1f} MiB, private {uss / 1024:6.1f} MiB, RSS {rss / 1024:6.1f} MiB "
          f"over {len(names)} processes "
          f"({', '.join(sorted(set(names)))})", flush=True)


def report(binary, results):
    print(f"\n{binary}, {len(results)} runs")
    print(summary("first paint (launcher)", [r[0] for r in results], "ms"))
    print(summary("first paint (logged)", [r[1] for r in results], "ms"))
    print(summary("PSS of the process tree", [r[2] / 1024 for r in results], "MiB"))
    print(summary("RSS of the process tree", [r[3] / 1024 for r in results], "MiB"))
    print(summary("private (USS) of the tree", [r[4] / 1024 for r in results], "MiB"))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    default = os.path.join(root, "build", "vidmora")
    if not os.path.exists(default):
        default = os.path.join(root, "build", "bench", "startup", "startup_probe")
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=default)
    parser.add_argument("--bare", default=os.path.join(root, "build", "bench", "startup", "bare_window"),
                        help="the bare window; '' leaves it out")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=2.0, help="seconds after first paint before measuring memory")
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args()
    for binary in filter(None, [args.binary, args.bare]):
        if not os.access(binary, os.X_OK):
            sys.exit(f"{binary}: not an executable (build it, or pass --binary / --bare)")

    xvfb, display = start_xvfb()
    app, bare = [], []
    try:
        for i in range(args.runs):
            print(f"run {i + 1}:", flush=True)
            pair = [("window", args.binary, app)] + ([("bare", args.bare, bare)] if args.bare else [])
            if i % 2:
                pair.reverse()
            for label, binary, results in pair:
                measure(label, binary, display, args, results)
    finally:
        stop(xvfb)

    report(args.binary, app)
    if bare:
        report(args.bare, bare)
        median = lambda rows, k: statistics.median(r[k] for r in rows)
        print(f"\nwindow / bare window (medians): first paint {median(app, 0) / median(bare, 0):.2f}x "
              f"({median(app, 0) - median(bare, 0):+.0f} ms), PSS {median(app, 2) / median(bare, 2):.2f}x "
              f"({(median(app, 2) - median(bare, 2)) / 1024:+.1f} MiB), private {median(app, 4) / median(bare, 4):.2f}x "
              f"({(median(app, 4) - median(bare, 4)) / 1024:+.1f} MiB)")


if __name__ == "__main__":
    main()
