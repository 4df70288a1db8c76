#!/usr/bin/env python3
"""The fault campaign's driver: real `qlm` computers keep one folder in step
while every computer's user edits, creates, renames and deletes files and
faults are injected; after each round everything must settle to identical
trees, and a ledger of every version ever written shows what was lost.

campaign.sh builds the lab (network namespaces on one LAN segment, each
folder a bind mount of a small tmpfs of its own) and runs this inside the
lab's mount namespace. Every version the editors write carries a unique
first line, so a SHA-256 names one version of one file. What the editors
replace or delete is first moved aside atomically (renameat2 with
RENAME_EXCHANGE or to a free name) and hashed there, so the ledger knows
exactly which versions a user destroyed on purpose.

Checks after each round, once the computers agree:
- every file in every folder and every trash is a version from the ledger
  (no torn or mixed file), and no received file's temporary copy is left
  on a computer that was not killed;
- every version made on a computer is still there, in its folder or its
  trash, unless that computer's user replaced or deleted it;
- every version some computer ever held is current somewhere or in some
  trash, unless a user replaced it (an edit replaces received copies
  elsewhere without keeping them) or every holder's user deleted it;
- no version that other computers held when a folder was emptied or its
  drive unmounted went away from every folder, unless a user edited or
  deleted that version anywhere or changed its path meanwhile. The user's
  copy back of an emptied folder is the user's own act: a file it leaves
  out is deleted there (so it must still be in some trash), and another
  version copied onto a file's path replaces that file.
"""
import argparse
import collections
import ctypes
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

OFFLINE = ["--stun", "", "--no-port-map"]
TEMP_PREFIX = ".qlmplus-tmp-"  # received files before their rename
DRIVER_TEMP = ".drv-"  # the editors' own, named so that no computer syncs them (".tmp")
KINDS = ["kill", "clock", "disk-full", "unmount", "empty", "partition", "loss", "service"]
ACCOUNT_EMAIL = "lab@example.com"

_libc = ctypes.CDLL(None, use_errno=True)
_AT_FDCWD = -100
RENAME_NOREPLACE = 1
RENAME_EXCHANGE = 2


def renameat2(src, dst, flags):
    if _libc.renameat2(_AT_FDCWD, src.encode(), _AT_FDCWD, dst.encode(), flags) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e), src)


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def ignored(name):
    return name.startswith(TEMP_PREFIX) or name.endswith(".tmp")


def tree(root):
    """path -> SHA-256 of every file under root that a computer syncs;
    files that vanish while being read are left out."""
    out = {}
    for d, dirs, files in os.walk(root):
        for name in files:
            if ignored(name):
                continue
            p = os.path.join(d, name)
            try:
                out[os.path.relpath(p, root)] = sha(p)
            except OSError:
                pass
    return out


def files_named(root, pred):
    out = []
    for d, _, files in os.walk(root):
        out += [os.path.join(d, n) for n in files if pred(n)]
    return out


def run(*cmd, check=True):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(cmd), r.stdout.strip()))
    return r


class Ledger:
    """Every version written, and what the users did to versions."""

    def __init__(self, path):
        self.mu = threading.Lock()
        self.versions = {}  # sha -> (computer, path)
        self.replaced = collections.defaultdict(set)  # computer -> shas its user wrote over
        self.deleted = collections.defaultdict(set)  # computer -> shas its user deleted or emptied
        self.observed = collections.defaultdict(set)  # computer -> shas seen in its folder
        self.path_ops = collections.defaultdict(list)  # path -> times a user changed it
        self.acted = collections.defaultdict(list)  # sha -> times a user replaced or deleted it
        self.written_at = {}  # sha -> when it was written
        self.file = open(path, "a", buffering=1)

    def wrote(self, n, rel, h):
        with self.mu:
            self.versions[h] = (n, rel)
            self.written_at[h] = time.monotonic()
            self.path_ops[rel].append(self.written_at[h])
            self.file.write(json.dumps({"t": "write", "n": n, "path": rel, "sha": h}) + "\n")

    def destroyed(self, n, rel, h, how):
        with self.mu:
            (self.replaced if how == "replace" else self.deleted)[n].add(h)
            if how != "empty":
                self.path_ops[rel].append(time.monotonic())
                self.acted[h].append(time.monotonic())
            self.file.write(json.dumps({"t": how, "n": n, "path": rel, "sha": h}) + "\n")

    def touched(self, rel):
        with self.mu:
            self.path_ops[rel].append(time.monotonic())

    def changed_since(self, rel, t):
        with self.mu:
            return any(x >= t for x in self.path_ops.get(rel, ()))

    def superseded(self, h):
        """A user changed the path of version h on some computer after h
        was written (an edit made there concurrently wins over it)."""
        with self.mu:
            rel = self.versions.get(h, (0, None))[1]
            t = self.written_at.get(h)
            return t is not None and any(x > t for x in self.path_ops.get(rel, ()))

    def acted_on(self, h):
        with self.mu:
            return h in self.acted

    def observe(self, n, shas):
        with self.mu:
            self.observed[n].update(shas)


