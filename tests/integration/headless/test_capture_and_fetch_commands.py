"""Capture and fetch commands served to the page of the headless windows (command line and render
server), with the real executable, a real Chromium and a page served on loopback."""
import base64
import http.server
import json
import os
import subprocess
import threading

import pytest

from conftest import exchange, frame, run

PAGE = b"<!doctype html><html><body style='margin:0;background:#00ff00'><h1>hello</h1></body></html>"


@pytest.fixture(scope="module")
def site():
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(PAGE)))
            self.end_headers()
            self.wfile.write(PAGE)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}/"
    httpd.shutdown()


def invoke(tmp_path, cmd, args):
    r = run(["run", "probe-invoke", f"--cmd={cmd}", f"--args={json.dumps(args)}", "-o", "-"], tmp_path,
            {"TOVIK_CLI_TIMEOUT": "90", "XDG_DATA_HOME": str(tmp_path / "data")})
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


@pytest.mark.parametrize(
    "cmd,args,error",
    [
        ("capture_page", {"spec": {"width": 300}},
         "invalid args `spec` for command `capture_page`: missing field `url`"),
        ("capture_page_pdf", {}, "invalid args `spec` for command `capture_page_pdf`: "),
        ("remote_fetch", {"request": 5}, "invalid args `request` for command `remote_fetch`: "),
        # Desktop-only commands do not exist in a headless window.
        ("site_fetch", {"url": "https://example.org"}, "Command site_fetch not found"),
        ("capture_signin_open", {"url": "https://example.org"}, "Command capture_signin_open not found"),
    ],
)
def test_bad_calls_are_refused_before_any_work(tovik, tmp_path, cmd, args, error):
    answer = invoke(tmp_path, cmd, args)
    assert "err" in answer, answer
    assert answer["err"].startswith(error), answer
    # A refused capture touches no directory: nothing was created under the data folder.
    assert not (tmp_path / "data" / "app.tovik.Desktop").exists() or not any(
        (tmp_path / "data" / "app.tovik.Desktop").iterdir())


def test_remote_fetch_keeps_to_its_rules(tovik, tmp_path, site):
    answer = invoke(tmp_path, "remote_fetch", {"request": {"url": site}})
    assert "err" in answer and answer["err"], answer


def test_capture_page_from_the_command_line(tovik, tmp_path, site):
    answer = invoke(tmp_path, "capture_page", {"spec": {"url": site, "width": 320, "height": 200, "waitMs": 0}})
    assert "ok" in answer, answer
    shot = answer["ok"]
    png = base64.b64decode(shot["data"])
    assert png.startswith(b"\x89PNG\r\n\x1a\n")
    assert (shot["width"], shot["height"]) == (320, 200)


def test_capture_pdf_through_the_render_server(tovik, tmp_path, site):
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"), TOVIK_RENDER_IDLE="0", TOVIK_CLI_TIMEOUT="90")
    proc = subprocess.Popen([tovik, "--render-server"], cwd=tmp_path, env=env, stderr=subprocess.PIPE)
    try:
        assert proc.stderr.readline().startswith(b"tovik: render server listening")
        advert = json.loads((tmp_path / "data" / "app.tovik.Desktop" / "render.json").read_text())
        request = {"token": advert["token"], "toolId": "probe-invoke", "format": "json",
                   "params": {"cmd": "capture_page_pdf", "args": json.dumps({"spec": {"url": site, "width": 400}})}}
        reply = json.loads(exchange(advert["port"], frame(request), timeout=120))
        assert reply["ok"] is True, reply
        answer = json.loads(base64.b64decode(reply["bytes"]))
        assert "ok" in answer, answer
        assert base64.b64decode(answer["ok"]["data"]).startswith(b"%PDF-")
    finally:
        proc.kill()
        proc.wait()
