"""The list of several files in the real window, as a person uses it: three files dragged from
another window onto the drop zone, the encoding one cancelled midway with the pointer on its
row's Cancel, the quit question while it converts. Nothing partial is left, the broken file
says why, and a stand-in notification service hears once that the queue has ended."""
import json
import os
import re
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import harness  # noqa: E402
from harness import Driver  # noqa: E402
from test_queue import SCRIPTED, ScriptedApp, make_fitting  # noqa: E402

DRAG_SOURCE = Path(__file__).parent / "drag_source.py"
ACTIVE_ROWS = ".queue-row--waiting, .queue-row--converting"
ROWS_JS = ("[...document.querySelectorAll('.queue-row')].map(li => ({"
           "name: li.querySelector('.queue-row__name').textContent, "
           "state: li.className.replace('queue-row queue-row--', ''), "
           "text: (li.querySelector('.queue-row__state summary') || li.querySelector('.queue-row__state')).textContent, "
           "output: (li.querySelector('.queue-row__output') || {}).textContent || ''}))")


class PageApp(ScriptedApp):
    def value(self, expression, timeout=30):
        """An expression's value in the page, through the same door as the calls."""
        self.asked += 1
        tag = f"value-{self.asked} "
        self.proc.stdin.write(f"vidmora.call('TestReport', {json.dumps(tag)} + JSON.stringify({expression}));\n")
        self.proc.stdin.flush()
        marker = "[test] " + tag

        def answered():
            for line in self.log_text().splitlines():
                if marker in line:
                    return line.split(marker, 1)[1]
            return None
        return json.loads(harness.wait_until(answered, timeout, 0.1, f"the page's {expression[:40]!r}"))

    def centre(self, selector):
        r = self.value(f"(r => [r.left + r.width / 2, r.top + r.height / 2])"
                       f"(document.querySelector({json.dumps(selector)}).getBoundingClientRect())")
        return round(r[0]), round(r[1])

    def rows(self):
        return {row["name"]: row for row in self.value(ROWS_JS)}


