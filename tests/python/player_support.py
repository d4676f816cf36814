"""Player scripts made by the real generator, run as child processes under the interpreters a
device may have, and the desktop's debug-stream client as a process."""
import base64
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import uuid

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
PACKAGE = REPO / "python" / "orvs_app"
TEMPLATES = REPO / "resources" / "player"
SYSTEM_PYTHON = "/usr/bin/python3"
# The debug-stream token every script these tests write finds beside itself, as a deployment
# puts one there.
TOKEN_NAME = "orvs_debug_token"
TEST_TOKEN = "test-token-of-this-deployment"


def _tool(variable, name):
    path = os.environ.get(variable) or str(REPO / "build" / "tests" / name)
    if not os.path.exists(path):
        pytest.fail("%s not built (%s); run the tests through ctest" % (name, path))
    return path


def run_tool(*args, check=True):
    result = subprocess.run([_tool("ORVS_PLAYER_SCRIPT_TOOL", "player_script_tool")] +
                            [str(a) for a in args], capture_output=True, text=True, timeout=120)
    if check and result.returncode != 0:
        raise AssertionError("player_script_tool %s failed: %s" % (args[0], result.stderr))
    return result


def node(node_id, title=None, inputs=(), outputs=(), code="", block_type="logic", **fields):
    data = {"id": node_id, "block_type": block_type, "title": title or node_id,
            "inputs": list(inputs), "outputs": list(outputs), "code": code}
    data.update(fields)
    return data


def link(link_id, source, source_port, target, target_port):
    return {"id": link_id, "source_node_id": source, "source_port": source_port,
            "target_node_id": target, "target_port": target_port}


def write_script(folder, project, *, language="ru", modules=None, engine_source=None,
                 name="prog1.py"):
    """The player script of ``project`` (a dict) as the deployment writes it, in ``folder``."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    project_path = folder / ("_project_%s.json" % uuid.uuid4().hex)
    project_path.write_text(json.dumps(project, ensure_ascii=False), encoding="utf-8")
    args = ["script", project_path, folder / name, "--language", language]
    if modules is not None:
        modules_path = folder / "_modules.json"
        modules_path.write_text(json.dumps(modules, ensure_ascii=False), encoding="utf-8")
        args += ["--modules", modules_path]
    if engine_source is not None:
        args += ["--engine-source", engine_source]
    run_tool(*args)
    project_path.unlink()
    (folder / TOKEN_NAME).write_text(TEST_TOKEN + "\n", encoding="ascii")
    return folder / name


def bundle_text(engine_source=None, check=True):
    out = pathlib.Path("/tmp") / ("orvs_bundle_%s.py" % uuid.uuid4().hex)
    args = ["bundle", out] + (["--engine-source", engine_source] if engine_source else [])
    result = run_tool(*args, check=check)
    if result.returncode != 0:
        return None, result.stderr
    try:
        return out.read_text(encoding="utf-8"), result.stderr
    finally:
        out.unlink()


def header_value(script_text, name):
    match = re.search(r'%s\s*=\s*"([^"]+)"' % name, script_text)
    return match.group(1)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def clean_env(**extra):
    """The environment without any ORVS_ variable, plus ``extra`` (None removes)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVS_")}
    env.pop("PYTHONPATH", None)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    for key, value in extra.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = str(value)
    return env


# ----- interpreters a device may have ------------------------------------------------------------

class Interpreter:
    """Runs a script that lies in a host folder; ``path`` maps a host path to what the player
    sees."""

    name = "system"
    has_store = True

    def command(self, script):
        return [SYSTEM_PYTHON, str(script)]

    def path(self, host_path):
        return str(host_path)

    def prepare(self, folder):
        return pathlib.Path(folder)


class BareInterpreter(Interpreter):
    """The same Python without the system's packages: a virtual environment made without
    them."""

    name = "bare"
    has_store = False

    def __init__(self, python):
        self.python = python

    def command(self, script):
        return [self.python, str(script)]


