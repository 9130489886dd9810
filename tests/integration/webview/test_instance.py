"""Single instance, deep links and the window-state store, as processes on a private session bus
under Xvfb: a later start hands its arguments and working directory to the first and exits 0, and
the main window's size survives a restart through .window-state.json, and the page's restart
command starts the program again with its arguments."""
import json
import os
import pathlib
import queue
import shutil
import subprocess
import sys
import threading

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "fixtures"))
from x_windows import wait_for_window  # noqa: E402

PROBE = os.environ["WEBVIEW_INSTANCE_PROBE"]


class Bus:
    """A dbus-daemon of the test's own."""

    def __init__(self):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, text=True)
        self.address = self.proc.stdout.readline().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class Probe:
    def __init__(self, env, *args, cwd=None, exe=PROBE):
        self.proc = subprocess.Popen([exe, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env, cwd=cwd)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))

    def next(self, key, timeout=30):
        while True:
            try:
                msg = self.lines.get(timeout=timeout)
            except queue.Empty:
                self.proc.kill()
                raise AssertionError(f"no {key!r} from the probe; stderr: {self.proc.stderr.read()}")
            if key in msg:
                return msg[key]

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)


@pytest.fixture
def env(tmp_path):
    assert os.environ.get("DISPLAY"), "run under xvfb-run"
    bus = Bus()
    e = dict(os.environ)
    e["DBUS_SESSION_BUS_ADDRESS"] = bus.address
    yield e
    bus.close()


def later_start(env, *args, cwd=None):
    p = subprocess.run([PROBE, *args], env=env, cwd=cwd, capture_output=True, text=True, timeout=30)
    return p.returncode, p.stdout, p.stderr


def resize(probe, width, height):
    wid = wait_for_window("--all", "--pid", str(probe.proc.pid), "--name", "^instance-probe$")
    subprocess.run(["xdotool", "windowsize", wid, str(width), str(height)], check=True, timeout=30)


def test_second_start_hands_over_and_exits_0(env, tmp_path):
    first = Probe(env, "tovik://tool/qr-code?x=1", "--flag")
    ready = first.next("ready")
    assert ready["links"] == ["tovik://tool/qr-code?x=1"]

    work = tmp_path / "work dir"
    work.mkdir()
    status, out, err = later_start(env, "tovik://tool/calendar", "ünïcode arg", "", cwd=work)
    assert (status, out) == (0, ""), err
    handover = first.next("handover")
    assert handover["argv"] == [PROBE, "tovik://tool/calendar", "ünïcode arg", ""]
    assert handover["cwd"] == str(work)

    # Arguments and a working directory that are not UTF-8 arrive byte for byte.
    odd = tmp_path / os.fsdecode(b"dir \xff")
    odd.mkdir()
    status, out, err = later_start(env, b"tovik://\xb7\xb7", b"file\xfe.txt", cwd=odd)
    assert (status, out) == (0, ""), err
    handover = first.next("handover")
    assert [bytes(a) for a in handover["argv_bytes"]] == [os.fsencode(PROBE), b"tovik://\xb7\xb7", b"file\xfe.txt"]
    assert bytes(handover["cwd_bytes"]) == os.fsencode(odd)

    # Another one, while the first still runs: the name is still held.
    assert later_start(env, "--close")[0] == 0
    assert first.next("handover")["argv"] == [PROBE, "--close"]
    assert first.next("exit") == 0
    assert first.wait() == 0

    # With the first gone, a new start is the first again (the name was given up).
    again = Probe(env)
    again.next("ready")
    assert later_start(env, "--close")[0] == 0
    assert again.next("exit") == 0


def test_window_size_survives_a_restart(env):
    state_file = os.path.join(env["XDG_CONFIG_HOME"], "app.tovik.Desktop", ".window-state.json")
    first = Probe(env)
    assert first.next("ready")["width"] == 800
    resize(first, 640, 480)
    while first.next("resized") != {"width": 640, "height": 480}:
        pass
    assert later_start(env, "--close")[0] == 0
    assert first.next("exit") == 0
    with open(state_file) as f:
        saved = json.load(f)["main"]
    assert (saved["width"], saved["height"], saved["maximized"]) == (640, 480, False)

    second = Probe(env)
    ready = second.next("ready")
    assert (ready["width"], ready["height"]) == (640, 480)
    assert later_start(env, "--close")[0] == 0
    assert second.next("exit") == 0


def test_broken_state_file_is_ignored(env):
    state_dir = os.path.join(env["XDG_CONFIG_HOME"], "app.tovik.Desktop")
    os.makedirs(state_dir, exist_ok=True)
    with open(os.path.join(state_dir, ".window-state.json"), "w") as f:
        f.write('{"main": {"width": "wide", "height": -5')
    probe = Probe(env)
    ready = probe.next("ready")
    assert (ready["width"], ready["height"]) == (800, 600)
    assert later_start(env, "--close")[0] == 0
    assert probe.next("exit") == 0


def test_page_restart_starts_again_with_the_same_arguments(env):
    probe = Probe(env, "--restart", "tovik://tool/qr-code")
    first = probe.next("ready")
    assert first["restarted"] is False
    second = probe.next("ready")
    assert second["restarted"] is True
    assert second["pid"] == first["pid"]
    assert second["links"] == ["tovik://tool/qr-code"]
    # The new run holds the single-instance name again: a later start reaches it.
    assert later_start(env, "--close")[0] == 0
    assert probe.next("handover")["argv"] == [PROBE, "--close"]
    assert probe.next("exit") == 0
    assert probe.wait() == 0


def test_restart_after_an_update_starts_the_new_executable(env, tmp_path):
    installed = tmp_path / "tovik"
    staged = tmp_path / "tovik.update"
    shutil.copy(PROBE, installed)
    shutil.copy(PROBE, staged)
    probe = Probe(env, "--restart", exe=str(installed))
    assert probe.next("ready")["exe"] == str(installed)
    # The update lands as the updater installs it: a new file renamed over the old one.
    os.replace(staged, installed)
    second = probe.next("ready")
    assert second["restarted"] is True
    assert second["exe"] == str(installed)  # the new file, not the old one "(deleted)"
    assert later_start(env, "--close")[0] == 0
    assert probe.next("exit") == 0
