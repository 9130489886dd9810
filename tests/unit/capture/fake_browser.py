#!/usr/bin/python3
"""A stand-in browser speaking the DevTools protocol on descriptors 3 and 4 (NUL-separated JSON).

It records every message it receives, unchanged, answers canned measurements and can stay silent
or answer errors. A test steers it through two methods of its own: "Fake.configure" (merges the
given settings) and "Fake.takeLog" (answers the raw messages received since the last call).
Settings may also come from the environment variable FAKE_BROWSER_CONFIG (JSON) at start, and the
log is appended to the file FAKE_BROWSER_LOG names, one message a line, when that is set (the
first line of each start holds its arguments, process id and time: {"argv": [...], "pid": …, "t": …};
its end adds {"exit": pid, "t": …}).
"""
import json
import os
import sys
import time

config = {
    "measure": {"pw": 1280, "ph": 3000, "vh": 720},  # None: the script answers no value
    "measureRaw": None,       # a string answered verbatim instead of the measurement
    "silent": [],             # methods never answered
    "errors": {},             # method -> {"code": ..., "message": ...}
    "load": True,             # whether a navigation fires its load event
    "exitOn": [],             # methods on which the browser ends without answering
    "ignoreClose": False,     # Browser.close is answered but the browser keeps running
    "shotBytes": 0,           # when set, the screenshot's data is this many "A"s (a long message)
    "delay": {},              # method -> seconds to wait before answering
    "staleLoad": False,       # an earlier document's load arrives after the navigation starts
    "rendezvous": None,       # a folder: each start adds a file; a screenshot waits for two files
    # The window, as headless Chromium keeps it: its size counts a frame around the page area, it
    # is never smaller than its frame, a window started narrower than minLaunchWidth is started that
    # wide, and one no larger than its frame shows a page area of 0 x 0. fixedWindow: window
    # resizes are answered but not made.
    "frame": [0, 87],
    "minLaunchWidth": 500,
    "fixedWindow": False,
}
config.update(json.loads(os.environ.get("FAKE_BROWSER_CONFIG", "{}")))
log = []
log_file = os.environ.get("FAKE_BROWSER_LOG")
inp = os.fdopen(3, "rb", buffering=0)
out = os.fdopen(4, "wb", buffering=0)
if config["rendezvous"]:
    open(os.path.join(config["rendezvous"], str(os.getpid())), "w").close()
window = [800, 600]
for a in sys.argv[1:]:
    if a.startswith("--window-size="):
        window = [int(x) for x in a.split("=", 1)[1].split(",")]
window[0] = max(window[0], config["minLaunchWidth"])


def set_window(width, height):
    window[0] = max(width, config["frame"][0])
    window[1] = max(height, config["frame"][1])


set_window(*window)
metrics = {}  # session -> [width, height] of its device-metrics override


def page_area(session):
    if session in metrics:
        return metrics[session]
    area = [window[0] - config["frame"][0], window[1] - config["frame"][1]]
    return area if area[0] > 0 and area[1] > 0 else [0, 0]

targets = 0
loaders = 0
if log_file:
    with open(log_file, "a") as f:
        f.write(json.dumps({"argv": sys.argv[1:], "pid": os.getpid(), "t": time.time()}) + "\n")

    def note_exit():
        with open(log_file, "a") as f:
            f.write(json.dumps({"exit": os.getpid(), "t": time.time()}) + "\n")

    import atexit
    atexit.register(note_exit)


def send(msg):
    out.write(json.dumps(msg).encode() + b"\0")


def reply(msg, result):
    r = {"id": msg["id"], "result": result}
    if "sessionId" in msg:
        r["sessionId"] = msg["sessionId"]
    send(r)


