#!/usr/bin/env python3
"""Starts of the installed program with file arguments, several at once, as a user makes them.

Usage: single_instance.py channel|new-user <built program> <source checkout> <project_file_tool>

Each process gets a home of its own; all share one temporary runtime folder, where the
single-instance channel lives. Run on an X display (xvfb-run -a), with the installed layout and
the window manager of first_start.py.

channel: a start with a file writes its request as UTF-8 to a running instance; without one it
goes on after about 5 s and shows its window; a second and a third
start hand their files over and exit 0 within 1 s without building a window; a client of
another user cannot connect (only as root, else skipped with the reason).

new-user: "orvs plant.lorv" shows the project, a second "orvs other.lorv" makes the first window
show other.lorv, Ctrl+S saves it, Alt+F4 closes without a question, and the recent list holds
both, newest first.

Exits 0 when every check holds, 77 when a tool is missing.
"""
import json
import os
import shutil
import socket
import string
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from first_start import (SKIPPED, TOOLS, Failure, check, make_layout,  # noqa: E402
                         read_settings, run_quiet, start_window_manager, window_names)

IPC_SERVER_NAME = "ORVS.Vornhelm.Desktop.1.IPC"
SENDER_WAIT_S = 5.0
HANDOVER_LIMIT_S = 1.0
WINDOW_TIMEOUT_S = 60
WORKSPACE = " - ORVS-L [Рабочая область]"
NOBODY = "65534"

# Exit 0 when the connect succeeds, 3 when the system refuses it for lack of permission.
CONNECT_PROBE = """
import socket, sys
client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    client.connect(sys.argv[1])
except PermissionError:
    sys.exit(3)
"""


