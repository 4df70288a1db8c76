#!/usr/bin/env python3
"""Small UDP roles for the lab's tests, on one dual-stack socket each.

    udp_peer.py echo PORT
        answers every datagram with "SOURCE TEXT" (the source address and
        port as seen here); prints "ready" once bound
    udp_peer.py ask [--port P] [--timeout S] ADDR:PORT TEXT
        sends TEXT (again every 0.3 s) until an answer comes; prints it;
        exits 1 without one
    udp_peer.py listen [--port P] [--seconds S] [--hello ADDR:PORT]...
        sends "hello" to each --hello target (again every 0.3 s until that
        target answered), and prints "SOURCE TEXT" for every datagram
        received within S seconds
    udp_peer.py send [--port P] ADDR:PORT TEXT
        one datagram
    udp_peer.py hold PORT
        keeps PORT bound (IPv4 and IPv6, every address) until killed;
        prints "ready" once bound

ADDR is an IPv4 address, or an IPv6 address in brackets. Standard library
only: it runs in the lab's namespaces without the program.
"""

import argparse
import ipaddress
import select
import signal
import socket
import sys
import time


def endpoint(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        raise argparse.ArgumentTypeError(f"not an address and port: {text}")
    ip = ipaddress.ip_address(host.strip("[]"))
    if ip.version == 4:
        ip = ipaddress.ip_address(f"::ffff:{ip}")
    return (str(ip), int(port))


def show(addr):
    ip = ipaddress.ip_address(addr[0].split("%")[0])
    if ip.ipv4_mapped:
        return f"{ip.ipv4_mapped}:{addr[1]}"
    return f"[{ip}]:{addr[1]}"


def open_socket(port):
    """A dual-stack UDP socket on every address; IPv6 alone where the host
    has no IPv6 (then IPv4 alone)."""
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", port))
        return s, True
    except OSError:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", port))
        return s, False


def to_socket(addr, dual):
    """addr (IPv4-mapped for IPv4) in the form the socket takes."""
    ip = ipaddress.ip_address(addr[0])
    if not dual:
        return (str(ip.ipv4_mapped), addr[1])
    return addr


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="role", required=True)
    e = sub.add_parser("echo")
    e.add_argument("port", type=int)
    a = sub.add_parser("ask")
    a.add_argument("--port", type=int, default=0)
    a.add_argument("--timeout", type=float, default=3.0)
    a.add_argument("to", type=endpoint)
    a.add_argument("text")
    li = sub.add_parser("listen")
    li.add_argument("--port", type=int, default=0)
    li.add_argument("--seconds", type=float, default=1.0)
    li.add_argument("--hello", type=endpoint, action="append", default=[])
    s = sub.add_parser("send")
    s.add_argument("--port", type=int, default=0)
    s.add_argument("to", type=endpoint)
    s.add_argument("text")
    h = sub.add_parser("hold")
    h.add_argument("port", type=int)
    args = ap.parse_args()

    if args.role == "hold":
        sock, _ = open_socket(args.port)
        print("ready", flush=True)
        signal.pause()
        return 0

    sock, dual = open_socket(args.port)
    if args.role == "echo":
        print("ready", flush=True)
        while True:
            data, src = sock.recvfrom(2048)
            sock.sendto(show(src).encode() + b" " + data, src)
    if args.role == "send":
        sock.sendto(args.text.encode(), to_socket(args.to, dual))
        return 0

    # ask and listen: send until answered, read until the time is up.
    if args.role == "ask":
        targets, end, once = [args.to], time.monotonic() + args.timeout, True
        text = args.text.encode()
    else:
        targets, end, once = list(args.hello), time.monotonic() + args.seconds, False
        text = b"hello"
    waiting = {ipaddress.ip_address(t[0]): t for t in targets}
    next_send = 0.0
    while True:
        now = time.monotonic()
        if now >= end:
            break
        if now >= next_send:
            for t in waiting.values():
                sock.sendto(text, to_socket(t, dual))
            next_send = now + 0.3
        ready, _, _ = select.select([sock], [], [], min(end, next_send) - now)
        if not ready:
            continue
        data, src = sock.recvfrom(2048)
        ip = ipaddress.ip_address(src[0].split("%")[0])
        if not dual:
            ip = ipaddress.ip_address(f"::ffff:{ip}")
        waiting.pop(ip, None)
        print(show((str(ip), src[1])), data.decode(errors="replace"), flush=True)
        if once:
            return 0
    return 1 if once else 0


if __name__ == "__main__":
    sys.exit(main())
