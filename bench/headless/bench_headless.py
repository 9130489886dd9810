#!/usr/bin/env python3
"""Headless render benchmark: cold command-line runs against Chromium's own screenshot of the same
tool page, warm renders through the render server, and the server's memory over 200 renders.

    python3 bench/headless/bench_headless.py [build-dir] [--runs N] [--renders N]
"""
import argparse
import base64
import functools
import http.server
import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
URL = "https://example.org/benchmark?x=1"


def timed(cmd, **kw):
    start = time.perf_counter()
    r = subprocess.run(cmd, capture_output=True, **kw)
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({r.returncode}): {r.stderr.decode(errors='replace')[-400:]}")
    return elapsed


def summary(xs):
    xs = sorted(xs)
    p99 = xs[min(len(xs) - 1, int(round(0.99 * (len(xs) - 1))))]
    return f"median {statistics.median(xs) * 1000:.0f} ms (min {xs[0] * 1000:.0f}, max {xs[-1] * 1000:.0f}, p99 {p99 * 1000:.0f})"


def serve(directory):
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=directory)
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def memory_kib(pid):
    """Resident and peak resident KiB of a process and of all its descendants (the web processes)."""
    def status(p):
        try:
            with open(f"/proc/{p}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])
        except (OSError, KeyError):
            return 0, 0

    def children(p):
        out = []
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    out += [int(c) for c in f.read().split()]
        except OSError:
            pass
        return out

    own = status(pid)
    rss, hwm, todo = 0, 0, [pid]
    while todo:
        p = todo.pop()
        r, h = status(p)
        rss, hwm = rss + r, hwm + h
        todo += children(p)
    return own, (rss, hwm)


def request(port, token, body):
    frame = json.dumps(body).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(struct.pack(">I", len(frame)) + frame)
        data = b""
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    reply = json.loads(data[4:])
    if not reply.get("ok"):
        sys.exit(f"render failed: {reply}")
    return reply


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--renders", type=int, default=200)
    a = ap.parse_args()
    tovik = os.path.abspath(os.path.join(a.build, "bin", "tovik"))
    work = tempfile.mkdtemp(prefix="tovik-bench-")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"), TOVIK_RENDER_IDLE="0")
    try:
        # 1. Cold command-line runs, to a file.
        cold = [timed([tovik, "run", "qr-code", f"--url={URL}", "-o", os.path.join(work, "qr.png")], env=env)
                for _ in range(a.runs + 1)][1:]
        print(f"cold `tovik run qr-code -o qr.png`: {summary(cold)}")

        # 2. The same tool page served locally, screenshot by Chromium (and wkhtmltoimage when present).
        httpd = serve(os.path.join(SOURCE, "dist"))
        page = f"http://127.0.0.1:{httpd.server_address[1]}/index.html#/tools/qr-code?url={URL}"
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if chromium:
            shots = [timed([chromium, "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={work}/chr",
                            f"--screenshot={work}/shot.png", "--window-size=1200,800", page])
                     for _ in range(a.runs + 1)][1:]
            print(f"cold `chromium --headless --screenshot` of the tool page: {summary(shots)}")
            print(f"  ratio tovik/chromium (medians): {statistics.median(cold) / statistics.median(shots):.2f} (goal <= 1)")
        wk = shutil.which("wkhtmltoimage")
        if wk:
            shots = [timed([wk, "--quiet", page, f"{work}/wk.png"]) for _ in range(a.runs + 1)][1:]
            print(f"cold `wkhtmltoimage` of the tool page: {summary(shots)}")
        else:
            print("wkhtmltoimage: not installed, not measured")
        httpd.shutdown()

        # 3. Warm renders through one render server, with its memory along the way.
        proc = subprocess.Popen([tovik, "--render-server"], env=env, cwd=work, stderr=subprocess.PIPE)
        try:
            proc.stderr.readline()
            advert = json.loads(open(os.path.join(work, "data", "app.tovik.Desktop", "render.json")).read())
            body = {"token": advert["token"], "toolId": "qr-code", "params": {"url": URL}}
            request(advert["port"], advert["token"], body)  # warm-up: the first window and web process
            warm, marks = [], []
            for i in range(a.renders):
                start = time.perf_counter()
                request(advert["port"], advert["token"], body)
                warm.append(time.perf_counter() - start)
                if (i + 1) % 50 == 0:
                    marks.append((i + 1, memory_kib(proc.pid)))
            rate = len(warm) / sum(warm)
            print(f"warm render-server renders: {summary(warm)}; {rate:.1f} renders/s")
            print(f"  speed-up per render against a cold run (medians): "
                  f"{statistics.median(cold) / statistics.median(warm):.1f}x (goal >= 5x)")
            for n, ((rss, hwm), (all_rss, all_hwm)) in marks:
                print(f"  after {n:3d} renders: server RSS {rss / 1024:.0f} MiB (peak {hwm / 1024:.0f} MiB); "
                      f"with its web processes {all_rss / 1024:.0f} MiB (sum of peaks {all_hwm / 1024:.0f} MiB)")
        finally:
            proc.kill()
            proc.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
