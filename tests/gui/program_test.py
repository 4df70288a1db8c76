#!/usr/bin/python3
"""The desktop program as a user or the login session starts it.

Runs under with_display.sh (its own Xvfb display and session bus). Each
case starts the real executable on a fresh data directory and checks its
log, its exit status, the single-instance rules and, through the
accessibility tree (dogtail over AT-SPI), what its windows show.

    program_test.py [--lan] PATH/TO/quillmoor PATH/TO/trash_file PATH/TO/qlm PATH/TO/quillmoor-service

Without --lan it runs the cases of one computer; with --lan, the sign-in
with a second computer on the same account, whose folder flow needs a LAN
inside the test's own network namespace (made by with_display.sh). Where
no namespace can be made, that flow is reported skipped (exit status 77)
after the rest of the case has run.

Screenshots of the display go to $QLM_ARTIFACTS when it is set.
"""
import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

LAN_RUN = sys.argv[1:2] == ["--lan"]
ARGS = sys.argv[2:] if LAN_RUN else sys.argv[1:]
PROGRAM = ARGS[0]
TRASH_FILE = ARGS[1]  # puts a file into the trash as the core does
QLM = ARGS[2]  # a second computer
SERVICE = ARGS[3]  # the account and mesh service
# Inside the namespace with_display.sh made, nothing leaves the test.
NETNS = os.environ.get("QLM_GUI_NETNS") == "1"
# Every start of either program: no STUN server and no port mapping, and
# outside a namespace of the test's own no LAN beacons either, so that no
# traffic goes beyond this computer.
OFFLINE = ["--stun", "", "--no-port-map"] + ([] if NETNS else ["--no-beacons"])
APP_ID = "app.quillmoor.QuillmoorPlus"
STAMP = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} ")
LIMIT = 60  # seconds; a bound for a stuck run, not a timing check
ROTATE = 4 * 1024 * 1024


class Failed(Exception):
    pass


class Skipped(Exception):
    """What a case could not run on this machine."""


def check(cond, what):
    if not cond:
        raise Failed(what)


def wait_for(pred, what):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise Failed("timed out waiting for " + what)


def log_lines(data, name="qlmplus.log"):
    """The log's lines without their time stamps (checked on the way)."""
    try:
        with open(os.path.join(data, name), encoding="utf-8", errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    out = []
    for line in text.splitlines():
        if line.startswith("x" * 16):  # filler a case wrote before the start
            continue
        check(STAMP.match(line), "log line without time stamp: %r" % line)
        out.append(line[27:])
    return out


def app_env():
    env = dict(os.environ)
    env.pop("GTK_A11Y", None)  # the accessibility tree is how the windows are read
    env.pop("QLM_DATA", None)
    env.pop("QLM_SERVICE", None)
    return env


def start(*args, env=None, program=PROGRAM):
    return subprocess.Popen([program, *OFFLINE, *args], env=env or app_env())


@contextlib.contextmanager
def running(*args, env=None, program=PROGRAM):
    """The program, killed at the end if it still runs."""
    proc = start(*args, env=env, program=program)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def stop_with(proc, sig):
    proc.send_signal(sig)
    check(finish(proc) == 0, "signal %d did not end the program with status 0" % sig)


def finish(proc):
    try:
        return proc.wait(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise Failed("the program did not end")


def started_line(data):
    return "Quillmoor 1.0.7 started (%s)" % data


def signed_in(data):
    os.makedirs(data, mode=0o700)
    with open(os.path.join(data, "config.json"), "w") as f:
        f.write('{"name":"desk","account":{"id":"a1","provider":"email","display":"me@example.com"},'
                '"service":"http://127.0.0.1:9"}')


# ---- the accessibility tree -------------------------------------------------

def start_accessibility():
    subprocess.run(["gsettings", "set", "org.gnome.desktop.interface", "toolkit-accessibility", "true"],
                   check=True)
    return subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])


def dogtail():
    from dogtail import config, tree
    config.searchCutoffCount = 40
    config.searchBackoffDuration = 0.25
    config.logDebugToFile = False
    return tree


def app_node():
    return dogtail().root.application(APP_ID)


def frames(app):
    return [c for c in app.children if c.roleName == "frame"]


def shows_label(app, text):
    return app.child(name=text, roleName="label") is not None


def has_label(app, text):
    """A label with `text` is on screen (hidden widgets are in the tree
    too, with no size). Without dogtail's retries, for polling."""
    return bool(app.findChildren(
        lambda n: n.roleName == "label" and n.name == text and n.size[0] > 0 and n.size[1] > 0, isLambda=True))


