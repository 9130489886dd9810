#!/usr/bin/env python3
"""Headless render benchmark, every figure against a reference taken in the same run:

- cold `tovik run qr-code --url=… -o qr.png` against Chromium drawing the same tool page (served
  locally from dist/) to a screenshot, and wkhtmltoimage when it is installed; an anchor counts only
  when its image decodes (zbarimg) to the same text as Tovik's PNG, else it "cannot render this page";
- warm render-server renders (probe-echo, qr-code) against a cold command-line run of the same tool;
- a large export (probe-big) against a render whose page builds the same cli_write JSON text without
  sending it (probe-json), and the server's peak memory during it;
- the render server's memory every 50 renders.

    xvfb-run -a python3 bench/headless/bench_headless.py [build-dir] [--runs N] [--renders N] [--big-mib N]
"""
import argparse
import base64
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (SOURCE, URL, RenderServer, become_subreaper, chromium_binary, median, probe_big_pattern,  # noqa: E402
                     reset_peak, run_tree, serve, status_mib, zbar)


def figures(runs):
    def row(name, xs, unit, scale):
        xs = sorted(xs)
        return f"{name} median {median(xs) * scale:.0f} {unit} (min {xs[0] * scale:.0f}, max {xs[-1] * scale:.0f})"
    return "; ".join([row("wall", [r.wall for r in runs], "ms", 1000), row("CPU", [r.cpu for r in runs], "ms", 1000),
                      row("peak", [r.peak_mib for r in runs], "MiB", 1)])


def latency(xs):
    xs = sorted(xs)
    p99 = xs[min(len(xs) - 1, int(round(0.99 * (len(xs) - 1))))]
    return f"p50 {median(xs) * 1000:.0f} ms (min {xs[0] * 1000:.0f}, p99 {p99 * 1000:.0f}, max {xs[-1] * 1000:.0f})"


