"""Start-up with a 5,000-block project on the command line, from process start to the project shown
in the window's title, median of five; on an X display (xvfb-run -a).

Usage: start_with_file.py <built program> <source checkout> <project_file_tool>

  start_with_file_ms       no instance running: the start waits for the channel (5,000 ms) first
  start_with_file_after_channel_ms   the same, from its window shown to the project shown
  start_handover_ms        an instance running: "orvs big.lorv" to the project shown in its window
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
from first_start import make_layout, window_names  # noqa: E402

RUNS = 5
BLOCKS = 5000
TITLE = "big.lorv - ORVS-L [Рабочая область]"
TIMEOUT_S = 120


def wait_for(process, env, wanted):
    deadline = time.monotonic() + TIMEOUT_S
    while time.monotonic() < deadline:
        if process.poll() is not None:
            sys.exit("the program ended with status %s" % process.returncode)
        for _, name in window_names(process.pid, env):
            if wanted(name):
                return time.monotonic()
        time.sleep(0.01)
    sys.exit("no wanted window within %d s" % TIMEOUT_S)


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    program, checkout, tool = (os.path.abspath(argument) for argument in sys.argv[1:])
    with tempfile.TemporaryDirectory(prefix="orvs-bench-start-") as root:
        installed = make_layout(program, checkout, os.path.join(root, "install"))
        big = os.path.join(root, "big.lorv")
        subprocess.run([tool, big, str(BLOCKS)], check=True)
        runtime = os.path.join(root, "run")
        os.makedirs(runtime, mode=0o700)
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("XDG_", "QT_", "ORVS_"))}
        env.update(HOME=os.path.join(root, "home"), XDG_RUNTIME_DIR=runtime,
                   QT_QPA_PLATFORM="xcb", PYTHONDONTWRITEBYTECODE="1", LANG="C.UTF-8")
        env.pop("PYTHONPATH", None)

        cold, after_channel, handover = [], [], []
        for _ in range(RUNS):
            started = time.monotonic()
            process = subprocess.Popen([installed, big], env=env, cwd=root,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            shown = wait_for(process, env, lambda name: " - ORVS-L [" in name)
            loaded = wait_for(process, env, lambda name: name == TITLE)
            cold.append((loaded - started) * 1000)
            after_channel.append((loaded - shown) * 1000)
            stop(process)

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
                loaded = wait_for(first, env, lambda name: name == TITLE)
                handover.append((loaded - started) * 1000)
            finally:
                stop(first)

    print("start_with_file_ms: %.0f" % statistics.median(cold))
    print("start_with_file_after_channel_ms: %.0f" % statistics.median(after_channel))
    print("start_handover_ms: %.0f" % statistics.median(handover))


if __name__ == "__main__":
    main()
