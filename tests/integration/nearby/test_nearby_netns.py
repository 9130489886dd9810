"""Nearby devices across network namespaces joined by a bridge, never the host's interfaces.

Our nearby node (the program's command adapters in a small driver) runs in one namespace; an
independent python3-zeroconf peer or a second node runs in another.
"""
import json
import os
import queue
import subprocess
import threading
import time
import uuid

import pytest

NODE = os.environ.get("NEARBY_NODE")
HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
TYPE = "_tovik._tcp.local."


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, text=True)


@pytest.fixture(scope="module")
def net():
    if NODE is None:
        pytest.skip("NEARBY_NODE is not set")
    tag = uuid.uuid4().hex[:6]
    hub = "tvh" + tag
    names = ["tv%s%d" % (tag, i) for i in range(3)]
    addrs = ["10.231.%d.%d" % (int(tag[:2], 16) % 200, i + 1) for i in range(3)]
    made = []
    try:
        try:
            ip("netns", "add", hub)
        except (subprocess.CalledProcessError, FileNotFoundError) as e:
            pytest.skip("cannot create network namespaces here: %s" % getattr(e, "stderr", e))
        made.append(hub)
        ip("-n", hub, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
        ip("-n", hub, "link", "set", "br0", "up")
        for i, ns in enumerate(names):
            ip("netns", "add", ns)
            made.append(ns)
            inner, outer = "va%s%d" % (tag, i), "vb%s%d" % (tag, i)
            ip("link", "add", inner, "type", "veth", "peer", "name", outer)
            ip("link", "set", inner, "netns", ns)
            ip("link", "set", outer, "netns", hub)
            ip("-n", hub, "link", "set", outer, "master", "br0", "up")
            ip("-n", ns, "addr", "add", addrs[i] + "/24", "dev", inner)
            ip("-n", ns, "link", "set", inner, "up", "multicast", "on")
            ip("-n", ns, "link", "set", "lo", "up")
            ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", inner)
            # The last namespace also holds an address outside the private ranges; the others reach
            # it on the link without holding one (so their adverts carry only private addresses).
            if i == 2:
                ip("-n", ns, "addr", "add", "198.51.100.3/24", "dev", inner)
            else:
                ip("-n", ns, "route", "add", "198.51.100.0/24", "dev", inner)
        yield {"ns": names, "addr": addrs, "public": "198.51.100.3"}
    finally:
        for ns in reversed(made):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


class Lines:
    """A child process in a namespace whose standard output is read line by line."""

    def __init__(self, ns, argv):
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, *argv], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def next(self, timeout):
        line = self.lines.get(timeout=timeout)
        assert line is not None, "the child ended"
        return line

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Node(Lines):
    def __init__(self, ns):
        super().__init__(ns, [NODE])
        self.n = 0
        self.answers = {}
        self.cv = threading.Condition()
        self._pump = threading.Thread(target=self._collect, daemon=True)
        self._pump.start()

    def _collect(self):
        while True:
            line = self.lines.get()
            if line is None:
                return
            msg = json.loads(line)
            with self.cv:
                self.answers[msg["id"]] = msg
                self.cv.notify_all()

    def start(self, cmd, **args):
        self.n += 1
        self.send(json.dumps({"id": self.n, "cmd": cmd, "args": args}))
        return self.n

    def wait(self, n, timeout=30):
        with self.cv:
            assert self.cv.wait_for(lambda: n in self.answers, timeout), "no answer"
            return self.answers.pop(n)

    def call(self, cmd, **args):
        msg = self.wait(self.start(cmd, **args))
        assert "ok" in msg, msg
        return msg["ok"]

    def until(self, cmd, pred, timeout=20, **args):
        end = time.time() + timeout
        while True:
            got = self.call(cmd, **args)
            if pred(got):
                return got
            assert time.time() < end, "gave up waiting; last answer %r" % (got,)
            time.sleep(0.1)


