"""Pieces the whole-system tests share: a private X server, the application under a
temporary HOME, keyboard and screenshots through xdotool/ImageMagick, fixtures by ffmpeg.

Every process started here is stopped by its pid; every wait is bounded.
"""
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("VIDMORA_BUILD_DIR", ROOT / "build"))
APP = BUILD_DIR / "vidmora"
ARTIFACTS = Path(os.environ.get("VIDMORA_ARTIFACTS", BUILD_DIR / "artifacts")) / "system"


def wait_until(predicate, timeout, step=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise TimeoutError(f"timed out after {timeout}s waiting for {what}")


def stop_pid(proc, grace=3.0):
    """SIGTERM, then SIGKILL, always reaping; for Popen objects we started."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _read_line(fd, timeout):
    """The first line written to a pipe, without its newline; None on EOF or timeout."""
    deadline = time.monotonic() + timeout
    text = b""
    while b"\n" not in text:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        chunk = os.read(fd, 64)
        if not chunk:
            return None
        text += chunk
    return text.split(b"\n", 1)[0].decode()


class Xvfb:
    def __init__(self, width=1280, height=900):
        self.size = (width, height)
        self.proc = None
        self.display = None

    def __enter__(self):
        # Xvfb picks a free display itself and writes its number to the pipe, so parallel
        # tests never race for one.
        read_end, write_end = os.pipe()
        try:
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{self.size[0]}x{self.size[1]}x24",
                 "-nolisten", "tcp"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_end,))
        finally:
            os.close(write_end)
        try:
            number = _read_line(read_end, 15)
        finally:
            os.close(read_end)
        if not number:
            stop_pid(self.proc)
            raise RuntimeError("Xvfb did not report a display within 15 s")
        self.display = f":{number}"
        return self

    def __exit__(self, *exc):
        stop_pid(self.proc)

    def env(self):
        return {"DISPLAY": self.display}

    def run(self, *args, timeout=15, check=True):
        env = dict(os.environ, DISPLAY=self.display)
        return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=timeout, check=check)

    def key(self, *keys, delay_ms=60):
        self.run("xdotool", "key", "--delay", str(delay_ms), *keys)

    def type(self, text):
        self.run("xdotool", "type", "--delay", "20", text, timeout=60)

    def screenshot(self, name):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        out = ARTIFACTS / f"{name}.png"
        self.run("import", "-window", "root", str(out))
        return out

    def crop_signature(self, x, y, w, h):
        """A checksum of a screen region, for 'did this part of the screen change'."""
        result = subprocess.run(
            ["sh", "-c", f"DISPLAY={self.display} import -window root -crop {w}x{h}+{x}+{y} rgb:- | md5sum"],
            capture_output=True, text=True, timeout=15, check=True)
        return result.stdout.split()[0]

    def focus_window(self, wid, timeout=5):
        """Give a window the keyboard (no window manager here); a busy machine may map it late."""
        wait_until(lambda: self.run("xdotool", "windowfocus", "--sync", wid, check=False).returncode == 0,
                   timeout, 0.25, f"focus on window {wid}")

    def window_ids(self, name):
        # xdotool takes a regular expression; titles such as "Select Media Folder (root for
        # remote browse)" are meant literally.
        pattern = "".join("\\" + c if c in "\\.^$|?*+()[]{}" else c for c in name)
        r = self.run("xdotool", "search", "--onlyvisible", "--name", pattern, check=False)
        return [w for w in r.stdout.split()]

    def wait_window(self, name, timeout=20):
        return wait_until(lambda: self.window_ids(name), timeout, 0.2, f"window {name!r}")[0]

    def window_geometry(self, wid):
        r = self.run("xdotool", "getwindowgeometry", "--shell", wid)
        vals = dict(line.split("=", 1) for line in r.stdout.split())
        return int(vals["X"]), int(vals["Y"]), int(vals["WIDTH"]), int(vals["HEIGHT"])


SCRIPTED = Path(os.environ.get("VIDMORA_SCRIPTED", BUILD_DIR / "tests" / "system" / "vidmora-scripted"))


class App:
    """build/vidmora in a temporary HOME with its own settings file and logs. With
    scripted=True it is vidmora-scripted instead (the same application plus a test door), so
    page_text can read what the page shows. With lang ("de_DE.UTF-8") it runs as on a desktop
    set to that language: LANG alone, no LC_* or LANGUAGE."""

    def __init__(self, xvfb, home, port, media_folder="", extra_env=None, name="app", scripted=False, lang=None):
        self.xvfb, self.home, self.port, self.name = xvfb, Path(home), port, name
        self.media_folder = media_folder
        self.extra_env = extra_env or {}
        self.lang = lang
        self.scripted = scripted
        self.proc = None
        self.log_path = self.home / "vidmora.log"

    def __enter__(self):
        write_settings(self.home, self.port, self.media_folder)
        env = dict(os.environ)
        env.pop("XDG_CONFIG_HOME", None)
        env.pop("XDG_CACHE_HOME", None)  # posters the page asks for stay in the test home
        env.update({"HOME": str(self.home), "DISPLAY": self.xvfb.display, "GTK_USE_PORTAL": "0",
                    "NO_AT_BRIDGE": "1", "GSETTINGS_BACKEND": "memory", "TMPDIR": str(self.home / "tmp")})
        (self.home / "tmp").mkdir(exist_ok=True)
        if self.lang:
            for name in [n for n in env if n.startswith("LC_") or n == "LANGUAGE"]:
                del env[name]
            env["LANG"] = self.lang
        env.update(self.extra_env)
        self.log = open(self.log_path, "w")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([str(SCRIPTED if self.scripted else APP)], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT,
                                     stdin=subprocess.PIPE if self.scripted else subprocess.DEVNULL, text=True)
        return self

    def page_text(self, selector, timeout=10):
        """The text of the first element the selector finds in the page, None when there is none."""
        tag = f"page text {time.monotonic_ns()}: "
        query = f"document.querySelector({json.dumps(selector)})"
        self.proc.stdin.write(f"vidmora.call('TestReport', {json.dumps(tag)} + JSON.stringify({query}?.textContent ?? null))\n")
        self.proc.stdin.flush()
        line = wait_until(lambda: next((l for l in self.log_text().splitlines() if tag in l), None), timeout, 0.1,
                          f"the page's text of {selector}")
        return json.loads(line.split(tag, 1)[1])

    def __exit__(self, *exc):
        if self.proc.stdin:
            self.proc.stdin.close()
        stop_pid(self.proc)
        self.log.close()
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        shutil.copy(self.log_path, ARTIFACTS / f"{self.name}.log")

    def log_text(self):
        return self.log_path.read_text(errors="replace")

    def wait_log(self, text, timeout=30):
        return wait_until(lambda: text in self.log_text(), timeout, 0.1, f"log line {text!r}")


def locale_installed(name):
    """Whether the C library has the locale ("de_DE.UTF-8"); scripts/generate-test-locales makes it."""
    r = subprocess.run(["locale", "-a"], capture_output=True, text=True, timeout=15, check=True)
    wanted = name.lower().replace("utf-8", "utf8")
    return wanted in r.stdout.lower().split()


def settings_path(home):
    return Path(home) / ".config" / "vidmora" / "server.json"


def write_settings(home, port, media_folder=""):
    path = settings_path(home)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"port": port, "media_folder": media_folder}, indent=2))


def make_clip(path, seconds=2, subtitles=None, size="320x240"):
    """A test-pattern clip with a tone and, optionally, one SRT subtitle stream."""
    args = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
            "-f", "lavfi", "-i", f"testsrc=duration={seconds}:size={size}:rate=25",
            "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}"]
    if subtitles:
        srt = Path(path).with_suffix(".srt")
        srt.write_text(subtitles)
        args += ["-i", str(srt), "-map", "0", "-map", "1", "-map", "2", "-c:s", "srt"]
    args += ["-c:v", "mpeg4", "-c:a", "mp2", "-t", str(seconds), str(path)]
    subprocess.run(args, check=True, timeout=120)
    return Path(path)


def probe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", str(path)],
                       capture_output=True, text=True, timeout=30, check=True)
    return json.loads(r.stdout)


def assert_ipad_mp4(tc, path):
    info = probe(path)
    video = [s for s in info["streams"] if s["codec_type"] == "video"][0]
    audio = [s for s in info["streams"] if s["codec_type"] == "audio"][0]
    tc.assertEqual((video["codec_name"], video["profile"], video["level"], video["pix_fmt"]),
                   ("h264", "High", 40, "yuv420p"))
    tc.assertEqual((audio["codec_name"], audio["profile"], audio["sample_rate"], audio["channels"]),
                   ("aac", "LC", "48000", 2))
    boxes = mp4_top_level_boxes(path)
    tc.assertIn("moov", boxes)
    tc.assertIn("mdat", boxes)
    tc.assertLess(boxes.index("moov"), boxes.index("mdat"), "index must be at the front")


def mp4_top_level_boxes(path):
    """Top-level MP4 box types in file order, walked by their size headers: a 32-bit size, or 1
    and a 64-bit size after the type, or 0 for a box that runs to the end. A truncated or
    malformed box ends the walk after its type is listed (as tests/support/mp4_boxes.cpp)."""
    boxes = []
    with open(path, "rb") as f:
        end = os.fstat(f.fileno()).st_size
        at = 0
        while end - at >= 8:
            f.seek(at)
            head = f.read(16)
            size = int.from_bytes(head[:4], "big")
            boxes.append(head[4:8].decode("latin-1"))
            header = 8
            if size == 1:
                if end - at < 16:
                    break
                size, header = int.from_bytes(head[8:16], "big"), 16
            if size == 0 or size < header or size > end - at:
                break
            at += size
    return boxes


def _progress_file_prefix():
    # The engine's own constant, read from its header so that the two cannot drift apart.
    header = (ROOT / "src" / "converter" / "conversion.h").read_text()
    return re.search(r'kProgressFilePrefix = "([^"]+)"', header).group(1)


PROGRESS_FILE_PREFIX = _progress_file_prefix()


def progress_files(tmpdir):
    return sorted(p.name for p in Path(tmpdir).glob(PROGRESS_FILE_PREFIX + "*"))


def temp_home(prefix="vidmora-home-"):
    return tempfile.TemporaryDirectory(prefix=prefix)


def close_window(display, window_id):
    """What a window manager does when the user clicks the close button: WM_DELETE_WINDOW."""
    import ctypes

    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError(f"cannot open display {display}")
    try:
        ev = Event()
        ev.client.type = 33  # ClientMessage
        ev.client.window = int(window_id)
        ev.client.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.client.format = 32
        ev.client.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.client.data[1] = 0  # CurrentTime
        x11.XSendEvent(dpy, int(window_id), 0, 0, ctypes.byref(ev))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


def child_pids(pid):
    """Direct children of a process, from /proc."""
    out = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(stat.parent.name))
    return out


def process_name(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return None


class Driver:
    """The keyboard moves of a user in the page and in the file dialogs."""

    # The page's focus order from the top: the three tabs, the two pickers, the hardware box, Start.
    TAB_CONVERTER, TAB_SERVER, TAB_MANUAL, PICK_VIDEO, PICK_FOLDER, HARDWARE, START = range(1, 8)
    # On the Media Server tab after the tabs: the address (only while the server listens),
    # the port, the folder button, Save.
    SERVER_LINK = 4

    def __init__(self, xvfb, window, on_stuck=None):
        self.x, self.window, self.on_stuck = xvfb, window, on_stuck

    def focus(self, n):
        """Click an empty part of the page, then Tab to the n-th control."""
        self.x.focus_window(self.window)
        self.x.run("xdotool", "mousemove", "1000", "700", "click", "1")
        self.x.key(*["Tab"] * n)

    def activate(self, n, key="Return"):
        self.focus(n)
        self.x.key(key)

    def choose_file(self, title, path):
        # Generous: beside an encode on both cores a GTK dialog has been seen to take over 15 s.
        dialog = self.x.wait_window(title, 60)
        time.sleep(0.5)
        # On a loaded machine typed keys can go astray (a loaded run has seen a dialog get none
        # of them), and the location entry's completion may swallow a Return: each try gives the
        # dialog the keyboard again and types the whole path afresh over what the entry holds.
        for attempt in range(3):
            # A try's Return may close the dialog late, after its wait ran out.
            if not self.x.window_ids(title):
                return
            try:
                self.x.focus_window(dialog)
            except TimeoutError:
                if not self.x.window_ids(title):
                    return
                raise
            # A dialog with no starting folder opens on "Recent", where no folder can be chosen:
            # go home first, as a user would, then type the path.
            self.x.key("alt+Home")
            time.sleep(0.3 + attempt * 0.5)
            self.x.key("ctrl+l")
            time.sleep(0.3 + attempt * 0.5)
            self.x.key("ctrl+a")
            self.x.type(str(path))
            if Path(path).is_dir():
                time.sleep(0.5)
                self.x.key("Delete")  # drop the "/" that completion offers
            for _ in range(2):
                time.sleep(0.5)
                self.x.key("Return")
                try:
                    wait_until(lambda: not self.x.window_ids(title), 3, 0.2, f"{title!r} to close")
                    return
                except TimeoutError:
                    pass
        if self.on_stuck:
            self.on_stuck("dialog-stuck")
        raise AssertionError(f"the dialog {title!r} did not take {path}")


def colour_count(png, hex_colour):
    """How many pixels of a screenshot have exactly this colour ("#2D8A5E")."""
    r = subprocess.run(["convert", str(png), "-format", "%c", "histogram:info:-"],
                       capture_output=True, text=True, timeout=60, check=True)
    target = hex_colour.upper()
    total = 0
    for line in r.stdout.splitlines():
        if target in line.upper():
            total += int(line.split(":", 1)[0].strip())
    return total


SYSTEM_PYTHON = Path("/usr/bin/python3")


def system_python_has_gi():
    if not SYSTEM_PYTHON.exists():
        return False
    return subprocess.run([str(SYSTEM_PYTHON), "-c", "import gi"], capture_output=True, timeout=30).returncode == 0


class SessionBus:
    """A private D-Bus session bus (dbus-daemon with its own configuration, no service
    activation); `address` goes into DBUS_SESSION_BUS_ADDRESS."""

    CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.proc = None
        self.address = None

    def __enter__(self):
        self.folder.mkdir(parents=True, exist_ok=True)
        config = self.folder / "session.conf"
        config.write_text(self.CONFIG.format(dir=self.folder))
        self.proc = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={config}",
                                      "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = _read_line(self.proc.stdout.fileno(), 15)
        if not self.address:
            stop_pid(self.proc)
            raise RuntimeError("dbus-daemon gave no address")
        return self

    def __exit__(self, *exc):
        stop_pid(self.proc)
        self.proc.stdout.close()


class DesktopStandIn:
    """tests/system/desktop_standin.py on a session bus: the notification service and the file
    manager, recording each call."""

    def __init__(self, bus, folder, click=False):
        self.bus, self.record = bus, Path(folder) / "desktop-calls.jsonl"
        self.args = ["--click"] if click else []
        self.proc = None

    def __enter__(self):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.bus.address)
        script = Path(__file__).parent / "desktop_standin.py"
        self.proc = subprocess.Popen([str(SYSTEM_PYTHON), str(script), str(self.record), *self.args], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if _read_line(self.proc.stdout.fileno(), 15) != "ready":
            stop_pid(self.proc)
            raise RuntimeError("the desktop stand-in did not start")
        return self

    def __exit__(self, *exc):
        stop_pid(self.proc)
        self.proc.stdout.close()

    def calls(self, name=None):
        if not self.record.exists():
            return []
        entries = [json.loads(line) for line in self.record.read_text().splitlines() if line]
        return [e for e in entries if name is None or e["call"] == name]
