"""A strict client against the real render server: framing, limits, token, ping, renders, idle end."""
import base64
import json
import os
import socket
import stat
import struct
import subprocess
import threading
import time

import pytest

from conftest import exchange, frame, read_frame

TOVIK = os.environ.get("TOVIK_BIN", "")


def advert_path(home):
    return home / "data" / "app.tovik.Desktop" / "render.json"


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    root = tmp_path_factory.mktemp("rs")
    env = dict(os.environ, XDG_DATA_HOME=str(root / "data"), TOVIK_RENDER_IDLE="0", TOVIK_CLI_TIMEOUT="8")
    proc = subprocess.Popen([TOVIK, "--render-server"], cwd=root, env=env, stderr=subprocess.PIPE)
    line = proc.stderr.readline().decode()
    assert line.startswith("tovik: render server listening on 127.0.0.1:"), line
    advert = json.loads(advert_path(root).read_text())
    yield {"proc": proc, "root": root, "port": advert["port"], "token": advert["token"], "line": line}
    proc.kill()
    proc.wait()


def ask(server, obj):
    return json.loads(exchange(server["port"], frame(obj)))


def test_advert_is_private_and_exact(server):
    path = advert_path(server["root"])
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    text = path.read_text()
    doc = json.loads(text)
    assert list(doc) == ["pid", "port", "token", "version"]
    assert text == json.dumps(doc, indent=2)  # two-space indent, no trailing line break
    assert doc["pid"] == server["proc"].pid and doc["version"] == "1.1.0"
    assert len(doc["token"]) == 32 and set(doc["token"]) <= set("0123456789abcdef")
    assert server["line"].strip().endswith(f"({path})")


@pytest.mark.parametrize(
    "payload,error",
    [
        (struct.pack(">I", 0), "an empty frame is not a request"),
        (struct.pack(">I", 1048577), "frame of 1048577 bytes is over the 1048576-byte limit"),
        (b"GET / HTTP/1.0\r\n\r\n", "frame of 1195725856 bytes is over the 1048576-byte limit"),
        (frame(b"{}"), "wrong or missing token"),
        (frame(b"[1]"), "could not read the request: invalid type: integer `1`, expected a string"),
        (frame(b'{"token":null}'), "could not read the request: invalid type: null, expected a string"),
        (frame(b'{"token":"a","token":"b"}'), "could not read the request: duplicate field `token`"),
        # The reader's description quotes what it read: invalid bytes come back as U+FFFD.
        (frame(b"\xff"), "could not read the request: parse error at line 1, column 1: syntax error while "
                         "parsing value - invalid literal; last read: '\ufffd'"),
        (frame(b'{"token":"\xff"}'), "could not read the request: parse error at line 1, column 11: syntax error "
                                     "while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
                                     "'\"\ufffd'"),
        # A byte-order mark is not JSON white space.
        (frame(b"\xef\xbb\xbf{}"), "could not read the request: parse error at line 1, column 1: syntax error "
                                   "while parsing value - a byte-order mark is not JSON white space"),
    ],
)
def test_framing_and_request_errors(server, payload, error):
    reply = exchange(server["port"], payload)
    assert reply == json.dumps({"error": error, "ok": False}, separators=(",", ":"), ensure_ascii=False).encode()


def test_token_must_match_exactly(server):
    t = server["token"]
    for bad in [t[:-1] + ("0" if t[-1] != "0" else "1"), t + " ", t.upper() if t != t.upper() else t + "x"]:
        assert ask(server, {"token": bad, "op": "ping"}) == {"error": "wrong or missing token", "ok": False}


def test_ping_and_case_sensitive_op(server):
    reply = exchange(server["port"], frame({"token": server["token"], "op": "ping"}))
    assert reply == b'{"ok":true,"pid":%d,"pong":true,"version":"1.1.0"}' % server["proc"].pid
    assert ask(server, {"token": server["token"], "op": "PING"}) == {
        "error": "a render job needs toolUrl, or toolId with an optional query", "ok": False}


def test_render_bytes_back(server):
    reply = ask(server, {"token": server["token"], "toolId": "probe-echo", "query": "?a=1",
                         "params": {"b": "x y"}, "format": "json"})
    assert reply["ok"] is True and reply["filename"] == "probe-echo.json"
    data = base64.b64decode(reply["bytes"])
    assert reply["size"] == len(data)
    echoed = json.loads(data)
    assert echoed["params"] == [["a", "1"], ["b", "x y"], ["format", "json"], ["export", "1"]]
    assert echoed["cli"] == {"output": None, "stdout": False}


