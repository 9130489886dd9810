"""What the headless benchmarks share: the built-in web application served over loopback, whole
process-tree runs with their CPU time and peak memory, a render-server client, QR decoding."""
import ctypes
import functools
import http.server
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
URL = "https://example.org/benchmark?x=1"


def serve(directory):
    """A quiet HTTP server over `directory` on loopback, in a thread."""
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=directory))
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def zbar(path):
    """The text of the QR code in an image, or None."""
    r = subprocess.run(["zbarimg", "-q", "--raw", str(path)], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 and r.stdout.strip() else None


_PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Processes a run leaves behind (a web view's helper processes outlive their parent) become ours,
    so their CPU time is counted and none outlives the run."""
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


class Run:
    def __init__(self, wall, cpu, peak_mib, returncode):
        self.wall, self.cpu, self.peak_mib, self.returncode = wall, cpu, peak_mib, returncode


def run_tree(cmd, env=None, cwd=None, limit=120.0):
    """Runs `cmd` and every process it starts: wall seconds to the main process's end, CPU seconds of
    the whole tree (the processes it left behind included, once they have ended), and the peak
    resident memory of the largest single process, in MiB. Needs become_subreaper()."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    cpu, peak, status, wall = 0.0, 0, None, None
    deadline = time.monotonic() + limit
    while True:
        try:
            pid, st, ru = os.wait4(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            if time.monotonic() > deadline:
                for p in _children():
                    os.kill(p, signal.SIGKILL)
                deadline = time.monotonic() + 5
            time.sleep(0.002)
            continue
        cpu += ru.ru_utime + ru.ru_stime
        peak = max(peak, ru.ru_maxrss)
        if pid == proc.pid:
            wall = time.perf_counter() - start
            status = os.waitstatus_to_exitcode(st)
            deadline = min(deadline, time.monotonic() + 10)  # what it left behind has this long to end
        if wall is not None and not _children():
            break
    proc.returncode = status
    return Run(wall, cpu, peak / 1024, status)


def _children():
    out = []
    try:
        for task in os.listdir(f"/proc/{os.getpid()}/task"):
            with open(f"/proc/{os.getpid()}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def status_mib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def reset_peak(pid):
    """Resets a process's peak resident memory (VmHWM) to its current resident memory."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


class RenderServer:
    """`tovik --render-server` with its own data directory; with `trace`, the program's timing marks
    are collected from its standard error."""

    def __init__(self, tovik, work, trace=False):
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"), TOVIK_RENDER_IDLE="0",
                   TOVIK_CLI_TIMEOUT="300")
        if trace:
            env["TOVIK_TRACE"] = "1"
        self.proc = subprocess.Popen([tovik, "--render-server"], env=env, cwd=work, stderr=subprocess.PIPE, text=True)
        self.proc.stderr.readline()
        self.lines, self.lock = [], threading.Lock()
        threading.Thread(target=self._pump, daemon=True).start()
        with open(os.path.join(work, "data", "app.tovik.Desktop", "render.json")) as f:
            advert = json.load(f)
        self.port, self.token = advert["port"], advert["token"]

    def _pump(self):
        for line in self.proc.stderr:
            with self.lock:
                self.lines.append(line)

    def take_lines(self, settle=0.3):
        time.sleep(settle)  # the marks of the window's teardown
        with self.lock:
            out, self.lines = self.lines, []
        return out

    def render(self, tool, params=None, out_path=None):
        """(seconds, reply) of one render; exits the benchmark when the render fails."""
        body = {"token": self.token, "toolId": tool, "params": params or {}}
        if out_path:
            body["outPath"] = out_path
        frame = json.dumps(body).encode()
        start = time.perf_counter()
        with socket.create_connection(("127.0.0.1", self.port), timeout=300) as s:
            s.sendall(struct.pack(">I", len(frame)) + frame)
            chunks = []
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                chunks.append(chunk)
        elapsed = time.perf_counter() - start
        reply = json.loads(b"".join(chunks)[4:])
        if not reply.get("ok"):
            sys.exit(f"render of {tool} failed: {reply}")
        return elapsed, reply

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def probe_big_pattern(n):
    return bytes(i % 251 for i in range(n))


def chromium_binary():
    return shutil.which("chromium") or shutil.which("chromium-browser")


def median(xs):
    xs = sorted(xs)
    n = len(xs)
    return xs[n // 2] if n % 2 else (xs[n // 2 - 1] + xs[n // 2]) / 2