def cold_runs(cmd, runs, env, cwd, check):
    """runs + 1 runs (the first not counted); `check` looks at each run's result: None if it is right,
    else what is wrong."""
    out = []
    for i in range(runs + 1):
        r = run_tree(cmd, env=env, cwd=cwd)
        problem = check(r)
        if problem:
            return None, problem
        if i:
            out.append(r)
    return out, None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--renders", type=int, default=200)
    ap.add_argument("--big-mib", type=int, default=16)
    a = ap.parse_args()
    tovik = os.path.abspath(os.path.join(a.build, "bin", "tovik"))
    work = tempfile.mkdtemp(prefix="tovik-bench-")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"), TOVIK_RENDER_IDLE="0")
    become_subreaper()
    try:
        # 1. Cold command-line runs of the QR code tool, each checked by decoding its PNG.
        png = os.path.join(work, "qr.png")

        def tovik_made_the_code(r):
            if r.returncode != 0:
                return f"exit status {r.returncode}"
            return None if zbar(png) == URL else "its PNG does not decode to the address"
        cold, problem = cold_runs([tovik, "run", "qr-code", f"--url={URL}", "-o", png], a.runs, env, work,
                                  tovik_made_the_code)
        if problem:
            sys.exit(f"tovik run qr-code: {problem}")
        text = zbar(png)
        print(f"cold `tovik run qr-code -o qr.png` (decodes to {text!r}): {figures(cold)}")

        # 2. The same tool page served locally, drawn by the anchors; each must show the same code.
        httpd = serve(os.path.join(SOURCE, "dist"))
        page = f"http://127.0.0.1:{httpd.server_address[1]}/index.html#/tool/qr-code?url={URL}"
        shot = os.path.join(work, "shot.png")
        anchors = []
        chromium = chromium_binary()
        if chromium:
            # The tool draws after the page's scripts have run: without a virtual time budget the
            # screenshot is taken before that.
            cmd = [chromium, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync", f"--user-data-dir={work}/chromium",
                   "--virtual-time-budget=3000", f"--screenshot={shot}", "--window-size=1200,800", page]
            if os.geteuid() == 0:
                cmd.insert(1, "--no-sandbox")
            anchors.append(("chromium --headless --screenshot", cmd))
        wk = shutil.which("wkhtmltoimage")
        if wk:
            anchors.append(("wkhtmltoimage", [wk, "--quiet", "--width", "1200", "--javascript-delay", "3000", page, shot]))
        else:
            print("wkhtmltoimage: not installed, not measured")

        def same_code(r):
            return None if zbar(shot) == text else "cannot render this page"
        for name, cmd in anchors:
            if os.path.exists(shot):
                os.remove(shot)
            runs, problem = cold_runs(cmd, a.runs, None, work, same_code)
            if problem:
                print(f"{name}: {problem} (its image does not decode to {text!r})")
                continue
            print(f"cold {name} of the tool page (decodes to the same text): {figures(runs)}")
            for what, pick in (("wall", lambda r: r.wall), ("CPU", lambda r: r.cpu), ("peak", lambda r: r.peak_mib)):
                ratio = median([pick(r) for r in cold]) / median([pick(r) for r in runs])
                print(f"  ratio tovik/{name.split()[0]} ({what}, medians): {ratio:.2f}")
        httpd.shutdown()

        # 3. Cold command-line run of the smallest tool, for the warm renders' yardstick.
        cold_echo, problem = cold_runs([tovik, "run", "probe-echo", "-o", os.path.join(work, "echo.json")], a.runs,
                                       env, work, lambda r: None if r.returncode == 0 else f"exit {r.returncode}")
        if problem:
            sys.exit(f"tovik run probe-echo: {problem}")
        print(f"cold `tovik run probe-echo`: {figures(cold_echo)}")

        # 4. Warm renders through one render server, one after another.
        server = RenderServer(tovik, work)
        try:
            for _ in range(3):
                server.render("probe-echo")
            echo = [server.render("probe-echo")[0] for _ in range(a.renders // 2)]
            qr = []
            for _ in range(a.renders // 2):
                elapsed, reply = server.render("qr-code", {"url": URL})
                qr.append(elapsed)
            with open(png, "wb") as f:
                f.write(base64.b64decode(reply["bytes"]))
            if zbar(png) != URL:
                sys.exit("a warm qr-code render does not decode to the address")
            cold_echo_s = median([r.wall for r in cold_echo])
            cold_qr_s = median([r.wall for r in cold])
            print(f"warm probe-echo renders: {latency(echo)}; {median(echo) / cold_echo_s:.3f} of a cold run (goal <= 0.05)")
            print(f"warm qr-code renders: {latency(qr)}; {cold_qr_s / median(qr):.1f}x faster than a cold run")

            # 5. A large export: the native side's share against the page's own work for it.
            n = a.big_mib << 20
            out = os.path.join(work, "big.bin")
            idle = status_mib(server.proc.pid, "VmRSS")
            big, peaks = [], []
            for _ in range(3):
                reset_peak(server.proc.pid)
                before = status_mib(server.proc.pid, "VmRSS")
                elapsed, _ = server.render("probe-big", {"bytes": str(n)}, out)
                peaks.append(status_mib(server.proc.pid, "VmHWM") - before)
                with open(out, "rb") as f:
                    if f.read() != probe_big_pattern(n):
                        sys.exit("the large export is not the expected pattern")
                big.append(elapsed)
            built, build_ms = [], []
            for _ in range(3):
                elapsed, reply = server.render("probe-json", {"bytes": str(n)})
                built.append(elapsed)
                build_ms.append(json.loads(base64.b64decode(reply["bytes"]))["buildMs"])
            share = median(big) - median(built)
            print(f"probe-big {a.big_mib} MiB to a file: median {median(big) * 1000:.0f} ms; probe-json (same JSON text "
                  f"built, not sent): median {median(built) * 1000:.0f} ms, of which the page built the text in "
                  f"{median(build_ms):.0f} ms")
            print(f"  native share {share * 1000:.0f} ms = {share * 1000 / median(build_ms):.2f} of the page's build time "
                  f"(goal <= 0.5)")
            print(f"  server peak during the export: +{median(peaks):.0f} MiB over {idle:.0f} MiB idle (max +{max(peaks):.0f}; "
                  f"goal <= {4 * a.big_mib} MiB)")

            # 6. Memory across renders: it must not grow from render to render.
            for i in range(a.renders):
                server.render("qr-code", {"url": URL})
                if (i + 1) % 50 == 0:
                    rss, hwm = status_mib(server.proc.pid, "VmRSS"), status_mib(server.proc.pid, "VmHWM")
                    print(f"  after {i + 1:3d} more renders: server RSS {rss:.0f} MiB (peak {hwm:.0f} MiB)")
        finally:
            server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