def type_text(text):
    """Types into the widget that has the keyboard focus, then Enter."""
    from dogtail import rawinput
    rawinput.typeText(text)
    rawinput.pressKey("Return")


def button(app, label):
    """The push button named `label`, or None. Dialog buttons carry their
    mnemonic in front of the label; of two copies the one with a size is
    the one shown."""
    found = app.findChildren(
        lambda n: n.roleName == "push button" and (n.name == label or n.name.endswith(" " + label)),
        isLambda=True)
    for n in found:
        if n.size[0] > 0 and n.size[1] > 0:
            return n
    return found[0] if found else None


def sidebar_row(app, title):
    """The sidebar row with `title`."""
    rows = app.findChildren(lambda n: n.roleName == "list item" and any(
        c.roleName == "label" and c.name == title for c in n.findChildren(lambda x: True, isLambda=True)),
        isLambda=True)
    return rows[0] if rows else None


def screenshot(name):
    """The whole display, for people to look at."""
    out = os.environ.get("QLM_ARTIFACTS")
    if not out:
        return
    os.makedirs(out, exist_ok=True)
    code = ("import gi, sys; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk; Gdk.init([]); "
            "w = Gdk.get_default_root_window(); "
            "p = Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height()); "
            "p.savev(sys.argv[1], 'png', [], [])")
    subprocess.run(["/usr/bin/python3", "-c", code, os.path.join(out, name)], timeout=LIMIT, check=False)


# ---- cases ------------------------------------------------------------------

def version_prints_and_touches_nothing(tmp):
    data = os.path.join(tmp, "never")
    env = dict(os.environ, QLM_DATA=data)
    env.pop("DISPLAY", None)
    r = subprocess.run([PROGRAM, *OFFLINE, "--version"], env=env, capture_output=True, text=True, timeout=LIMIT)
    check(r.returncode == 0, "--version ended with %d" % r.returncode)
    check(r.stdout == "Quillmoor 1.0.7\n", "--version printed %r" % r.stdout)
    check(not os.path.exists(data), "--version created the data directory")


def foreground_start_shows_welcome_and_quits_on_sigterm(tmp):
    data = os.path.join(tmp, "fg")
    with running("--data", data) as proc:
        wait_for(lambda: started_line(data) in log_lines(data), "the start line")
        check(os.stat(data).st_mode & 0o777 == 0o700, "data directory is not 0700")
        app = app_node()
        wins = frames(app)
        check(len(wins) == 1 and wins[0].name == "Quillmoor", "window: %r" % [w.name for w in wins])
        check(shows_label(app, "Sign in to your Halvex account"), "the welcome view is not shown")

        # A start at login while this copy runs ends at once and shows nothing.
        again = start("--background", "--data", data)
        check(finish(again) == 0, "the second --background start failed")
        check(len(frames(app)) == 1, "the second start opened a window")
        check(log_lines(data).count(started_line(data)) == 1, "the second start started a core")
        stop_with(proc, signal.SIGTERM)
    lines = log_lines(data)
    want = [started_line(data), "terminated received; quitting", "Quillmoor stopped"]
    got = [l for l in lines if l in want]
    check(got == want, "log: %r" % lines)


def background_start_signed_out_quits_and_rotates_the_log(tmp):
    data = os.path.join(tmp, "bg-out")
    os.makedirs(data, mode=0o700)
    log = os.path.join(data, "qlmplus.log")
    with open(log, "w") as f:  # one byte over the limit
        f.write("x" * ROTATE + "\n")
    with open(log + ".old", "w") as f:
        f.write("previous\n")
    proc = start("--background", "--data", data)
    check(finish(proc) == 0, "a signed-out --background start did not end with status 0")
    check(os.path.getsize(log + ".old") == ROTATE + 1, "the log was not rotated over the old copy")
    lines = log_lines(data)
    check(lines == [started_line(data), "Quillmoor stopped"], "log: %r" % lines)


def background_start_signed_in_stays_without_window(tmp):
    data = os.path.join(tmp, "bg-in")
    signed_in(data)
    log = os.path.join(data, "qlmplus.log")
    with open(log, "w") as f:  # exactly the limit: kept
        f.write("x" * (ROTATE - 1) + "\n")
    with running("--background", "--data", data) as proc:
        # The log also rotates while the program runs, once a line takes it
        # past the limit: the start line may have moved on to the old log.
        wait_for(lambda: started_line(data) in log_lines(data, "qlmplus.log.old") + log_lines(data),
                 "the start line")
        check(not os.path.exists(log + ".old") or started_line(data) in log_lines(data, "qlmplus.log.old"),
              "a log of exactly 4 MiB was rotated at the start")

        # Launching the program again shows the window of the running copy.
        # (GTK joins the accessibility tree with its first window, so the
        # program is found there only now.)
        again = start("--data", data)
        check(finish(again) == 0, "the second start failed")
        app = app_node()
        wait_for(lambda: len(frames(app)) == 1, "the window")
        check(app.child(name="Recovered files", roleName="label") is not None, "no sidebar when signed in")
        stop_with(proc, signal.SIGINT)
    lines = log_lines(data)
    check(lines[-2:] == ["interrupt received; quitting", "Quillmoor stopped"], "log: %r" % lines)


