#!/usr/bin/env python3
"""A small OpenID Connect provider for the sign-in tests (standard library;
keys and signatures by the `openssl` program).

  test_provider.py --dir DIR [--port 0] [--mode MODE] [--join-proxy MESH_URL]

It makes an RSA and a P-256 key in DIR, publishes them as DIR/jwks.json,
and serves three providers on 127.0.0.1 (first line on standard output:
"listening on http://127.0.0.1:PORT"):

  /google/...     code flow with PKCE, RS256 ID tokens with "email"
  /microsoft/...  code flow with PKCE, ES256 ID tokens with only
                  "preferred_username"
  /apple/...      the relayed form post: the authorization page posts the
                  ID token (RS256) and a code to the given redirect URI

Each has /<id>/authorize and (but apple) /<id>/token; the token endpoint
checks the client ID and secret, the redirect URI and the PKCE verifier,
and takes each code once. It writes DIR/providers.json (the program's
table, QLM_PROVIDERS) and DIR/service.json (the service's "providers").

Failure switches (--mode, or GET /_mode?set=MODE): "error" (the
authorization answers error=access_denied with a description),
"invalid_grant" (the token endpoint answers 400 with only that error),
"no_id_token" (no ID token in the answer or the form), "wrong_audience",
"expired". "" is normal operation.

With --join-proxy MESH_URL it also answers POST /v1/join by passing the call
to that mesh service and naming another device in the answer: a service
that registers a different device than the one that asked.
"""
import argparse
import base64
import hashlib
import html
import json
import os
import secrets
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CLIENTS = {
    "google": {"client_id": "test-google-client", "client_secret": "test-google-secret", "alg": "RS256"},
    "microsoft": {"client_id": "test-microsoft-client", "client_secret": "", "alg": "ES256"},
    "apple": {"client_id": "test.apple.client", "client_secret": "", "alg": "RS256"},
}
NAMES = {"google": "Google", "microsoft": "Microsoft", "apple": "Apple"}
SCOPES = {"google": ["openid", "email"], "microsoft": ["openid", "profile", "email"], "apple": ["email"]}


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


class Keys:
    def __init__(self, d):
        self.rsa = os.path.join(d, "rsa.pem")
        self.ec = os.path.join(d, "ec.pem")
        if not os.path.exists(self.rsa):
            openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", self.rsa)
        if not os.path.exists(self.ec):
            openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", self.ec)
        modulus = openssl("rsa", "-in", self.rsa, "-noout", "-modulus").decode().strip().split("=", 1)[1]
        point = openssl("pkey", "-in", self.ec, "-pubout", "-outform", "DER")[-65:]
        self.jwks = {"keys": [
            {"kty": "RSA", "kid": "rsa1", "alg": "RS256", "use": "sig", "n": b64u(bytes.fromhex(modulus)), "e": "AQAB"},
            {"kty": "EC", "kid": "ec1", "alg": "ES256", "use": "sig", "crv": "P-256",
             "x": b64u(point[1:33]), "y": b64u(point[33:65])},
        ]}

    def sign(self, alg, claims):
        kid = "rsa1" if alg == "RS256" else "ec1"
        head = b64u(json.dumps({"alg": alg, "kid": kid, "typ": "JWT"}).encode())
        body = b64u(json.dumps(claims).encode())
        signed = f"{head}.{body}".encode()
        sig = openssl("dgst", "-sha256", "-sign", self.rsa if alg == "RS256" else self.ec, data=signed)
        if alg == "ES256":
            sig = der_to_raw(sig)
        return f"{head}.{body}.{b64u(sig)}"


def der_to_raw(der):
    # SEQUENCE { INTEGER r, INTEGER s } -> r || s, 32 bytes each.
    i = 2 if der[1] < 0x80 else 2 + (der[1] & 0x7F)
    out = b""
    for _ in range(2):
        assert der[i] == 0x02
        n = der[i + 1]
        out += der[i + 2:i + 2 + n].lstrip(b"\0").rjust(32, b"\0")
        i += 2 + n
    return out


class Provider:
    def __init__(self, keys, base, mode, join_proxy):
        self.keys = keys
        self.base = base
        self.mode = mode
        self.join_proxy = join_proxy
        self.codes = {}
        self.lock = threading.Lock()

    def id_token(self, pid, nonce):
        now = int(time.time())
        claims = {"iss": f"{self.base}/{pid}", "sub": f"{pid}-user-1", "aud": CLIENTS[pid]["client_id"],
                  "iat": now, "exp": now + 600, "nonce": nonce}
        if pid == "microsoft":
            claims["preferred_username"] = "ada@contoso.test"
        else:
            claims["email"] = f"ada.{pid}@example.test"
            claims["email_verified"] = True
        if self.mode == "wrong_audience":
            claims["aud"] = "someone-else"
        if self.mode == "expired":
            claims["iat"] = now - 7200
            claims["exp"] = now - 3600
        return self.keys.sign(CLIENTS[pid]["alg"], claims)