def txt_entries(hex_text):
    raw = bytes.fromhex(hex_text)
    out, i = [], 0
    while i < len(raw):
        n = raw[i]
        out.append(raw[i + 1:i + 1 + n].decode())
        i += 1 + n
    return out


def test_zeroconf_sees_our_advert_with_the_exact_txt(net):
    node = Node(net["ns"][0])
    browser = Lines(net["ns"][1], [PYTHON, os.path.join(HERE, "zeroconf_peer.py"), "browse"])
    try:
        assert node.call("nearby_set_visible", name="  Ana  ") is None
        ports = node.call("debug_ports")
        fullname = ports["instance"] + "." + TYPE
        seen = None
        end = time.time() + 20
        while seen is None:
            msg = json.loads(browser.next(max(0.1, end - time.time())))
            if msg.get("name") == fullname:
                seen = msg
        assert txt_entries(seen["text"]) == ["v=1", "n=Ana", "k=d", "t=%d" % ports["transport"]]
        assert seen["port"] == ports["invite"]
        assert seen["server"] == ports["instance"] + ".local."
        assert seen["addresses"] == [net["addr"][0]]

        # Hiding withdraws the advert: zeroconf sees it go.
        assert node.call("nearby_hide") is None
        end = time.time() + 20
        while True:
            msg = json.loads(browser.next(max(0.1, end - time.time())))
            if msg.get("removed") == fullname:
                break
    finally:
        browser.close()
        node.close()


def test_our_browser_absorbs_a_zeroconf_advert(net):
    node = Node(net["ns"][0])
    props = json.dumps({"n": "  Phone  ", "k": "mobile", "t": "+443"})
    phone = Lines(net["ns"][2], [PYTHON, os.path.join(HERE, "zeroconf_peer.py"), "publish", "phone", net["addr"][2],
                                 "7000", props])
    try:
        assert phone.next(20) == "registered"
        assert node.call("nearby_browse", on=True) is None
        poll = node.until("nearby_poll", lambda p: p["peers"])
        assert poll == {"peers": [{"id": "phone." + TYPE, "name": "Phone", "kind": "mobile"}], "invites": []}
        assert list(poll) == ["peers", "invites"]
        assert list(poll["peers"][0]) == ["id", "name", "kind"]
        # Its transport port is 443 at the advertised address: a connect is attempted and fails there.
        msg = node.wait(node.start("native_connect", peerId="phone." + TYPE))
        assert msg["err"] == "could not reach that device"
        phone.send("remove")
        assert phone.next(20) == "unregistered"
        node.until("nearby_poll", lambda p: not p["peers"])
    finally:
        phone.close()
        node.close()


