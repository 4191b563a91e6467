"""The entry's one failure path: no window can be shown."""
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import harness  # noqa: E402


class Entry(unittest.TestCase):
    def test_without_a_display_it_says_why_and_exits_zero(self):
        if not harness.APP.exists():
            self.skipTest(f"{harness.APP} is not built")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        with tempfile.TemporaryDirectory() as home:
            env["HOME"] = home
            ran = subprocess.run([str(harness.APP)], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(ran.returncode, 0)
        # Written directly, not through the logger: no time stamp in front.
        self.assertRegex(ran.stderr, r"(?m)^Error: \S.*\n\Z")


if __name__ == "__main__":
    unittest.main()
