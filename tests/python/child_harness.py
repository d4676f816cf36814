"""Drives a real engine process the way the desktop does: two sockets on descriptors 3 and 4."""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PYTHON_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")
PYTHON_DIR = os.path.normpath(PYTHON_DIR)
BOOT = os.path.join(PYTHON_DIR, "orvs_app", "core", "runtime_child_boot.py")

# Puts the two sockets on descriptors 3 and 4, then runs the boot script, after a preamble of
# test code when there is one.
_TRAMPOLINE = """
import fcntl, os, sys
moved = [fcntl.fcntl(int(fd), fcntl.F_DUPFD, 10) for fd in sys.argv[1:3]]
for fd in sys.argv[1:3]:
    os.close(int(fd))
for target, fd in zip((3, 4), moved):
    os.dup2(fd, target)
    os.close(fd)
if sys.argv[3] == "boot":
    os.execv(sys.executable, [sys.executable, sys.argv[4], sys.argv[5]])
exec(sys.argv[3])
boot = sys.argv[4]
sys.argv = [boot, sys.argv[5]]
with open(boot) as source:
    exec(compile(source.read(), boot, "exec"))
"""


def node(node_id, code="", inputs=(), outputs=(), **fields):
    data = {"id": node_id, "block_type": "logic", "title": node_id, "inputs": list(inputs),
            "outputs": list(outputs), "code": code}
    data.update(fields)
    return data


def link(link_id, source, source_port, target, target_port):
    return {"id": link_id, "source_node_id": source, "source_port": source_port,
            "target_node_id": target, "target_port": target_port}


def project(nodes, links=(), name="test"):
    return {"name": name, "nodes": list(nodes), "links": list(links), "meta": {}}


class Child:
    """One engine process; `events` collects every event it reported, in order."""

    def __init__(self, preamble=None):
        self._request, child_request = socket.socketpair()
        self._events_sock, child_events = socket.socketpair()
        argv = [sys.executable, "-c", _TRAMPOLINE, str(child_request.fileno()),
                str(child_events.fileno()), "boot" if preamble is None else preamble, BOOT,
                PYTHON_DIR]
        # what the run writes to its working folder (the default state file) goes to a
        # temporary one, never into the checkout
        self._folder = tempfile.TemporaryDirectory(prefix="orvs-child-")
        self.process = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            pass_fds=(child_request.fileno(), child_events.fileno()), cwd=self._folder.name)
        child_request.close()
        child_events.close()
        self.events = []
        self.event_lines = 0
        self.answers = {}
        self._cond = threading.Condition()
        self.stderr = b""
        self._threads = [threading.Thread(target=self._read_events, daemon=True),
                         threading.Thread(target=self._read_answers, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for thread in self._threads:
            thread.start()
        self._next_id = 0

    # ----- reading -------------------------------------------------------------------------

    @staticmethod
    def _lines(sock):
        buffer = b""
        while True:
            data = sock.recv(1 << 16)
            if not data:
                return
            buffer += data
            *lines, buffer = buffer.split(b"\n")
            yield from lines

    def _read_events(self):
        for line in self._lines(self._events_sock):
            batch = json.loads(line)
            with self._cond:
                self.event_lines += 1
                self.events.extend(batch)
                self._cond.notify_all()

    def _read_answers(self):
        for line in self._lines(self._request):
            request_id, value = json.loads(line)
            with self._cond:
                self.answers[request_id] = value
                self._cond.notify_all()

    def _read_stderr(self):
        self.stderr = self.process.stdout.read()

    def wait_for(self, predicate, timeout=10.0):
        """The first event for which `predicate` holds, waiting up to `timeout`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            checked = 0
            while True:
                for event in self.events[checked:]:
                    if predicate(event):
                        return event
                checked = len(self.events)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no such event; got %r" % (self.events[-20:],))
                self._cond.wait(left)

    def wait_end(self, timeout=10.0):
        return self.wait_for(lambda e: e[0] == "end", timeout)

    def logs(self, category=None):
        return [e[1] for e in self.events
                if e[0] == "log" and (category is None or e[2] == category)]

    # ----- requests ------------------------------------------------------------------------

    def send(self, *request):
        self._request.sendall(json.dumps(list(request)).encode("utf-8") + b"\n")

    def start(self, project_data, **options):
        self.wait_for(lambda e: e[0] == "hello")
        options.setdefault("state_db_path", None)
        self.send("start", project_data, options)

    def request(self, kind, *args):
        """Sends [kind, id, args...]; returns the id."""
        self._next_id += 1
        self.send(kind, self._next_id, *args)
        return self._next_id

    def peek(self, name, *args, timeout=5.0):
        request_id = self.request("peek", name, list(args))
        deadline = time.monotonic() + timeout
        with self._cond:
            while request_id not in self.answers:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no answer to " + name)
                self._cond.wait(left)
            return self.answers.pop(request_id)

    def finished_stderr(self):
        """Everything the process wrote to its standard streams, once it has ended."""
        self.process.wait(10)
        self._threads[2].join(5)
        return self.stderr

    def escalate(self):
        os.kill(self.process.pid, signal.SIGUSR1)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(10)
        self._request.close()
        for thread in self._threads:
            thread.join(5)
        self._events_sock.close()
        self._folder.cleanup()