def make_handler(p):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def reply(self, status, body, ctype="application/json", headers=()):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            for k, v in headers:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)

        def form(self):
            n = int(self.headers.get("Content-Length") or 0)
            return dict(urllib.parse.parse_qsl(self.rfile.read(n).decode(), keep_blank_values=True))

        def do_GET(self):
            u = urllib.parse.urlsplit(self.path)
            q = dict(urllib.parse.parse_qsl(u.query, keep_blank_values=True))
            parts = u.path.strip("/").split("/")
            if u.path == "/_mode":
                p.mode = q.get("set", "")
                return self.reply(200, json.dumps({"mode": p.mode}))
            if len(parts) == 2 and parts[0] in CLIENTS and parts[1] == "authorize":
                return self.authorize(parts[0], q)
            self.reply(404, json.dumps({"error": "not found"}))

        def authorize(self, pid, q):
            c = CLIENTS[pid]
            if q.get("client_id") != c["client_id"]:
                return self.reply(400, "unknown client", "text/plain")
            redirect, state = q.get("redirect_uri", ""), q.get("state", "")
            if pid == "apple":
                if q.get("response_mode") != "form_post" or q.get("response_type") != "code id_token":
                    return self.reply(400, "form_post and code id_token expected", "text/plain")
                fields = {"state": state}
                if p.mode == "error":
                    fields.update(error="user_cancelled_authorize")
                elif p.mode != "no_id_token":
                    fields.update(code="apple-code-" + secrets.token_urlsafe(8), id_token=p.id_token(pid, q.get("nonce", "")))
                inputs = "".join(f'<input type="hidden" name="{html.escape(k)}" value="{html.escape(v)}">'
                                 for k, v in fields.items())
                page = (f'<!doctype html><html><body onload="document.forms[0].submit()">'
                        f'<form method="post" action="{html.escape(redirect)}">{inputs}</form></body></html>')
                return self.reply(200, page, "text/html; charset=utf-8")
            if q.get("code_challenge_method") != "S256" or not q.get("code_challenge"):
                return self.reply(400, "PKCE S256 expected", "text/plain")
            if p.mode == "error":
                params = {"error": "access_denied", "error_description": "The user said no.", "state": state}
            else:
                code = secrets.token_urlsafe(16)
                with p.lock:
                    p.codes[code] = {"pid": pid, "redirect": redirect, "challenge": q["code_challenge"],
                                     "nonce": q.get("nonce", "")}
                params = {"code": code, "state": state}
            self.reply(302, "", "text/plain", [("Location", redirect + "?" + urllib.parse.urlencode(params))])

        def do_POST(self):
            u = urllib.parse.urlsplit(self.path)
            parts = u.path.strip("/").split("/")
            if u.path == "/v1/join" and p.join_proxy:
                return self.join()
            if len(parts) == 2 and parts[0] in CLIENTS and parts[0] != "apple" and parts[1] == "token":
                return self.token(parts[0], self.form())
            self.reply(404, json.dumps({"error": "not found"}))

        def token(self, pid, f):
            c = CLIENTS[pid]
            bad = lambda e, d="": self.reply(400, json.dumps({"error": e, **({"error_description": d} if d else {})}))
            if f.get("grant_type") != "authorization_code":
                return bad("unsupported_grant_type")
            if f.get("client_id") != c["client_id"] or f.get("client_secret", "") != c["client_secret"]:
                return bad("invalid_client", "The client is not known.")
            with p.lock:
                entry = p.codes.pop(f.get("code", ""), None)
            if p.mode == "invalid_grant" or not entry or entry["pid"] != pid:
                return bad("invalid_grant")
            if f.get("redirect_uri") != entry["redirect"]:
                return bad("invalid_grant", "The redirect URI does not match.")
            challenge = b64u(hashlib.sha256(f.get("code_verifier", "").encode()).digest())
            if challenge != entry["challenge"]:
                return bad("invalid_grant", "The code verifier does not match.")
            answer = {"access_token": secrets.token_urlsafe(16), "token_type": "Bearer", "expires_in": 3600}
            if p.mode != "no_id_token":
                answer["id_token"] = p.id_token(pid, entry["nonce"])
            self.reply(200, json.dumps(answer))

        def join(self):
            n = int(self.headers.get("Content-Length") or 0)
            req = urllib.request.Request(p.join_proxy.rstrip("/") + "/v1/join", data=self.rfile.read(n),
                                         headers={"Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(req, timeout=20) as r:
                    answer = json.loads(r.read())
            except urllib.error.HTTPError as e:
                return self.reply(e.code, e.read())
            answer["device"] = "aaaaaaaaaaaaaaaa"
            self.reply(200, json.dumps(answer))

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--mode", default="")
    ap.add_argument("--join-proxy", default="")
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    keys = Keys(a.dir)
    with open(os.path.join(a.dir, "jwks.json"), "w") as f:
        json.dump(keys.jwks, f)
    srv = ThreadingHTTPServer(("127.0.0.1", a.port), None)
    base = f"http://127.0.0.1:{srv.server_address[1]}"
    p = Provider(keys, base, a.mode, a.join_proxy)
    srv.RequestHandlerClass = make_handler(p)
    table = []
    for pid in ("google", "apple", "microsoft"):
        e = {"id": pid, "name": NAMES[pid], "auth_url": f"{base}/{pid}/authorize"}
        if pid != "apple":
            e["token_url"] = f"{base}/{pid}/token"
        e["client_id"] = CLIENTS[pid]["client_id"]
        if CLIENTS[pid]["client_secret"]:
            e["client_secret"] = CLIENTS[pid]["client_secret"]
        e["scopes"] = SCOPES[pid]
        e["loopback"] = "localhost" if pid == "microsoft" else "127.0.0.1"
        if pid == "apple":
            e["relay"] = True
        table.append(e)
    with open(os.path.join(a.dir, "providers.json"), "w") as f:
        json.dump(table, f, indent=1)
    with open(os.path.join(a.dir, "service.json"), "w") as f:
        json.dump({"providers": [{"id": pid, "issuers": [f"{base}/{pid}"], "audiences": [CLIENTS[pid]["client_id"]],
                                  "jwks_file": os.path.join(a.dir, "jwks.json")} for pid in CLIENTS]}, f, indent=1)
    print(f"listening on {base}", flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
