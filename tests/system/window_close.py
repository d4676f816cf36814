#!/usr/bin/env python3
"""Closing the main window through the window manager ends the program, as a user closes it.

Usage: window_close.py <built program> <source checkout> <project_file_tool>

Run on an X display (xvfb-run -a), with the installed layout and the window manager of
first_start.py. The program opens a project with the Logs panel shown (as the user left it last
time); once with no other window, once with the help window (F1) and the project search window
open. Each time Alt+F4 on the main window must end the process with status 0, the diagnostics log
must end with its closing line, and the stored preferences must still show the Logs panel.

Exits 0 when every check holds, 77 when a tool is missing.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from first_start import (SKIPPED, TOOLS, Failure, check, make_layout,  # noqa: E402
                         read_settings, run_quiet, start_window_manager, window_names)
from waits import until  # noqa: E402
from wm_keys import press_alt_f4  # noqa: E402

WINDOW_TIMEOUT_S = 60
# Generous for a loaded machine; a program that does not end never gets there.
EXIT_TIMEOUT_S = 20
WORKSPACE = "plant.lorv - ORVS-L [Рабочая область]"
CLOSING_LINE = "[INFO] ORVS-L process exiting"


def wait_for_windows(process, env, wanted, what):
    deadline = time.monotonic() + WINDOW_TIMEOUT_S
    seen = []
    while time.monotonic() < deadline:
        check(process.poll() is None, "the program ended (status %s)" % process.returncode)
        seen = window_names(process.pid, env)
        found = wanted(seen)
        if found:
            return found
        time.sleep(0.1)
    raise Failure("no %s within %d s; windows seen: %r" % (what, WINDOW_TIMEOUT_S, seen))


def geometry(window, env):
    found = run_quiet(["xdotool", "getwindowgeometry", "--shell", window], env).stdout
    values = dict(line.split("=", 1) for line in found.split() if "=" in line)
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def open_help_and_search(process, window, env):
    """F1 opens the help window; the Search button at the foot of the explorer opens the search
    window. The button lies at the foot of the left dock, above the Logs panel: tried
    upwards from the bottom of the window."""
    run_quiet(["xdotool", "windowactivate", "--sync", window], env)
    time.sleep(0.3)
    run_quiet(["xdotool", "key", "--clearmodifiers", "F1"], env)
    wait_for_windows(process, env, lambda seen: len(seen) >= 2, "help window")
    before = {name for _, name in window_names(process.pid, env)}
    x, y, _, height = geometry(window, env)
    for rise in range(20, 460, 8):
        run_quiet(["xdotool", "windowactivate", "--sync", window], env)
        run_quiet(["xdotool", "mousemove", str(x + 40), str(y + height - rise), "click", "1"],
                  env)
        time.sleep(0.3)
        names = {name for _, name in window_names(process.pid, env)}
        if names - before:
            return names
    raise Failure("the search window did not open; windows %r" % before)


def active_window(env):
    found = run_quiet(["xdotool", "getactivewindow"], env).stdout.strip()
    return found or None


def activate(window, env):
    """Makes the window the active one, as the window manager sees it, so that the key goes to
    it and not to whichever window a busy manager still had active."""
    def active():
        run_quiet(["xdotool", "windowactivate", "--sync", window], env)
        return active_window(env) == window

    check(until(active, WINDOW_TIMEOUT_S, 0.2),
          "the window %s never became active; active: %s" % (window, active_window(env)))


def close_and_wait(process, window, env, how, log_path):
    activate(window, env)
    time.sleep(0.3)
    started = time.monotonic()
    if how == "alt+F4":
        press_alt_f4(process, window, env, EXIT_TIMEOUT_S)
    else:
        run_quiet(["xdotool", "windowclose", window], env)
    try:
        _, errors = process.communicate(timeout=EXIT_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        with open(log_path, encoding="utf-8", errors="replace") as log_file:
            log = log_file.read()
        raise Failure("the program did not end within %d s of %s; windows left: %r, active "
                      "window %s; the log ends:\n%s"
                      % (EXIT_TIMEOUT_S, how, window_names(process.pid, env), active_window(env),
                         log[-1500:]))
    took = time.monotonic() - started
    check(process.returncode == 0, "the program ended with status %s: %s"
          % (process.returncode, errors.decode("utf-8", "replace")[-2000:]))
    return took


def seed_settings(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as settings:
        settings.write("[General]\npanel_bottom_visible=true\nui_language=ru\n")


def one_close(installed, project, env, root, settings_path, how, with_aux):
    seed_settings(settings_path)
    log_path = os.path.join(os.path.dirname(installed), "orvs.log")
    process = subprocess.Popen([installed, project], env=env, cwd=root,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        window = wait_for_windows(
            process, env,
            lambda seen: next((w for w, name in seen if name == WORKSPACE), None),
            "main window titled %r" % WORKSPACE)
        if with_aux:
            names = open_help_and_search(process, window, env)
            check(len(names) >= 3, "not three windows open: %r" % names)
        took = close_and_wait(process, window, env, how, log_path)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    with open(log_path, encoding="utf-8", errors="replace") as log_file:
        log = log_file.read()
    check(log.rstrip("\n").endswith(CLOSING_LINE),
          "the log does not end with the closing line:\n" + log[-1000:])
    general = read_settings(settings_path)["General"]
    check(general.get("panel_bottom_visible") == "true",
          "the Logs panel was not stored as shown: %r" % general.get("panel_bottom_visible"))
    check(general.get("window_state", "").startswith("@ByteArray("),
          "the dock layout was not stored")
    return took


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    program, checkout, tool = (os.path.abspath(argument) for argument in sys.argv[1:])
    missing = [name for name in TOOLS if shutil.which(name) is None]
    if missing:
        print("SKIPPED: missing %s (scripts/install-deps.sh installs them)" % ", ".join(missing))
        return SKIPPED
    check("DISPLAY" in os.environ, "no DISPLAY: run under xvfb-run -a")
    with tempfile.TemporaryDirectory(prefix="orvs-close-") as root:
        installed = make_layout(program, checkout, os.path.join(root, "install"))
        project = os.path.join(root, "plant.lorv")
        subprocess.run([tool, project, "3"], check=True, timeout=60)
        home = os.path.join(root, "home")
        runtime = os.path.join(root, "run")
        os.makedirs(runtime, mode=0o700)
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("XDG_", "QT_", "ORVS_"))}
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_RUNTIME_DIR=runtime, QT_QPA_PLATFORM="xcb",
                   PYTHONDONTWRITEBYTECODE="1", LANG="C.UTF-8")
        env.pop("PYTHONPATH", None)
        settings_path = os.path.join(home, ".config", "ORVS", "Desktop.conf")
        manager = start_window_manager(env)
        try:
            for how, with_aux, figure in (
                    ("alt+F4", False, "close_alt_f4_s"),
                    ("alt+F4", True, "close_alt_f4_with_help_and_search_s"),
                    ("windowclose", False, "close_destroyed_s"),
                    ("windowclose", True, "close_destroyed_with_help_and_search_s")):
                took = one_close(installed, project, env, root, settings_path, how, with_aux)
                print("%s: %.2f" % (figure, took))
        finally:
            manager.terminate()
            manager.wait(timeout=10)
    print("window close: ok")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print("FAILED: %s" % failure)
        sys.exit(1)
