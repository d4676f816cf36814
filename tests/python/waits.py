"""Waits for what a test expects to happen: a condition polled until it holds, under a long cap,
and the TCP sockets of the test's network namespace as the kernel lists them, for the moments a
peer shows only in the state of its connection."""
import time

# The cap of a wait for something that should happen; a loaded machine takes its time.
CAP = 20.0
# What a loaded machine may add to a time limit of the code's own, where a test holds the code
# to its limit.
LIMIT_ROOM = 5.0

# The states of /proc/net/tcp that the tests look for.
ESTABLISHED = 0x01
SYN_SENT = 0x02


def until(condition, timeout=CAP, interval=0.02):
    """The first truthy value of ``condition()``, asked every ``interval`` seconds; None when
    ``timeout`` seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)  # the poll interval


def tcp_sockets(port):
    """(local port, remote port, state) of each IPv4 TCP socket with ``port`` at either end."""
    found = []
    with open("/proc/net/tcp", encoding="ascii") as table:
        next(table)
        for line in table:
            fields = line.split()
            local = int(fields[1].rsplit(":", 1)[1], 16)
            remote = int(fields[2].rsplit(":", 1)[1], 16)
            if port in (local, remote):
                found.append((local, remote, int(fields[3], 16)))
    return found