class DragSource:
    """drag_source.py showing the files at (x, y), 100x100."""

    def __init__(self, xvfb, x, y, paths):
        self.xvfb, self.at, self.paths = xvfb, (x, y), [str(p) for p in paths]
        self.proc = None

    def __enter__(self):
        env = dict(os.environ, DISPLAY=self.xvfb.display, NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory")
        self.proc = subprocess.Popen([str(harness.SYSTEM_PYTHON), str(DRAG_SOURCE), *map(str, self.at), *self.paths],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if harness._read_line(self.proc.stdout.fileno(), 20) != "ready":
            harness.stop_pid(self.proc)
            raise RuntimeError("the drag source did not show")
        return self

    def __exit__(self, *exc):
        harness.stop_pid(self.proc)
        self.proc.stdout.close()

    def drag_to(self, x, y):
        """Press on the source, move over in steps as a hand does, release at (x, y)."""
        sx, sy = self.at[0] + 50, self.at[1] + 50
        self.xvfb.run("xdotool", "mousemove", str(sx), str(sy), "sleep", "0.3", "mousedown", "1",
                      "mousemove", str(sx - 10), str(sy - 10), "sleep", "0.1",
                      "mousemove", str((sx + x) // 2), str((sy + y) // 2), "sleep", "0.2",
                      "mousemove", str(x), str(y - 10), "sleep", "0.2",
                      "mousemove", str(x), str(y), "sleep", "0.3", "mouseup", "1", "sleep", "0.2", timeout=30)


class QueuePage(unittest.TestCase):
    def setUp(self):
        if not SCRIPTED.exists():
            self.skipTest(f"{SCRIPTED} is not built")
        if not harness.system_python_has_gi():
            self.skipTest("needs /usr/bin/python3 with python3-gi for the drag source and the desktop stand-in")

    def test_three_files_dropped_one_cancelled_from_its_row(self):
        with harness.temp_home("vidmora-queue-page-") as root:
            root = Path(root)
            sources = root / "sources"
            sources.mkdir()
            fits = make_fitting(sources / "fits.mp4")
            # Long enough that it is still encoding after the time left shows and the quit question.
            film = harness.make_clip(sources / "film.mkv", seconds=120, size="1920x1080")
            broken = sources / "broken.mkv"
            broken.write_bytes(b"\x1aE\xdf\xa3 this is no Matroska file" * 64)
            out = root / "out"
            out.mkdir()
            home = root / "home"
            home.mkdir()
            with harness.Xvfb() as x, harness.SessionBus(root / "bus") as bus, \
                    harness.DesktopStandIn(bus, root) as desktop, \
                    PageApp(x, home, {"DBUS_SESSION_BUS_ADDRESS": bus.address}) as app:
                window = x.wait_window("Vidmora", 20)
                app.wait_log("first paint", 30)
                self.session(app, desktop, x, window, (fits, film, broken), out, home)

    def session(self, app, desktop, x, window, files, out, home):
        ui = Driver(x, window, lambda name: x.screenshot(f"queue-page-{name}"))
        ui.activate(Driver.PICK_FOLDER)
        ui.choose_file("Select Output Folder", out)
        ui.activate(Driver.HARDWARE, "space")

        wx, wy, _, _ = x.window_geometry(window)
        zx, zy = app.centre(".dropzone")
        with DragSource(x, 1160, 780, files) as source:
            source.drag_to(wx + zx, wy + zy)
        app.wait_log("[vidmora] EnqueueConversions called: 3 source(s)", 20)

        # The encoding one runs with its time left shown; the one that fits was copied before it.
        def film_under_way():
            rows = app.rows()
            film = rows.get("film.mkv", {})
            return rows if film.get("state") == "converting" and "left" in film.get("text", "") else None
        rows = harness.wait_until(film_under_way, 240, 0.5, "film.mkv converting with its time left")
        self.assertRegex(rows["film.mkv"]["text"], r"^\d+ % · \d+:\d\d · (about \d+ min|less than a minute) left$")
        self.assertEqual(rows["fits.mp4"]["state"], "done")
        self.assertRegex(rows["fits.mp4"]["text"], r"^copied in (under 1 s|\d+ s)$")
        self.assertEqual(rows["fits.mp4"]["output"], "\u2192 fits.mp4")
        self.assertEqual(rows["broken.mkv"]["state"], "waiting")
        x.screenshot("queue-page-converting")

        # Closing the window while it converts asks first; Escape keeps it going.
        harness.close_window(x.display, window)
        question = x.wait_window("Quit Vidmora?", 15)
        x.screenshot("queue-page-quit-question")
        x.focus_window(question)
        x.key("Escape")
        harness.wait_until(lambda: not x.window_ids("Quit Vidmora?"), 15, 0.2, "the quit question to close")
        app.wait_log("[shell] quit question answered: stay", 10)
        self.assertIsNone(app.proc.poll(), "the window stays after 'Keep converting'")
        self.assertEqual(app.rows()["film.mkv"]["state"], "converting")

        # Someone else's window has the keyboard; the pointer still reaches the row's Cancel.
        clock = subprocess.Popen(["xclock"], env=dict(os.environ, DISPLAY=x.display),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            x.focus_window(x.wait_window("xclock", 20))
            cx, cy = app.centre('[aria-label="Cancel film.mkv"]')
            x.run("xdotool", "mousemove", str(wx + cx), str(wy + cy), "click", "1")
            app.wait_log("[vidmora] CancelConversion(", 15)
            harness.wait_until(lambda: app.value(f"document.querySelectorAll({json.dumps(ACTIVE_ROWS)}).length") == 0,
                               120, 0.3, "the queue to end")
            x.screenshot("queue-page-ended")
            self.check_ended(app, desktop, out, home)
        finally:
            harness.stop_pid(clock)

    def check_ended(self, app, desktop, out, home):
        rows = app.rows()
        self.assertEqual(list(rows), ["fits.mp4", "film.mkv", "broken.mkv"])
        self.assertEqual((rows["film.mkv"]["state"], rows["film.mkv"]["text"]), ("cancelled", "cancelled"))
        self.assertEqual(rows["broken.mkv"]["state"], "failed")
        reason = {Path(r["path"]).name: r for r in app.call("GetConversions")}["broken.mkv"]["error"]
        self.assertTrue(reason.startswith(("get duration: ", "probe")), reason)
        self.assertEqual(rows["broken.mkv"]["text"], reason.split("\n", 1)[0])
        self.assertEqual(rows["fits.mp4"]["state"], "done")
        self.assertEqual(app.value("document.querySelector('.queue-footer button').textContent"), "Clear list")

        # Nothing partial: the copied file alone, no progress file, no ffmpeg left.
        self.assertEqual(sorted(p.name for p in out.iterdir()), ["fits.mp4"])
        self.assertIn("moov", harness.mp4_top_level_boxes(out / "fits.mp4"))
        self.assertEqual(harness.progress_files(home / "tmp"), [])
        ffmpeg = [p for p in harness.child_pids(app.proc.pid) if harness.process_name(p) in ("ffmpeg", "ffprobe")]
        self.assertEqual(ffmpeg, [])

        # One notification, for the whole queue.
        notes = harness.wait_until(lambda: desktop.calls("Notify"), 30, 0.2, "a notification")
        self.assertEqual(len(desktop.calls("Notify")), 1, desktop.calls("Notify"))
        self.assertEqual(app.log_text().count("[vidmora] notification: "), 1)
        self.assertEqual((notes[0]["summary"], notes[0]["body"]),
                         ("Conversions finished", "1 done, 1 failed, 1 cancelled"))

        # The list is the back end's: a reload of the page shows it again.
        app.proc.stdin.write("window.beforeReload = true; location.reload();\n")
        app.proc.stdin.flush()

        def reloaded_rows():
            try:
                rows = app.value(f"window.beforeReload ? [] : {ROWS_JS}", timeout=5)
            except TimeoutError:  # asked while the page was being replaced
                return None
            return {row["name"]: row for row in rows} or None
        again = harness.wait_until(reloaded_rows, 60, 0.3, "the rows after the reload")
        self.assertEqual({name: r["state"] for name, r in again.items()},
                         {"fits.mp4": "done", "film.mkv": "cancelled", "broken.mkv": "failed"})
        self.assertTrue(re.search(r"\[vidmora\] CancelConversion\(\d+\)", app.log_text()))


if __name__ == "__main__":
    unittest.main()