def core_that_cannot_start_shows_the_error(tmp):
    data = os.path.join(tmp, "broken")
    os.makedirs(data, mode=0o700)
    key = os.path.join(data, "device.key")
    with open(key, "w") as f:
        f.write("garbage\n")
    os.chmod(key, 0o600)
    with running("--data", data):
        wait_for(lambda: any(l.startswith("core did not start: ") for l in log_lines(data)), "the error line")
        app = app_node()
        check(shows_label(app, "Quillmoor Could Not Start"), "no start-error window")
        line = [l for l in log_lines(data) if l.startswith("core did not start: ")][0]
        check(shows_label(app, line[len("core did not start: "):]), "the window does not show the error")
    with open(key) as f:
        check(f.read() == "garbage\n", "the unreadable key was replaced")


def data_folder_used_by_qlm_run_shows_who_holds_it(tmp):
    """One core per data folder: while a `qlm run` uses it, the program shows
    that instead of starting, and the running copy carries on."""
    data = os.path.join(tmp, "held")
    qlm = subprocess.Popen([QLM, "--data", data, "run", "--any-ports", "--udp-port", "-1", *OFFLINE], env=app_env(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: any(" running (device " in l for l in log_lines(data)), "the start line of qlm run")
        text = ("Quillmoor is already running for this data folder (%s, process %d). "
                "Use that copy, or quit it and try again." % (data, qlm.pid))
        with running("--data", data):
            wait_for(lambda: "core did not start: " + text in log_lines(data), "the error line")
            app = app_node()
            check(shows_label(app, "Quillmoor Could Not Start"), "no start-error window")
            check(shows_label(app, text), "the window does not say who holds the data folder")
            screenshot("program-data-folder-in-use.png")
        check(qlm.poll() is None, "qlm run ended when the program was refused")
        snap = subprocess.run([QLM, "--data", data, "snapshot"], env=app_env(), capture_output=True, text=True,
                              timeout=LIMIT)
        check(snap.returncode == 0 and json.loads(snap.stdout)["device_id"], "qlm snapshot: %r" % snap.stderr)
    finally:
        qlm.terminate()
        qlm.wait(timeout=LIMIT)
    check(qlm.returncode == 0, "qlm run ended with %d" % qlm.returncode)


def user_adds_a_folder_and_restores_a_recovered_file(tmp):
    data = os.path.join(tmp, "pages")
    signed_in(data)
    photos = os.path.join(tmp, "mine", "Photos")
    os.makedirs(photos)
    with open(os.path.join(photos, "a.txt"), "w") as f:
        f.write("hello")
    env = app_env()
    # Stands for the user's choice in the folder chooser, which is the
    # desktop's own dialog and not part of this program.
    env["QLM_CHOOSE_FOLDER"] = photos
    with running("--data", data, env=env) as proc:
        wait_for(lambda: started_line(data) in log_lines(data), "the start line")
        app = app_node()
        wait_for(lambda: has_label(app, "No folders yet"), "the empty Folders page")
        screenshot("program-folders-empty.png")

        button(app, "Add folder").doActionNamed("click")
        # The folder holds a file already: the program asks first.
        wait_for(lambda: has_label(app, "Sync “Photos”?"), "the question about the folder's contents")
        button(app, "Sync").doActionNamed("click")
        wait_for(lambda: has_label(app, "Not on any other computer yet"), "the folder listed with its status")
        check(has_label(app, "Photos"), "the folder's row has no title")
        screenshot("program-folders.png")
        stop_with(proc, signal.SIGTERM)

    # Another computer deleted the file: the core kept a copy. The helper
    # stands for the core of a run in between (the running core counts the
    # copies it keeps itself, so a copy put there behind its back is not seen
    # until its next start).
    with open(os.path.join(data, "config.json")) as f:
        folder_id = json.load(f)["folders"][0]["id"]
    subprocess.run([TRASH_FILE, data, folder_id, photos, "a.txt"], check=True, timeout=LIMIT)
    check(not os.path.exists(os.path.join(photos, "a.txt")), "the file is still there")

    with running("--data", data, env=env) as proc:
        wait_for(lambda: log_lines(data).count(started_line(data)) == 2, "the second start line")
        app = app_node()
        wait_for(lambda: has_label(app, "Photos"), "the folder listed again")
        sidebar_row(app, "Recovered files").select()
        wait_for(lambda: button(app, "Restore") is not None, "the kept copy on the Recovered files page")
        check(has_label(app, "a.txt"), "the kept copy's row has no name")
        screenshot("program-recovered.png")
        button(app, "Restore").doActionNamed("click")
        wait_for(lambda: os.path.exists(os.path.join(photos, "a.txt")), "the restored file")
        with open(os.path.join(photos, "a.txt")) as f:
            check(f.read() == "hello", "the restored file has other contents")
        wait_for(lambda: has_label(app, "Nothing recovered"), "the empty Recovered files page")
        check(not has_label(app, "a.txt"), "the restored file is still listed")
        screenshot("program-restored.png")
        stop_with(proc, signal.SIGTERM)


@contextlib.contextmanager
def account_service(tmp):
    """The account and mesh service on loopback; gives its address."""
    out = os.path.join(tmp, "service.out")
    with open(out, "w") as f:
        proc = subprocess.Popen([SERVICE, "--listen", "127.0.0.1:0", "--data", os.path.join(tmp, "svc")],
                                stdout=f, stderr=subprocess.STDOUT)
    try:
        def address():
            with open(out) as f:
                for line in f:
                    if line.startswith("listening on "):
                        return line.split()[-1]
            return None
        wait_for(lambda: address() is not None, "the service")
        yield address()
    finally:
        proc.terminate()
        proc.wait()


def mailed_code(tmp, address):
    """The newest sign-in code the service mailed to `address`."""
    outbox = os.path.join(tmp, "svc", "outbox")
    mails = sorted((os.path.getmtime(os.path.join(outbox, m)), m) for m in os.listdir(outbox))
    for _, m in reversed(mails):
        with open(os.path.join(outbox, m)) as f:
            text = f.read()
        if "To: <%s>" % address in text:
            found = re.search(r"sign-in code is (\d{6})", text)
            if found:
                return found.group(1)
    raise Failed("no code was mailed to " + address)


@contextlib.contextmanager
def test_lan():
    """A network with a broadcast address inside this test's own network
    namespace, so that computers on this machine find each other as on a
    LAN. Only where with_display.sh made the namespace; else None."""
    if not NETNS:
        yield None
        return
    subprocess.run(["ip", "link", "add", "qlmlan0", "type", "veth", "peer", "name", "qlmlan1"], check=True)
    try:
        subprocess.run(["ip", "addr", "add", "10.77.9.1/24", "brd", "+", "dev", "qlmlan0"], check=True)
        for dev in ("qlmlan0", "qlmlan1"):
            subprocess.run(["ip", "link", "set", dev, "up"], check=True)
        yield "qlmlan0"
    finally:
        subprocess.run(["ip", "link", "del", "qlmlan0"], check=False)


def user_signs_in_by_email_and_sees_the_other_computer(tmp):
    address = "ann@example.com"
    with account_service(tmp) as url, test_lan() as lan:
        env = app_env()
        env["QLM_ACCOUNT"] = url
        reports = os.path.join(tmp, "mine", "Reports")
        os.makedirs(reports)
        # Two files: a folder that loses its only file looks emptied, and
        # an emptied folder never turns into deletions elsewhere.
        for name, text in (("q3.txt", "third quarter"), ("q4.txt", "fourth quarter")):
            with open(os.path.join(reports, name), "w") as f:
                f.write(text)
            os.utime(os.path.join(reports, name), (time.time() - 60, time.time() - 60))
        # Stands for the user's choice in the desktop's folder chooser.
        env["QLM_CHOOSE_FOLDER"] = reports
        data = os.path.join(tmp, "desk")
        with running("--data", data, "--service", url, env=env) as proc:
            app = app_node()
            wait_for(lambda: button(app, "Continue with email") is not None, "the welcome page")
            button(app, "Continue with email").doActionNamed("click")
            wait_for(lambda: has_label(app, "Email address"), "the e-mail form")
            type_text(address)  # the address row has the focus
            wait_for(lambda: has_label(app, "We've sent a 6-digit code to %s. It works for 15 minutes." % address),
                     "the code step")
            type_text(mailed_code(tmp, address))  # now the code row has it
            wait_for(lambda: has_label(app, "Recovered files"), "the main view after signing in")
            screenshot("program-signed-in.png")

            # A second computer joins the same account and runs.
            other = os.path.join(tmp, "second")
            os.makedirs(other, mode=0o700)
            with open(os.path.join(other, "config.json"), "w") as f:
                f.write('{"name":"second"}')
            qlm = [QLM, "--data", other, "--service", url]
            subprocess.run(qlm + ["email-code", address], env=env, check=True, timeout=LIMIT,
                           stdout=subprocess.DEVNULL)
            subprocess.run(qlm + ["sign-in", address, "--code", mailed_code(tmp, address)], env=env, check=True,
                           timeout=LIMIT, stdout=subprocess.DEVNULL)
            second = subprocess.Popen(qlm + ["run", "--any-ports", "--udp-port", "-1", *OFFLINE], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                sidebar_row(app, "Computers").select()
                wait_for(lambda: has_label(app, "second"), "the second computer on the Computers page")
                check(has_label(app, "Online"), "this computer is not shown online")
                if lan:
                    wait_for(lambda: has_label(app, "Connected on this network"), "the link to the second computer")
                screenshot("program-computers.png")
                if lan:
                    try:
                        shared_folder_deleted_elsewhere_comes_back_from_recovered(app, qlm, env, tmp, data, reports)
                        transfer_shows_progress_and_pauses_from_the_row_menu(app, tmp, data, reports)
                    except Failed as e:
                        logs = "\n".join("--- %s\n%s" % (d, "\n".join(log_lines(d)[-40:])) for d in (data, other))
                        raise Failed("%s\n%s" % (e, logs))
            finally:
                second.terminate()
                second.wait(timeout=LIMIT)
            stop_with(proc, signal.SIGTERM)
    if not lan:
        raise Skipped("the shared folder flow (add, join, delete, restore) needs a network namespace, "
                      "which this machine cannot make")


def shared_folder_deleted_elsewhere_comes_back_from_recovered(app, qlm, env, tmp, data, reports):
    """The user adds a folder in the window, the second computer joins it,
    deletes the file, and the user restores it from Recovered files."""
    sidebar_row(app, "Folders").select()
    button(app, "Add folder").doActionNamed("click")
    wait_for(lambda: has_label(app, "Sync “Reports”?"), "the question about the folder's contents")
    button(app, "Sync").doActionNamed("click")
    wait_for(lambda: has_label(app, "Reports"), "the folder on the Folders page")
    with open(os.path.join(data, "config.json")) as f:
        folder_id = json.load(f)["folders"][0]["id"]

    # The second computer joins it once this computer's announcement arrived.
    theirs = os.path.join(tmp, "second-files", "Reports")
    def joined():
        done = subprocess.run(qlm + ["join", folder_id, theirs], env=env, timeout=LIMIT,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return done.returncode == 0
    wait_for(joined, "the second computer joining the folder")
    copy = os.path.join(theirs, "q3.txt")
    wait_for(lambda: os.path.exists(copy), "the file on the second computer")
    with open(copy) as f:
        check(f.read() == "third quarter", "the second computer's copy has other contents")
    wait_for(lambda: has_label(app, "Up to date"), "the folder up to date")
    screenshot("program-folders-synced.png")

    # Deleted there: gone here, kept among the recovered files.
    os.remove(copy)
    mine = os.path.join(reports, "q3.txt")
    wait_for(lambda: not os.path.exists(mine), "the deletion arriving")
    sidebar_row(app, "Recovered files").select()
    wait_for(lambda: button(app, "Restore") is not None, "the kept copy on the Recovered files page")
    check(has_label(app, "q3.txt"), "the kept copy's row has no name")
    screenshot("program-recovered-synced.png")
    button(app, "Restore").doActionNamed("click")
    wait_for(lambda: os.path.exists(mine), "the restored file")
    with open(mine) as f:
        check(f.read() == "third quarter", "the restored file has other contents")
    wait_for(lambda: has_label(app, "Nothing recovered"), "the empty Recovered files page")
    # The restored file is a new version here, so it spreads again.
    wait_for(lambda: os.path.exists(copy), "the restored file reaching the second computer")


def progress_bar(app):
    """The progress bar shown on screen, or None."""
    found = app.findChildren(lambda n: n.roleName == "progress bar" and n.size[0] > 0 and n.size[1] > 0,
                             isLambda=True)
    return found[0] if found else None


def menu_item(app, label):
    found = app.findChildren(lambda n: n.roleName in ("menu item", "push button") and n.name == label
                             and n.size[0] > 0 and n.size[1] > 0, isLambda=True)
    return found[0] if found else None


def press(node):
    """Its "click" action (or its only one), else a click of the pointer."""
    names = list(node.actions.keys()) if node.actions else []
    if "click" in names or names:
        node.doActionNamed("click" if "click" in names else names[0])
    else:
        node.click()


def row_menu_choose(app, label):
    """Opens the folder row's "More" menu and chooses `label` in it."""
    more = app.findChildren(lambda n: n.roleName in ("toggle button", "push button") and n.name == "More"
                            and n.size[0] > 0 and n.size[1] > 0, isLambda=True)
    check(more, "the folder row has no More button")
    press(more[0])
    wait_for(lambda: menu_item(app, label) is not None, "the menu item " + label)
    press(menu_item(app, label))


@contextlib.contextmanager
def slow_loopback():
    """Traffic between the two computers (on loopback, in the test's own
    namespace) held to about 4 MB/s, so a transfer lasts half a minute."""
    subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "32mbit", "burst", "256kb",
                    "latency", "100ms"], check=True)
    try:
        yield
    finally:
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=False)


