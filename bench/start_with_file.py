"""Start-up with and without a project on the command line, no instance running, beside a bare Qt
window as the anchor: from process start to the window shown, medians of five starts interleaved
with the anchor's; on an X display (xvfb-run -a).

Usage: start_with_file.py <built program> <source checkout> <project_file_tool> <bare window>

  start_bare_ms            the bare window (bench/bare_window.cpp): process start to its window shown
                           (seen by polling with xdotool, which adds its own delay to every start)
  start_plain_ms           "orvs": process start to the main window shown
  start_plain_ratio        start_plain_ms / start_bare_ms
  start_with_file_ms       "orvs plant.lorv" (3 blocks): process start to the project shown
  start_with_file_ratio    start_with_file_ms / start_plain_ms
  start_with_big_file_ms   "orvs big.lorv" (5,000 blocks): process start to the project shown
  start_big_file_ratio     start_with_big_file_ms / start_plain_ms
  start_handover_ms        an instance running: "orvs big.lorv" to the project shown in its window
  start_bare_mapped_ms     the bare window: process start to the X server's map of its window
  start_plain_mapped_ms    "orvs": process start to the X server's map of the main window
  start_plain_mapped_ratio start_plain_mapped_ms / start_bare_mapped_ms
  rss_bare_mb              resident memory of the bare window once its process is idle
  rss_start_screen_mb      resident memory of "orvs" on its start screen once its process is idle
  rss_start_screen_ratio   rss_start_screen_mb / rss_bare_mb
"""
import ctypes
import os
import select
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
from first_start import make_layout, window_names  # noqa: E402
from wm_keys import XEvent, xlib  # noqa: E402

RUNS = 5
BLOCKS = 5000
WORKSPACE = " - ORVS-L [Рабочая область]"
BARE_TITLE = "bare window"
TIMEOUT_S = 120
# A process counts as idle once it has used no processor time for this long.
IDLE_S = 1.0


class MapWatch:
    """The moment the X server maps each top-level window, told by its own notification rather
    than by polling (the display has no window manager, so top-level windows are the root's
    children). Its connection also keeps the server from resetting each time the last other
    client leaves: a desktop session's server never does, and a reset delays the next start."""

    _MAP_NOTIFY = 19
    _SUBSTRUCTURE_NOTIFY_MASK = 1 << 19

    def __init__(self):
        x = self._x = xlib()
        self._display = x.XOpenDisplay(None)
        if not self._display:
            sys.exit("cannot open the X display")
        x.XSelectInput(self._display, x.XDefaultRootWindow(self._display),
                       self._SUBSTRUCTURE_NOTIFY_MASK)
        x.XSync(self._display, 0)
        self._mapped = {}
        self._lock = threading.Lock()
        self._stopping = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        descriptor = self._x.XConnectionNumber(self._display)
        event = XEvent()
        while not self._stopping:
            select.select([descriptor], [], [], 0.2)
            while self._x.XPending(self._display):
                self._x.XNextEvent(self._display, ctypes.byref(event))
                if event.type == self._MAP_NOTIFY:
                    with self._lock:
                        self._mapped.setdefault(event.xmap.window, time.monotonic())

    def forget(self):
        """Drops what was seen: the server hands a later client the same window numbers."""
        with self._lock:
            self._mapped.clear()

    def mapped_at(self, window):
        """When the window was first mapped (monotonic seconds); None when its notification has
        not come within a few seconds of the window being seen."""
        deadline = time.monotonic() + 5
        while True:
            with self._lock:
                at = self._mapped.get(int(window))
            if at is not None or time.monotonic() > deadline:
                return at
            time.sleep(0.005)

    def close(self):
        self._stopping = True
        self._thread.join()
        self._x.XCloseDisplay(self._display)


def wait_for(process, env, wanted):
    """When the wanted window was seen, and the window."""
    deadline = time.monotonic() + TIMEOUT_S
    while time.monotonic() < deadline:
        if process.poll() is not None:
            sys.exit("the program ended with status %s" % process.returncode)
        for window, name in window_names(process.pid, env):
            if wanted(name):
                return time.monotonic(), window
        time.sleep(0.01)
    sys.exit("no wanted window within %d s" % TIMEOUT_S)