class Setup:
    def __init__(self, program, checkout, tool, root):
        self.root = root
        # Another user must get as far as the runtime folder (see check_other_user_refused).
        os.chmod(root, 0o711)
        self.program = make_layout(program, checkout, os.path.join(root, "install"))
        self.runtime = os.path.join(root, "run")
        os.makedirs(self.runtime)
        os.chmod(self.runtime, 0o700)
        self.channel = os.path.join(self.runtime, IPC_SERVER_NAME)
        self.files = os.path.join(root, "files")
        os.makedirs(self.files)
        for name in ("plant.lorv", "other.lorv", "план.lorv"):
            subprocess.run([tool, self.file(name), "3"], check=True, timeout=60)
        self.base_env = {key: value for key, value in os.environ.items()
                         if not key.startswith(("XDG_", "QT_", "ORVS_"))}
        self.base_env.update(XDG_RUNTIME_DIR=self.runtime, QT_QPA_PLATFORM="xcb",
                             PYTHONDONTWRITEBYTECODE="1", LANG="C.UTF-8")
        self.base_env.pop("PYTHONPATH", None)

    def file(self, name):
        return os.path.join(self.files, name)

    def env(self, user):
        home = os.path.join(self.root, "home-" + user)
        os.makedirs(os.path.join(home, ".config"), exist_ok=True)
        env = dict(self.base_env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        return env

    def settings_path(self, user):
        return os.path.join(self.root, "home-" + user, ".config", "ORVS", "Desktop.conf")

    def start(self, user, *arguments):
        errors = open(os.path.join(self.root, "errors-" + user), "w+b")
        process = subprocess.Popen([self.program, *arguments], env=self.env(user),
                                   cwd=self.files, stdout=subprocess.DEVNULL, stderr=errors)
        process.errors = errors
        return process


def errors_of(process):
    process.errors.seek(0)
    return process.errors.read().decode("utf-8", "replace")[-2000:]


def is_main_window(title):
    # The splash carries the bare application name.
    return " - ORVS-L [" in title


def wait_for_title(process, env, wanted, seen):
    """Polls the process's window titles until one satisfies `wanted`; every title goes to
    `seen`. Gives the window id and the time it was first seen."""
    deadline = time.monotonic() + WINDOW_TIMEOUT_S
    while time.monotonic() < deadline:
        check(process.poll() is None, "the program ended (status %s): %s"
              % (process.returncode, errors_of(process)))
        for window, name in window_names(process.pid, env):
            seen.add(name)
            if wanted(name):
                return window, time.monotonic()
        time.sleep(0.05)
    raise Failure("no wanted window within %d s; titles seen: %r" % (WINDOW_TIMEOUT_S, seen))


def hand_over(setup, user, path):
    """Starts the program with one file while an instance runs; it must leave within the limit,
    with status 0, without a main window and without writing settings."""
    env = setup.env(user)
    started = time.monotonic()
    process = setup.start(user, path)
    titles = set()
    while process.poll() is None and time.monotonic() - started < 10:
        titles.update(name for _, name in window_names(process.pid, env))
        time.sleep(0.1)
    took = time.monotonic() - started
    if process.poll() is None:
        process.kill()
        process.wait()
        raise Failure("a start with %s did not leave within 10 s" % path)
    check(process.returncode == 0, "the handing start ended with status %s: %s"
          % (process.returncode, errors_of(process)))
    check(took < HANDOVER_LIMIT_S, "the handing start took %.2f s" % took)
    check(not any(is_main_window(name) for name in titles),
          "the handing start showed %r" % titles)
    check(not os.path.exists(setup.settings_path(user)), "the handing start built a window")
    return took


def check_request_bytes(setup):
    """A raw server in the channel's place receives the request of a start."""
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(setup.channel)
    server.listen(1)
    server.settimeout(20)
    path = setup.file("план.lorv")
    process = setup.start("raw", path)
    try:
        connection, _ = server.accept()
        connection.settimeout(10)
        received = b""
        while True:
            piece = connection.recv(65536)
            if not piece:
                break
            received += piece
        connection.close()
        process.wait(timeout=20)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        server.close()
        os.unlink(setup.channel)
    check(process.returncode == 0, "the start with a raw server ended with status %s"
          % process.returncode)
    check("план".encode("utf-8") in received and b"\\u" not in received,
          "the request is not plain UTF-8: %r" % received)
    check(json.loads(received.decode("utf-8")) == {"paths": [os.path.realpath(path)]},
          "the request reads %r" % received)


def check_other_user_refused(setup):
    if os.geteuid() != 0:
        print("SKIPPED the other-user client: setpriv to nobody needs root, this runs as uid %d"
              % os.geteuid())
        return
    if shutil.which("setpriv") is None:
        print("SKIPPED the other-user client: setpriv is missing")
        return
    # The folder lets nobody through, so that the channel's own permissions decide.
    os.chmod(setup.runtime, 0o711)
    control = os.path.join(setup.runtime, "control")
    open_server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        open_server.bind(control)
        os.chmod(control, 0o777)
        open_server.listen(1)

        def probe(path):
            return subprocess.run(
                ["setpriv", "--reuid=" + NOBODY, "--regid=" + NOBODY, "--clear-groups",
                 sys.executable, "-c", CONNECT_PROBE, path],
                capture_output=True, text=True, timeout=30)
        reached = probe(control)
        check(reached.returncode == 0, "nobody cannot reach an open socket either: %s"
              % reached.stderr)
        refused = probe(setup.channel)
        check(refused.returncode == 3, "another user's client was not refused (status %s): %s"
              % (refused.returncode, refused.stderr))
    finally:
        open_server.close()
        os.unlink(control)
        os.chmod(setup.runtime, 0o700)


def close_with_alt_f4(process, window, env):
    """Alt+F4 on the window; the program must end with status 0 and show no other window."""
    run_quiet(["xdotool", "windowactivate", "--sync", window], env)
    time.sleep(0.3)
    run_quiet(["xdotool", "key", "--clearmodifiers", "alt+F4"], env)
    titles = set()
    deadline = time.monotonic() + 60
    while process.poll() is None and time.monotonic() < deadline:
        titles.update(name for _, name in window_names(process.pid, env))
        time.sleep(0.05)
    if process.poll() is None:
        process.kill()
        process.wait()
        raise Failure("the program did not end within 60 s of Alt+F4; titles %r" % titles)
    check(process.returncode == 0, "the program ended with status %s: %s"
          % (process.returncode, errors_of(process)))
    return titles


def run_channel(setup, env):
    check_request_bytes(setup)

    started = time.monotonic()
    first = setup.start("first", setup.file("plant.lorv"))
    try:
        seen = set()
        window, shown = wait_for_title(first, env, is_main_window, seen)
        waited = shown - started
        check(waited >= SENDER_WAIT_S - 0.5, "the start went on after %.2f s" % waited)
        print("start_without_instance_s: %.2f" % waited)

        check_other_user_refused(setup)
        print("handover_s: %.2f" % hand_over(setup, "second", setup.file("other.lorv")))
        print("handover_third_s: %.2f" % hand_over(setup, "third", setup.file("план.lorv")))
        close_with_alt_f4(first, window, env)
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()


def qsettings_text(value):
    """A text as QSettings writes it into its INI file: parts in double quotes, backslash
    escapes."""
    out, i = [], 0
    while i < len(value):
        c = value[i]
        if c == '"':
            i += 1
        elif c == "\\" and i + 1 < len(value):
            following = value[i + 1]
            if following == "x":
                end = i + 2
                while end < len(value) and value[end] in string.hexdigits:
                    end += 1
                out.append(chr(int(value[i + 2:end], 16)))
                i = end
            else:
                out.append({"n": "\n", "t": "\t", "r": "\r", "0": "\0"}.get(following,
                                                                             following))
                i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def recent_projects(setup, user):
    general = read_settings(setup.settings_path(user))["General"]
    return json.loads(qsettings_text(general.get("recent_projects", "[]")))


def run_new_user(setup, env):
    plant, other = setup.file("plant.lorv"), setup.file("other.lorv")
    first = setup.start("first", plant)
    try:
        seen = set()
        window, _ = wait_for_title(first, env, lambda name: name == "plant.lorv" + WORKSPACE,
                                   seen)
        hand_over(setup, "second", other)
        wait_for_title(first, env, lambda name: name == "other.lorv" + WORKSPACE, seen)

        before = os.stat(other).st_mtime_ns
        time.sleep(0.05)
        run_quiet(["xdotool", "windowactivate", "--sync", window], env)
        time.sleep(0.3)
        run_quiet(["xdotool", "key", "--clearmodifiers", "ctrl+s"], env)
        deadline = time.monotonic() + 30
        while os.stat(other).st_mtime_ns == before and time.monotonic() < deadline:
            time.sleep(0.05)
        check(os.stat(other).st_mtime_ns != before, "Ctrl+S did not write other.lorv")

        titles = close_with_alt_f4(first, window, env)
        check(titles <= seen | {"other.lorv" + WORKSPACE},
              "closing showed another window: %r" % (titles - seen))
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
    recent = recent_projects(setup, "first")
    check(recent[:2] == [os.path.realpath(other), os.path.realpath(plant)],
          "the recent list is %r" % recent)


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ("channel", "new-user"):
        sys.exit(__doc__)
    mode = sys.argv[1]
    program, checkout, tool = (os.path.abspath(argument) for argument in sys.argv[2:])
    missing = [name for name in TOOLS if shutil.which(name) is None]
    if missing:
        print("SKIPPED: missing %s (scripts/install-deps.sh installs them)" % ", ".join(missing))
        return SKIPPED
    check("DISPLAY" in os.environ, "no DISPLAY: run under xvfb-run -a")
    with tempfile.TemporaryDirectory(prefix="orvs-instance-") as root:
        setup = Setup(program, checkout, tool, root)
        manager = start_window_manager(setup.base_env)
        try:
            (run_channel if mode == "channel" else run_new_user)(setup, setup.base_env)
        finally:
            manager.terminate()
            manager.wait(timeout=10)
    print("%s: ok" % mode)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print("FAILED: %s" % failure)
        sys.exit(1)