class ChrootInterpreter(Interpreter):
    """Debian 11's Python 3.9 in the device root, under chroot (the test's network namespace)."""

    name = "device"

    def __init__(self, root):
        self.root = pathlib.Path(root)

    def prepare(self, folder):
        if self.root in pathlib.Path(folder).parents:
            return pathlib.Path(folder)
        inside = self.root / "tmp" / ("orvs-test-" + uuid.uuid4().hex[:12])
        inside.mkdir(parents=True)
        return inside

    def command(self, script):
        return ["chroot", str(self.root), "/usr/bin/python3", self.path(script)]

    def path(self, host_path):
        return "/" + str(pathlib.Path(host_path).relative_to(self.root))


def make_bare_interpreter(folder):
    venv = pathlib.Path(folder) / "bare-venv"
    subprocess.run([SYSTEM_PYTHON, "-m", "venv", "--without-pip", str(venv)], check=True,
                   timeout=120)
    python = venv / "bin" / "python3"
    probe = subprocess.run([str(python), "-c", "import tinydb"], capture_output=True)
    assert probe.returncode != 0, "the bare interpreter still sees the system's packages"
    return BareInterpreter(str(python))


def device_root_or_skip():
    result = subprocess.run(
        [str(REPO / "scripts" / "build-device-root.sh"), "--cached-only", "debian11"],
        capture_output=True, text=True, timeout=60)
    if result.returncode == 77:
        pytest.skip(result.stderr.strip())
    if result.returncode != 0:
        raise AssertionError("device root build failed: " + result.stderr[-2000:])
    return result.stdout.strip().splitlines()[-1]


# ----- a running player --------------------------------------------------------------------------

class Player:
    """A player script running as a child process; its output lines are collected as they come."""

    def __init__(self, script, env=None, interpreter=None):
        self.interpreter = interpreter or Interpreter()
        self.script = pathlib.Path(script)
        self.stdout = []
        self.stderr = []
        self._changed = threading.Condition()
        self.process = subprocess.Popen(
            self.interpreter.command(script), cwd=str(self.script.parent),
            env=env if env is not None else clean_env(), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        self._readers = [threading.Thread(target=self._read, args=(stream, lines), daemon=True)
                         for stream, lines in ((self.process.stdout, self.stdout),
                                               (self.process.stderr, self.stderr))]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, lines):
        for raw in stream:
            with self._changed:
                lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def wait_for_line(self, pattern, timeout=20.0, stream="stdout"):
        lines = self.stdout if stream == "stdout" else self.stderr
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        seen = 0
        with self._changed:
            while True:
                # each line is searched once
                for line in lines[seen:]:
                    seen += 1
                    if regex.search(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and
                                 not any(r.is_alive() for r in self._readers)):
                    raise AssertionError("no line %r; stdout=%s\nstderr=%s" % (
                        pattern, "\n".join(self.stdout[-30:]), "\n".join(self.stderr[-30:])))
                self._changed.wait(min(left, 0.2))

    def wait(self, timeout=30.0):
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("player still running after %ss; stdout=%s" % (
                timeout, "\n".join(self.stdout[-30:])))
        for reader in self._readers:
            reader.join(5)
        return code

    def vm_rss_kib(self):
        with open("/proc/%d/status" % self.pid_of_python()) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def pid_of_python(self):
        return self.process.pid

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        for reader in self._readers:
            reader.join(5)


def start_listening_player(script, port, interpreter=None, **env):
    player = Player(script, clean_env(ORVS_PLAYER_DEBUG_PORT=port, **env), interpreter)
    try:
        player.wait_for_line(r"ORVS TCP-debug: listen 127\.0\.0\.1:%d$" % port)
    except BaseException:
        player.kill()
        raise
    return player


# ----- the desktop's client ----------------------------------------------------------------------

