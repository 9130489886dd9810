import json
import os
import socket
import struct
import subprocess

import pytest

TOVIK = os.environ.get("TOVIK_BIN", "")


@pytest.fixture
def tovik():
    if not TOVIK or not os.path.exists(TOVIK):
        pytest.fail("TOVIK_BIN does not name the built executable")
    return TOVIK


def run(args, cwd, env=None, timeout=120):
    e = dict(os.environ)
    e.update(env or {})
    return subprocess.run([TOVIK, *args], cwd=cwd, env=e, capture_output=True, timeout=timeout)


# A client of the render server's framing (a four-byte big-endian length, then the body).
def exchange(port, payload, read=True, timeout=60):
    """Sends `payload` to the render server on loopback; answers the reply frame's body."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(payload)
        if not read:
            return None
        return read_frame(s)


def read_frame(s):
    head = b""
    while len(head) < 4:
        chunk = s.recv(4 - len(head))
        assert chunk, "connection closed before the reply"
        head += chunk
    n = struct.unpack(">I", head)[0]
    body = b""
    while len(body) < n:
        chunk = s.recv(n - len(body))
        assert chunk
        body += chunk
    return body


def frame(obj):
    """A request frame: a big-endian length, then the body (bytes as given, else JSON)."""
    body = obj if isinstance(obj, bytes) else json.dumps(obj).encode()
    return struct.pack(">I", len(body)) + body
