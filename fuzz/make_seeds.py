#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses into fuzz/corpus/<name>/:
a few small, well-formed examples of each input, laid out as the wire and
file formats are (see the harnesses for how each input is read).

Run again after a format changes; inputs that once crashed a harness are
kept beside these under names starting with "crash-" and are not touched.
"""
import json
import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(harness, name, data):
    d = os.path.join(ROOT, harness)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def js(v):
    return json.dumps(v, separators=(",", ":"))


def frame(text):
    b = text.encode() if isinstance(text, str) else text
    return struct.pack(">I", len(b)) + b


def mux(t, flags, sid, length):
    return struct.pack(">BBHII", 0, t, flags, sid, length)


DEV_A = "aaaaaaaaaaaaaaaa"
DEV_B = "bbbbbbbbbbbbbbbb"
STATE = {"name": "laptop", "folders": [{"id": "f1", "label": "Docs", "rel": "Docs", "gen": 7}],
         "reach": [DEV_B], "relay": True}
DEVICE = {"id": DEV_A, "name": "laptop", "pub": "A" * 43, "platform": "linux", "created": 1700000000,
          "last_seen": 1700000100, "online": True, "same_network": True}

# ---- multiplexer: a script of steps (see fuzz/mux.cpp); step 0 = a frame
OPEN, ACK, FIN, RST = 1, 2, 4, 8
for role in (0, 1):
    sid = 1 if role else 2  # a stream the peer opens
    s = bytes([role])
    s += b"\x00" + mux(1, OPEN, sid, 0)              # peer opens
    s += b"\x02"                                     # accept
    s += b"\x00" + mux(0, 0, sid, 5) + b"hello"      # data
    s += b"\x03\x00\x00\x40"                         # read
    s += b"\x00" + mux(2, OPEN, 0, 77)               # ping
    s += b"\x00" + mux(0, FIN, sid, 0)               # half-close
    s += b"\x0a"                                     # take output
    put("mux", f"peer-stream-{role}", s)
    s = bytes([role]) + b"\x01"                      # open a stream here
    own = 2 if role else 1
    s += b"\x00" + mux(1, ACK, own, 1 << 20)         # acknowledged with window
    s += b"\x04\x00\x10\x00\x00"                     # reserve send
    s += b"\x06\x00" + b"\x09\x10\x00"               # close, time passes
    s += b"\x00" + mux(1, RST, own, 0)               # reset
    s += b"\x07\x00" + b"\x00" + mux(3, 0, 0, 0)     # release, go away
    put("mux", f"own-stream-{role}", s)

# ---- message framing: first byte = read size and limits (see fuzz/msg.cpp)
msgs = [{"t": "open", "kind": "sync"}, {"t": "get", "f": "f1", "p": "a.txt"},
        {"t": "file", "size": 5, "mtime": 1700000000000000000, "origin": DEV_A},
        {"t": "state", "state": STATE}, {"t": "open", "kind": "relay", "to": DEV_B, "from": DEV_A},
        {"t": "err", "err": "no such folder"}]
put("msg", "control", b"\x00" + b"".join(frame(js(m)) for m in msgs))
put("msg", "open-small-reads", b"\x07" + frame(js(msgs[0])))
put("msg", "index", b"\x10" + frame(js({"t": "index", "files": {"a": {"s": 1, "m": 2, "o": DEV_A}}})))

# ---- announcements, device records, service messages
put("peer_state", "state", js(STATE))
put("peer_state", "state-msg", js({"t": "state", "state": STATE}))
put("peer_state", "empty", js({"name": "x", "folders": None}))
put("device_json", "device", js(DEVICE))
put("device_json", "minimal", js({"id": DEV_B, "name": "", "pub": "B" * 43}))
put("svc_msg", "challenge", js({"t": "challenge", "nonce": "n" * 43}))
put("svc_msg", "ready", js({"t": "ready", "devices": [DEVICE]}))
put("svc_msg", "signal", js({"t": "signal", "from": DEV_B, "data": {"t": "go", "sid": "0123456789abcdef"}}))
put("svc_msg", "reply", js({"t": "reply", "rid": "12", "ok": True}))
put("svc_msg", "token", js({"t": "token", "token": "tok"}))
put("peer_book", "cache", js({"devices": [DEVICE, {"id": DEV_B, "name": "desk", "pub": "B" * 43}],
                              "states": {DEV_B: STATE, DEV_A: None}}))
put("peer_book", "empty", js({"devices": [], "states": {}}))
put("lan_beacon", "beacon", js({"m": "qlm1", "d": DEV_B, "p": 22000, "a": "0123456789ab"}))
put("lan_beacon", "other", js({"m": "qlm1", "d": DEV_A, "p": 1, "a": ""}))

# ---- files on disk
put("index_codec", "index", js({"gen": 7, "files": {"a.txt": {"s": 12, "m": 1000, "o": DEV_A},
                                                   "dir/gone.txt": {"s": 0, "m": 3000, "d": True, "o": DEV_B},
                                                   "dir": {"s": 0, "m": 5, "dir": True}}}))
put("index_codec", "null-files", js({"gen": 5, "files": None}))
put("config", "config", json.dumps({"device_id": DEV_A, "name": "laptop", "autostart": False,
                                    "folders": [{"id": "0123456789abcdef", "label": "Docs",
                                                 "path": "/home/u/Docs", "rel": "Docs"}],
                                    "account": {"id": "acct", "provider": "email", "display": "u@example.org",
                                                "halvex": False},
                                    "removed": False, "service": "https://service.invalid"}, indent=2))
put("config", "fresh", js({"device_id": DEV_A, "name": "n", "autostart": False, "folders": None}))
for i, n in enumerate(["report (2026-01-02 03-04-05).txt", "report (2026-01-02 03-04-05 7).txt",
                       "report (2026-01-02 03-04-05 999-a1b2c3).tar.gz", ".bashrc (2026-12-31 23-59-59)",
                       "plain.txt"]):
    put("trash_name", f"name-{i}", n)

# ---- sync streams: first byte(s) pick read sizes (see the harnesses)
get = lambda p: frame(js({"t": "get", "f": "f1", "p": p}))
put("sync_serve", "index-and-files", b"\x00" + frame(js({"t": "index", "f": "f1"})) + get("a.txt") +
    get("d/b.txt") + get("empty") + get("missing") + frame(js({"t": "bye"})))
put("sync_serve", "other-folder", b"\x03" + frame(js({"t": "index", "f": "nope"})) + get("../secret"))
index_reply = frame(js({"t": "index", "files": {"a.txt": {"s": 5, "m": 1, "o": DEV_A}}}))
file_reply = frame(js({"t": "file", "size": 5, "mtime": 1700000000000000000, "origin": DEV_A})) + b"alpha"
put("sync_pull", "index-then-files", b"\x01\x10\x00" + index_reply + file_reply * 3 + frame(js({"t": "err", "err": "gone"})))
put("sync_pull", "ahead", b"\x02\x00\x02" + file_reply * 2)

# ---- internet: STUN, probes, signals, port mapping, the UDP demultiplexer
def stun_success(attrs):
    body = b"".join(struct.pack(">HH", t, len(v)) + v + b"\x00" * (-len(v) % 4) for t, v in attrs)
    return struct.pack(">HHI", 0x0101, len(body), 0x2112A442) + bytes(range(12)) + body

xport = 4242 ^ 0x2112
xip = bytes(a ^ b for a, b in zip(bytes([203, 0, 113, 9]), struct.pack(">I", 0x2112A442)))
put("stun", "xor-mapped-v4", stun_success([(0x0020, b"\x00\x01" + struct.pack(">H", xport) + xip)]))
put("stun", "mapped-v4", stun_success([(0x0001, b"\x00\x01" + struct.pack(">H", 4242) + bytes([198, 51, 100, 7]))]))
v6 = bytes.fromhex("20010db8000000000000000000000001")
mask = struct.pack(">I", 0x2112A442) + bytes(range(12))
put("stun", "xor-mapped-v6", stun_success([(0x8022, b"soft"), (0x0020, b"\x00\x02" + struct.pack(">H", xport) +
                                                               bytes(a ^ b for a, b in zip(v6, mask)))]))
for name, harness in (("stun", "demux"),):
    put(harness, "stun", stun_success([(0x0020, b"\x00\x01" + struct.pack(">H", xport) + xip)]))
probe = b"\x1eQLM" + b"\x01" + bytes(range(8)) + bytes([16]) + DEV_A.encode() + bytes(16)
put("probe", "request", probe)
put("probe", "reply", b"\x1eQLM" + b"\x02" + bytes(range(8)) + b"\x00" + bytes(16))
put("demux", "probe", probe)
put("demux", "quic-long", b"\xc0\x00\x00\x00\x01\x10" + b"\x51" * 16 + bytes(20))
put("demux", "quic-greased", b"\x00" + b"\x51" * 16 + bytes(8))
cands = [{"a": "203.0.113.9:4242", "t": "srflx"}, {"a": "[2001:db8::1]:4242", "t": "v6"},
         {"a": "192.168.1.5:4242", "t": "host"}, {"a": "203.0.113.9:22000", "t": "tcp"}]
put("punch_signal", "offer", js({"t": "offer", "sid": "0123456789abcdef", "key": "A" * 32, "c": cands,
                                 "nat": {"kind": "easy", "ports": [4242, 4243], "srflx": ["203.0.113.9:4242"]}}))
put("punch_signal", "answer", js({"t": "answer", "sid": "0123456789abcdef", "c": cands[:2]}))
put("punch_signal", "go", js({"t": "go", "sid": "fedcba9876543210"}))
nonce = bytes(range(1, 13))
pcp = struct.pack(">BBBBII", 2, 0x81, 0, 0, 7200, 1000) + bytes(12)
pcp += nonce + struct.pack(">B3xHH", 17, 4242, 4242) + bytes(10) + b"\xff\xff" + bytes([203, 0, 113, 9])
put("portmap_wire", "pcp-map", b"\x00" + pcp)
put("portmap_wire", "natpmp-addr", b"\x01" + struct.pack(">BBHI", 0, 128, 0, 1000) + bytes([203, 0, 113, 9]))
put("portmap_wire", "natpmp-map-udp", b"\x02" + struct.pack(">BBHIHHI", 0, 129, 0, 1000, 4242, 4242, 7200))
put("portmap_wire", "natpmp-map-tcp", b"\x82" + struct.pack(">BBHIHHI", 0, 130, 0, 1000, 22000, 22000, 7200))

# ---- the service: route byte, then NUL-separated content type,
# authorization, query and body (see fuzz/svc_http.cpp)
def http(route, body, ctype="application/json", auth="", query=""):
    return bytes([route]) + "\0".join([ctype, auth, query, body]).encode()

put("svc_http", "email-code", http(0, js({"email": "someone@example.org"})))
put("svc_http", "email-signin", http(1, js({"email": "fuzz@example.org", "code": "123456", "pub": "A" * 43,
                                          "name": "laptop", "platform": "linux"})))
put("svc_http", "token-challenge", http(3, js({"pub": "A" * 43})))
put("svc_http", "join", http(8, js({"name": "laptop", "platform": "linux", "pub": "A" * 43}), auth="Bearer tok"))
put("svc_http", "apple-return", http(7, "state=s&code=c&id_token=t", ctype="application/x-www-form-urlencoded"))
put("svc_http", "connect", http(9, "", ctype="", query="account=acct&device=" + DEV_A))
put("svc_http", "not-json", http(0, "email=x", ctype="text/plain"))
# ---- mesh session: first byte 1 = authenticated, messages split by NUL
put("svc_mesh", "ready-requests", b"\x01" + b"\0".join(s.encode() for s in [
    "ping", js({"t": "rename", "rid": "1", "name": "desk"}), js({"t": "token", "rid": "2"}),
    js({"t": "signal", "to": DEV_B, "data": {"t": "go", "sid": "0123456789abcdef"}}),
    js({"t": "remove", "rid": "3", "id": DEV_B}), "pong"]))
put("svc_mesh", "challenge", b"\x00" + js({"t": "auth", "sig": "A" * 86}).encode())

# ---- the sign-in page: first byte 0 relayed flow, 1 PKCE flow, 2 the
# token answer (then a byte < 200 for status 200); "STATE" is the flow's
def req(mode, text):
    return bytes([mode]) + text.encode()

put("loopback_request", "relayed-post", req(0, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 38\r\n\r\n"
    "state=STATE&code=c0de&id_token=a.b.c&x"))
put("loopback_request", "relayed-query", req(0, "GET /?state=STATE&id_token=e30.eyJlbWFpbCI6ImFAYi5jIn0.s HTTP/1.1\r\n\r\n"))
put("loopback_request", "provider-error", req(1, "GET /?state=STATE&error=access_denied&error_description="
    "%3Cb%3Eno%3C%2Fb%3E+thanks HTTP/1.1\r\nHost: localhost\r\n\r\n"))
put("loopback_request", "reload", req(1, "GET /?state=STATE&code=abc HTTP/1.1\r\n\r\n"))
put("loopback_request", "wrong-state", req(1, "HEAD /?state=other&code=abc HTTP/1.0\r\n\r\n"))
put("loopback_request", "other-path", req(0, "GET /favicon.ico HTTP/1.1\r\n\r\n"))
put("loopback_request", "bad-method", req(0, "DELETE / HTTP/1.1\r\n\r\n"))
put("loopback_request", "long-body", req(0, "POST / HTTP/1.1\r\ncontent-length: 999999\r\n\r\n"))
put("loopback_request", "token-answer", b"\x02\x00" + js({"id_token": "e30.eyJwcmVmZXJyZWRfdXNlcm5hbWUiOiJ1In0.s",
                                                           "token_type": "Bearer"}).encode())
put("loopback_request", "token-error", b"\x02\xff" + js({"error": "invalid_grant",
                                                          "error_description": "Code expired."}).encode())