def transfer_shows_progress_and_pauses_from_the_row_menu(app, tmp, data, reports):
    """A large file from the second computer: the folder row shows a
    progress bar while it comes, pause in the row's menu stops it ("Paused",
    no bar, no temporary file), resume brings it whole, and the bar goes."""
    theirs = os.path.join(tmp, "second-files", "Reports")
    staged = os.path.join(tmp, "big.bin")
    with open(staged, "wb") as f:
        f.write(os.urandom(120 << 20))
    os.utime(staged, (time.time() - 60, time.time() - 60))
    mine = os.path.join(reports, "big.bin")
    def temporaries():
        return [n for n in os.listdir(reports) if n.startswith(".qlmplus-tmp-")]
    sidebar_row(app, "Folders").select()
    wait_for(lambda: has_label(app, "Up to date"), "the folder up to date before the transfer")
    with slow_loopback():
        os.rename(staged, os.path.join(theirs, "big.bin"))
        wait_for(lambda: progress_bar(app) is not None, "the progress bar of the transfer")
        bar = progress_bar(app)
        check(re.match(r"^1 file, [0-9.]+ MB left", bar.name or "") is not None,
              "the progress bar says %r" % bar.name)
        screenshot("program-folder-progress.png")
        row_menu_choose(app, "Pause syncing")
        wait_for(lambda: has_label(app, "Paused"), "the folder paused")
        wait_for(lambda: progress_bar(app) is None, "the progress bar gone while paused")
        wait_for(lambda: not temporaries(), "no temporary file while paused")
        check(not os.path.exists(mine), "the file arrived although paused")
        with open(os.path.join(data, "config.json")) as f:
            check(json.load(f)["folders"][0].get("paused") is True, "config.json does not keep the pause")
        screenshot("program-folder-paused.png")
        row_menu_choose(app, "Resume syncing")
        wait_for(lambda: os.path.exists(mine) and os.path.getsize(mine) == 120 << 20, "the file after resuming")
        wait_for(lambda: has_label(app, "Up to date"), "the folder up to date after resuming")
        wait_for(lambda: progress_bar(app) is None, "the progress bar gone after the transfer")
    check(not temporaries(), "a temporary file is left")
    with open(mine, "rb") as a, open(os.path.join(theirs, "big.bin"), "rb") as b:
        check(a.read() == b.read(), "the file has other contents here")


