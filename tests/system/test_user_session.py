"""A user's session with the real window, driven by keyboard and the real file dialogs."""
import errno
import json
import os
import shutil
import socket
import subprocess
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
# Set by a second ctest entry that runs the session on a desktop in that language (a German
# one writes a decimal comma, which the engine's numbers must not follow).
SESSION_LANG = os.environ.get("VIDMORA_SESSION_LANG")


def strerror_in(lang, err):
    """The system's text for err as a program in that language says it, after a colon (lower case first)."""
    env = {**os.environ, "LANG": lang or "C", "LC_ALL": lang or "C"}
    code = "import locale, os, sys; locale.setlocale(locale.LC_ALL, ''); print(os.strerror(int(sys.argv[1])))"
    text = subprocess.run([sys.executable, "-c", code, str(err)], env=env, capture_output=True, text=True,
                          timeout=30, check=True).stdout.strip()
    return text[:1].lower() + text[1:]
SUFFIX = f"-{SESSION_LANG.split('.')[0]}" if SESSION_LANG else ""

class UserSession(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not harness.APP.exists():
            raise unittest.SkipTest(f"{harness.APP} is not built")
        if SESSION_LANG and not harness.locale_installed(SESSION_LANG):
            raise AssertionError(f"the locale {SESSION_LANG} is missing; scripts/generate-test-locales makes it")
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
        return self.x.screenshot(f"session{SUFFIX}-{self.step:02d}-{name}")

    def wait_log(self, text, after=0, timeout=60):
        return harness.wait_until(lambda: self.app.log_text().find(text, after) >= 0, timeout, 0.1, text)

    def wait_conversion_done(self, after):
        """Until the run ends; a failure is reported with its line instead of waiting out the limit."""
        ended = ("conversion done: ", "conversion failed: ")
        harness.wait_until(lambda: any(self.app.log_text().find(t, after) >= 0 for t in ended), 120, 0.1,
                           "the conversion to end")
        log = self.app.log_text()
        failed = log.find(ended[1], after)
        self.assertLess(failed, 0, log[failed:log.find("\n", failed)])

    def log_mark(self):
        return len(self.app.log_text())

    # --- the session ---

    def test_a_whole_session(self):
        self.step = 0
        port = harness.free_port()
        with harness.Xvfb() as self.x, harness.App(self.x, self.home, port, str(self.out), name="session" + SUFFIX,
                                                 lang=SESSION_LANG) as self.app:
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
            # Generous: under load, 10 s have been seen to pass before the call.
            self.wait_log("Convert called: inputPath=" + f'"{self.clip}" outputDir="{self.out}"', mark, 30)
            self.wait_log("[vidmora] onProgress(", mark, 30)
            first = self.x.crop_signature(300, 440, 424, 80)
            self.shot("converting")
            harness.wait_until(lambda: self.x.crop_signature(300, 440, 424, 80) != first, 30, 0.3,
                               "progress text and elapsed time to change")
            self.shot("converting-later")
            self.wait_conversion_done(mark)
            time.sleep(1)  # the next poll or the event shows it
            self.assertGreater(harness.colour_count(self.shot("done"), SUCCESS_GREEN), 20, "the success line shows")

            mp4, vtt = self.out / "Holiday.2019.mp4", self.out / "Holiday.2019.vtt"
            harness.assert_ipad_mp4(self, mp4)
            self.assertRegex(vtt.read_text(), r"\n00:00\.5\d\d --> 00:01\.5\d\d\nFirst stream line\n")
            self.assertEqual(harness.progress_files(self.home / "tmp"), [])
            self.assert_one_encoder_choice()

            # Again, with the same choices: a result of its own beside the first, which stays.
            mark = self.log_mark()
            first_mtime = mp4.stat().st_mtime_ns
            ui.activate(Driver.START)
            again = self.out / "Holiday.2019 (2).mp4"
            self.wait_conversion_done(mark)
            self.wait_log(f'conversion done: video="{again}" vtt="{again.with_suffix(".vtt")}"', mark, 10)
            self.assertEqual(mp4.stat().st_mtime_ns, first_mtime)
            harness.assert_ipad_mp4(self, again)
            self.assertIn("First stream line", again.with_suffix(".vtt").read_text())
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
            self.assertNotIn("Locale not supported", self.app.log_text())

    def test_share_a_folder_from_the_window(self):
        """Another program holds the saved port: the tab says so, then a folder picked in the real
        dialog and a free port are saved, a client lists the folder at the address shown, and the
        address goes to the desktop's browser (a stand-in that writes down what it was given)."""
        self.step = 0
        home = Path(self.work.name) / "share-home"
        home.mkdir()
        opened = home / "opened.txt"
        browser = home / "browser.sh"
        browser.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> {opened}\n')
        browser.chmod(0o755)
        apps = home / ".local" / "share" / "applications"
        apps.mkdir(parents=True)
        (apps / "vidmora-test-browser.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Test browser\n"
            f"Exec={browser} %u\nMimeType=x-scheme-handler/http;\n")
        (home / ".config").mkdir()
        (home / ".config" / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/http=vidmora-test-browser.desktop\n")

        held, free = harness.free_port(), harness.free_port()
        with socket.socket() as other:
            other.bind(("0.0.0.0", held))
            other.listen()
            self.share_with_port_held(home, held, free, opened)

    def share_with_port_held(self, home, held, free, opened):
        with harness.Xvfb() as self.x, harness.App(self.x, home, held, name="share" + SUFFIX, scripted=True,
                                                      lang=SESSION_LANG) as self.app:
            window = self.x.wait_window("Vidmora", 20)
            ui = Driver(self.x, window, self.shot)
            self.wait_log("first paint", timeout=30)
            self.wait_log(f"[server] failed to listen on 0.0.0.0:{held}: ", timeout=15)

            ui.activate(Driver.TAB_SERVER)
            harness.wait_until(lambda: self.app.page_text(".server-section .server-error"), 15, 0.3, "the error")
            # The reason is the system's, in the desktop's language; the hint must not depend on it.
            self.assertEqual(self.app.page_text(".server-section .server-error"),
                             f"Port in use: listen tcp 0.0.0.0:{held}: bind: {strerror_in(SESSION_LANG, errno.EADDRINUSE)}")
            self.assertTrue(self.app.page_text(".server-hint").startswith(
                f"Another program already uses port {held}. If it is vidmora-serve"))
            self.assertGreater(harness.colour_count(self.shot("port-in-use"), ERROR_RED), 20, "the error shows")

            # Stopped, the tab offers no address: the port, the folder, Save.
            port, folder, save = Driver.SERVER_LINK, Driver.SERVER_LINK + 1, Driver.SERVER_LINK + 2
            ui.activate(folder)
            ui.choose_file("Select Media Folder (root for remote browse)", self.videos)
            ui.focus(port)
            self.x.key("ctrl+a")
            self.x.type(str(free))
            mark = self.log_mark()
            ui.activate(save)
            self.wait_log("[server] running at http://", mark, 20)
            address = harness.wait_until(lambda: self.app.page_text("a.server-url"), 10, 0.3, "the address")
            self.assertTrue(address.startswith("http://") and address.endswith(f":{free}/"), address)
            self.assertEqual(self.app.page_text(".server-status"), f"Sharing {self.videos} at {address}")
            self.shot("sharing")
            self.assertEqual(harness.settings_path(home).read_text().count(str(self.videos)), 1)

            listing = subprocess.run(["curl", "-sS", "--max-time", "10", address + "api/files"],
                                     capture_output=True, text=True, timeout=20, check=True)
            names = [v["name"] for v in json.loads(listing.stdout)["videos"]]
            self.assertIn("Holiday.2019.mkv", names)

            ui.activate(Driver.SERVER_LINK)
            harness.wait_until(lambda: opened.exists() and opened.read_text().strip(), 15, 0.2, "the browser")
            self.assertEqual(opened.read_text().split(), [address])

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
