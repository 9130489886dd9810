#!/usr/bin/env python3
"""Where a warm render-server render spends its time: one render server started with TOVIK_TRACE=1
(the program's timing marks on standard error), a few renders of probe-big (1, 4 and 16 MiB to a
file) and of qr-code, each cut into the steps the marks bound, and the server's peak memory during
each render (its peak-RSS mark reset before the render).

    xvfb-run -a python3 bench/headless/breakdown.py [build-dir] [--sizes 1,4,16]
"""
import argparse
import base64
import json
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import SOURCE, URL, RenderServer, probe_big_pattern, reset_peak, status_mib  # noqa: E402

MARK = re.compile(r"^tovik-trace: (\d+\.\d+) (.*)$")


def steps(lines):
    """The marks of one render turned into named durations (ms) and counts."""
    marks = []
    for line in lines:
        m = MARK.match(line.strip())
        if m:
            marks.append((float(m.group(1)), m.group(2)))

    def first(prefix, after=0.0):
        for t, what in marks:
            if what.startswith(prefix) and t >= after:
                return t, what
        return None, None

    s = {}
    begin, _ = first("render begin")
    build, _ = first("window build")
    built, _ = first("window built")
    started, _ = first("load started")
    finished, _ = first("load finished")
    s["window and web view (UI thread)"] = built - build
    s["web process takes the page up (to load start)"] = started - built
    s["page load (load start to load finished)"] = finished - started
    asked = [t for t, what in marks if what.startswith("asset asked ")]
    found = [(t, int(what.split()[-1])) for t, what in marks if what.startswith("asset found ")]
    # The marks' first form (commit 64b442c, the "before" of the README): "asset <path> <bytes> asked=<ms>".
    for t, what in marks:
        if what.startswith("asset ") and " asked=" in what:
            asked.append(float(what.split("asked=")[1]))
            found.append((t, int(what.split()[2])))
    s["assets served"] = len(found)
    s["asset bytes"] = sum(size for _, size in found)
    # Requests are answered in the order they were asked (one lookup each on the pool).
    s["time in the asset scheme (sum)"] = sum(f - a for a, (f, _) in zip(asked, found))
    call_t, call = first("call ", 0)
    while call and " cli_write " not in call:
        call_t, call = first("call ", call_t + 0.0001)
    fields = dict(kv.split("=", 1) for kv in call.split() if "=" in kv and not kv.startswith("page="))
    page = call.split("page=")[1].split(" size=")[0].split()
    t0, t1 = float(page[0]), float(page[1])
    arrived, read = float(fields["arrived"]), float(fields["read"])
    s["road"] = call.split()[1]
    s["call size (bytes)"] = int(fields["size"])
    s["page's own work (load finished to invoke)"] = t0 - finished
    s["bridge in the page (invoke to hand-over)"] = t1 - t0
    s["crossing to the native side"] = arrived - t1
    s["taking the call's text/body"] = read - arrived
    s["parsing the arguments"] = call_t - read
    decoded, _ = first("cli_write decoded", call_t)
    written, _ = first("cli_write written", call_t)
    answered, _ = first("answered", written)
    s["decoding to bytes"] = decoded - call_t
    s["file write"] = written - decoded
    s["reply sent"] = answered - written
    done_t, done = first("call ", answered)
    done_page = float(done.split("page=")[1].split()[0])
    s["reply reaching the page (to its next call)"] = done_page - answered
    outcome, _ = first("render outcome")
    end, _ = first("render end")
    s["cli_done to outcome"] = outcome - float(dict(kv.split("=", 1) for kv in done.split() if kv.startswith("arrived="))["arrived"])
    s["window teardown"] = end - outcome
    s["server: request to window build"] = build - begin
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--sizes", default="1,4,16")
    a = ap.parse_args()
    tovik = os.path.abspath(os.path.join(a.build, "bin", "tovik"))
    work = tempfile.mkdtemp(prefix="tovik-breakdown-")
    server = RenderServer(tovik, work, trace=True)
    try:
        for _ in range(3):  # warm: the shared web process, the caches
            server.render("probe-echo", {})
        server.take_lines()
        idle = status_mib(server.proc.pid, "VmRSS")
        print(f"render server idle: RSS {idle:.0f} MiB")
        jobs = [(f"probe-big {mib} MiB", "probe-big", {"bytes": str(mib << 20)}, mib << 20)
                for mib in map(int, a.sizes.split(","))]
        jobs.append(("qr-code", "qr-code", {"url": URL}, None))
        for name, tool, params, size in jobs:
            out = os.path.join(work, "out.bin")
            reset_peak(server.proc.pid)
            before = status_mib(server.proc.pid, "VmRSS")
            elapsed, reply = server.render(tool, params, out)
            peak = status_mib(server.proc.pid, "VmHWM")
            lines = server.take_lines()
            if size is not None:
                with open(out, "rb") as f:
                    if f.read() != probe_big_pattern(size):
                        sys.exit(f"{name}: the file is not the expected pattern")
            print(f"\n{name}: {elapsed * 1000:.0f} ms end to end; server RSS {before:.0f} MiB before, "
                  f"peak {peak:.0f} MiB (+{peak - before:.0f} MiB)")
            for k, v in steps(lines).items():
                print(f"  {k:48s} {v:10.1f}" if isinstance(v, float) else f"  {k:48s} {v:>10}")
            if size is not None:
                # The same bytes' JSON text built by the page without sending it.
                elapsed_json, reply_json = server.render("probe-json", {"bytes": str(size)})
                server.take_lines()
                probe = json.loads(base64.b64decode(reply_json["bytes"]))
                print(f"  probe-json render (same text, not sent): {elapsed_json * 1000:.0f} ms; the page built "
                      f"{probe['textLength']} characters in {probe['buildMs']:.0f} ms")
                print(f"  native share (render minus probe-json render): {(elapsed - elapsed_json) * 1000:.0f} ms "
                      f"= {(elapsed - elapsed_json) * 1000 / probe['buildMs']:.2f} x the page's build time")
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