class Service:
    """The account and mesh service in a namespace of its own, over plain
    HTTP on the lab's segment, with its database in the lab's directory."""

    def __init__(self, a):
        self.bin = a.service
        self.ns = a.service_ns
        self.addr = a.service_addr
        self.url = "http://" + a.service_addr
        self.data = os.path.join(a.tmp, "svc")
        self.out = os.path.join(a.tmp, "svc.out")
        self.proc = None
        self.mu = threading.Lock()  # one stop at a time

    def start(self):
        out = open(self.out, "a")
        self.proc = subprocess.Popen(["nsenter", "--net=/run/netns/" + self.ns, self.bin, "--listen", self.addr,
                                      "--plain-http", "--data", self.data], stdout=out, stderr=subprocess.STDOUT)
        out.close()
        until = time.monotonic() + 30
        while True:
            with open(self.out, errors="replace") as f:
                if f.read().count("listening on ") > self.starts:
                    break
            if self.proc.poll() is not None:
                raise RuntimeError("the service exited at start (%d)" % self.proc.returncode)
            if time.monotonic() > until:
                raise RuntimeError("the service did not listen within 30 s")
            time.sleep(0.05)
        self.starts += 1

    starts = 0

    def stop(self, sig):
        if self.proc:
            self.proc.send_signal(sig)
            try:
                rc = self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                rc = self.proc.wait()
            self.proc = None
            return rc
        return 0

    def code_for(self, address):
        """The newest sign-in code e-mailed to address."""
        best = None
        outbox = os.path.join(self.data, "outbox")
        for name in os.listdir(outbox) if os.path.isdir(outbox) else []:
            path = os.path.join(outbox, name)
            with open(path, errors="replace") as f:
                text = f.read()
            if "To: <%s>" % address in text and "sign-in code is " in text:
                mail = (os.stat(path).st_mtime_ns, name, text.split("sign-in code is ", 1)[1][:6])
                best = mail if best is None or mail > best else best
        return best[2] if best else None


