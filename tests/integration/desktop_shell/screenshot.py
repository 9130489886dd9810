#!/usr/bin/python3
"""Saves a PNG of the whole X screen, or of one window found by its exact title.

    screenshot.py OUT.png [TITLE]

Run inside the display to capture (xvfb-run); uses GDK, not the program under test.
"""
import pathlib
import subprocess
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "fixtures"))
from x_windows import search  # noqa: E402


def find(title):
    """Outer geometry of the first visible top-level window with this exact title (xdotool)."""
    ids = search("--onlyvisible", "--name", "^" + title + "$")
    if not ids:
        return None
    geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", ids[0]], capture_output=True, text=True).stdout
    vals = dict(line.split("=", 1) for line in geo.split() if "=" in line)
    return int(vals["X"]), int(vals["Y"]), int(vals["WIDTH"]), int(vals["HEIGHT"])


def main():
    out = sys.argv[1]
    root = Gdk.get_default_root_window()
    x, y, w, h = 0, 0, root.get_width(), root.get_height()
    if len(sys.argv) > 2:
        found = find(sys.argv[2])
        if found is None:
            print("no visible window titled " + sys.argv[2], file=sys.stderr)
            return 1
        x, y, w, h = found
    pixbuf = Gdk.pixbuf_get_from_window(root, x, y, w, h)
    pixbuf.savev(out, "png", [], [])
    return 0


if __name__ == "__main__":
    sys.exit(main())
