"""The desktop mode of the real executable under Xvfb, each test on a private session bus of its own:
windows, the second-start hand-over, the search-provider mode, the menu bar and exit statuses."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "fixtures"))
from asset_probe import assert_assets_reached_the_page  # noqa: E402
import x_windows  # noqa: E402

TOVIK = os.environ["TOVIK_BIN"]


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.split()


def retry(action, predicate, timeout=60.0, what="condition"):
    """Repeats `action` until `predicate` holds (for input the page may not be ready for yet)."""
    deadline = time.monotonic() + timeout
    while True:
        action()
        try:
            return wait_for(predicate, timeout=5.0, what=what)
        except AssertionError:
            if time.monotonic() >= deadline:
                raise


def wait_for(predicate, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


class Desktop:
    """A fresh home, a private session bus, and the tovik processes started in them."""

    def __init__(self, root: pathlib.Path):
        self.root = root
        self.home = root / "home"
        self.bin = root / "bin"
        for d in (self.home, self.bin, root / "data", root / "config", root / "cache", root / "work"):
            d.mkdir(parents=True, exist_ok=True)
        (root / "config" / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        # Stands in for the desktop's opener: records its arguments.
        opener = self.bin / "xdg-open"
        opener.write_text('#!/bin/sh\nprintf "%s\\n" "$@" >> "' + str(root / "opened.txt") + '"\n')
        opener.chmod(0o755)
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, text=True)
        address = self.bus.stdout.readline().strip()
        self.env = dict(os.environ, HOME=str(self.home), XDG_DATA_HOME=str(root / "data"),
                        XDG_CONFIG_HOME=str(root / "config"), XDG_CACHE_HOME=str(root / "cache"),
                        DBUS_SESSION_BUS_ADDRESS=address, PATH=str(self.bin) + ":" + os.environ["PATH"])
        self.procs = []

    def start(self, *args, cwd=None):
        p = subprocess.Popen([TOVIK, *args], env=self.env, cwd=cwd or self.root / "work",
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def run(self, *args, cwd=None, timeout=60):
        return subprocess.run([TOVIK, *args], env=self.env, cwd=cwd or self.root / "work",
                              capture_output=True, timeout=timeout)

    def windows(self, proc, title=None):
        """Visible named windows of `proc` larger than a pixel, optionally only those with an exact title."""
        ids = x_windows.search("--all", "--onlyvisible", "--pid", str(proc.pid), "--name", ".")
        return [w for w in ids if self.geometry(w).get("WIDTH", 0) > 1 and (title is None or self.title(w) == title)]

    def title(self, window):
        return subprocess.run(["xdotool", "getwindowname", window], capture_output=True).stdout.decode().rstrip("\n")

    def geometry(self, window):
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True).stdout
        return {k: int(v) for k, v in (line.split("=", 1) for line in out.split() if "=" in line) if k != "SCREEN"}

    def keys(self, window, *keys):
        # Focus before every key: other programs on the same display may take it in between (an
        # open menu holds the keyboard grab regardless).
        for k in keys:
            xdotool("windowfocus", "--sync", window)
            xdotool("key", "--clearmodifiers", k)
            time.sleep(0.25)

    def click(self, window, x, y):
        # Raised first: windows of other programs on the same display may lie on top.
        xdotool("windowraise", window)
        xdotool("mousemove", "--sync", "--window", window, str(x), str(y))
        xdotool("click", "1")

    def prefs(self):
        f = self.root / "data" / "app.tovik.Desktop" / "saved-state" / "desktop.json"
        return json.loads(f.read_text()) if f.exists() else {}

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.bus.terminate()
        self.bus.wait()


@pytest.fixture
def desktop(tmp_path):
    d = Desktop(tmp_path)
    yield d
    d.close()


def main_window(desktop, proc):
    try:
        return wait_for(lambda: desktop.windows(proc, "Tovik"), what="the main window")[0]
    except AssertionError as e:
        # Say why: a program that ended (and how), or one that is alive but never showed its window.
        ended = proc.poll() is not None
        if not ended:
            proc.terminate()
        try:
            _, err = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
        state = f"it had ended with status {proc.returncode}" if ended else "it was still running"
        raise AssertionError(f"{e}; {state}; its standard error:\n{err.decode(errors='replace')}") from None


def test_one_main_window_second_start_hands_over_and_closing_ends_with_0(desktop):
    first = desktop.start()
    window = main_window(desktop, first)
    # The menu bar and the page are in place once the page has sent its description; give it time.
    time.sleep(1.5)
    second = desktop.run()
    assert second.returncode == 0, second.stderr
    assert desktop.windows(first, "Tovik") == [window]
    assert first.poll() is None
    # Window › Close Window (Ctrl+W) closes the main window, the last one: status 0.
    desktop.keys(window, "ctrl+w")
    assert first.wait(20) == 0


# Arguments must be UTF-8 (the start refuses others); the later start's folder need not be.
@pytest.mark.parametrize("folder,name", [(b"elsewhere/deeper", b"notes.txt"), (b"else\xffwhere", b"notes.txt")])
def test_later_start_hands_over_files_relative_to_its_own_directory(desktop, folder, name):
    elsewhere = desktop.root / os.fsdecode(folder)
    elsewhere.mkdir(parents=True)
    (elsewhere / os.fsdecode(name)).write_text("hello")
    (desktop.root / "work" / os.fsdecode(name)).write_text("not this one")
    first = desktop.start()
    main_window(desktop, first)
    later = desktop.run(name, cwd=elsewhere)
    assert later.returncode == 0, later.stderr
    # The page polls the desktop events and remembers the file it was handed.
    text = os.fsencode((elsewhere / os.fsdecode(name)).resolve()).decode("utf-8", "replace")
    wait_for(lambda: desktop.prefs().get("lastOpened") == text, what="the handed-over file to reach the page")
    assert len(desktop.windows(first, "Tovik")) == 1


def test_search_provider_stays_hidden_until_a_later_start(desktop):
    first = desktop.start("--search-provider")
    # The bus services run while no window shows.
    def names():
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                              "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"],
                             env=desktop.env, capture_output=True, text=True).stdout
        return "app.tovik.Desktop.SearchProvider" in out and "org.tovik.Desktop1" in out
    wait_for(names, what="the bus services")
    time.sleep(2)
    assert desktop.windows(first) == []
    later = desktop.run()
    assert later.returncode == 0, later.stderr
    window = main_window(desktop, first)
    assert first.poll() is None
    desktop.keys(window, "ctrl+w")
    assert first.wait(20) == 0


def test_menu_clicks_reach_the_page(desktop):
    first = desktop.start()
    window = main_window(desktop, first)
    # Go › Projects › All Projects by its accelerator: the page opens "#/p" and remembers it. The
    # accelerator exists once the page has sent its menu, which a busy machine delays: retry.
    retry(lambda: desktop.keys(window, "ctrl+shift+p"), lambda: desktop.prefs().get("route") == "#/p",
          what="the route from the menu")
    # View › Zoom › Zoom In.
    desktop.keys(window, "ctrl+equal")
    wait_for(lambda: abs(desktop.prefs().get("zoom", 1) - 1.2) < 1e-9, what="the zoom step")
    # View › Appearance › Dark, through the menu bar by keyboard: F10 opens "Edit", then to "View".
    desktop.keys(window, "F10", "Right", "Right", "Right", "Right", "Down", "Down", "Right", "Down", "Return")
    wait_for(lambda: desktop.prefs().get("theme") == "dark", what="the theme from the menu")
    # Window › Open Exports Folder: created in the downloads folder and handed to xdg-open.
    desktop.keys(window, "F10", "Right", "Up", "Return")
    exports = desktop.home / "Downloads" / "Tovik"
    opened = desktop.root / "opened.txt"
    wait_for(opened.exists, what="xdg-open")
    assert opened.read_text() == str(exports) + "\n"
    assert exports.is_dir()
    desktop.keys(window, "ctrl+w")
    assert first.wait(20) == 0


def test_assets_reach_the_main_window_page_with_their_content_types(desktop):
    # A link among the launch arguments routes the main window's page to the probe tool, which leaves
    # its report in the page's saved-state folder.
    first = desktop.start("tovik://tool/probe-assets")
    main_window(desktop, first)
    report = desktop.root / "data" / "app.tovik.Desktop" / "saved-state" / "probe-assets.json"

    def written():
        try:
            return json.loads(report.read_text())
        except (OSError, ValueError):
            return None  # not there yet, or still being written
    assert_assets_reached_the_page(wait_for(written, what="the probe's report"))


def test_presentation_window_goes_with_the_main_window(desktop):
    first = desktop.start()
    window = main_window(desktop, first)
    # The page's "Presentation controls" button, under the menu bar and the heading. On a busy
    # machine the page may not be laid out yet when the first click lands: click until it opens.
    popup = retry(lambda: desktop.click(window, 117, 120),
                  lambda: desktop.windows(first, "Presentation — 1 of 4"), what="the presentation window")[0]
    g = desktop.geometry(popup)
    assert g["WIDTH"] >= 360 and g["HEIGHT"] >= 480
    # A second click while it is open focuses the open one; no second window.
    desktop.click(window, 117, 120)
    time.sleep(1)
    assert len(desktop.windows(first, "Presentation — 1 of 4")) == 1
    # Its own "Next" changes its document, and the title follows.
    desktop.click(popup, 151, 179)
    wait_for(lambda: desktop.windows(first, "Presentation — 2 of 4"), what="the title to follow the document")
    # Its own "Close" (window.close() from the page) closes it; the button opens a fresh one.
    desktop.click(popup, 229, 179)
    wait_for(lambda: not desktop.windows(first, "Presentation — 2 of 4"), what="the presentation window to close")
    assert desktop.windows(first, "Tovik") == [window]
    desktop.click(window, 117, 120)
    wait_for(lambda: desktop.windows(first, "Presentation — 2 of 4"), what="the presentation window again")
    # Closing the main window takes the presentation window with it and ends the program.
    desktop.keys(window, "ctrl+w")
    assert first.wait(20) == 0


def test_no_display_fails_the_build_with_101(desktop):
    env = {k: v for k, v in desktop.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    r = subprocess.run([TOVIK], env=env, capture_output=True, timeout=60)
    assert r.returncode == 101
    assert b"error while building Tovik desktop" in r.stderr