class Computer:
    def __init__(self, n, c):
        self.n = n
        self.c = c
        self.ns = "%sn%d" % (c.prefix, n)
        self.data = os.path.join(c.tmp, "n%d" % n)
        self.docs = os.path.join(c.tmp, "docs%d" % n)
        self.store = os.path.join(c.tmp, "store%d" % n)
        self.addr = "%s.%d" % (c.net, 10 + n)
        self.proc = None
        self.offset = 0
        self.proc_mu = threading.Lock()  # kill / clock restarts
        self.drive_mu = threading.Lock()  # disk full / unmount / empty
        self.edit_mu = threading.Lock()  # held by each edit; taken by unmount and empty
        self.writable = True  # false while unmounted or emptied: the user leaves it alone
        self.killed = False  # killed since the last check
        self.leftovers = set()  # received files' temporary copies already counted
        self.counter = 0

    # ---- the qlm process
    def log_runs(self):
        try:
            with open(os.path.join(self.data, "qlmplus.log"), errors="replace") as f:
                return f.read().count(" running (device ")
        except OSError:
            return 0

    def start(self):
        before = self.log_runs()
        out = open(os.path.join(self.c.tmp, "n%d.out" % self.n), "a")
        svc = ["--service", self.c.service.url] if self.c.service else []
        cmd = ["nsenter", "--net=/run/netns/" + self.ns, self.c.qlm, "--data", self.data, *svc, "run",
               "--udp-port", "-1", *OFFLINE, "--clock-offset", str(self.offset)]
        self.proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        until = time.monotonic() + 60
        while self.log_runs() <= before:
            if self.proc.poll() is not None:
                raise RuntimeError("computer %d exited at start (%d)" % (self.n, self.proc.returncode))
            if time.monotonic() > until:
                raise RuntimeError("computer %d did not start within 60 s" % self.n)
            time.sleep(0.05)

    def kill(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc = None
            self.killed = True

    def stop(self):
        """SIGTERM; a clean stop exits with 0."""
        if not self.proc:
            return 0
        self.proc.terminate()
        try:
            rc = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.proc = None
        return rc

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def snapshot(self):
        r = run(self.c.qlm, "--data", self.data, "snapshot", check=False)
        try:
            return json.loads(r.stdout)
        except ValueError:
            return {}

    def sign_in(self):
        """By an e-mailed code, through the running qlm."""
        svc = self.c.service
        before = svc.code_for(ACCOUNT_EMAIL)
        run(self.c.qlm, "--data", self.data, "email-code", ACCOUNT_EMAIL)
        until = time.monotonic() + 30
        code = svc.code_for(ACCOUNT_EMAIL)
        while code is None or code == before:
            if time.monotonic() > until:
                raise RuntimeError("computer %d: no sign-in code came" % self.n)
            time.sleep(0.2)
            code = svc.code_for(ACCOUNT_EMAIL)
        run(self.c.qlm, "--data", self.data, "sign-in", ACCOUNT_EMAIL, "--code", code)

    # ---- the user's edits
    def new_content(self, rel):
        self.counter += 1
        head = "qf %d %d %s %s\n" % (self.n, self.counter, rel, os.urandom(8).hex())
        return head.encode() + os.urandom(self.c.rng.randint(0, 2048))

    def temp_beside(self, path):
        return os.path.join(os.path.dirname(path), "%s%s.tmp" % (DRIVER_TEMP, os.urandom(6).hex()))

    def write_temp(self, path, content):
        """The new version beside `path`; None when the disk is full."""
        tmp = self.temp_beside(path)
        try:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(tmp, "wb") as f:
                f.write(content)
            return tmp
        except OSError:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            return None

    def create(self, rel, content=None, mtime=None):
        path = os.path.join(self.docs, rel)
        content = content if content is not None else self.new_content(rel)
        tmp = self.write_temp(path, content)
        if tmp is None:
            return False
        if mtime is not None:
            os.utime(tmp, (mtime, mtime))
        try:
            renameat2(tmp, path, RENAME_NOREPLACE)
        except OSError:
            os.unlink(tmp)
            return False
        self.c.ledger.wrote(self.n, rel, hashlib.sha256(content).hexdigest())
        return True

    def edit(self, rel):
        path = os.path.join(self.docs, rel)
        content = self.new_content(rel)
        tmp = self.write_temp(path, content)
        if tmp is None:
            return False
        try:
            renameat2(tmp, path, RENAME_EXCHANGE)
        except OSError:
            os.unlink(tmp)
            return False
        self.c.ledger.wrote(self.n, rel, hashlib.sha256(content).hexdigest())
        self.discard(tmp, rel, "replace")
        return True

    def discard(self, aside, rel, how):
        """A version moved aside by the user: hashed, recorded, removed."""
        try:
            if os.path.isfile(aside) and not os.path.islink(aside):
                self.c.ledger.destroyed(self.n, rel, sha(aside), how)
                os.unlink(aside)
            elif os.path.isdir(aside):
                # A directory came in the way (a peer made one): put it back.
                os.rename(aside, os.path.join(self.docs, rel))
        except OSError:
            pass

    def delete(self, rel, how="delete"):
        path = os.path.join(self.docs, rel)
        aside = self.temp_beside(path)
        try:
            renameat2(path, aside, RENAME_NOREPLACE)
        except OSError:
            return False
        self.discard(aside, rel, how)
        return True

    def rename(self, rel, to):
        src, dst = os.path.join(self.docs, rel), os.path.join(self.docs, to)
        try:
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            renameat2(src, dst, RENAME_NOREPLACE)
        except OSError:
            return False
        self.c.ledger.touched(rel)
        self.c.ledger.touched(to)
        return True

    def some_files(self):
        out = []
        for d, _, files in os.walk(self.docs):
            out += [os.path.relpath(os.path.join(d, n), self.docs) for n in files if not ignored(n)]
        return out

    def empty_folder(self):
        """Every file moved aside and deleted, then every directory."""
        for rel in self.some_files():
            self.delete(rel, "empty")
        for d, dirs, _ in os.walk(self.docs, topdown=False):
            for name in dirs:
                try:
                    os.rmdir(os.path.join(d, name))
                except OSError:
                    pass


class Campaign:
    def __init__(self, a):
        self.a = a
        self.qlm = a.qlm
        self.tmp = a.tmp
        self.prefix = a.prefix
        self.net = a.net
        self.rng = random.Random(a.seed)
        os.makedirs(a.out, exist_ok=True)
        self.ledger = Ledger(os.path.join(a.out, "ledger.jsonl"))
        self.service = Service(a) if a.service else None
        self.computers = [Computer(n, self) for n in a.computers]
        self.faults = collections.Counter()
        self.faults_round = collections.Counter()
        self.drive_out = threading.Lock()  # one folder unmounted or emptied at a time
        self.stopping = threading.Event()
        self.threads = []
        self.findings = []  # text of every fault found in the program
        # (computer, time, shas others held, {sha: path} of what the user
        # did not copy back) of every unmount or emptying
        self.watch = []
        self.total = collections.Counter()
        self.counter_mu = threading.Lock()
        self.rotation = 0  # with --every-kind: where the next round's turn starts

    def say(self, text):
        print(text, flush=True)

    def tally(self, what):
        with self.counter_mu:
            self.total[what] += 1

    def count(self, kind):
        with self.counter_mu:
            self.faults[kind] += 1
            self.faults_round[kind] += 1

    # ---- setup
    def seed_files(self):
        c = self.computers[0]
        dirs = ["d%02d/s%d" % (i, j) for i in range(self.a.dirs) for j in range(3)]
        t = time.time() - 600
        for i in range(self.a.files):
            c.create(os.path.join(self.rng.choice(dirs), "seed-%05d.bin" % i), mtime=t)

    # ---- editors
    def editor(self, c):
        rng = random.Random(self.rng.random())
        files = []
        while not self.stopping.is_set():
            time.sleep(rng.uniform(0.02, self.a.edit_pause))
            with c.edit_mu:
                if not c.writable:
                    continue
                if not files or rng.random() < 0.05:
                    files = c.some_files()
                op = rng.random()
                if op < 0.3 or not files:
                    c.counter += 1
                    rel = "d%02d/s%d/c%d-%06d.bin" % (rng.randrange(self.a.dirs), rng.randrange(3), c.n, c.counter)
                    if c.create(rel):
                        self.tally("creations")
                elif op < 0.7:
                    if c.edit(rng.choice(files)):
                        self.tally("edits")
                elif op < 0.85:
                    rel = rng.choice(files)
                    if c.delete(rel):
                        files.remove(rel)
                        self.tally("deletions")
                else:
                    rel = rng.choice(files)
                    c.counter += 1
                    to = "d%02d/s%d/r%d-%06d.bin" % (rng.randrange(self.a.dirs), rng.randrange(3), c.n, c.counter)
                    if c.rename(rel, to):
                        files.remove(rel)
                        self.tally("renames")

    def sampler(self):
        """What each computer's folder holds, now and then: the versions it
        ever held."""
        while not self.stopping.wait(self.a.sample_every):
            for c in self.computers:
                if c.writable:
                    self.ledger.observe(c.n, tree(c.docs).values())

    # ---- faults
    def hold(self, lo, hi):
        self.stopping.wait(self.rng.uniform(lo, hi) if not self.a.quick else lo / 2)

    def others_hold(self, c):
        held = set()
        for o in self.computers:
            if o is not c and o.writable:
                held |= set(tree(o.docs).values())
        return held

    def f_kill(self, c):
        if not c.proc_mu.acquire(blocking=False):
            return False
        try:
            time.sleep(self.rng.uniform(0, 0.5))
            c.kill()
            self.count("kill")
            time.sleep(self.rng.uniform(0.1, 1.5))
            c.start()
        finally:
            c.proc_mu.release()
        return True

    def f_clock(self, c):
        if not c.proc_mu.acquire(blocking=False):
            return False
        try:
            rc = c.stop()
            if rc != 0:
                self.findings.append("computer %d exited with %d on SIGTERM" % (c.n, rc))
            c.offset = self.rng.choice([-1, 1]) * self.rng.choice([0, 5, 45, 300, 3600, 86400])
            self.count("clock")
            c.start()
        finally:
            c.proc_mu.release()
        return True

    def f_disk_full(self, c):
        if not c.drive_mu.acquire(blocking=False):
            return False
        filler = os.path.join(c.store, "filler")
        try:
            st = os.statvfs(c.store)
            free = st.f_bavail * st.f_frsize
            run("fallocate", "-l", str(max(free, 4096)), filler, check=False)
            self.count("disk-full")
            self.hold(2, 6)
        finally:
            try:
                os.unlink(filler)
            except OSError:
                pass
            c.drive_mu.release()
        return True

    def drive_out_begin(self, c):
        if not c.drive_mu.acquire(blocking=False):
            return False
        if not self.drive_out.acquire(blocking=False):
            c.drive_mu.release()
            return False
        c.edit_mu.acquire()
        c.writable = False
        return True

    def drive_out_end(self, c):
        c.writable = True
        c.edit_mu.release()
        self.drive_out.release()
        c.drive_mu.release()

    def f_unmount(self, c):
        if not self.drive_out_begin(c):
            return False
        try:
            # Remounted with the same files: nothing is left out.
            self.watch.append((c.n, time.monotonic(), self.others_hold(c) & set(tree(c.docs).values()), {}))
            for _ in range(20):
                if run("umount", c.docs, check=False).returncode == 0:
                    break
                time.sleep(0.05)
            else:
                run("umount", "-l", c.docs)
            self.count("unmount")
            self.hold(2, 6)
            left = os.listdir(c.docs)
            if left:
                self.findings.append("computer %d wrote into its unmounted folder: %s" % (c.n, left[:5]))
                for name in left:
                    p = os.path.join(c.docs, name)
                    shutil.rmtree(p) if os.path.isdir(p) else os.unlink(p)
            run("mount", "--bind", os.path.join(c.store, "docs"), c.docs)
        finally:
            self.drive_out_end(c)
        return True

    def f_empty(self, c):
        if not self.drive_out_begin(c):
            return False
        try:
            mine = tree(c.docs)
            left_out = {}
            self.watch.append((c.n, time.monotonic(), self.others_hold(c) & set(mine.values()), left_out))
            c.empty_folder()
            self.count("empty")
            self.hold(3, 8)
            # The user copies the folder back from another computer, which
            # may not have every file yet, or an older version of some.
            src = self.rng.choice([o for o in self.computers if o is not c])
            back = self.copy_back(src, c)
            for rel, h in mine.items():
                # Brought back only at its own path: the same content at
                # another path (the source had not yet seen a rename made
                # here, or made elsewhere) leaves this path out.
                if back.get(rel) == h:
                    continue
                if rel in back:
                    # Another version copied to its path: to the program,
                    # the user wrote over this one.
                    self.ledger.destroyed(c.n, rel, h, "replace")
                else:
                    left_out[h] = rel
        finally:
            self.drive_out_end(c)
        return True

    def copy_back(self, src, dst):
        """Copies src's files into dst's folder; gives path -> SHA-256 of
        what was copied."""
        out = {}
        for rel in src.some_files():
            s = os.path.join(src.docs, rel)
            d = os.path.join(dst.docs, rel)
            tmp = dst.temp_beside(d)
            try:
                os.makedirs(os.path.dirname(d), exist_ok=True)
                shutil.copy2(s, tmp)
                h = sha(tmp)
                renameat2(tmp, d, RENAME_NOREPLACE)
                out[rel] = h
            except OSError:
                try:
                    os.unlink(tmp)
                except OSError:
                    pass
        return out

    def nft(self, c, table, chains):
        """Adds an nftables table of `chains` (name -> rule) in c's
        namespace; False when it is there already."""
        if run("ip", "netns", "exec", c.ns, "nft", "list", "table", "inet", table, check=False).returncode == 0:
            return False
        text = "table inet %s {\n" % table
        for name, (hook, rule) in chains.items():
            text += " chain %s { type filter hook %s priority 0; %s; }\n" % (name, hook, rule)
        subprocess.run(["ip", "netns", "exec", c.ns, "nft", "-f", "-"], input=text + "}\n", text=True, check=True)
        return True

    def f_partition(self, c):
        o = self.rng.choice([x for x in self.computers if x is not c])
        table = "qfpart%d" % o.n
        if not self.nft(c, table, {"in": ("input", "ip saddr %s drop" % o.addr),
                                   "out": ("output", "ip daddr %s drop" % o.addr)}):
            return False
        self.count("partition")
        try:
            self.hold(2, 8)
        finally:
            run("ip", "netns", "exec", c.ns, "nft", "delete", "table", "inet", table, check=False)
        return True

    def f_loss(self, c):
        # 5% of the packets in each direction, at random.
        if not self.nft(c, "qfloss", {"in": ("input", "numgen random mod 100 < 5 drop"),
                                      "out": ("output", "numgen random mod 100 < 5 drop")}):
            return False
        self.count("loss")
        try:
            self.hold(3, 10)
        finally:
            run("ip", "netns", "exec", c.ns, "nft", "delete", "table", "inet", "qfloss", check=False)
        return True

    def f_service(self, c):
        """The account service stopped (SIGKILL or SIGTERM) and started
        again with the same database; c is not involved."""
        svc = self.service
        if not svc.mu.acquire(blocking=False):
            return False
        try:
            sig = self.rng.choice([signal.SIGKILL, signal.SIGTERM])
            rc = svc.stop(sig)
            if sig == signal.SIGTERM and rc != 0:
                self.findings.append("the service exited with %d on SIGTERM" % rc)
            self.count("service")
            self.hold(2, 8)
            svc.start()
        finally:
            svc.mu.release()
        return True

    def service_back(self):
        """Every computer connected to the service again, and still signed in."""
        if not self.service:
            return
        until = time.monotonic() + self.a.converge
        while True:
            snaps = [(c, c.snapshot()) for c in self.computers]
            bad = [(c, s) for c, s in snaps
                   if not s.get("signed_in") or not s.get("service", {}).get("connected")]
            if not bad:
                return
            if time.monotonic() > until:
                for c, s in bad:
                    self.findings.append("computer %d is not connected to the service (signed in: %s, %s)" % (
                        c.n, s.get("signed_in"), s.get("service")))
                return
            time.sleep(1)

    def injector(self, budget):
        """Starts a fault every so often until the round's budget is spent."""
        started = 0
        kinds = [k for k in self.a.kinds]
        while started < budget and not self.stopping.is_set():
            # In turn (a smoke run meets every kind), else at random.
            kind = kinds[(self.rotation + started) % len(kinds)] if self.a.every_kind else self.rng.choice(kinds)
            c = self.rng.choice(self.computers)
            fn = getattr(self, "f_" + kind.replace("-", "_"))
            done = threading.Event()

            def go(fn=fn, c=c, done=done):
                try:
                    if fn(c):
                        done.set()
                except Exception as e:  # a fault that could not be made is the lab's problem
                    self.findings.append("lab: %s on computer %d: %s" % (fn.__name__, c.n, e))
                    self.say("  lab error: %s on computer %d: %s" % (fn.__name__, c.n, e))

            t = threading.Thread(target=go, daemon=True)
            t.start()
            self.threads.append(t)
            t.join(0.05)
            if t.is_alive() or done.is_set():
                started += 1
            self.stopping.wait(self.rng.uniform(0.1, self.a.fault_gap))
        self.rotation += started

    # ---- a round
    def run_round(self, r):
        self.faults_round.clear()
        self.stopping.clear()
        for c in self.computers:
            c.killed = False
        t0 = time.monotonic()
        workers = [threading.Thread(target=self.editor, args=(c,), daemon=True) for c in self.computers]
        workers.append(threading.Thread(target=self.sampler, daemon=True))
        for w in workers:
            w.start()
        self.injector(self.a.faults)
        remaining = self.a.duration - (time.monotonic() - t0)
        if remaining > 0:
            time.sleep(remaining)
        self.stopping.set()
        for t in workers + self.threads:
            t.join()
        self.threads = []
        for c in self.computers:
            if not c.running():
                c.start()
        settle = time.monotonic()
        converged, trees = self.converge()
        settled = time.monotonic() - settle
        seen = len(self.findings)
        self.service_back()
        res = self.check(trees)
        with open(os.path.join(self.a.out, "findings.txt"), "a") as f:
            f.write("".join("round %d: %s\n" % (r, x) for x in self.findings[seen:]))
        self.say("round %d: faults %d (%s); %s; settled in %.0f s%s; files checked %d, versions checked %d, "
                 "lost %d, corrupted %d, leftovers %d" % (
                     r, sum(self.faults_round.values()),
                     ", ".join("%s %d" % (k, v) for k, v in sorted(self.faults_round.items())),
                     "edits %d" % sum(self.total.values()), settled, "" if converged else " (NOT converged)",
                     res["files"], res["versions"], res["lost"], res["corrupted"], res["leftovers"]))
        if not converged:
            self.findings.append("round %d: the computers did not converge within %d s" % (r, self.a.converge))
        return res, converged

    def converge(self):
        """Waits until every folder holds the same files, unchanged over two
        looks 3 s apart."""
        until = time.monotonic() + self.a.converge
        last = None
        while time.monotonic() < until:
            trees = [tree(c.docs) for c in self.computers]
            same = all(t == trees[0] for t in trees[1:])
            if same and last == trees[0]:
                return True, trees
            last = trees[0] if same else None
            time.sleep(3)
        trees = [tree(c.docs) for c in self.computers]
        for c, t in zip(self.computers[1:], trees[1:]):
            diff = sorted(set(t.items()) ^ set(trees[0].items()))
            self.say("  computer %d differs from computer %d in %d entries, e.g. %s" % (
                c.n, self.computers[0].n, len(diff), diff[:3]))
        return False, trees

    def trash_files(self, c):
        return files_named(os.path.join(c.data, "trash"), lambda n: True)

    def check(self, trees):
        lg = self.ledger
        res = collections.Counter()
        in_tree = set()
        in_trash = collections.defaultdict(set)  # computer -> shas
        for c, t in zip(self.computers, trees):
            lg.observe(c.n, t.values())
            for rel, h in t.items():
                res["files"] += 1
                in_tree.add(h)
                if h not in lg.versions:
                    res["corrupted"] += 1
                    self.findings.append("computer %d: %s is no version ever written" % (c.n, rel))
            for p in self.trash_files(c):
                res["files"] += 1
                try:
                    h = sha(p)
                except OSError:
                    continue
                in_trash[c.n].add(h)
                if h not in lg.versions:
                    res["corrupted"] += 1
                    self.findings.append("computer %d: trash copy %s is no version ever written" % (c.n, p))
            for p in files_named(c.docs, lambda n: n.startswith(TEMP_PREFIX)):
                # A crash may leave one (the scan removes it a day later);
                # a new one on a computer that was not killed is a fault.
                if p in c.leftovers:
                    continue
                c.leftovers.add(p)
                res["leftovers"] += 1
                if not c.killed:
                    self.findings.append("computer %d: temporary file %s left without a crash" % (c.n, p))
            for p in files_named(c.docs, lambda n: n.startswith(DRIVER_TEMP)):
                self.findings.append("driver: its own temporary file %s was left" % p)
        anywhere = in_tree.union(*in_trash.values())
        replaced_any = set().union(*lg.replaced.values())
        lost = set()
        # A version made on a computer stays there unless its user took it.
        for h, (n, rel) in lg.versions.items():
            res["versions"] += 1
            if h in lg.replaced[n] or h in lg.deleted[n]:
                continue
            here = trees[[c.n for c in self.computers].index(n)]
            if h not in set(here.values()) and h not in in_trash[n]:
                lost.add(h)
                self.findings.append("computer %d lost its own version of %s (%s)" % (n, rel, h[:12]))
        # A version any computer held is current or in a trash somewhere.
        holders = collections.defaultdict(set)
        for n, shas in lg.observed.items():
            for h in shas:
                holders[h].add(n)
        for h, ns in holders.items():
            if h in anywhere or h in replaced_any or h in lost:
                continue
            who, rel = lg.versions.get(h, (0, "?"))
            # A received copy is replaced without being kept when a later
            # edit of its path made elsewhere wins over it; its maker keeps
            # it in its trash unless that user deleted it.
            if all(h in lg.deleted[n] or h in lg.replaced[n] or (n != who and lg.superseded(h)) for n in ns):
                continue
            lost.add(h)
            self.findings.append("version of %s made on computer %d is gone from %s" % (rel, who, sorted(ns)))
        # An emptied or unmounted folder deleted nothing elsewhere.
        # Any copy back of the round that left a path out deleted it, even
        # a newer version of it the copying computer had not seen yet.
        left_shas = set().union(*(w[3].keys() for w in self.watch))
        left_paths = set().union(*(w[3].values() for w in self.watch))
        for n, t, held, _ in self.watch:
            for h in held:
                rel = lg.versions.get(h, (0, "?"))[1]
                # A user's deletion or edit of that version anywhere, even one
                # made before and still on its way, takes it from everywhere.
                if h in in_tree or h in lost or lg.acted_on(h) or lg.changed_since(rel, t - 5):
                    continue
                # Replaced by a later edit of its path made elsewhere (the
                # two edits met as a conflict): kept in a trash, it is no
                # loss the emptied or unmounted folder caused.
                if h in anywhere and lg.superseded(h):
                    continue
                if h in left_shas or rel in left_paths:
                    # The user's copy back did not bring this file back: to
                    # the program that is the user deleting it on that
                    # computer, a deletion the others carry out into their
                    # trash, unless every computer that held it, the one it
                    # was made on too, had its user delete or replace it.
                    ns = holders.get(h, set()) | {lg.versions.get(h, (0, "?"))[0]}
                    if h in anywhere or all(h in lg.deleted[k] or h in lg.replaced[k] for k in ns):
                        continue
                    lost.add(h)
                    self.findings.append("%s, left out when an emptied folder was copied back, is in no folder "
                                         "and no trash" % rel)
                    continue
                lost.add(h)
                where = sorted(k for k, v in in_trash.items() if h in v)
                self.findings.append("%s went from every folder after computer %d's folder was emptied or "
                                     "unmounted (%s)" % (rel, n, "in the trash of computer %s" % where
                                                         if where else "in no trash either"))
        self.watch = []
        res["lost"] = len(lost)
        return res

    def main(self):
        for c in self.computers:
            os.makedirs(c.data, exist_ok=True)
        if self.service:
            os.environ["QLM_PLAIN_SERVICE"] = "1"  # the lab's service speaks plain HTTP on its segment
            os.environ["QLM_ACCOUNT"] = self.service.url
            self.service.start()
        self.seed_files()
        for c in self.computers:
            c.start()
        if self.service:
            for c in self.computers:
                c.sign_in()
            self.service_back()
            if self.findings:
                self.say("the computers could not sign in to the service: %s" % self.findings)
                return 1
            self.say("the computers signed in to the service at %s" % self.service.url)
        self.say("seeded %d files on computer %d; waiting for the first sync" % (self.a.files, self.computers[0].n))
        ok, _ = self.converge()
        if not ok:
            self.say("the computers never agreed on the seed files")
            return 1
        totals = collections.Counter()
        bad_rounds = 0
        t0 = time.monotonic()
        for r in range(1, self.a.rounds + 1):
            res, converged = self.run_round(r)
            totals.update(res)
            bad_rounds += not converged
            if self.a.until and time.monotonic() - t0 > self.a.until:
                break
        for c in self.computers:
            rc = c.stop()
            if rc != 0:
                self.findings.append("computer %d exited with %d on SIGTERM" % (c.n, rc))
            with open(os.path.join(self.tmp, "n%d.out" % c.n), errors="replace") as f:
                if any("runtime error:" in line or "Sanitizer" in line for line in f):
                    self.findings.append("a sanitizer report in computer %d's output" % c.n)
        self.say("")
        self.say("campaign: seed %d, %d rounds, %d computers, %.0f s" % (
            self.a.seed, r, len(self.computers), time.monotonic() - t0))
        self.say("faults injected: %d (%s)" % (sum(self.faults.values()),
                                               ", ".join("%s %d" % kv for kv in sorted(self.faults.items()))))
        self.say("user changes: %s" % ", ".join("%s %d" % kv for kv in sorted(self.total.items())))
        self.say("versions in the ledger: %d; files checked: %d; versions checked: %d" % (
            len(self.ledger.versions), totals["files"], totals["versions"]))
        self.say("lost: %d; corrupted: %d; temporary files left after crashes: %d; rounds not converged: %d" % (
            totals["lost"], totals["corrupted"], totals["leftovers"], bad_rounds))
        if self.findings:
            self.say("findings (%d, all in %s/findings.txt):" % (len(self.findings), self.a.out))
            for line in self.findings[:40]:
                self.say("  " + line)
        return 1 if self.findings else 0

    def shutdown(self):
        self.stopping.set()
        if self.service:
            self.service.stop(signal.SIGTERM)
        for c in self.computers:
            if c.proc:
                c.proc.kill()
                c.proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--qlm", required=True)
    ap.add_argument("--tmp", required=True)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--net", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--computers", type=int, nargs="+", required=True)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--faults", type=int, default=40, help="faults per round")
    ap.add_argument("--duration", type=float, default=40, help="least seconds of edits per round")
    ap.add_argument("--until", type=float, default=0, help="no new round after this many seconds")
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--dirs", type=int, default=10)
    ap.add_argument("--fault-gap", type=float, default=1.5, help="most seconds between two faults")
    ap.add_argument("--edit-pause", type=float, default=0.4, help="most seconds between two edits")
    ap.add_argument("--sample-every", type=float, default=4)
    ap.add_argument("--converge", type=float, default=300, help="seconds the computers have to agree")
    ap.add_argument("--kinds", help="fault kinds, comma-separated (default: all; service only with --service)")
    ap.add_argument("--service", help="quillmoor-service to sign the computers in to (the service kind)")
    ap.add_argument("--service-ns", help="the network namespace the service runs in")
    ap.add_argument("--service-addr", help="HOST:PORT the service listens on")
    ap.add_argument("--quick", action="store_true", help="hold each fault half its shortest time")
    ap.add_argument("--every-kind", action="store_true", help="inject the kinds in turn rather than at random")
    a = ap.parse_args()
    if a.kinds is None:
        a.kinds = ",".join(k for k in KINDS if k != "service" or a.service)
    a.kinds = [k for k in a.kinds.split(",") if k]
    if "service" in a.kinds and not a.service:
        ap.error("the service kind needs --service")
    for k in a.kinds:
        if k not in KINDS:
            ap.error("unknown fault kind %s (known: %s)" % (k, ", ".join(KINDS)))
    c = Campaign(a)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        return c.main()
    finally:
        c.shutdown()


if __name__ == "__main__":
    sys.exit(main())
