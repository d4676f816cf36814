"""The test-device lab itself: a session boots a device that answers SSH, survives a reboot and
leaves nothing behind; a killed session's leftovers go with the next sweep."""
import os
import re
import signal
import subprocess
import sys

import pytest

from lab_support import LAB_SCRIPT, REPO, device_lab

SMOKE = REPO / "tests" / "python" / "device_lab_smoke.py"


def leftovers(run):
    """What of RUN still exists: namespaces, control groups, its folder, processes naming its
    folder."""
    found = []
    names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    found += [line.split()[0] for line in names.splitlines()
              if line.startswith(device_lab.NETNS_PREFIX + run)]
    found += device_lab.run_cgroups(run)
    folder = os.path.join(device_lab.LAB_DIR, run)
    if os.path.exists(folder):
        found.append(folder)
    for pid in device_lab._pids():
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as handle:
                if folder.encode() in handle.read():
                    found.append("process %d" % pid)
        except OSError:
            pass
    return found


def session(*argv, **options):
    return subprocess.Popen([sys.executable, str(LAB_SCRIPT), "session", "--", *argv],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            cwd=str(SMOKE.parent), **options)


def sweep():
    swept = subprocess.run([sys.executable, str(LAB_SCRIPT), "sweep"], capture_output=True,
                           text=True, timeout=120)
    assert swept.returncode == 0, swept.stderr
    return swept.stdout


def skip_when_unavailable(output):
    reason = re.search(r"SKIPPED: (.*)", output)
    if reason:
        pytest.skip(reason.group(1))


def test_device_boots_answers_reboots_and_its_session_leaves_nothing():
    child = session(sys.executable, str(SMOKE))
    output, _ = child.communicate(timeout=280)
    print(output)
    skip_when_unavailable(output)
    assert child.returncode == 0, output
    run = re.search(r"^run: ([0-9a-f]{8})$", output, re.M).group(1)
    assert leftovers(run) == []


def test_sweep_removes_what_a_killed_session_left():
    if os.geteuid() != 0:
        pytest.skip("device lab unavailable: the test devices need root")
    child = session("/bin/sh", "-c",
                    '"$0" "$1" up --name kept >/dev/null && echo "ready $ORVS_DEVICE_LAB_RUN"'
                    ' && exec sleep 600', sys.executable, str(LAB_SCRIPT),
                    start_new_session=True)
    try:
        line = child.stdout.readline()
        while line and not line.startswith("ready "):
            skip_when_unavailable(line)
            line = child.stdout.readline()
        assert line.startswith("ready "), child.stdout.read()
        run = line.split()[1]
        # A sweep leaves a live session alone.
        assert run not in sweep()
        left = leftovers(run)
        assert sum(item.endswith("-kept") for item in left) == 1 + len(
            device_lab._own_cgroup_folders()), left
        assert any(item.startswith("process") for item in left), left
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
        sweep()
        assert leftovers(run) == []
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
