"""Runs the C++ SSH client and device workers (ssh_tool) for the tests.

The request, password included, goes to the tool's standard input; every report comes back as
one JSON object per line.
"""
import base64
import json
import os
import subprocess

TOOL = os.environ.get("ORVS_SSH_TOOL", "")


def tool_or_skip():
    import pytest
    if not TOOL or not os.path.exists(TOOL):
        pytest.skip("ssh_tool is not built (ORVS_SSH_TOOL)")
    return TOOL


def _run(mode, request, timeout, env=None):
    done = subprocess.run([TOOL, mode], input=json.dumps(request), capture_output=True,
                          text=True, timeout=timeout, env=env)
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
    return lines, done.stderr


class Session:
    """A client run: ``steps`` gives one result per step that ran, ``trace`` the trace."""

    def __init__(self, lines, stderr):
        self.steps = [line for line in lines if "op" in line]
        self.trace = lines[-1]["trace"] if lines and "trace" in lines[-1] else []
        self.stderr = stderr
        self.raw = lines

    def step(self, index):
        return self.steps[index]

    def out(self, index):
        return base64.b64decode(self.steps[index]["out_b64"])

    def err(self, index):
        return base64.b64decode(self.steps[index]["err_b64"])


def client(host, port, login, password, steps, known_hosts_dir, log_dir=None, timeout=120,
           env=None):
    request = {"target": {"host": host, "port": port, "login": login, "password": password},
               "known_hosts_dir": known_hosts_dir, "steps": steps}
    if log_dir:
        request["log_dir"] = log_dir
    return Session(*_run("client", request, timeout, env))


def worker(request, timeout=300, env=None):
    """The worker's signals in emission order: [(name, args, t), ...] up to "ended"."""
    signals, stderr, _ = worker_with_peak(request, timeout, env)
    return signals, stderr


def worker_with_peak(request, timeout=300, env=None):
    """worker's signals and standard error, and the tool's peak resident size in KiB."""
    lines, stderr = _run("worker", request, timeout, env)
    peak = next((line["max_rss_kib"] for line in lines if line["signal"] == "ended"), None)
    return ([(line["signal"], line.get("args", []), line.get("t")) for line in lines], stderr,
            peak)


def local(request):
    """What the tool answers without a device (texts, snapshots)."""
    lines, stderr = _run("local", request, 120)
    assert lines, stderr
    return lines[0]


def b64(data):
    return base64.b64encode(data).decode("ascii")
