"""Closing the window while a conversion runs asks first; quitting then ends everything at once
and leaves nothing."""
import os
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import harness  # noqa: E402
from harness import Driver  # noqa: E402


class Quit(unittest.TestCase):
    def test_closing_the_window_mid_conversion_asks_then_quits(self):
        if not harness.APP.exists():
            self.skipTest(f"{harness.APP} is not built")
        with harness.temp_home("vidmora-quit-") as root:
            root = Path(root)
            clip = harness.make_clip(root / "long.mkv", seconds=60, size="1280x720")
            home = root / "home"
            home.mkdir()
            with harness.Xvfb() as x, harness.App(x, home, harness.free_port(), name="quit") as app:
                window = x.wait_window("Vidmora", 20)
                app.wait_log("first paint", 30)
                ui = Driver(x, window, lambda name: x.screenshot(f"quit-{name}"))
                ui.activate(Driver.PICK_VIDEO)
                ui.choose_file("Select Video File", clip)
                ui.activate(Driver.HARDWARE, "space")
                ui.activate(Driver.START)
                app.wait_log("onProgress(", 60)
                ffmpeg = [p for p in harness.child_pids(app.proc.pid) if harness.process_name(p) == "ffmpeg"]
                self.assertEqual(len(ffmpeg), 1, "one ffmpeg runs for the conversion")
                self.assertEqual(len(harness.progress_files(home / "tmp")), 1)
                x.screenshot("quit-before-close")

                # The question, answered "Keep converting" (Escape): the conversion goes on.
                harness.close_window(x.display, window)
                question = x.wait_window("Quit Vidmora?", 20)
                app.wait_log("[shell] asking before quitting")
                x.screenshot("quit-question")
                x.focus_window(question)
                x.key("Escape")
                app.wait_log("[shell] quit question answered: stay")
                harness.wait_until(lambda: not x.window_ids("Quit Vidmora?"), 10, 0.1, "the question to close")
                self.assertIsNone(app.proc.poll(), "keep converting must keep the window")
                self.assertEqual(harness.process_name(ffmpeg[0]), "ffmpeg")

                # Asked again, answered "Quit" (Alt+Q).
                harness.close_window(x.display, window)
                question = x.wait_window("Quit Vidmora?", 20)
                x.focus_window(question)
                closed_at = time.monotonic()
                x.key("alt+q")
                app.proc.wait(10)
                took = time.monotonic() - closed_at
                print(f"process ended {took:.3f} s after quitting was confirmed")
                self.assertLess(took, 1.0)
                self.assertEqual(app.proc.returncode, 0)
                self.assertIsNone(harness.process_name(ffmpeg[0]), "ffmpeg must not outlive the window")
                self.assertEqual(harness.progress_files(home / "tmp"), [])
                self.assertNotIn("conversion done", app.log_text())

    def test_closing_the_window_while_a_hardware_probe_hangs(self):
        # The hardware box is ticked by default, so the first conversion probes the encoders; a
        # driver that hangs there must not hold the quit for the probes' limits.
        if not harness.APP.exists():
            self.skipTest(f"{harness.APP} is not built")
        with harness.temp_home("vidmora-quit-probe-") as root:
            root = Path(root)
            clip = harness.make_clip(root / "clip.mkv", seconds=2)
            stand_in = root / "bin"
            stand_in.mkdir()
            (stand_in / "ffmpeg").write_text(
                "#!/bin/sh\n"
                "case \" $* \" in *\" -f null \"*) echo $$ >> \"$(dirname \"$0\")/probes\"; exec sleep 60 ;; esac\n"
                "exec /usr/bin/ffmpeg \"$@\"\n")
            (stand_in / "ffmpeg").chmod(0o755)
            probes = stand_in / "probes"
            home = root / "home"
            home.mkdir()
            env = {"PATH": f"{stand_in}:{os.environ.get('PATH', '/usr/bin:/bin')}"}
            with harness.Xvfb() as x, harness.App(x, home, harness.free_port(), extra_env=env,
                                                  name="quit-probe") as app:
                window = x.wait_window("Vidmora", 20)
                app.wait_log("first paint", 30)
                ui = Driver(x, window, lambda name: x.screenshot(f"quit-probe-{name}"))
                ui.activate(Driver.PICK_VIDEO)
                ui.choose_file("Select Video File", clip)
                ui.activate(Driver.START)
                harness.wait_until(lambda: probes.exists() and probes.read_text().strip(), 30, what="a probe")
                probe = int(probes.read_text().split()[0])

                # A probing item counts as a running conversion: the question comes first.
                harness.close_window(x.display, window)
                question = x.wait_window("Quit Vidmora?", 20)
                x.focus_window(question)
                closed_at = time.monotonic()
                x.key("alt+q")
                app.proc.wait(10)
                took = time.monotonic() - closed_at
                print(f"process ended {took:.3f} s after quitting was confirmed")
                self.assertLess(took, 1.0)
                self.assertEqual(app.proc.returncode, 0)
                self.assertIsNone(harness.process_name(probe), "the hung probe must not outlive the window")
                self.assertEqual(harness.progress_files(home / "tmp"), [])
                self.assertEqual(sorted(p.name for p in root.iterdir()), ["bin", "clip.mkv", "home"])


if __name__ == "__main__":
    unittest.main()