def test_render_to_out_path_and_a_second_render(server):
    out = server["root"] / "qr.png"
    reply = ask(server, {"token": server["token"], "toolUrl": "https://tovik.app/#/tool/qr-code?url=hello",
                         "outPath": str(out)})
    assert reply == {"ok": True, "path": str(out), "size": out.stat().st_size}
    reply = ask(server, {"token": server["token"], "toolId": "probe-fail"})
    assert reply == {"error": "probe failure requested", "ok": False}


def test_refusals_before_any_render(server):
    t = server["token"]
    cases = [
        ({"token": t, "toolId": "-x"}, "`run` needs a tool id, e.g. `run qr-code --url=…`"),
        ({"token": t, "toolId": "x", "outPath": " - "},
         "a render job cannot write to stdout; leave outPath out to get the bytes back"),
        ({"token": t, "toolId": "x", "params": {"output": "-"}}, "a render job cannot write to stdout"),
        ({"token": t, "toolId": "x", "params": {"1x": "v"}}, '"1x" is not a usable parameter name'),
    ]
    for request, error in cases:
        assert ask(server, request) == {"error": error, "ok": False}


def test_half_closed_and_vanishing_clients_leave_the_server_unharmed(server):
    with socket.create_connection(("127.0.0.1", server["port"])) as s:
        s.sendall(struct.pack(">I", 10) + b"{")
        s.shutdown(socket.SHUT_WR)
        reply = json.loads(read_frame(s))
        assert reply["error"].startswith("could not read the frame body: ")
    # A client that asks for a large render and goes away without reading.
    with socket.create_connection(("127.0.0.1", server["port"])) as s:
        s.sendall(frame({"token": server["token"], "toolId": "probe-big"}))
    socket.create_connection(("127.0.0.1", server["port"])).close()
    assert ask(server, {"token": server["token"], "op": "ping"})["pong"] is True


def test_extra_bytes_after_the_request_do_not_cost_the_reply(server):
    with socket.create_connection(("127.0.0.1", server["port"])) as s:
        s.sendall(frame({"token": server["token"], "op": "ping"}) + frame({"token": "x"}) + b"junk" * 1000)
        assert json.loads(read_frame(s))["pong"] is True


def test_fifty_clients_at_once(server):
    results = []

    def one():
        results.append(ask(server, {"token": server["token"], "op": "ping"}))

    threads = [threading.Thread(target=one) for _ in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 50 and all(r["pong"] for r in results)


def test_large_exports_take_the_byte_road_and_arrive_whole(tmp_path):
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"), TOVIK_RENDER_IDLE="0", TOVIK_TRACE="1")
    with open(tmp_path / "stderr.txt", "w") as err:
        proc = subprocess.Popen([TOVIK, "--render-server"], cwd=tmp_path, env=env, stderr=err)
        try:
            deadline = time.monotonic() + 60
            while not advert_path(tmp_path).exists() and time.monotonic() < deadline:
                time.sleep(0.05)
            advert = json.loads(advert_path(tmp_path).read_text())
            server = {"port": advert["port"], "token": advert["token"]}
            n = 3 * 1024 * 1024 + 7
            expected = bytes(i % 251 for i in range(n))
            out = tmp_path / "big.bin"
            reply = ask(server, {"token": server["token"], "toolId": "probe-big", "params": {"bytes": str(n)},
                                 "outPath": str(out)})
            assert reply == {"ok": True, "path": str(out), "size": n}
            assert out.read_bytes() == expected
            reply = ask(server, {"token": server["token"], "toolId": "probe-big", "params": {"bytes": str(n)}})
            assert reply["ok"] is True and reply["size"] == n and reply["filename"] == "probe-big.bin"
            assert base64.b64decode(reply["bytes"]) == expected
        finally:
            proc.kill()
            proc.wait()
    calls = [line for line in (tmp_path / "stderr.txt").read_text().splitlines() if " call " in line]
    assert sum(" call packed cli_write " in line for line in calls) == 2, calls


def test_idle_limit_ends_the_server_and_removes_its_advert(tmp_path):
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"), TOVIK_RENDER_IDLE="1")
    proc = subprocess.Popen([TOVIK, "--render-server"], cwd=tmp_path, env=env, stderr=subprocess.PIPE)
    assert proc.wait(timeout=60) == 0
    lines = proc.stderr.read().decode().splitlines()
    assert lines[-1] == "tovik: render server idle for 1s, exiting"
    assert not advert_path(tmp_path).exists()


def test_unwritable_data_directory_fails_the_start(tmp_path):
    (tmp_path / "data").write_text("a file, not a directory")
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"), TOVIK_RENDER_IDLE="0")
    r = subprocess.run([TOVIK, "--render-server"], cwd=tmp_path, env=env, capture_output=True, timeout=60)
    assert r.returncode == 101
    assert "Failed to setup app: error encountered during setup hook: could not create" in r.stderr.decode()
