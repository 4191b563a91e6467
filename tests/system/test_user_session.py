"""A user's session with the real window, driven by keyboard and the real file dialogs."""
import os
import shutil
import sys
import time
import unittest
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import harness  # noqa: E402
from harness import Driver  # noqa: E402

SUCCESS_GREEN, ERROR_RED = "#2D8A5E", "#C44D4D"
SUBTITLES_FIRST = "1\n00:00:00,500 --> 00:00:01,500\nFirst stream line\n\n"

class UserSession(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not harness.APP.exists():
            raise unittest.SkipTest(f"{harness.APP} is not built")
        cls.work = harness.temp_home("vidmora-session-")
        root = Path(cls.work.name)
        cls.videos = root / "Videos"
        cls.videos.mkdir()
        # Long enough that progress and the elapsed time visibly move.
        cls.clip = harness.make_clip(cls.videos / "Holiday.2019.mkv", seconds=20, size="1280x720",
                                     subtitles=SUBTITLES_FIRST)
        (cls.videos / "notes.txt").write_text("not a video\n")
        shutil.copy(cls.clip, cls.videos / "gone.mkv")
        cls.out = root / "Converted"
        cls.home = root / "home"
        cls.home.mkdir()

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def shot(self, name):
        self.step += 1
        return self.x.screenshot(f"session-{self.step:02d}-{name}")

    def wait_log(self, text, after=0, timeout=60):
        return harness.wait_until(lambda: self.app.log_text().find(text, after) >= 0, timeout, 0.1, text)

    def log_mark(self):
        return len(self.app.log_text())

    # --- the session ---

    def test_a_whole_session(self):
        self.step = 0
        port = harness.free_port()
        with harness.Xvfb() as self.x, harness.App(self.x, self.home, port, str(self.out), name="session") as self.app:
            window = self.x.wait_window("Vidmora", 20)
            ui = Driver(self.x, window, self.shot)
            self.wait_log("first paint", timeout=30)
            self.shot("start")

            # While the window is up the media server answers on the saved port.
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/files", timeout=5) as r:
                self.assertEqual(r.status, 200)

            ui.activate(Driver.TAB_MANUAL)
            time.sleep(0.5)
            self.shot("manual")
            ui.activate(Driver.TAB_CONVERTER)
            time.sleep(0.5)

            ui.activate(Driver.PICK_VIDEO)
            ui.choose_file("Select Video File", self.clip)
            self.out.mkdir()
            ui.activate(Driver.PICK_FOLDER)
            ui.choose_file("Select Output Folder", self.out)
            # "Use hardware acceleration" stays as it starts, ticked, as a new user leaves it.
            time.sleep(0.3)
            self.shot("ready")

            mark = self.log_mark()
            ui.activate(Driver.START)
            self.wait_log("Convert called: inputPath=" + f'"{self.clip}" outputDir="{self.out}"', mark, 10)
            self.wait_log("[vidmora] onProgress(", mark, 30)
            first = self.x.crop_signature(300, 440, 424, 80)
            self.shot("converting")
            harness.wait_until(lambda: self.x.crop_signature(300, 440, 424, 80) != first, 30, 0.3,
                               "progress text and elapsed time to change")
            self.shot("converting-later")
            self.wait_log("conversion done: ", mark, 120)
            time.sleep(1)  # the next poll or the event shows it
            self.assertGreater(harness.colour_count(self.shot("done"), SUCCESS_GREEN), 20, "the success line shows")

            mp4, vtt = self.out / "Holiday.2019.mp4", self.out / "Holiday.2019.vtt"
            harness.assert_ipad_mp4(self, mp4)
            self.assertIn("First stream line", vtt.read_text())
            self.assertEqual(harness.progress_files(self.home / "tmp"), [])
            self.assert_one_encoder_choice()

            # Again, with the same choices.
            mark = self.log_mark()
            first_mtime = mp4.stat().st_mtime_ns
            ui.activate(Driver.START)
            self.wait_log("conversion done: ", mark, 120)
            self.assertGreater(mp4.stat().st_mtime_ns, first_mtime)
            self.shot("done-again")

            # A file that is no video, and one that vanished after it was picked.
            for name, shot in (("notes.txt", "not-a-video"), ("gone.mkv", "missing-file")):
                ui.activate(Driver.PICK_VIDEO)
                ui.choose_file("Select Video File", self.videos / name)
                if name == "gone.mkv":
                    (self.videos / name).unlink()
                mark = self.log_mark()
                ui.activate(Driver.START)
                self.wait_log("conversion failed: get duration: ffprobe: ", mark, 30)
                time.sleep(1)
                self.assertGreater(harness.colour_count(self.shot(shot), ERROR_RED), 20, "the error line shows")

            self.assertEqual(harness.progress_files(self.home / "tmp"), [])
            self.assert_one_encoder_choice()

    def assert_one_encoder_choice(self):
        """The hardware encoder is chosen once per process; without one, software, and why."""
        log = self.app.log_text()
        fallback = log.count("[vidmora/ffmpeg] no hardware H.264 encoder usable (h264_vaapi: ")
        chosen = log.count("[vidmora/ffmpeg] hardware H.264 encoder: ")
        self.assertEqual(fallback + chosen, 1, "one choice line in the log")
        if not Path("/dev/dri").exists() and not Path("/dev/nvidia0").exists():
            self.assertEqual(fallback, 1)
            self.assertIn("); using libx264\n", log)


if __name__ == "__main__":
    unittest.main()
