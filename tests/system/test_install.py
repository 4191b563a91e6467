"""`cmake --install` lays the application out where a Linux desktop looks for it."""
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import harness  # noqa: E402


class Install(unittest.TestCase):
    def test_install_tree(self):
        with tempfile.TemporaryDirectory(prefix="vidmora-install-") as prefix:
            done = subprocess.run(["cmake", "--install", str(harness.BUILD_DIR), "--prefix", prefix],
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            root = Path(prefix)
            for program in ("vidmora", "vidmora-convert", "vidmora-serve"):
                path = root / "bin" / program
                self.assertTrue(path.is_file() and os.access(path, os.X_OK), program)
            desktop = root / "share/applications/vidmora.desktop"
            icon = root / "share/icons/hicolor/scalable/apps/vidmora.svg"
            self.assertTrue(icon.is_file())
            valid = subprocess.run(["desktop-file-validate", str(desktop)], capture_output=True, text=True)
            self.assertEqual(valid.returncode, 0, valid.stdout + valid.stderr)
            entry = dict(line.split("=", 1) for line in desktop.read_text().splitlines() if "=" in line)
            self.assertEqual((entry["Exec"], entry["Icon"]), ("vidmora", icon.stem))
            units = list((root / "lib/systemd/user").glob("*.service"))
            self.assertTrue(units, "the headless server's user unit is installed")


if __name__ == "__main__":
    unittest.main()
