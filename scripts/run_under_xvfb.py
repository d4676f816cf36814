#!/usr/bin/env python3
"""Runs one program on a private Xvfb display of 1280 x 800 and returns its exit status.

Usage: run_under_xvfb.py <program> [arguments...]

Xvfb picks a free display itself (-displayfd), so parallel tests never race for a number. When
Xvfb is missing the program is not run: the reason is printed and the exit status is 77, which
CTest reports as skipped.
"""
import os
import select
import shutil
import subprocess
import sys

SKIPPED = 77
START_TIMEOUT_S = 20
SCREEN = "1280x800x24"


def start_xvfb():
    read_fd, write_fd = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", SCREEN, "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    try:
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_fd], [], [], START_TIMEOUT_S)
            if not ready:
                raise RuntimeError("Xvfb did not report a display within %d s" % START_TIMEOUT_S)
            chunk = os.read(read_fd, 64)
            if not chunk:
                raise RuntimeError("Xvfb ended before it reported a display")
            number += chunk
    except Exception:
        stop(server)
        raise
    finally:
        os.close(read_fd)
    return server, ":" + number.decode().strip()


def stop(server):
    server.terminate()
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if shutil.which("Xvfb") is None:
        print("SKIPPED: Xvfb is not installed (Debian package xvfb)")
        return SKIPPED
    server, display = start_xvfb()
    try:
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
        env.pop("WAYLAND_DISPLAY", None)
        return subprocess.call(sys.argv[1:], env=env)
    finally:
        stop(server)


if __name__ == "__main__":
    sys.exit(main())
