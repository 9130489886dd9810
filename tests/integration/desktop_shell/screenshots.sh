#!/bin/sh
# Screenshots of the desktop mode for a person to look at: the main window with its menu bar, the
# menu bar's View › Appearance submenu open, and the presentation window beside the main window.
# Run inside a display and a session bus of its own, e.g.
#   xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- \
#     sh tests/integration/desktop_shell/screenshots.sh build/bin/tovik /tmp/shots
set -eu
tovik=$1
out=$2
here=$(dirname "$0")
mkdir -p "$out"
home=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT INT TERM
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
shot() { /usr/bin/python3 "$here/screenshot.py" "$@"; }

"$tovik" &
pid=$!
for _ in $(seq 50); do
  window=$(xdotool search --all --onlyvisible --pid "$pid" --name '^Tovik$' 2>/dev/null | head -1) || true
  [ -n "$window" ] && break
  sleep 0.2
done
sleep 2
shot "$out/main.png" Tovik

xdotool windowfocus --sync "$window"
for key in F10 Right Right; do xdotool key "$key"; sleep 0.3; done
shot "$out/menu-go.png"
xdotool key Escape Escape
sleep 0.5
for key in F10 Right Right Right Right Down Down Right; do xdotool key "$key"; sleep 0.3; done
shot "$out/menu-appearance.png"
xdotool key Escape Escape Escape
sleep 0.5

# The page's "Presentation controls" button.
xdotool mousemove --window "$window" 117 120 click 1
sleep 1.5
shot "$out/presentation.png"
echo "screenshots in $out"
