#!/usr/bin/env python3
"""Runs a test program against the desktop's credential store, in private folders of its own.

--keyring: inside a private D-Bus session (dbus-run-session) with a GNOME Keyring daemon whose
login keyring is unlocked with a random password; the daemon is ended with the program.
--no-bus: with no session bus and no display, as on a machine without a desktop session.
--silent-bus: inside a private D-Bus session with no secret service; the program registers one
that never answers.

Exits with 77 (skipped) when the tools of the keyring mode are missing.
"""

import os
import secrets
import shutil
import subprocess
import sys
import tempfile

# The daemon reads the keyring password on its standard input, which is closed for the program.
SESSION_SCRIPT = r"""
exec 3<&0
gnome-keyring-daemon --foreground --unlock --components=secrets <&3 3<&- >/dev/null 2>&1 &
keyring=$!
exec 3<&-
"$@" </dev/null
status=$?
kill "$keyring" 2>/dev/null
wait "$keyring" 2>/dev/null
exit $status
"""


def private_environment(base):
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(name, None)
    for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        path = os.path.join(base, name.lower())
        os.makedirs(path, mode=0o700)
        env[name] = path
    return env


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("--keyring", "--no-bus", "--silent-bus"):
        print("usage: run_with_keyring.py --keyring|--no-bus|--silent-bus PROGRAM [ARG...]",
              file=sys.stderr)
        return 2
    mode, command = sys.argv[1], sys.argv[2:]
    with tempfile.TemporaryDirectory(prefix="orvs-keyring-") as base:
        env = private_environment(base)
        if mode == "--no-bus":
            env["ORVS_TEST_CREDENTIAL_STORE"] = "none"
            return subprocess.run(command, env=env, check=False).returncode
        tools = ["dbus-run-session"] + (["gnome-keyring-daemon"] if mode == "--keyring" else [])
        missing = [tool for tool in tools if shutil.which(tool) is None]
        if missing:
            print("skipped: not installed: " + ", ".join(missing))
            return 77
        if mode == "--silent-bus":
            env["ORVS_TEST_CREDENTIAL_STORE"] = "silent"
            return subprocess.run(["dbus-run-session", "--", *command], env=env,
                                  stdin=subprocess.DEVNULL, check=False).returncode
        env["ORVS_TEST_CREDENTIAL_STORE"] = "keyring"
        session = subprocess.Popen(
            ["dbus-run-session", "--", "sh", "-c", SESSION_SCRIPT, "sh", *command],
            env=env, stdin=subprocess.PIPE)
        session.stdin.write(secrets.token_hex(16).encode())
        session.stdin.close()
        return session.wait()


if __name__ == "__main__":
    sys.exit(main())