def entry_command(entry):
    """The command of a desktop entry's "Exec" key, read as the desktop
    reads it: the key file's string value, "%%" as a field code, then the
    argument quoting."""
    from gi.repository import GLib
    kf = GLib.KeyFile()
    kf.load_from_file(entry, GLib.KeyFileFlags.NONE)
    return GLib.shell_parse_argv(kf.get_string("Desktop Entry", "Exec").replace("%%", "%"))[1]


def login_switch(app):
    """The "Start at login" switch on the Account page."""
    sidebar_row(app, "Account").select()
    found = []
    wait_for(lambda: found.extend(app.findChildren(
        lambda n: n.roleName == "check box" and n.name == "Start at login", isLambda=True)) or found,
        "the Start at login switch")
    return found[0]


def start_at_login_from_the_account_page(tmp):
    """The user turns on "Start at login": the entry names the program as it
    is installed (here in a folder whose name needs quoting) and starts it
    with --background, which syncs with no window while signed in and quits
    at once while signed out. The switch reads the entry at every start;
    turning it off removes the entry."""
    installed = os.path.join(tmp, "My Apps 100%", "quillmoor")
    os.makedirs(os.path.dirname(installed))
    try:
        os.link(PROGRAM, installed)
    except OSError:
        import shutil
        shutil.copy2(PROGRAM, installed)
    env = app_env()
    env["XDG_CONFIG_HOME"] = os.path.join(tmp, "config")
    entry = os.path.join(tmp, "config", "autostart", APP_ID + ".desktop")
    data = os.path.join(tmp, "in")
    signed_in(data)
    docs = os.path.join(tmp, "mine", "Docs")
    os.makedirs(docs)
    with open(os.path.join(data, "config.json")) as f:
        config = json.load(f)
    config["folders"] = [{"id": "docs-1", "label": "Docs", "path": docs}]
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump(config, f)

    with running("--data", data, env=env, program=installed) as proc:
        app = app_node()
        switch = login_switch(app)
        check(not switch.checked, "the switch is on without an entry")
        screenshot("program-account.png")
        switch.doActionNamed("toggle")
        wait_for(lambda: os.path.exists(entry), "the autostart entry")
        wait_for(lambda: switch.checked and switch.sensitive, "the switch on and usable")
        stop_with(proc, signal.SIGTERM)
    with open(entry) as f:
        lines = f.read().split("\n")
    check(lines[4] == 'Exec="%s" --background' % installed.replace("%", "%%") and len(lines) == 10 and lines[9] == "",
          "entry: %r" % lines)
    check(os.stat(entry).st_mode & 0o777 == 0o644, "the entry is not 0644")
    valid = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
    check(valid.returncode == 0, "the entry is not valid: " + valid.stdout + valid.stderr)
    command = entry_command(entry)
    check(command == [installed, "--background"], "the entry starts %r" % command)
    with open(os.path.join(data, "linux-ui.json")) as f:
        check(json.load(f)["autostart"] is True, "the preference does not say on")

    # What the login session does with the entry: signed in, the program
    # syncs with no window (it takes in a file added meanwhile); signed
    # out, it quits at once.
    late = os.path.join(docs, "late.txt")
    with open(late, "w") as f:
        f.write("added while the program was not running")
    os.utime(late, (time.time() - 60, time.time() - 60))

    def indexed():
        try:
            with open(os.path.join(data, "index", "docs-1.json")) as f:
                return "late.txt" in f.read()
        except FileNotFoundError:
            return False
    with running(*command[1:], "--data", data, env=env, program=command[0]) as proc:
        wait_for(lambda: log_lines(data).count(started_line(data)) == 2, "the start from the entry")
        wait_for(indexed, "the file added meanwhile in the folder's index")
        check(proc.poll() is None, "the start from the entry ended while signed in")
        # GTK joins the accessibility tree with its first window.
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            check(APP_ID not in [a.name for a in dogtail().root.applications()], "the start from the entry shows a window")
            time.sleep(0.1)
        stop_with(proc, signal.SIGTERM)
    out = os.path.join(tmp, "out")
    proc = start(*command[1:], "--data", out, env=env, program=command[0])
    check(finish(proc) == 0, "a signed-out start from the entry did not end with status 0")
    check(log_lines(out) == [started_line(out), "Quillmoor stopped"], "log: %r" % log_lines(out))

    # The next start shows the switch on; turning it off removes the entry,
    # and the start after that shows it off.
    with running("--data", data, env=env, program=installed) as proc:
        switch = login_switch(app_node())
        wait_for(lambda: switch.checked, "the switch on after a restart")
        switch.doActionNamed("toggle")
        wait_for(lambda: not os.path.exists(entry), "the entry removed")
        wait_for(lambda: not switch.checked and switch.sensitive, "the switch off and usable")
        stop_with(proc, signal.SIGTERM)
    with running("--data", data, env=env, program=installed) as proc:
        check(not login_switch(app_node()).checked, "the switch is on after it was turned off")
        stop_with(proc, signal.SIGTERM)