def answer(msg):
    global targets, loaders
    method = msg.get("method", "")
    params = msg.get("params", {})
    if method in config["delay"]:
        time.sleep(config["delay"][method])
    if method == "Fake.configure":
        config.update(params)
        return reply(msg, {})
    if method == "Fake.takeLog":
        taken = list(log)
        log.clear()
        return reply(msg, {"log": taken, "argv": sys.argv[1:]})
    if method in config["exitOn"]:
        sys.exit(0)
    if method in config["silent"]:
        return
    if method in config["errors"]:
        e = dict(config["errors"][method])
        return send({"id": msg["id"], "error": e})
    if method == "Browser.getVersion":
        return reply(msg, {"product": "Fake/1.0"})
    if method == "Browser.close":
        reply(msg, {})
        if not config["ignoreClose"]:
            sys.exit(0)
        return
    if method == "Fake.spawnHelper":
        # A helper process in the browser's process group, as Chromium's renderers are.
        pid = os.fork()
        if pid == 0:
            os.closerange(0, 1024)
            time.sleep(600)
            os._exit(0)
        return reply(msg, {"pid": pid})
    if method == "Target.createTarget":
        targets += 1
        return reply(msg, {"targetId": "T%d" % targets})
    if method == "Target.attachToTarget":
        return reply(msg, {"sessionId": "S" + params["targetId"]})
    if method == "Page.navigate":
        loaders += 1
        loader = "L%d" % loaders
        sid = msg["sessionId"]
        if config["staleLoad"]:
            # The blank page's late load, after the navigation was asked for: not this navigation's.
            send({"method": "Page.lifecycleEvent", "sessionId": sid,
                  "params": {"frameId": "F", "loaderId": "L0", "name": "load", "timestamp": 1}})
            send({"method": "Page.loadEventFired", "params": {"timestamp": 1}, "sessionId": sid})
        reply(msg, {"frameId": "F", "loaderId": loader})
        if config["load"]:
            for name in ("DOMContentLoaded", "load"):
                send({"method": "Page.lifecycleEvent", "sessionId": sid,
                      "params": {"frameId": "F", "loaderId": loader, "name": name, "timestamp": 1}})
            send({"method": "Page.loadEventFired", "params": {"timestamp": 1}, "sessionId": sid})
        return
    if method == "Runtime.evaluate":
        expr = params.get("expression", "")
        if expr.startswith("JSON.stringify({pw:"):
            if config["measureRaw"] is not None:
                return reply(msg, {"result": {"type": "string", "value": config["measureRaw"]}})
            if config["measure"] is None:
                return reply(msg, {"result": {"type": "undefined"}})
            return reply(msg, {"result": {"type": "string", "value": json.dumps(config["measure"])}})
        if expr.startswith("JSON.stringify([window.innerWidth"):
            area = page_area(msg.get("sessionId"))
            return reply(msg, {"result": {"type": "string", "value": json.dumps(area)}})
        return reply(msg, {"result": {"type": "undefined"}})
    if method == "Page.captureScreenshot" and config["rendezvous"]:
        # The image data tells whether the other browser was seen running.
        for _ in range(1000):  # at most 10 s
            if len(os.listdir(config["rendezvous"])) >= 2:
                return reply(msg, {"data": "met"})
            time.sleep(0.01)
        return reply(msg, {"data": "alone"})
    if method == "Page.captureScreenshot":
        if config["shotBytes"]:
            # Sent together with an event in one write, so the reader must split them itself.
            data = json.dumps({"id": msg["id"], "result": {"data": "A" * config["shotBytes"]}})
            event = json.dumps({"method": "Page.frameNavigated", "params": {}, "sessionId": msg.get("sessionId", "")})
            out.write(data.encode() + b"\0" + event.encode() + b"\0")
            return
        return reply(msg, {"data": "iVBORw0KGgo="})
    if method == "Page.printToPDF":
        return reply(msg, {"data": "JVBERi0xLjQK"})
    if method == "Target.closeTarget":
        return reply(msg, {"success": True})
    if method == "Browser.getWindowForTarget":
        return reply(msg, {"windowId": 7, "bounds": {"left": 10, "top": 10, "width": window[0],
                                                     "height": window[1], "windowState": "normal"}})
    if method == "Browser.setWindowBounds":
        if not config["fixedWindow"] and params.get("windowId") == 7:
            bounds = params.get("bounds", {})
            set_window(bounds.get("width", window[0]), bounds.get("height", window[1]))
        return reply(msg, {})
    if method == "Emulation.setDeviceMetricsOverride":
        metrics[msg.get("sessionId")] = [params["width"], params["height"]]
        return reply(msg, {})
    return reply(msg, {})


buf = b""
while True:
    chunk = inp.read(65536)
    if not chunk:
        break
    buf += chunk
    while b"\0" in buf:
        raw, buf = buf.split(b"\0", 1)
        text = raw.decode()
        msg = json.loads(text)
        if not msg.get("method", "").startswith("Fake."):
            log.append(text)
            if log_file:
                with open(log_file, "a") as f:
                    f.write(text + "\n")
        answer(msg)
