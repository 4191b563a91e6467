"""The harness's own pieces that the other system tests trust: the MP4 box walker and the
private X server."""
import os
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402


def box(kind, payload=b""):
    return (8 + len(payload)).to_bytes(4, "big") + kind + payload


def large_box(kind, payload=b""):
    return (1).to_bytes(4, "big") + kind + (16 + len(payload)).to_bytes(8, "big") + payload


class Mp4TopLevelBoxes(unittest.TestCase):
    def test_walks_size_headers_not_bytes(self):
        cases = [
            ("plain", box(b"ftyp", b"isom") + box(b"moov") + box(b"mdat", b"xyz"), ["ftyp", "moov", "mdat"]),
            ("payload spelling a box type", box(b"ftyp") + box(b"mdat", b"..moov..") + box(b"moov"),
             ["ftyp", "mdat", "moov"]),
            ("64-bit size", box(b"ftyp") + large_box(b"mdat", b"moov") + box(b"moov"), ["ftyp", "mdat", "moov"]),
            ("size 0 runs to the end", box(b"ftyp") + bytes(4) + b"mdat" + box(b"moov"), ["ftyp", "mdat"]),
            ("truncated last box", box(b"ftyp") + (100).to_bytes(4, "big") + b"moovabc", ["ftyp", "moov"]),
            ("size below its header", box(b"ftyp") + (4).to_bytes(4, "big") + b"free" + box(b"moov"), ["ftyp", "free"]),
            ("64-bit header cut short", box(b"ftyp") + (1).to_bytes(4, "big") + b"mdatabc", ["ftyp", "mdat"]),
            ("empty", b"", []),
        ]
        with tempfile.TemporaryDirectory(prefix="vidmora-boxes-") as d:
            for what, data, expected in cases:
                with self.subTest(what):
                    path = Path(d) / "f.mp4"
                    path.write_bytes(data)
                    self.assertEqual(harness.mp4_top_level_boxes(path), expected)


class Xvfb(unittest.TestCase):
    def test_two_servers_get_their_own_working_displays(self):
        with harness.Xvfb(640, 480) as a, harness.Xvfb(800, 600) as b:
            self.assertNotEqual(a.display, b.display)
            self.assertEqual(a.run("xdotool", "getdisplaygeometry").stdout.split(), ["640", "480"])
            self.assertEqual(b.run("xdotool", "getdisplaygeometry").stdout.split(), ["800", "600"])
        self.assertIsNotNone(a.proc.poll())
        self.assertIsNotNone(b.proc.poll())


if __name__ == "__main__":
    unittest.main()