HERE = os.path.dirname(os.path.abspath(__file__))


@contextlib.contextmanager
def test_provider(tmp):
    """The test OpenID provider (tests/support); gives its directory, where
    it wrote providers.json (the program's) and service.json (the service's)."""
    d = os.path.join(tmp, "provider")
    out = os.path.join(tmp, "provider.out")
    with open(out, "w") as f:
        proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "../support/test_provider.py"), "--dir", d],
                                stdout=f, stderr=subprocess.STDOUT)
    try:
        wait_for(lambda: "listening on" in open(out).read(), "the test provider")
        yield d
    finally:
        proc.terminate()
        proc.wait()


def scripted_browser(tmp):
    """Makes the scripted browser the desktop's handler of http addresses.
    While the file `hold` exists it only notes the address it was given."""
    apps = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    script = os.path.join(tmp, "browser.sh")
    with open(script, "w") as f:
        f.write('#!/bin/sh\necho "$1" >>"%s/opened"\n[ -e "%s/hold" ] && exit 0\n'
                'exec /usr/bin/python3 "%s" "$1" >>"%s/pages" 2>&1\n'
                % (tmp, tmp, os.path.join(HERE, "../support/scripted_browser.py"), tmp))
    os.chmod(script, 0o755)
    with open(os.path.join(apps, "qlm-test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % script)
    with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=qlm-test-browser.desktop\n"
                "x-scheme-handler/https=qlm-test-browser.desktop\n")
    return os.path.join(tmp, "hold"), os.path.join(tmp, "opened")


def user_signs_in_with_a_provider_in_the_browser(tmp):
    with test_provider(tmp) as prov:
        out = os.path.join(tmp, "service.out")
        with open(out, "w") as f:
            svc = subprocess.Popen([SERVICE, "--listen", "127.0.0.1:0", "--data", os.path.join(tmp, "svc"),
                                    "--config", os.path.join(prov, "service.json")], stdout=f,
                                   stderr=subprocess.STDOUT)
        try:
            wait_for(lambda: "listening on" in open(out).read(), "the service")
            url = re.search(r"listening on (\S+)", open(out).read()).group(1)
            env = app_env()
            env["QLM_ACCOUNT"] = url
            env["QLM_PROVIDERS"] = os.path.join(prov, "providers.json")
            hold, opened = scripted_browser(tmp)
            data = os.path.join(tmp, "desk")
            with running("--data", data, "--service", url, env=env) as proc:
                app = app_node()
                for name in ("Google", "Apple", "Microsoft"):
                    wait_for(lambda: button(app, "Continue with " + name) is not None, "the %s button" % name)
                # The browser only notes the address: the page waits; Cancel
                # returns to the buttons.
                open(hold, "w").close()
                button(app, "Continue with Google").doActionNamed("click")
                wait_for(lambda: has_label(app, "Finish signing in with Google in your browser."), "the waiting view")
                wait_for(lambda: os.path.exists(opened), "the browser to be opened")
                screenshot("program-sign-in-waiting.png")
                button(app, "Cancel").doActionNamed("click")
                # The core ended the flow: its page on this computer closes.
                # (Hidden stack pages keep their size in the tree, so the
                # view's change is not read from there.)
                first = open(opened).read().split()[0]

                def page_closed():
                    try:
                        urllib.request.urlopen(first, timeout=5)
                    except urllib.error.HTTPError:
                        return False
                    except OSError:
                        return True
                    return False
                wait_for(page_closed, "the cancelled sign-in's page to close")
                screenshot("program-sign-in-cancelled.png")
                # Now the browser follows the address: the window moves on.
                os.remove(hold)
                button(app, "Continue with Microsoft").doActionNamed("click")
                wait_for(lambda: has_label(app, "Recovered files"), "the main view after signing in")
                screenshot("program-signed-in-with-provider.png")
                stop_with(proc, signal.SIGTERM)
        finally:
            svc.terminate()
            svc.wait()


CASES = [
    version_prints_and_touches_nothing,
    foreground_start_shows_welcome_and_quits_on_sigterm,
    background_start_signed_out_quits_and_rotates_the_log,
    background_start_signed_in_stays_without_window,
    core_that_cannot_start_shows_the_error,
    data_folder_used_by_qlm_run_shows_who_holds_it,
    user_adds_a_folder_and_restores_a_recovered_file,
    start_at_login_from_the_account_page,
    user_signs_in_with_a_provider_in_the_browser,
]
LAN_CASES = [
    user_signs_in_by_email_and_sees_the_other_computer,
]


def main():
    bus = start_accessibility()
    failed = skipped = 0
    try:
        only = os.environ.get("QLM_GUI_CASE")  # one case by name, when trying one out
        for case in [c for c in (LAN_CASES if LAN_RUN else CASES) if not only or c.__name__ == only]:
            with tempfile.TemporaryDirectory(prefix="qlm-gui-") as tmp:
                try:
                    case(tmp)
                    print("ok   %s" % case.__name__, flush=True)
                except Skipped as e:
                    skipped += 1
                    print("skip %s: %s" % (case.__name__, e), flush=True)
                except Failed as e:
                    failed += 1
                    print("FAIL %s: %s" % (case.__name__, e), flush=True)
    finally:
        bus.terminate()
        bus.wait()
    # 77: CTest's skip code (SKIP_RETURN_CODE), so a flow that could not
    # run is never counted as passed.
    return 1 if failed else 77 if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
