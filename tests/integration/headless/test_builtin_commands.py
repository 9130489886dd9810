"""Built-in commands called by the page of the headless `main` window, in both headless modes (command
line and render server): the main window's grant holds there, the file-system extension works with
the desktop's scope, the framework's core commands answer, and a granted command of an extension the
headless modes leave out answers as a missing command; the page's own dialogs never block a render."""
import base64
import json
import os
import socket
import struct
import subprocess

import pytest

TOVIK = os.environ.get("TOVIK_BIN", "")

# (command, arguments, expected answer); "{data}" stands for the application data directory.
CASES = [
    # The file-system scope of the desktop's main window.
    ("plugin:fs|read_text_file", {"path": "{data}/saved-state/notes.txt"}, {"ok": "saved words\n"}),
    ("plugin:fs|read_text_file", {"path": "saved-state/notes.txt", "options": {"baseDir": "AppData"}},
     {"ok": "saved words\n"}),
    ("plugin:fs|exists", {"path": "{data}/pack-store"}, {"ok": True}),
    ("plugin:fs|read_text_file", {"path": "{data}/other.txt"}, {"err": "forbidden path: {data}/other.txt"}),
    ("plugin:fs|read_text_file", {"path": "{data}/saved-state-old/notes.txt"},
     {"err": "forbidden path: {data}/saved-state-old/notes.txt"}),
    ("plugin:fs|read_text_file", {"path": "{data}/saved-state/../other.txt"},
     {"err": "forbidden path: {data}/saved-state/../other.txt"}),
    # Not in the grant at all: refused before any question of handlers.
    ("plugin:fs|rename", {"oldPath": "{data}/saved-state/notes.txt", "newPath": "{data}/saved-state/n.txt"},
     {"err": "plugin:fs|rename not allowed"}),
    ("plugin:dialog|open", {}, {"err": "plugin:dialog|open not allowed"}),
    ("plugin:window-state|filename", {}, {"err": "plugin:window-state|filename not allowed"}),
    # Granted, but their extensions are not registered in the headless modes.
    ("plugin:dialog|save", {}, {"err": "Command plugin:dialog|save not found"}),
    ("plugin:notification|notify", {"options": {"title": "t"}}, {"err": "Command plugin:notification|notify not found"}),
    ("plugin:process|restart", {}, {"err": "Command plugin:process|restart not found"}),
    ("plugin:updater|check", {}, {"err": "Command plugin:updater|check not found"}),
    # The framework's core commands.
    ("plugin:app|version", {}, {"ok": "1.1.0"}),
    ("plugin:path|resolve_directory", {"directory": "AppData"}, {"ok": "{data}"}),
    ("plugin:window|title", {}, {"ok": "Tovik"}),
]


def fill(value, data):
    return json.loads(json.dumps(value).replace("{data}", str(data)))


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    root = tmp_path_factory.mktemp("home")
    data = root / "data" / "app.tovik.Desktop"
    (data / "saved-state").mkdir(parents=True)
    (data / "pack-store").mkdir()
    (data / "saved-state-old").mkdir()
    (data / "saved-state" / "notes.txt").write_text("saved words\n")
    (data / "saved-state-old" / "notes.txt").write_text("old words\n")
    (data / "other.txt").write_text("outside\n")
    return {"root": root, "data": data,
            "env": dict(os.environ, XDG_DATA_HOME=str(root / "data"), TOVIK_RENDER_IDLE="0", TOVIK_CLI_TIMEOUT="60")}


def cli_render(home, tool, params):
    r = subprocess.run([TOVIK, "run", tool, *(f"--{k}={v}" for k, v in params.items()), "-o", "-"],
                       cwd=home["root"], env=home["env"], capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


@pytest.fixture(scope="module")
def render_server(home):
    proc = subprocess.Popen([TOVIK, "--render-server"], cwd=home["root"], env=home["env"], stderr=subprocess.PIPE)
    assert proc.stderr.readline().startswith(b"tovik: render server listening")
    advert = json.loads((home["data"] / "render.json").read_text())
    yield advert
    proc.kill()
    proc.wait()


def server_render(advert, tool, params):
    request = {"token": advert["token"], "toolId": tool, "format": "json", "params": params}
    body = json.dumps(request).encode()
    with socket.create_connection(("127.0.0.1", advert["port"]), timeout=120) as s:
        s.sendall(struct.pack(">I", len(body)) + body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    reply = json.loads(data[4:])
    assert reply["ok"] is True, reply
    return json.loads(base64.b64decode(reply["bytes"]))


@pytest.fixture(params=["command line", "render server"])
def render(request, home):
    """Renders a JSON-exporting probe tool in one headless mode and gives back its parsed export."""
    if request.param == "command line":
        return lambda tool, params: cli_render(home, tool, params)
    advert = request.getfixturevalue("render_server")
    return lambda tool, params: server_render(advert, tool, params)


@pytest.fixture
def invoke(render):
    return lambda cmd, args: render("probe-invoke", {"cmd": cmd, "args": json.dumps(args)})


@pytest.mark.parametrize("cmd,args,expected", CASES)
def test_builtin_command_answers(home, invoke, cmd, args, expected):
    assert invoke(cmd, fill(args, home["data"])) == fill(expected, home["data"])


def test_files_written_inside_the_scope_land_and_outside_nothing_is_written(home, invoke):
    name = f"written-{os.getpid()}-{id(invoke)}.txt"
    target = home["data"] / "pack-store" / name
    assert invoke("plugin:fs|write_text_file", {"path": str(target), "data": "fresh"}) == {"ok": None}
    assert target.read_text() == "fresh"
    outside = home["data"] / name
    assert invoke("plugin:fs|write_text_file", {"path": str(outside), "data": "fresh"}) == {
        "err": f"forbidden path: {outside}"}
    assert not outside.exists()


def test_the_pages_own_dialogs_answer_at_once_as_if_dismissed(render):
    # Nobody can answer a dialog of an off-screen window: shown, it would hold the render until the
    # watchdog. Dismissed at once, the page goes on and exports.
    assert render("probe-dialogs", {}) == {"alerted": None, "confirmed": False, "prompted": None}