def test_invite_and_encrypted_session_between_two_namespaces(net):
    a, b = Node(net["ns"][0]), Node(net["ns"][1])
    try:
        for node, name in ((a, "Alpha"), (b, "Beta")):
            assert node.call("nearby_set_visible", name=name) is None
            assert node.call("nearby_browse", on=True) is None
        peers = a.until("nearby_poll", lambda p: any(x["name"] == "Beta" for x in p["peers"]))["peers"]
        assert all(x["name"] != "Alpha" for x in peers)  # never our own advert
        beta = next(x["id"] for x in peers if x["name"] == "Beta")

        pending = a.start("nearby_exchange_invite", peerId=beta, token="hello from alpha")
        invites = b.until("nearby_poll", lambda p: p["invites"])["invites"]
        assert [(i["fromName"], i["token"]) for i in invites] == [("Someone", "hello from alpha")]
        assert b.call("nearby_send_reply", exchangeId=invites[0]["exchangeId"], token="hi from beta") is None
        assert a.wait(pending) == {"id": pending, "ok": "hi from beta"}

        pending = a.start("nearby_exchange_invite", peerId=beta, token="again")
        invites = b.until("nearby_poll", lambda p: p["invites"])["invites"]
        assert b.call("nearby_decline", exchangeId=invites[0]["exchangeId"]) is None
        assert a.wait(pending)["err"] == "They declined."

        connected = a.call("native_connect", peerId=beta)
        assert list(connected) == ["sessionId", "plateHex"]
        inbound = b.until("native_poll_inbound", lambda s: s)
        assert [s["plateHex"] for s in inbound] == [connected["plateHex"]]
        theirs = inbound[0]["sessionId"]
        assert b.call("native_adopt", sessionId=theirs) is True
        assert b.call("native_plate", sessionId=theirs) == connected["plateHex"]

        mine = connected["sessionId"]
        # One drain answers ops and beam frames before presence. The frames must all have arrived
        # when it runs, which a loaded machine can delay: each round drains until it has all three,
        # and a round whose first drain caught only some of them is sent again.
        sent = [{"lane": "ops", "data": "b3Bz"}, {"lane": "beam", "data": "YmVhbQ=="}, {"lane": "presence", "data": ""}]
        for _ in range(5):
            assert a.call("native_send", sessionId=mine, lane="ops", data="b3Bz") is None
            assert a.call("native_send", sessionId=mine, lane="presence", data="") is None
            assert a.call("native_send", sessionId=mine, lane="beam", data="YmVhbQ") is None
            time.sleep(0.3)
            batches = []
            end = time.time() + 10
            while sum(map(len, batches)) < 3 and time.time() < end:
                batches.append(b.call("native_recv", sessionId=theirs))
                time.sleep(0.05)
            assert sorted(map(json.dumps, sum(batches, []))) == sorted(map(json.dumps, sent))
            if batches[0] == sent:
                break
            assert len(batches[0]) < 3, batches  # only a drain that came early may differ
        assert batches[0] == sent
        assert b.call("native_send", sessionId=theirs, lane="ops", data="YmFjaw==") is None
        assert a.until("native_recv", lambda f: f, sessionId=mine) == [{"lane": "ops", "data": "YmFjaw=="}]

        assert a.call("native_close", sessionId=mine) is None
        end = time.time() + 10
        while True:
            msg = b.wait(b.start("native_send", sessionId=theirs, lane="ops", data=""))
            if msg.get("err") == "session closed":
                break
            assert time.time() < end, msg
            time.sleep(0.05)
    finally:
        a.close()
        b.close()


PROBE = r"""
import socket, struct, sys, time
source, host, port, payload = sys.argv[1], sys.argv[2], int(sys.argv[3]), bytes.fromhex(sys.argv[4])
start = time.time()
try:
    s = socket.create_connection((host, port), timeout=5, source_address=(source, 0))
    s.sendall(struct.pack(">I", len(payload)) + payload)
    data = s.recv(100)
except socket.timeout:
    data = None
except ConnectionResetError:
    data = b""
print("closed" if data == b"" else "open", round(time.time() - start, 1))
"""


def probe(ns, source, host, port, payload):
    out = subprocess.run(["ip", "netns", "exec", ns, PYTHON, "-c", PROBE, source, host, str(port), payload.hex()],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return out.stdout.split()[0]


def test_listeners_close_connections_from_public_addresses(net):
    node = Node(net["ns"][0])
    try:
        assert node.call("nearby_set_visible", name="Guarded") is None
        ports = node.call("debug_ports")
        invite = ('{"v":1,"kind":"invite","token":"t","exp":%d,"nonce":"n1"}' % (time.time() * 1000 + 60000)).encode()
        # From a public address both listeners close the connection at once, without an answer.
        c, a = net["ns"][2], net["addr"][0]
        assert probe(c, net["public"], a, ports["invite"], invite) == "closed"
        assert probe(c, net["public"], a, ports["transport"], bytes(32)) == "closed"
        assert node.call("nearby_poll")["invites"] == []
        # The same invite from a private address is queued for the page (the probe gives up waiting).
        assert probe(c, net["addr"][2], a, ports["invite"], invite) == "open"
        assert probe(c, net["addr"][2], a, ports["transport"], bytes(32)) == "open"  # waits for message 1
        invites = node.until("nearby_poll", lambda p: p["invites"])["invites"]
        assert [i["token"] for i in invites] == ["t"]
    finally:
        node.close()
