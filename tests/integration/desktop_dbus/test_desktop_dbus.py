"""The session-bus services against a private bus of each test's own, driven by real clients
(dbus-python, gdbus, busctl): search providers, org.tovik.Desktop1, name handling and failures."""
import json
import os
import pathlib
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

import dbus
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "fixtures"))
from x_windows import search as search_windows  # noqa: E402

DRIVER = os.environ["DESKTOP_DBUS_DRIVER"]
SEARCH = ("app.tovik.Desktop.SearchProvider", "/app/tovik/Desktop/SearchProvider")
DESKTOP = ("org.tovik.Desktop1", "/org/tovik/Desktop1")
GNOME = "org.gnome.Shell.SearchProvider2"
KRUNNER = "org.kde.krunner1"

CATALOGUE = {"tools": [
    {"id": "qr-code", "name": "QR code", "description": "Make a QR code.", "tags": [], "listed": True},
    {"id": "calendar", "name": "Calendar", "tags": ["print", "qr"], "description": ""},
    {"id": "hidden", "name": "QR hidden", "listed": False},
    {"id": "nameless", "name": 5, "description": "qr nameless"},
]}


class Bus:
    """A dbus-daemon of the test's own."""

    def __init__(self):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, text=True)
        self.address = self.proc.stdout.readline().strip()
        self.conn = dbus.bus.BusConnection(self.address)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class Driver:
    def __init__(self, tmp, env, cwd=None):
        path = os.path.join(tmp, "catalogue.json")
        with open(path, "w") as f:
            json.dump(CATALOGUE, f)
        self.proc = subprocess.Popen([DRIVER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env, cwd=cwd)
        self.lines = queue.Queue()
        self.err = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()
        assert self.next_line() == "serving"
        self.focus_count = 0

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def _read_err(self):
        for line in self.proc.stderr:
            self.err.append(line)

    def next_line(self, timeout=10):
        return self.lines.get(timeout=timeout)

    def poll(self):
        """Everything queued so far; counts the bring-forwards reported before it."""
        self.proc.stdin.write("poll\n")
        self.proc.stdin.flush()
        while True:
            line = self.next_line()
            if line == "focus":
                self.focus_count += 1
            elif line.startswith("["):
                return json.loads(line)

    def stop(self):
        """Ends the driver; answers its standard error."""
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
        self.proc.wait(timeout=10)
        time.sleep(0.1)
        return "".join(self.err)


def wait_for(predicate, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return False


@pytest.fixture
def bus():
    b = Bus()
    yield b
    b.close()


def start(bus, tmp, extra_env=None, wait_names=True, cwd=None):
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
    env.update(extra_env or {})
    d = Driver(tmp, env, cwd)
    if wait_names:
        assert wait_for(lambda: bus.conn.name_has_owner(DESKTOP[0]))
    return d


@pytest.fixture
def served(bus, tmp_path):
    d = start(bus, str(tmp_path))
    yield bus, d
    assert d.stop() == ""


def method(bus, target, iface, name):
    return bus.conn.get_object(target[0], target[1], introspect=False).get_dbus_method(name, iface)


def test_gnome_search_provider(served):
    bus, d = served
    initial = method(bus, SEARCH, GNOME, "GetInitialResultSet")
    assert list(initial(["QR"], signature="as")) == ["qr-code", "calendar", "nameless"]
    assert list(initial(["", ""], signature="as")) == []
    assert list(initial(dbus.Array([], signature="s"), signature="as")) == []
    sub = method(bus, SEARCH, GNOME, "GetSubsearchResultSet")
    assert list(sub(["qr-code"], ["qr", "print"], signature="asas")) == ["calendar"]

    metas = method(bus, SEARCH, GNOME, "GetResultMetas")(["qr-code", "nope", "qr-code", "QR-CODE", "nameless"],
                                                         signature="as")
    want = {"id": "qr-code", "name": "QR code", "description": "Make a QR code.", "gicon": "app.tovik.Desktop"}
    assert [dict(m) for m in metas] == [want, want, {"id": "nameless", "name": "", "description": "qr nameless",
                                                     "gicon": "app.tovik.Desktop"}]
    assert all(isinstance(v, dbus.String) for m in metas for v in m.values())

    method(bus, SEARCH, GNOME, "ActivateResult")("a b?#c", ["x"], 7, signature="sasu")
    method(bus, SEARCH, GNOME, "LaunchSearch")(["café", "a&b"], 0, signature="asu")
    method(bus, SEARCH, GNOME, "LaunchSearch")(["a", "", "b"], 0, signature="asu")
    method(bus, SEARCH, GNOME, "LaunchSearch")([" ", "", "\u00a0"], 0, signature="asu")
    assert d.poll() == [{"kind": "navigate", "value": "#/tool/a b?#c"},
                        {"kind": "navigate", "value": "#/?q=caf%C3%A9%20a%26b"},
                        {"kind": "navigate", "value": "#/?q=a%20%20b"}]
    assert d.focus_count == 4


def test_krunner(served):
    bus, d = served
    match = method(bus, SEARCH, KRUNNER, "Match")
    got = match("  qr \t print ", signature="s")
    assert [tuple(m) for m in got] == [("calendar", "Tovik: Calendar", "app.tovik.Desktop", 100, 0.8, {})]
    assert got.signature == "(sssida{sv})"
    assert [m[1] for m in match("nameless", signature="s")] == ["Tovik: "]
    assert list(match(" \u2003 ", signature="s")) == []
    actions = method(bus, SEARCH, KRUNNER, "Actions")
    assert list(actions()) == []
    assert list(actions("stray", signature="s")) == []
    method(bus, SEARCH, KRUNNER, "Run")("qr-code", "", signature="ss")
    assert d.poll() == [{"kind": "navigate", "value": "#/tool/qr-code"}]
    assert d.focus_count == 1

    # The same call through gdbus, an independent client.
    out = subprocess.run(["gdbus", "call", "--address", bus.address, "--dest", SEARCH[0], "--object-path", SEARCH[1],
                          "--method", KRUNNER + ".Match", "calendar"], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "([('calendar', 'Tovik: Calendar', 'app.tovik.Desktop', 100, 0.80000000000000004, " \
                                 "@a{sv} {})],)"


def test_errors_properties_and_introspection(served):
    bus, d = served
    for target, iface in [(SEARCH, GNOME), (SEARCH, KRUNNER), (DESKTOP, "org.tovik.Desktop1")]:
        with pytest.raises(dbus.DBusException) as e:
            method(bus, target, iface, "Nope")()
        assert (e.value.get_dbus_name(), e.value.get_dbus_message()) == \
            ("org.freedesktop.DBus.Error.UnknownMethod", "Unknown method 'Nope'")
        props = bus.conn.get_object(target[0], target[1], introspect=False)
        for call, args, sig in [("Get", (iface, "x"), "ss"), ("Set", (iface, "x", dbus.String("v", variant_level=1)), "ssv")]:
            with pytest.raises(dbus.DBusException) as e:
                props.get_dbus_method(call, "org.freedesktop.DBus.Properties")(*args, signature=sig)
            assert (e.value.get_dbus_name(), e.value.get_dbus_message()) == \
                ("org.freedesktop.DBus.Error.UnknownProperty", "Unknown property 'x'")
        assert dict(props.get_dbus_method("GetAll", "org.freedesktop.DBus.Properties")(iface)) == {}
    # Arguments that do not decode: the body never runs.
    with pytest.raises(dbus.DBusException) as e:
        method(bus, DESKTOP, "org.tovik.Desktop1", "ShowTool")(5, signature="i")
    assert e.value.get_dbus_name() == "org.freedesktop.DBus.Error.InvalidArgs"
    for args, sig in [(("qr",), "s"), ((["qr"], "stray"), "ass"), ((), "")]:
        with pytest.raises(dbus.DBusException) as e:
            method(bus, SEARCH, GNOME, "GetInitialResultSet")(*args, signature=sig)
        assert e.value.get_dbus_name() == "org.freedesktop.DBus.Error.InvalidArgs"
    assert d.poll() == [] and d.focus_count == 0
    # The bus library's Peer interface still answers.
    bus.conn.get_object(*SEARCH, introspect=False).get_dbus_method("Ping", "org.freedesktop.DBus.Peer")()

    xml = bus.conn.get_object(*SEARCH, introspect=False).Introspect(dbus_interface="org.freedesktop.DBus.Introspectable")
    node = ET.fromstring(xml)
    ifaces = {i.get("name"): i for i in node.findall("interface")}
    assert {GNOME, KRUNNER, "org.freedesktop.DBus.Properties"} <= set(ifaces)
    args = [(a.get("name"), a.get("type"), a.get("direction"))
            for a in ifaces[GNOME].find("method[@name='ActivateResult']").findall("arg")]
    assert args == [("id", "s", "in"), ("_terms", "as", "in"), ("_timestamp", "u", "in")]
    render = [(a.get("name"), a.get("type"), a.get("direction"))
              for a in ET.fromstring(bus.conn.get_object(*DESKTOP, introspect=False).Introspect(
                  dbus_interface="org.freedesktop.DBus.Introspectable")).find(
                  "interface[@name='org.tovik.Desktop1']/method[@name='Render']").findall("arg")]
    assert render == [("tool_url", "s", "in"), ("out_path", "s", "in"), (None, "s", "out")]
    # busctl walks the tree from "/" through our parent nodes.
    tree = subprocess.run(["busctl", "--address=" + bus.address, "tree", "--list", SEARCH[0]],
                          capture_output=True, text=True, check=True).stdout.split()
    assert SEARCH[1] in tree


def test_desktop_interface(bus, tmp_path):
    release = tmp_path / "release"
    script = tmp_path / "render.sh"
    # Stands in for the render child (<program> run <url> --output=<path>): says what it was given,
    # then waits, stops, ends with the status the URL names, or is killed.
    script.write_text('#!/bin/sh\necho "render $2|${3#--output=}|$$"\ncase "$2" in\n'
                      '  wait) while [ ! -e "%s" ]; do sleep 0.05; done ;;\n'
                      '  stop) kill -STOP $$ ;;\n'
                      '  exit-*) exit "${2#exit-}" ;;\n  kill) kill -9 $$ ;;\nesac\nexit 0\n' % release)
    script.chmod(0o755)
    d = start(bus, str(tmp_path), {"DRIVER_RENDER_PROGRAM": str(script)})
    desktop = lambda name: method(bus, DESKTOP, "org.tovik.Desktop1", name)

    desktop("Activate")()
    assert d.poll() == [] and d.focus_count == 1
    desktop("ShowTool")("", signature="s")
    desktop("ShowTool")("qr-code?url=a b", signature="s")
    desktop("ShowTool")("no-reply", signature="s", ignore_reply=True)
    events = []
    assert wait_for(lambda: (events.extend(d.poll()) or len(events) >= 3))
    assert events == [{"kind": "navigate", "value": "#/tool/"},
                      {"kind": "navigate", "value": "#/tool/qr-code?url=a b"},
                      {"kind": "navigate", "value": "#/tool/no-reply"}]

    def rendered():
        line = d.next_line()
        assert line.startswith("render "), line
        return line[len("render "):].rsplit("|", 1)

    render = desktop("Render")
    # The child is given the same trimmed path that the answer names.
    assert render(" ok ", "  out.png \n", signature="ss") == "written:out.png"
    assert rendered()[0] == "ok|out.png"
    assert render("exit-3", "x.png", signature="ss") == "error:the renderer exited 3"
    rendered()
    assert render("kill", "x.png", signature="ss") == "error:the renderer exited 1"
    rendered()
    # Refused before any child starts.
    for url, out, answer in [("", "x.png", "error:a render needs a tool URL and an output path"),
                             ("ok", " \t", "error:a render needs a tool URL and an output path"),
                             ("ok", " - ", "error:a render cannot write to stdout here")]:
        assert render(url, out, signature="ss", timeout=5) == answer
    time.sleep(0.3)
    assert d.lines.empty()

    # A render that waits, and one whose child is stopped, hold back neither a search nor a third
    # render; both come from another client process (gdbus), as they would from a script.
    def gdbus_render(url, path):
        return subprocess.Popen(["gdbus", "call", "--address", bus.address, "--dest", DESKTOP[0], "--object-path",
                                 DESKTOP[1], "--timeout", "60", "--method", "org.tovik.Desktop1.Render", url, path],
                                stdout=subprocess.PIPE, text=True)
    slow = gdbus_render("wait", "slow.png")
    assert rendered()[0] == "wait|slow.png"
    stopped = gdbus_render("stop", "stopped.png")
    what, pid = rendered()
    assert what == "stop|stopped.png"
    ids = method(bus, SEARCH, GNOME, "GetInitialResultSet")(["calendar"], signature="as", timeout=5)
    assert list(ids) == ["calendar"]
    assert render("exit-0", "fast.png", signature="ss", timeout=5) == "written:fast.png"
    rendered()
    assert slow.poll() is None and stopped.poll() is None
    release.touch()
    assert slow.communicate(timeout=30)[0].strip() == "('written:slow.png',)"
    os.kill(int(pid), signal.SIGCONT)
    assert stopped.communicate(timeout=30)[0].strip() == "('written:stopped.png',)"
    assert d.stop() == ""


def test_a_caller_that_gives_up_does_not_stop_the_render(bus, tmp_path):
    release = tmp_path / "release"
    script = tmp_path / "render.sh"
    script.write_text('#!/bin/sh\nwhile [ ! -e "%s" ]; do sleep 0.05; done\n: > "${3#--output=}"\n' % release)
    script.chmod(0o755)
    d = start(bus, str(tmp_path), {"DRIVER_RENDER_PROGRAM": str(script)}, cwd=str(tmp_path))
    impatient = subprocess.run(["gdbus", "call", "--address", bus.address, "--dest", DESKTOP[0], "--object-path",
                                DESKTOP[1], "--timeout", "1", "--method", "org.tovik.Desktop1.Render", "t", "late.png"],
                               capture_output=True, text=True)
    assert impatient.returncode != 0 and "Timeout" in impatient.stderr, impatient.stderr
    release.touch()
    assert wait_for(lambda: (tmp_path / "late.png").exists())
    assert d.stop() == ""


def test_render_when_the_renderer_cannot_start(bus, tmp_path):
    d = start(bus, str(tmp_path), {"DRIVER_RENDER_PROGRAM": str(tmp_path / "no-such-renderer")})
    answer = method(bus, DESKTOP, "org.tovik.Desktop1", "Render")("qr-code", "x.png", signature="ss")
    assert answer == "error:could not start the renderer: No such file or directory (os error 2)"
    assert d.stop() == ""


def test_render_with_the_real_executable(bus, tmp_path):
    """Render through the real executable's headless run: a relative path lands in the working
    directory of the program serving the bus, and the file is the tool's output."""
    if shutil.which("zbarimg") is None:
        pytest.skip("zbarimg is not installed")
    d = start(bus, str(tmp_path), cwd=str(tmp_path))
    render = method(bus, DESKTOP, "org.tovik.Desktop1", "Render")
    answer = render("qr-code?url=https%3A%2F%2Fexample.org%2Fdesk", " qr.png ", signature="ss", timeout=120)
    assert answer == "written:qr.png"
    out = subprocess.run(["zbarimg", "-q", "--raw", str(tmp_path / "qr.png")], capture_output=True, text=True)
    assert out.stdout.strip() == "https://example.org/desk"
    assert render("no-such-tool", "x.png", signature="ss", timeout=120) == "error:the renderer exited 1"
    d.stop()


def test_names_held_by_others(bus, tmp_path):
    # Held without replacement: the search provider cannot be had, and nothing else is tried.
    other = dbus.bus.BusConnection(bus.address)
    assert other.request_name(SEARCH[0], dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
    d = start(bus, str(tmp_path), wait_names=False)
    assert wait_for(lambda: d.err)
    time.sleep(0.2)
    assert not bus.conn.name_has_owner(DESKTOP[0])
    assert d.stop() == "[desktop] dbus unavailable: name already taken on the bus\n"
    other.release_name(SEARCH[0])

    # Held with replacement allowed (an earlier instance): taken over silently.
    assert other.request_name(SEARCH[0], 1 | 4) == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
    d = start(bus, str(tmp_path))
    assert bus.conn.get_name_owner(SEARCH[0]) != other.get_unique_name()
    assert d.stop() == ""

    # Only the desktop name held: one line, and searches keep working.
    assert other.request_name(DESKTOP[0], dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
    d = start(bus, str(tmp_path), wait_names=False)
    assert wait_for(lambda: bus.conn.name_has_owner(SEARCH[0]))
    ids = method(bus, SEARCH, GNOME, "GetInitialResultSet")(["qr"], signature="as")
    assert list(ids)[:1] == ["qr-code"]
    assert wait_for(lambda: d.err)
    assert d.stop() == "[desktop] org.tovik.Desktop1 not fully served\n"

    # A later owner asking to replace takes the name; the services write nothing and stay quiet.
    other.release_name(DESKTOP[0])
    d = start(bus, str(tmp_path))
    third = dbus.bus.BusConnection(bus.address)
    assert third.request_name(DESKTOP[0], 2 | 4) == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
    time.sleep(0.3)
    assert d.stop() == ""


def test_no_bus(tmp_path):
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=" + str(tmp_path / "no-bus"))
    d = Driver(str(tmp_path), env)
    assert wait_for(lambda: d.err)
    assert d.poll() == []  # still running
    err = d.stop()
    assert err.startswith("[desktop] dbus unavailable: ") and err.count("\n") == 1, err

    env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY")}
    env["XDG_RUNTIME_DIR"] = str(tmp_path)
    d = Driver(str(tmp_path), env)
    assert wait_for(lambda: d.err)
    assert d.poll() == []
    err = d.stop()
    assert err.startswith("[desktop] dbus setup failed: ") and err.count("\n") == 1, err


# ---- the real executable in its desktop modes ----

TOVIK = os.environ.get("TOVIK_BIN", "")


class App:
    """The real program on the test's bus (and the display the test runs under)."""

    def __init__(self, bus_address, args, cwd):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus_address)
        self.proc = subprocess.Popen([TOVIK, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, env=env, cwd=cwd)
        self.err = []
        threading.Thread(target=lambda: [self.err.append(l) for l in self.proc.stderr], daemon=True).start()
        # A build whose desktop start-up is not in yet says so and ends: nothing to test then.
        try:
            self.proc.wait(timeout=1.5)
        except subprocess.TimeoutExpired:
            return
        time.sleep(0.1)
        if any("does not run the" in l for l in self.err):
            pytest.skip("this build does not run the desktop modes yet")

    def desktop_lines(self):
        return [l for l in self.err if l.startswith("[desktop]")]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def real_app():
    apps = []

    def launch(bus_address, args, cwd):
        if not os.path.isfile(TOVIK) or not os.environ.get("DISPLAY"):
            pytest.skip("needs the built executable and a display")
        a = App(bus_address, args, cwd)
        apps.append(a)
        return a
    yield launch
    for a in apps:
        a.stop()


def test_real_search_provider_mode_serves_the_built_in_catalogue(bus, tmp_path, real_app):
    app = real_app(bus.address, ["--search-provider"], str(tmp_path))
    assert wait_for(lambda: bus.conn.name_has_owner(DESKTOP[0]), timeout=30), app.err
    ids = list(method(bus, SEARCH, GNOME, "GetInitialResultSet")(["QR"], signature="as"))
    assert ids[0] == "qr-code"
    metas = method(bus, SEARCH, GNOME, "GetResultMetas")(["qr-code", "qr-code"], signature="as")
    assert [m["gicon"] for m in metas] == ["app.tovik.Desktop"] * 2 and metas[0]["id"] == "qr-code"
    first = method(bus, SEARCH, KRUNNER, "Match")("qr", signature="s")[0]
    assert (first[0], first[2], first[3], first[4], dict(first[5])) == ("qr-code", "app.tovik.Desktop", 100, 0.8, {})
    assert first[1] == "Tovik: " + metas[0]["name"]
    # The main window stays hidden until something brings the application forward.
    visible = lambda: search_windows("--onlyvisible", "--pid", str(app.proc.pid))
    assert visible() == []
    method(bus, DESKTOP, "org.tovik.Desktop1", "Activate")()
    assert wait_for(lambda: visible() != [], timeout=10)
    assert method(bus, DESKTOP, "org.tovik.Desktop1", "Render")("", "x.png", signature="ss") == \
        "error:a render needs a tool URL and an output path"
    assert app.proc.poll() is None
    assert app.desktop_lines() == []


def test_real_app_without_a_reachable_bus_keeps_running(tmp_path, real_app):
    app = real_app("unix:path=" + str(tmp_path / "no-bus"), [], str(tmp_path))
    assert wait_for(lambda: app.desktop_lines(), timeout=30), app.err
    time.sleep(1)
    assert app.proc.poll() is None
    lines = [l for l in app.desktop_lines() if "dbus" in l]
    assert len(lines) == 1 and lines[0].startswith("[desktop] dbus unavailable: "), app.err


def test_real_app_with_the_search_name_held_says_so_once(bus, tmp_path, real_app):
    other = dbus.bus.BusConnection(bus.address)
    assert other.request_name(SEARCH[0], dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
    app = real_app(bus.address, ["--search-provider"], str(tmp_path))
    assert wait_for(lambda: app.desktop_lines(), timeout=30), app.err
    time.sleep(1)
    assert app.proc.poll() is None
    assert app.desktop_lines() == ["[desktop] dbus unavailable: name already taken on the bus\n"]
    assert not bus.conn.name_has_owner(DESKTOP[0])
