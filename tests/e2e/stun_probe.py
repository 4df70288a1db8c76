#!/usr/bin/env python3
"""Asks STUN servers (RFC 5389 binding requests) from one local UDP socket
which address and port they see, as a computer classifying its NAT does.

    stun_probe.py [--port P] [--timeout S] SERVER...

SERVER is "a.b.c.d:port" or "[v6]:port". Prints one line per server,
"SERVER MAPPED" (MAPPED as "ip:port" or "[ip]:port"), in the order given;
exits 1 when a server did not answer in time, 2 on a bad argument.
Standard library only: it runs in the lab's namespaces without the program.
"""

import argparse
import ipaddress
import os
import select
import socket
import struct
import sys
import time

MAGIC = 0x2112A442
BINDING_REQUEST = 0x0001
BINDING_SUCCESS = 0x0101
MAPPED_ADDRESS = 0x0001
XOR_MAPPED_ADDRESS = 0x0020


def parse_endpoint(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        raise ValueError(f"not an address and port: {text}")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return ipaddress.ip_address(host), int(port)


def show(ip, port):
    return f"[{ip}]:{port}" if ip.version == 6 else f"{ip}:{port}"


def parse_address(value, xor_key):
    """An (ip, port) from a MAPPED-ADDRESS value, or XOR-MAPPED-ADDRESS
    when xor_key (cookie + transaction ID) is given; None if malformed."""
    if len(value) < 8:
        return None
    family = value[1]
    (port,) = struct.unpack("!H", value[2:4])
    size = {1: 4, 2: 16}.get(family)
    if size is None or len(value) < 4 + size:
        return None
    raw = value[4 : 4 + size]
    if xor_key is not None:
        port ^= MAGIC >> 16
        raw = bytes(a ^ b for a, b in zip(raw, xor_key))
    return ipaddress.ip_address(raw), port


def parse_response(data, tid):
    """The mapped (ip, port) of a binding success answering tid, else None."""
    if len(data) < 20 or data[0] >= 64:
        return None
    kind, length, cookie = struct.unpack("!HHI", data[:8])
    if kind != BINDING_SUCCESS or cookie != MAGIC or data[8:20] != tid:
        return None
    if len(data) < 20 + length:
        return None
    key = struct.pack("!I", MAGIC) + tid
    pos, end, fallback = 20, 20 + length, None
    while end - pos >= 4:
        atype, alen = struct.unpack("!HH", data[pos : pos + 4])
        if pos + 4 + alen > end:
            break
        value = data[pos + 4 : pos + 4 + alen]
        if atype == XOR_MAPPED_ADDRESS:
            found = parse_address(value, key)
            if found:
                return found
        elif atype == MAPPED_ADDRESS:
            fallback = parse_address(value, None) or fallback
        pos += 4 + alen + (-alen % 4)
    return fallback


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0, help="local port (0: any)")
    ap.add_argument("--timeout", type=float, default=3.0)
    ap.add_argument("servers", nargs="+")
    args = ap.parse_args()
    try:
        servers = [parse_endpoint(s) for s in args.servers]
    except ValueError as e:
        print(e, file=sys.stderr)
        return 2

    # One socket for all servers, as the program has: IPv6 with IPv4 mapped
    # when any server is IPv6 (or IPv4 is not configured here at all).
    v6 = any(ip.version == 6 for ip, _ in servers)
    if v6:
        sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        sock.bind(("::", args.port))
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("0.0.0.0", args.port))

    def target(ip, port):
        if v6 and ip.version == 4:
            return (f"::ffff:{ip}", port)
        return (str(ip), port)

    tids = [os.urandom(12) for _ in servers]
    answers = [None] * len(servers)
    deadline = time.monotonic() + args.timeout
    next_send = 0.0
    while None in answers:
        now = time.monotonic()
        if now >= deadline:
            break
        if now >= next_send:
            for i, (ip, port) in enumerate(servers):
                if answers[i] is None:
                    req = struct.pack("!HHI", BINDING_REQUEST, 0, MAGIC) + tids[i]
                    try:
                        sock.sendto(req, target(ip, port))
                    except OSError as e:  # unreachable now: retried later
                        print(f"{show(ip, port)}: {e}", file=sys.stderr)
            next_send = now + 0.25
        ready, _, _ = select.select([sock], [], [], min(deadline, next_send) - now)
        if not ready:
            continue
        data, _ = sock.recvfrom(2048)
        for i, tid in enumerate(tids):
            found = answers[i] is None and parse_response(data, tid)
            if found:
                ip, port = found
                if ip.version == 6 and ip.ipv4_mapped:
                    ip = ip.ipv4_mapped
                answers[i] = show(ip, port)
    for (ip, port), answer in zip(servers, answers):
        print(show(ip, port), answer or "-")
    return 0 if None not in answers else 1


if __name__ == "__main__":
    sys.exit(main())