def processor_ticks(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def idle_resident_mb(pid):
    """VmRSS once the process has spent IDLE_S without using the processor."""
    deadline = time.monotonic() + TIMEOUT_S
    ticks, since = processor_ticks(pid), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = processor_ticks(pid)
        if now != ticks:
            ticks, since = now, time.monotonic()
        elif time.monotonic() - since >= IDLE_S:
            break
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return -1


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def timed_start(installed, arguments, env, cwd, wanted, resident=None, watch=None, mapped=None):
    if watch is not None:
        watch.forget()
    started = time.monotonic()
    process = subprocess.Popen([installed, *arguments], env=env, cwd=cwd,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        seen, window = wait_for(process, env, wanted)
        if watch is not None:
            at = watch.mapped_at(window)
            if at is None:
                sys.exit("the window was seen but its map was not")
            mapped.append((at - started) * 1000)
        if resident is not None:
            resident.append(idle_resident_mb(process.pid))
        return (seen - started) * 1000
    finally:
        stop(process)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    program, checkout, tool, bare = (os.path.abspath(argument) for argument in sys.argv[1:])
    with tempfile.TemporaryDirectory(prefix="orvs-bench-start-") as root:
        installed = make_layout(program, checkout, os.path.join(root, "install"))
        small = os.path.join(root, "plant.lorv")
        big = os.path.join(root, "big.lorv")
        subprocess.run([tool, small, "3"], check=True)
        subprocess.run([tool, big, str(BLOCKS)], check=True)
        runtime = os.path.join(root, "run")
        os.makedirs(runtime, mode=0o700)
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("XDG_", "QT_", "ORVS_"))}
        env.update(HOME=os.path.join(root, "home"), XDG_RUNTIME_DIR=runtime,
                   QT_QPA_PLATFORM="xcb", PYTHONDONTWRITEBYTECODE="1", LANG="C.UTF-8")
        env.pop("PYTHONPATH", None)

        bare_ms, plain, with_file, big_file, handover = [], [], [], [], []
        bare_rss, plain_rss = [], []
        bare_mapped, plain_mapped = [], []
        watch = MapWatch()
        # Interleaved, so that a change of the machine's load meets all of them alike; the times
        # are taken at the window shown, the memory afterwards.
        for _ in range(RUNS):
            bare_ms.append(timed_start(bare, [], env, root, lambda name: name == BARE_TITLE,
                                       watch=watch, mapped=bare_mapped))
            plain.append(timed_start(installed, [], env, root,
                                     lambda name: " - ORVS-L [" in name,
                                     watch=watch, mapped=plain_mapped))
            with_file.append(timed_start(installed, [small], env, root,
                                         lambda name: name == "plant.lorv" + WORKSPACE))
            big_file.append(timed_start(installed, [big], env, root,
                                        lambda name: name == "big.lorv" + WORKSPACE))
        for _ in range(RUNS):
            timed_start(bare, [], env, root, lambda name: name == BARE_TITLE, bare_rss)
            timed_start(installed, [], env, root, lambda name: " - ORVS-L [" in name, plain_rss)

        for _ in range(RUNS):
            first = subprocess.Popen([installed], env=env, cwd=root,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_for(first, env, lambda name: " - ORVS-L [" in name)
                started = time.monotonic()
                second = subprocess.run([installed, big], env=env, cwd=root, timeout=30,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if second.returncode != 0:
                    sys.exit("the handing start ended with status %s" % second.returncode)
                loaded, _ = wait_for(first, env, lambda name: name == "big.lorv" + WORKSPACE)
                handover.append((loaded - started) * 1000)
            finally:
                stop(first)
        watch.close()

    bare_ms = statistics.median(bare_ms)
    plain_ms = statistics.median(plain)
    with_file_ms = statistics.median(with_file)
    big_file_ms = statistics.median(big_file)
    bare_mb = statistics.median(bare_rss)
    plain_mb = statistics.median(plain_rss)
    print("start_bare_ms: %.0f" % bare_ms)
    print("start_plain_ms: %.0f" % plain_ms)
    print("start_plain_ratio: %.2f" % (plain_ms / bare_ms))
    print("start_with_file_ms: %.0f" % with_file_ms)
    print("start_with_file_ratio: %.2f" % (with_file_ms / plain_ms))
    print("start_with_big_file_ms: %.0f" % big_file_ms)
    print("start_big_file_ratio: %.2f" % (big_file_ms / plain_ms))
    print("start_handover_ms: %.0f" % statistics.median(handover))
    print("rss_bare_mb: %.1f" % bare_mb)
    print("rss_start_screen_mb: %.1f" % plain_mb)
    print("rss_start_screen_ratio: %.2f" % (plain_mb / bare_mb))
    bare_mapped_ms = statistics.median(bare_mapped)
    plain_mapped_ms = statistics.median(plain_mapped)
    print("start_bare_mapped_ms: %.0f" % bare_mapped_ms)
    print("start_plain_mapped_ms: %.0f" % plain_mapped_ms)
    print("start_plain_mapped_ratio: %.2f" % (plain_mapped_ms / bare_mapped_ms))


if __name__ == "__main__":
    main()
