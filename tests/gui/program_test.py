#!/usr/bin/python3
"""The desktop program as a user or the login session starts it.

Runs under with_display.sh (its own Xvfb display and session bus). Each
case starts the real executable on a fresh data directory and checks its
log, its exit status, the single-instance rules and, through the
accessibility tree (dogtail over AT-SPI), what its windows show.

    program_test.py PATH/TO/quillmoor
"""
import contextlib
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

PROGRAM = sys.argv[1]
APP_ID = "app.quillmoor.QuillmoorPlus"
STAMP = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} ")
LIMIT = 60  # seconds; a bound for a stuck run, not a timing check
ROTATE = 4 * 1024 * 1024


class Failed(Exception):
    pass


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


def log_lines(data):
    """The log's lines without their time stamps (checked on the way)."""
    try:
        with open(os.path.join(data, "qlmplus.log"), encoding="utf-8", errors="replace") as f:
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


def start(*args):
    return subprocess.Popen([PROGRAM, *args], env=app_env())


@contextlib.contextmanager
def running(*args):
    """The program, killed at the end if it still runs."""
    proc = start(*args)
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
        f.write('{"name":"desk","account":{"id":"a1","provider":"email","display":"me@example.com"}}')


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


# ---- cases ------------------------------------------------------------------

def version_prints_and_touches_nothing(tmp):
    data = os.path.join(tmp, "never")
    env = dict(os.environ, QLM_DATA=data)
    env.pop("DISPLAY", None)
    r = subprocess.run([PROGRAM, "--version"], env=env, capture_output=True, text=True, timeout=LIMIT)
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
        wait_for(lambda: started_line(data) in log_lines(data), "the start line")
        check(not os.path.exists(log + ".old"), "a log of exactly 4 MiB was rotated")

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


CASES = [
    version_prints_and_touches_nothing,
    foreground_start_shows_welcome_and_quits_on_sigterm,
    background_start_signed_out_quits_and_rotates_the_log,
    background_start_signed_in_stays_without_window,
    core_that_cannot_start_shows_the_error,
]


def main():
    bus = start_accessibility()
    failed = 0
    try:
        for case in CASES:
            with tempfile.TemporaryDirectory(prefix="qlm-gui-") as tmp:
                try:
                    case(tmp)
                    print("ok   %s" % case.__name__, flush=True)
                except Failed as e:
                    failed += 1
                    print("FAIL %s: %s" % (case.__name__, e), flush=True)
    finally:
        bus.terminate()
        bus.wait()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
