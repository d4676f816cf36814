#!/usr/bin/env python3
"""Starts of the installed program with file arguments, several at once, as a user makes them.

Usage: single_instance.py channel|new-user|sessions|race|stale <built program> <source checkout>
       <project_file_tool>

Each process gets a home of its own; all share one temporary runtime folder, where the
single-instance channel of the login session lives. Run on an X display (xvfb-run -a), with the
installed layout and the window manager of first_start.py.

channel: a start with a file writes its request as UTF-8 to a running instance; without one it
is the first of the session and opens its file at once (its log says so, it never waits for an
answer); a second and a third start hand their files over and exit 0 well within the 5 s a sender
retries, without building a window; a client of another user cannot connect (only as root, else skipped with the reason).

new-user: "orvs plant.lorv" shows the project, a second "orvs other.lorv" makes the first window
show other.lorv, Ctrl+S saves it, Alt+F4 closes without a question, and the recent list holds
both, newest first.

sessions: starts whose runtime folder or display differ belong to other login sessions: each
opens its file in a window of its own, and a third start hands over only within its session.

race: two starts with a file each at the same moment end in one window that holds both files.

stale: the socket and the lock left by an instance that was killed cost a later start no wait.

Exits 0 when every check holds, 77 when a tool is missing.
"""
import hashlib
import json
import os
import signal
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
from wm_keys import press_alt_f4  # noqa: E402

IPC_SERVER_NAME = "ORVS.Vornhelm.Desktop.1.IPC"
# A start that found no instance to take its files would retry for 5 s; a handing start that
# ends well before that was answered at its first attempts, however loaded the machine is.
HANDOVER_LIMIT_S = 4.5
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


def channel_path(runtime, display, env):
    """The channel of the login session, named as the program names it: IPC_SERVER_NAME and
    16 hex digits of the SHA-256 of the user, the runtime folder and the displays."""
    user = env["USER"] if "USER" in env else env.get("USERNAME", "")
    identity = "".join(part + "\n" for part in
                       (user, runtime, env.get("WAYLAND_DISPLAY", ""), display))
    tag = hashlib.sha256(identity.encode("utf-8")).hexdigest()[:16]
    return os.path.join(runtime, IPC_SERVER_NAME + "." + tag)


