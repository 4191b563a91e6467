"""`make package`'s .deb, checked the way a packager and a user would meet it."""
import os
import re
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

BUILD_DIR = Path(os.environ.get("VIDMORA_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
VERSION = os.environ["VIDMORA_VERSION"]
RELEASE_DATE = os.environ["VIDMORA_RELEASE_DATE"]
PROGRAMS = ("vidmora", "vidmora-convert", "vidmora-serve")
METAINFO = "usr/share/metainfo/org.vidmora.vidmora.metainfo.xml"
DESKTOP = "usr/share/applications/vidmora.desktop"


def run(*args, timeout=120, **kwargs):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=timeout, **kwargs)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        built = run("cmake", "--build", str(BUILD_DIR), "--target", "package", timeout=800)
        if built.returncode != 0:
            raise AssertionError("make package failed:\n" + built.stdout[-4000:] + built.stderr[-4000:])
        arch = run("dpkg", "--print-architecture", check=True).stdout.strip()
        cls.deb = BUILD_DIR / f"vidmora_{VERSION}_{arch}.deb"
        if not cls.deb.is_file():
            raise AssertionError(f"{cls.deb.name} is not in {BUILD_DIR}")
        cls.tmp = tempfile.TemporaryDirectory(prefix="vidmora-deb-")
        cls.root = Path(cls.tmp.name) / "root"
        run("dpkg-deb", "-x", str(cls.deb), str(cls.root), check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def field(self, name):
        return run("dpkg-deb", "--field", str(self.deb), name, check=True).stdout.strip()

    def test_lintian_finds_no_errors_or_warnings(self):
        # Overrides shipped in the package cover what is deliberate; anything else fails.
        checked = run("lintian", "--fail-on", "error,warning", "--display-info", "--tag-display-limit", "0",
                      str(self.deb), timeout=600)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_contents(self):
        listing = run("dpkg-deb", "--contents", str(self.deb), check=True).stdout
        entries = {}
        for line in listing.splitlines():
            mode, _owner, _size, _date, _time, path = line.split(None, 5)
            entries[path.removeprefix("./").split(" -> ")[0].rstrip("/")] = mode
        wanted = [f"usr/bin/{p}" for p in PROGRAMS]
        wanted += [f"usr/share/man/man1/{p}.1.gz" for p in PROGRAMS]
        wanted += [DESKTOP, METAINFO, "usr/share/icons/hicolor/scalable/apps/vidmora.svg",
                   "usr/lib/systemd/user/vidmora-serve.service",
                   "usr/share/doc/vidmora/copyright", "usr/share/doc/vidmora/changelog.gz"]
        wanted += [f"usr/share/icons/hicolor/{s}x{s}/apps/vidmora.png" for s in (256, 128, 64, 48)]
        for path in wanted:
            with self.subTest(path=path):
                self.assertIn(path, entries)
        for program in PROGRAMS:
            self.assertEqual(entries[f"usr/bin/{program}"], "-rwxr-xr-x", program)
        self.assertEqual([p for p in entries if p.startswith("usr/local")], [])

    def test_icons_have_the_size_of_their_folder(self):
        for size in (256, 128, 64, 48):
            png = (self.root / f"usr/share/icons/hicolor/{size}x{size}/apps/vidmora.png").read_bytes()
            # PNG: the IHDR chunk holds width and height right after the 16-byte preamble.
            width, height = int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")
            self.assertEqual((width, height), (size, size))

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "vidmora")
        self.assertEqual(self.field("Version"), VERSION)
        depends = [d.strip() for d in self.field("Depends").split(",")]
        self.assertIn("ffmpeg", depends)
        # Libraries come from dpkg-shlibdeps with versions, not from a hand-kept list.
        for library in ("libc6", "libwebkit2gtk-4.1-0", "libavahi-client3"):
            self.assertTrue(any(re.match(rf"{re.escape(library)} \(>= [^)]+\)", d) for d in depends),
                            f"{library} in {depends}")
        self.assertIn("avahi-daemon", self.field("Recommends"))

    def test_desktop_entry_and_metainfo_validate(self):
        desktop = run("desktop-file-validate", str(self.root / DESKTOP))
        said = desktop.stdout + desktop.stderr
        self.assertEqual(desktop.returncode, 0, said)
        self.assertNotRegex(said, r"(error|warning):")
        appstream = run("appstreamcli", "validate", "--no-net", "--explain", str(self.root / METAINFO))
        self.assertEqual(appstream.returncode, 0, appstream.stdout + appstream.stderr)

    def test_metainfo_names_this_release_and_the_desktop_entry(self):
        component = ET.parse(self.root / METAINFO).getroot()
        release = component.find("releases/release")
        self.assertEqual((release.get("version"), release.get("date")), (VERSION, RELEASE_DATE))
        self.assertEqual(component.findtext("launchable[@type='desktop-id']"), Path(DESKTOP).name)

    def test_licence_and_owner_as_decided(self):
        component = ET.parse(self.root / METAINFO).getroot()
        self.assertEqual(component.findtext("project_license"), "MIT")
        self.assertIn(component.findtext("metadata_license"), ("CC0-1.0", "FSFAP", "MIT"))
        # No web site yet: nothing may point at one that leads nowhere.
        self.assertIsNone(component.find("url"))
        self.assertIsNone(component.find("screenshots"))
        self.assertEqual(run("dpkg-deb", "--field", str(self.deb), "Homepage").stdout.strip(), "")
        self.assertRegex(self.field("Maintainer"), r"^Vidmora developers <[^@>]+@vidmora\.org>$")

        # DEP-5: the paragraph for the project's own files, and the licence's text once.
        paragraphs = (self.root / "usr/share/doc/vidmora/copyright").read_text().split("\n\n")
        ours = next(p for p in paragraphs if p.startswith("Files: *\n"))
        self.assertIn("\nCopyright: 2026 The Vidmora developers\n", ours + "\n")
        self.assertRegex(ours, r"(?m)^License: MIT$")
        texts = [p for p in paragraphs if p.startswith("License: MIT\n")]
        self.assertEqual(len(texts), 1)
        licence = (Path(__file__).resolve().parents[2] / "LICENSE").read_text()
        self.assertIn("Copyright (c) 2026 The Vidmora developers", licence)
        # The same grant, word for word, as the LICENSE file.
        grant = " ".join("" if line == " ." else line for line in texts[0].splitlines()[1:]).split()
        self.assertEqual(grant, licence.split("Vidmora developers", 1)[1].split())

    def test_programs_answer_their_version(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                # No display and no session bus: --version must answer before any of that is needed.
                env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
                done = run(str(self.root / "usr/bin" / program), "--version", env=env, timeout=30)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, f"{program} {VERSION}\n", ""))

    def test_man_pages_name_this_version(self):
        for program in PROGRAMS:
            page = run("zcat", str(self.root / f"usr/share/man/man1/{program}.1.gz"), check=True).stdout
            self.assertIn(f'"Vidmora {VERSION}"', page.splitlines()[0], program)

    def test_unpacked_converter_converts_a_clip(self):
        work = Path(self.tmp.name) / "convert"
        work.mkdir()
        clip = work / "clip.mkv"
        run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=320x240:rate=25",
            "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:v", "mpeg4", "-c:a", "mp2",
            "-shortest", str(clip), check=True, timeout=60)
        out = work / "out"
        done = run(str(self.root / "usr/bin/vidmora-convert"), "--output", str(out), str(clip), timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines()[-1], f"video: {out / 'clip.mp4'}")
        probe = run("ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                    str(out / "clip.mp4"), check=True).stdout.split()
        self.assertEqual(sorted(probe), ["aac", "h264"])


if __name__ == "__main__":
    unittest.main()