def decode_value(value):
    kind = value["kind"]
    if kind == "none":
        return None
    if kind in ("bool", "int"):
        return value["value"]
    if kind == "float":
        return float(value["repr"])
    raw = base64.b64decode(value["b64"])
    if kind == "bytes":
        return raw
    if kind == "text":
        return raw.decode("utf-8")
    return ("other", raw.decode("utf-8"))


def encode_value(value):
    if value is None:
        return {"kind": "none"}
    if isinstance(value, bool):
        return {"kind": "bool", "value": value}
    if isinstance(value, int):
        return {"kind": "int", "value": value}
    if isinstance(value, float):
        return {"kind": "float", "repr": repr(value)}
    if isinstance(value, bytes):
        return {"kind": "bytes", "b64": base64.b64encode(value).decode()}
    return {"kind": "text", "b64": base64.b64encode(value.encode()).decode()}


class DebugClient:
    """The C++ client (debug_stream_tool) connected to 127.0.0.1:port."""

    def __init__(self, port, host="127.0.0.1", language="en", argv=None, token=TEST_TOKEN):
        """``argv`` runs another tool that reports in the same form."""
        self.events = []
        self._changed = threading.Condition()
        self.process = subprocess.Popen(
            argv or [_tool("ORVS_DEBUG_STREAM_TOOL", "debug_stream_tool"), host, str(port),
                     language, token],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.process.stdout:
            event = json.loads(raw)
            for key in ("text_b64", "msg_b64"):
                if key in event:
                    event[key[:-4]] = base64.b64decode(event.pop(key)).decode("utf-8")
            if "value" in event:
                event["value"] = decode_value(event["value"])
            with self._changed:
                self.events.append(event)
                self._changed.notify_all()
        with self._changed:
            self.events.append({"event": "exited"})
            self._changed.notify_all()

    def wait_until(self, condition, timeout=20.0, what="event"):
        """Waits until condition() holds; it is asked once at each change of the events."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not condition():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %s within %ss; events: %s" % (
                        what, timeout, self.events[-20:]))
                self._changed.wait(min(left, 0.2))

    def wait_for(self, predicate, timeout=20.0, what="event"):
        """The first event that predicate() accepts; each event is asked once."""
        seen = 0
        found = []

        def arrived():
            nonlocal seen
            for event in self.events[seen:]:
                seen += 1
                if predicate(event):
                    found.append(event)
                    return True
            return False

        self.wait_until(arrived, timeout, what)
        return found[0]

    def of(self, kind):
        with self._changed:
            return [e for e in self.events if e["event"] == kind]

    def wait_connected(self, timeout=20.0):
        return self.wait_for(lambda e: e["event"] in ("connected", "connection_failed"), timeout)

    def wait_pong(self, count=1, timeout=20.0):
        self.wait_for(lambda e: e["event"] == "log_plain" and "pong" in e["text"]
                      and len([x for x in self.of("log_plain") if "pong" in x["text"]]) >= count,
                      timeout, "pong")

    def send(self, command):
        self.process.stdin.write((json.dumps(command) + "\n").encode())
        self.process.stdin.flush()

    def inject(self, node_id, port, value=None, pulse=False, gap=0.05, test_mode=False):
        before = len(self.of("inject_result"))
        self.send({"cmd": "inject", "node": node_id, "port": port, "value": encode_value(value),
                   "pulse": pulse, "gap": gap, "test_mode": test_mode})
        self.wait_until(lambda: len(self.of("inject_result")) > before, what="inject_result")
        return self.of("inject_result")[before]["ok"]

    def stop(self, timeout=5.0):
        if self.process.poll() is None:
            try:
                self.send({"cmd": "stop"})
            except BrokenPipeError:
                pass
        self.process.wait(timeout)
        self._reader.join(5)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
        self._reader.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def wire_values(client, link_id):
    return [e["value"] for e in client.of("link_wire") if e["link_id"] == link_id]