class Setup:
    def __init__(self, program, checkout, tool, root):
        self.root = root
        # Another user must get as far as the runtime folder (see check_other_user_refused).
        os.chmod(root, 0o711)
        self.program = make_layout(program, checkout, os.path.join(root, "install"))
        self.runtime = os.path.join(root, "run")
        os.makedirs(self.runtime)
        os.chmod(self.runtime, 0o700)
        self.channel = channel_path(self.runtime, os.environ.get("DISPLAY", ""), os.environ)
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

    def start(self, user, *arguments, **overrides):
        errors = open(os.path.join(self.root, "errors-" + user), "w+b")
        env = dict(self.env(user), **overrides)
        process = subprocess.Popen([self.program, *arguments], env=env,
                                   cwd=self.files, stdout=subprocess.DEVNULL, stderr=errors)
        process.errors = errors
        return process

    def log_text(self):
        """The diagnostics log beside the installed program, which every start writes."""
        path = os.path.join(os.path.dirname(self.program), "orvs.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as log_file:
            return log_file.read()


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


def hand_over(setup, user, path, **overrides):
    """Starts the program with one file while an instance runs; it must leave within the limit,
    with status 0, without a main window and without writing settings."""
    env = dict(setup.env(user), **overrides)
    started = time.monotonic()
    process = setup.start(user, path, **overrides)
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
    press_alt_f4(process, window, env)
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


FIRST_LINE = "Single instance: first of this session, files opened here"
HANDING_LINE = "Single instance: the session lock is held, handing the files over"


def lines_since(setup, offset):
    return setup.log_text()[offset:].splitlines()


def check_first_of_session(setup, offset, what):
    """The start logged that it is the first of its session and never waited for an answer."""
    lines = lines_since(setup, offset)
    check(any(line.endswith(FIRST_LINE) for line in lines),
          "%s did not take the session lock: %r" % (what, lines[-10:]))
    check(not any(line.endswith(HANDING_LINE) for line in lines),
          "%s waited for another instance: %r" % (what, lines[-10:]))


def stop(process):
    if process.poll() is None:
        process.kill()
        process.wait()


def run_channel(setup, env):
    check_request_bytes(setup)

    offset = len(setup.log_text())
    started = time.monotonic()
    first = setup.start("first", setup.file("plant.lorv"))
    try:
        seen = set()
        window, shown = wait_for_title(first, env, is_main_window, seen)
        check_first_of_session(setup, offset, "a start with a file and no instance")
        print("start_without_instance_s: %.2f" % (shown - started))

        check_other_user_refused(setup)
        print("handover_s: %.2f" % hand_over(setup, "second", setup.file("other.lorv")))
        print("handover_third_s: %.2f" % hand_over(setup, "third", setup.file("план.lorv")))
        close_with_alt_f4(first, window, env)
    finally:
        stop(first)


def run_sessions(setup, env):
    """The same user in other login sessions: another display name (":N.0" names the same X
    server as ":N" but is another session's value) or another runtime folder."""
    display = env["DISPLAY"]
    other_runtime = os.path.join(setup.root, "run-other")
    os.makedirs(other_runtime, mode=0o700)
    sessions = [("a", {}), ("b", {"DISPLAY": display + ".0"}),
                ("c", {"XDG_RUNTIME_DIR": other_runtime})]
    names = ("plant.lorv", "other.lorv", "план.lorv")
    running = []
    try:
        for (user, overrides), name in zip(sessions, names):
            offset = len(setup.log_text())
            process = setup.start(user, setup.file(name), **overrides)
            running.append(process)
            window, _ = wait_for_title(process, env, lambda title, n=name: title == n + WORKSPACE,
                                       set())
            process.window = window
            check_first_of_session(setup, offset, "the start in session %s" % user)
        # A later start in session b hands over to b's window only.
        hand_over(setup, "b2", setup.file("plant.lorv"), DISPLAY=display + ".0")
        wait_for_title(running[1], env, lambda title: title == "plant.lorv" + WORKSPACE, set())
        for process, name in zip(running, names):
            if process is running[1]:
                continue
            titles = [title for _, title in window_names(process.pid, env)]
            check(name + WORKSPACE in titles, "another session's window changed: %r" % titles)
        for process in running:
            close_with_alt_f4(process, process.window, env)
    finally:
        for process in running:
            stop(process)


def run_race(setup, env):
    """Two starts at the same moment: one window, both files open in it."""
    plant, other = setup.file("plant.lorv"), setup.file("other.lorv")
    starts = [setup.start("one", plant), setup.start("two", other)]
    try:
        deadline = time.monotonic() + WINDOW_TIMEOUT_S
        while time.monotonic() < deadline and all(p.poll() is None for p in starts):
            time.sleep(0.05)
        ended = [p for p in starts if p.poll() is not None]
        check(len(ended) == 1, "neither start handed its file over")
        check(ended[0].returncode == 0, "the handing start ended with status %s: %s"
              % (ended[0].returncode, errors_of(ended[0])))
        survivor = next(p for p in starts if p.poll() is None)
        user = "one" if survivor is starts[0] else "two"
        seen = set()
        window, _ = wait_for_title(survivor, env, is_main_window, seen)
        # The second file opens once the first load is done; the recent list records both.
        wanted = {"plant.lorv" + WORKSPACE, "other.lorv" + WORKSPACE}
        deadline = time.monotonic() + WINDOW_TIMEOUT_S
        while time.monotonic() < deadline:
            for _, title in window_names(survivor.pid, env):
                seen.add(title)
            if len(recent_after_open(setup, user)) == 2 or seen >= wanted:
                break
            time.sleep(0.1)
        close_with_alt_f4(survivor, window, env)
        recent = recent_projects(setup, user)
        check(sorted(recent[:2]) == sorted([os.path.realpath(plant), os.path.realpath(other)]),
              "the one window did not open both files: recent %r, titles %r" % (recent, seen))
    finally:
        for process in starts:
            stop(process)


def recent_after_open(setup, user):
    try:
        return recent_projects(setup, user)
    except Failure:
        return []


def run_stale(setup, env):
    """A killed instance leaves its socket and its lock behind; neither makes a start wait."""
    killed = setup.start("killed", setup.file("plant.lorv"))
    try:
        wait_for_title(killed, env, is_main_window, set())
        killed.send_signal(signal.SIGKILL)
        killed.wait(timeout=30)
    finally:
        stop(killed)
    check(os.path.exists(setup.channel), "the killed instance left no socket behind")
    check(os.path.exists(setup.channel + ".lock"), "the killed instance left no lock behind")
    offset = len(setup.log_text())
    started = time.monotonic()
    later = setup.start("later", setup.file("other.lorv"))
    try:
        window, shown = wait_for_title(later, env, is_main_window, set())
        check_first_of_session(setup, offset, "the start after a killed instance")
        print("start_after_killed_instance_s: %.2f" % (shown - started))
        print("handover_after_stale_s: %.2f" % hand_over(setup, "second", setup.file("план.lorv")))
        close_with_alt_f4(later, window, env)
    finally:
        stop(later)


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


MODES = {"channel": run_channel, "new-user": run_new_user, "sessions": run_sessions,
         "race": run_race, "stale": run_stale}


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in MODES:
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
            MODES[mode](setup, setup.base_env)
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
