"""A player on another host finds the running application by DNS-SD, browses and streams.

The "LAN" is a pair of network namespaces joined by a veth; avahi-daemon runs only in the
server's namespace, on a private D-Bus, so no multicast leaves the test's own network.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import harness  # noqa: E402

NETNS = Path(__file__).resolve().parents[2] / "scripts" / "netns"
SCRIPTED = Path(os.environ.get("VIDMORA_SCRIPTED", harness.BUILD_DIR / "tests" / "system" / "vidmora-scripted"))
CONVERT = harness.BUILD_DIR / "vidmora-convert"


def missing_requirement():
    if os.geteuid() != 0:
        return "needs root to create network namespaces"
    for tool in ("ip", "unshare", "dbus-daemon", "avahi-daemon", "curl"):
        if not shutil.which(tool):
            return f"needs {tool}"
    if not Path("/usr/bin/python3").exists():
        return "needs /usr/bin/python3 with python3-zeroconf"
    for binary in (SCRIPTED, CONVERT):
        if not binary.exists():
            return f"{binary} is not built"
    probe = subprocess.run(["ip", "netns", "add", "vidmora-probe"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "this machine forbids network namespaces: " + probe.stderr.strip()
    subprocess.run(["ip", "netns", "del", "vidmora-probe"], capture_output=True)
    return None


class PlayerOnLan(unittest.TestCase):
    def setUp(self):
        reason = missing_requirement()
        if reason:
            self.skipTest(reason)
        self.root = Path(tempfile.mkdtemp(prefix="vidmora-lan-"))
        self.state = self.root / "net"
        prefix = f"vmlan{os.getpid() % 100000}"
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(subprocess.run, [str(NETNS / "teardown"), str(self.state)], timeout=60)
        subprocess.run([str(NETNS / "create-pair"), str(self.state), prefix], check=True, timeout=30)
        subprocess.run([str(NETNS / "start-avahi"), str(self.state)], check=True, timeout=60)
        self.net = dict(line.split("=", 1) for line in (self.state / "netns.env").read_text().split())
        self.bus = (self.state / "avahi.env").read_text().strip().split("=", 1)[1]

    def player(self, *args, timeout=30):
        return subprocess.run(["ip", "netns", "exec", self.net["PLAYER_NS"], *args],
                              capture_output=True, timeout=timeout)

    def resolve(self, port=None, absent=False):
        args = ["/usr/bin/python3", str(NETNS / "resolve.py"), "--bind", self.net["PLAYER_IP"], "--timeout", "20"]
        if port:
            args += ["--expect-port", str(port)]
        if absent:
            args += ["--absent"]
        found = self.player(*args, timeout=60)
        self.assertEqual(found.returncode, 0, found.stdout.decode() + found.stderr.decode())
        return json.loads(found.stdout) if not absent else None

    def get(self, url, *curl_args):
        got = self.player("curl", "-sS", "--fail", "--max-time", "20", *curl_args, url)
        self.assertEqual(got.returncode, 0, got.stderr.decode())
        return got.stdout

    def test_a_player_finds_lists_and_streams(self):
        media = self.root / "media"
        (media / "Movies").mkdir(parents=True)
        source = harness.make_clip(self.root / "Trip.mkv", seconds=4,
                                   subtitles="1\n00:00:00,500 --> 00:00:02,000\nHello from the trip\n\n")
        converted = subprocess.run([str(CONVERT), "--output", str(media / "Movies"), str(source)],
                                   capture_output=True, text=True, timeout=120)
        self.assertEqual(converted.returncode, 0, converted.stderr)
        mp4, vtt = media / "Movies" / "Trip.mp4", media / "Movies" / "Trip.vtt"
        self.assertTrue(mp4.exists() and vtt.exists())

        home = self.root / "home"
        home.mkdir()
        port, new_port = 18765, 18766
        with harness.Xvfb() as x:
            harness.write_settings(home, port, str(media))
            env = dict(os.environ, HOME=str(home), DISPLAY=x.display, DBUS_SYSTEM_BUS_ADDRESS=self.bus,
                       GTK_USE_PORTAL="0", NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory")
            env.pop("XDG_CONFIG_HOME", None)
            env.pop("XDG_CACHE_HOME", None)
            log_path = home / "vidmora.log"
            with open(log_path, "w") as log:
                app = subprocess.Popen(["ip", "netns", "exec", self.net["SERVER_NS"], str(SCRIPTED)], env=env,
                                       stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, text=True)
                try:
                    self.run_player_session(app, log_path, port, new_port, mp4, vtt)
                finally:
                    app.stdin.close()
                    harness.stop_pid(app)

    def run_player_session(self, app, log_path, port, new_port, mp4, vtt):
        def wait_log(text, timeout=30):
            harness.wait_until(lambda: text in log_path.read_text(errors="replace"), timeout, 0.1, text)

        wait_log("[server] mDNS advertised as brenvik-mac._http._tcp.local.")
        found = self.resolve(port)
        self.assertEqual(found["name"], "brenvik-mac._http._tcp.local.")
        self.assertEqual(found["txt"], {"path": "/api/files"})
        self.assertIn(self.net["SERVER_IP"], found["addresses"])
        base = f"http://{self.net['SERVER_IP']}:{found['port']}"

        root = json.loads(self.get(base + found["txt"]["path"]))
        self.assertEqual([f["name"] for f in root["folders"]], ["Movies"])
        folder = json.loads(self.get(base + "/api/files?path=" + urllib.parse.quote(root["folders"][0]["id"])))
        self.assertEqual([v["name"] for v in folder["videos"]], ["Trip.mp4"])
        self.assertEqual([v["name"] for v in folder["vtts"]], ["Trip.vtt"])

        video_url = base + "/api/video?id=" + urllib.parse.quote(folder["videos"][0]["id"])
        data = mp4.read_bytes()
        size = len(data)
        for first, last in ((0, 1023), (size // 2, size // 2 + 65535), (size - 500, size - 1)):
            self.assertEqual(self.get(video_url, "-r", f"{first}-{last}"), data[first:last + 1])
        self.assertEqual(self.get(video_url), data)
        vtt_url = base + "/api/vtt?id=" + urllib.parse.quote(folder["vtts"][0]["id"])
        self.assertIn(b"Hello from the trip", self.get(vtt_url))

        # The page's own call, through the bridge, moves the server to another port.
        app.stdin.write(
            f"vidmora.call('SetServerConfig', {new_port}, {json.dumps(str(mp4.parent.parent))})"
            ".then(() => vidmora.call('TestReport', 'saved'), (e) => vidmora.call('TestReport', 'failed: ' + e));\n")
        app.stdin.flush()
        wait_log("[test] saved")
        moved = self.resolve(new_port)
        self.assertEqual(moved["port"], new_port)
        self.assertEqual(self.get(f"http://{self.net['SERVER_IP']}:{new_port}/api/files"),
                         self.get(base.rsplit(":", 1)[0] + f":{new_port}" + "/api/files"))
        refused = self.player("curl", "-sS", "--max-time", "5", base + "/api/files")
        self.assertNotEqual(refused.returncode, 0, "the old port is closed")


if __name__ == "__main__":
    unittest.main()
