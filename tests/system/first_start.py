#!/usr/bin/env python3
"""The program as a user meets it: installed, started twice with an empty home, closed with Alt+F4.

Usage: first_start.py <built program> <source checkout>

Run on an X display (xvfb-run -a). The program is copied into bin/ of a temporary installed
layout whose share/orvs links to the checkout's resources and engine package; the program then
writes its log and its Custom library there. A window manager (openbox) is started so that
Alt+F4 closes the window as a desktop would. Exits 0 when every check holds, 77 when a tool is
missing.
"""
import configparser
import os
import shutil
import subprocess
import sys
import tempfile
import time

from late_libraries import late_among
from wm_keys import press_alt_f4

SKIPPED = 77
WINDOW_TIMEOUT_S = 60
EXIT_TIMEOUT_S = 60
TOOLS = ("openbox", "xdotool", "xprop")

RESOURCE_ENTRIES = ("block_lib", "assets", "player", "help", "VERSION")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


PYTHON_MODULE = "liborvs_python.so"


def make_layout(program, checkout, root):
    bin_dir = os.path.join(root, "bin")
    share = os.path.join(root, "share", "orvs")
    os.makedirs(bin_dir)
    os.makedirs(share)
    installed = os.path.join(bin_dir, os.path.basename(program))
    shutil.copy2(program, installed)
    # the interpreter module the program loads from its own folder
    module = os.path.join(os.path.dirname(program), PYTHON_MODULE)
    if os.path.exists(module):
        shutil.copy2(module, os.path.join(bin_dir, PYTHON_MODULE))
    for name in RESOURCE_ENTRIES:
        os.symlink(os.path.join(checkout, "resources", name), os.path.join(share, name))
    os.symlink(os.path.join(checkout, "python"), os.path.join(share, "python"))
    return installed


def checkout_snapshot(checkout):
    """What git sees in the checkout's resources and engine package, ignored files included."""
    return subprocess.run(
        ["git", "-C", checkout, "status", "--porcelain", "--ignored", "--untracked-files=all",
         "--", "resources", "python"],
        check=True, capture_output=True, text=True).stdout


def run_quiet(args, env, timeout=10):
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)


def start_window_manager(env):
    manager = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        probe = run_quiet(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env)
        if "window id" in probe.stdout:
            return manager
        time.sleep(0.1)
    manager.kill()
    raise Failure("the window manager did not come up")


def window_names(pid, env):
    """(window id, title) of every visible window of the process."""
    found = run_quiet(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], env)
    windows = []
    for window in found.stdout.split():
        name = run_quiet(["xdotool", "getwindowname", window], env)
        if name.returncode == 0:
            windows.append((window, name.stdout.rstrip("\n")))
    return windows


def wait_for_window(process, title, env):
    deadline = time.monotonic() + WINDOW_TIMEOUT_S
    seen = []
    while time.monotonic() < deadline:
        check(process.poll() is None, "the program ended before its window showed (status %s)"
              % process.returncode)
        seen = window_names(process.pid, env)
        for window, name in seen:
            if name == title:
                return window
        time.sleep(0.2)
    raise Failure("no window titled %r within %d s; windows seen: %r"
                  % (title, WINDOW_TIMEOUT_S, seen))


def start_and_close(program, title, env, work):
    process = subprocess.Popen([program], env=env, cwd=work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        window = wait_for_window(process, title, env)
        # The start screen needs none of the libraries loaded at a feature's first use.
        with open("/proc/%d/maps" % process.pid) as maps:
            loaded = late_among({os.path.basename(fields[-1])
                                 for fields in (line.split() for line in maps) if len(fields) == 6})
        check(not loaded, "the start screen has loaded %s" % ", ".join(loaded))
        run_quiet(["xdotool", "windowactivate", "--sync", window], env)
        time.sleep(0.3)
        press_alt_f4(process, window, env, EXIT_TIMEOUT_S)
        try:
            _, errors = process.communicate(timeout=EXIT_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end within %d s of Alt+F4" % EXIT_TIMEOUT_S)
        check(process.returncode == 0, "the program ended with status %s: %s"
              % (process.returncode, errors.decode("utf-8", "replace")[-2000:]))
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def read_settings(path):
    check(os.path.isfile(path), "no settings file at %s" % path)
    parser = configparser.RawConfigParser(strict=False, interpolation=None)
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return parser


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    program, checkout = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        print("SKIPPED: missing %s (scripts/install-deps.sh installs them)" % ", ".join(missing))
        return SKIPPED
    check("DISPLAY" in os.environ, "no DISPLAY: run under xvfb-run -a")

    before = checkout_snapshot(checkout)
    with tempfile.TemporaryDirectory(prefix="orvs-first-start-") as root:
        installed = make_layout(program, checkout, os.path.join(root, "install"))
        home = os.path.join(root, "home")
        config = os.path.join(home, ".config")
        os.makedirs(config)
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("XDG_", "QT_", "ORVS_"))}
        env.update(HOME=home, XDG_CONFIG_HOME=config, QT_QPA_PLATFORM="xcb",
                   PYTHONDONTWRITEBYTECODE="1", LANG="C.UTF-8")
        env.pop("PYTHONPATH", None)
        manager = start_window_manager(env)
        try:
            start_and_close(installed, "bezymyannyj.lorv - ORVS-L [Главная]", env, root)

            log_path = os.path.join(os.path.dirname(installed), "orvs.log")
            check(os.path.isfile(log_path), "no diagnostics log beside the program")
            with open(log_path, encoding="utf-8", errors="replace") as log_file:
                log = log_file.read()
            check("[INFO] ORVS-L process started" in log, "the log lacks the start banner")
            check(log.rstrip("\n").endswith("[INFO] ORVS-L process exiting"),
                  "the log does not end with the closing line:\n" + log[-1000:])

            settings_path = os.path.join(config, "ORVS", "Desktop.conf")
            settings = read_settings(settings_path)
            general = settings["General"] if settings.has_section("General") else {}
            check(general.get("ui_language") == "ru",
                  "ui_language is %r, not 'ru'" % general.get("ui_language"))
            check(general.get("window_geometry", "").startswith("@ByteArray("),
                  "the window geometry was not stored")

            # Only the one line changes; the rest stays as the program wrote it.
            with open(settings_path, encoding="utf-8") as settings_file:
                lines = settings_file.read().split("\n")
            lines = ["ui_language=en" if line == "ui_language=ru" else line for line in lines]
            with open(settings_path, "w", encoding="utf-8") as settings_file:
                settings_file.write("\n".join(lines))
            start_and_close(installed, "untitled.lorv - ORVS-L [Home]", env, root)
            check(read_settings(settings_path)["General"].get("ui_language") == "en",
                  "the English choice was not kept")
        finally:
            manager.terminate()
            manager.wait(timeout=10)
    after = checkout_snapshot(checkout)
    check(before == after, "the program wrote into the checkout:\n" + after)
    print("first start, close and English restart: ok")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print("FAILED: %s" % failure)
        sys.exit(1)
