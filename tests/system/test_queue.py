"""The conversion queue in the real window: three sources, one copied, one cancelled midway, one
broken; nothing partial is left, and a stand-in notification service on a private session bus
hears once that the queue has finished."""
import json
import os
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import harness  # noqa: E402

SCRIPTED = Path(os.environ.get("VIDMORA_SCRIPTED", harness.BUILD_DIR / "tests" / "system" / "vidmora-scripted"))


class ScriptedApp:
    """vidmora-scripted: the application with a door that runs each stdin line in the page."""

    def __init__(self, xvfb, home, env):
        self.home, self.log_path = Path(home), Path(home) / "vidmora.log"
        self.env = dict(os.environ, HOME=str(home), DISPLAY=xvfb.display, GTK_USE_PORTAL="0", NO_AT_BRIDGE="1",
                        GSETTINGS_BACKEND="memory", TMPDIR=str(Path(home) / "tmp"), **env)
        self.env.pop("XDG_CONFIG_HOME", None)
        self.asked = 0

    def __enter__(self):
        (self.home / "tmp").mkdir(exist_ok=True)
        harness.write_settings(self.home, harness.free_port())
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([str(SCRIPTED)], env=self.env, stdin=subprocess.PIPE, stdout=self.log,
                                     stderr=subprocess.STDOUT, text=True)
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        harness.stop_pid(self.proc)
        self.log.close()
        harness.ARTIFACTS.mkdir(parents=True, exist_ok=True)
        (harness.ARTIFACTS / "queue.log").write_text(self.log_path.read_text(errors="replace"))

    def log_text(self):
        return self.log_path.read_text(errors="replace")

    def wait_log(self, text, timeout=30):
        harness.wait_until(lambda: text in self.log_text(), timeout, 0.1, f"log line {text!r}")

    def call(self, method, *args, timeout=30):
        """The page's own call through the bridge; its answer, or the rejection as {"rejected": text}."""
        self.asked += 1
        tag = f"answer-{self.asked} "
        js_args = ", ".join(json.dumps(a) for a in (method, *args))
        self.proc.stdin.write(f"vidmora.call({js_args}).then(v => vidmora.call('TestReport', {json.dumps(tag)} + "
                              f"JSON.stringify(v === undefined ? null : v)), e => vidmora.call('TestReport', "
                              f"{json.dumps(tag)} + JSON.stringify({{rejected: String(e)}})));\n")
        self.proc.stdin.flush()
        marker = "[test] " + tag

        def answered():
            for line in self.log_text().splitlines():
                if marker in line:
                    return line.split(marker, 1)[1]
            return None
        return json.loads(harness.wait_until(answered, timeout, 0.1, f"answer to {method}"))


def make_fitting(path):
    """H.264 High in yuv420p with AAC stereo: the converter copies it as it is."""
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=3",
                    "-f", "lavfi", "-i", "sine=duration=3:sample_rate=48000", "-ac", "2",
                    "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", str(path)], check=True, timeout=120)
    return path


class Queue(unittest.TestCase):
    def setUp(self):
        if not SCRIPTED.exists():
            self.skipTest(f"{SCRIPTED} is not built")
        if not harness.system_python_has_gi():
            self.skipTest("needs /usr/bin/python3 with python3-gi for the stand-in desktop services")

    def test_three_sources_one_copied_one_cancelled_one_broken(self):
        with harness.temp_home("vidmora-queue-") as root:
            root = Path(root)
            sources = root / "sources"
            sources.mkdir()
            fits = make_fitting(sources / "fits.mp4")
            film = harness.make_clip(sources / "film.mkv", seconds=90, size="1280x720")
            broken = sources / "broken.mkv"
            broken.write_bytes(b"\x1aE\xdf\xa3 this is no Matroska file" * 64)
            out = root / "out"
            home = root / "home"
            home.mkdir()
            with harness.Xvfb() as x, harness.SessionBus(root / "bus") as bus, \
                    harness.DesktopStandIn(bus, root, click=True) as desktop, \
                    ScriptedApp(x, home, {"DBUS_SESSION_BUS_ADDRESS": bus.address}) as app:
                window = x.wait_window("Vidmora", 20)
                app.wait_log("first paint", 30)
                # Someone else's window has the focus: the person is not looking.
                clock = subprocess.Popen(["xclock"], env=dict(os.environ, DISPLAY=x.display),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    x.focus_window(x.wait_window("xclock", 20))
                    self.run_queue(app, desktop, x, window, fits, film, broken, out, home)
                finally:
                    harness.stop_pid(clock)

    def run_queue(self, app, desktop, x, window, fits, film, broken, out, home):
        ids = app.call("EnqueueConversions", [str(fits), str(film), str(broken)], str(out), False)
        self.assertEqual(len(ids), 3)

        def rows():
            return {Path(r["path"]).name: r for r in app.call("GetConversions")}

        # Cancel the encoding one midway.
        harness.wait_until(lambda: rows()["film.mkv"]["progress"] > 0, 180, 0.3, "film.mkv under way")
        self.assertEqual(rows()["fits.mp4"]["state"], "done")
        self.assertIsNone(app.call("CancelConversion", ids[1]))
        ended = harness.wait_until(
            lambda: (lambda r: r if all(v["state"] not in ("waiting", "converting") for v in r.values()) else None)(
                rows()), 120, 0.3, "the queue to finish")
        x.screenshot("queue-finished")

        self.assertEqual((ended["fits.mp4"]["state"], ended["fits.mp4"]["copied"]), ("done", True))
        self.assertEqual(ended["fits.mp4"]["video_path"], str(out / "fits.mp4"))
        self.assertEqual(ended["film.mkv"]["state"], "cancelled")
        self.assertEqual(ended["broken.mkv"]["state"], "failed")
        self.assertTrue(ended["broken.mkv"]["error"].startswith("get duration: ") or
                        ended["broken.mkv"]["error"].startswith("probe"), ended["broken.mkv"]["error"])
        # Nothing partial: only the copied file in the output folder, no progress file left.
        self.assertEqual(sorted(p.name for p in out.iterdir()), ["fits.mp4"])
        self.assertEqual(harness.progress_files(home / "tmp"), [])
        self.assertIn("moov", harness.mp4_top_level_boxes(out / "fits.mp4"))

        # One notification, once the queue had ended, named for the desktop entry.
        notes = harness.wait_until(lambda: desktop.calls("Notify"), 30, 0.2, "a notification")
        app.wait_log("[shell] notification clicked, bringing the window forward")
        self.assertEqual(len(desktop.calls("Notify")), 1, desktop.calls("Notify"))
        self.assertEqual(app.log_text().count("[vidmora] notification: "), 1)
        note = notes[0]
        self.assertEqual((note["summary"], note["body"]), ("Conversions finished", "1 done, 1 failed, 1 cancelled"))
        self.assertEqual((note["app_name"], note["icon"], note["hints"].get("desktop-entry")),
                         ("Vidmora", "vidmora", "vidmora"))
        self.assertIn("default", note["actions"])

        # "Show in folder" asks the file manager to select the output.
        self.assertIsNone(app.call("ShowInFolder", ids[0]))
        shown = harness.wait_until(lambda: desktop.calls("ShowItems"), 15, 0.2, "ShowItems")
        self.assertEqual(shown[0]["uris"], [(out / "fits.mp4").as_uri()])
        self.assertEqual(app.call("ShowInFolder", ids[1]), {"rejected": f"conversion {ids[1]} has no output yet"})


if __name__ == "__main__":
    unittest.main()
