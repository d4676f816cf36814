"""Start-up with and without a project on the command line, no instance running: from process
start to the window shown, medians of five; on an X display (xvfb-run -a).

Usage: start_with_file.py <built program> <source checkout> <project_file_tool>

  start_plain_ms           "orvs": process start to the main window shown
  start_with_file_ms       "orvs plant.lorv" (3 blocks): process start to the project shown
  start_with_file_ratio    start_with_file_ms / start_plain_ms
  start_with_big_file_ms   "orvs big.lorv" (5,000 blocks): process start to the project shown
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
WORKSPACE = " - ORVS-L [Рабочая область]"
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


def timed_start(installed, arguments, env, cwd, wanted):
    started = time.monotonic()
    process = subprocess.Popen([installed, *arguments], env=env, cwd=cwd,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return (wait_for(process, env, wanted) - started) * 1000
    finally:
        stop(process)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    program, checkout, tool = (os.path.abspath(argument) for argument in sys.argv[1:])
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

        plain, with_file, big_file, handover = [], [], [], []
        # Interleaved, so that a change of the machine's load meets both alike.
        for _ in range(RUNS):
            plain.append(timed_start(installed, [], env, root,
                                     lambda name: " - ORVS-L [" in name))
            with_file.append(timed_start(installed, [small], env, root,
                                         lambda name: name == "plant.lorv" + WORKSPACE))
        for _ in range(RUNS):
            big_file.append(timed_start(installed, [big], env, root,
                                        lambda name: name == "big.lorv" + WORKSPACE))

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
                loaded = wait_for(first, env, lambda name: name == "big.lorv" + WORKSPACE)
                handover.append((loaded - started) * 1000)
            finally:
                stop(first)

    plain_ms = statistics.median(plain)
    with_file_ms = statistics.median(with_file)
    print("start_plain_ms: %.0f" % plain_ms)
    print("start_with_file_ms: %.0f" % with_file_ms)
    print("start_with_file_ratio: %.2f" % (with_file_ms / plain_ms))
    print("start_with_big_file_ms: %.0f" % statistics.median(big_file))
    print("start_handover_ms: %.0f" % statistics.median(handover))


if __name__ == "__main__":
    main()
