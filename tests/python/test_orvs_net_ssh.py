"""SSH command client against a private OpenSSH server on 127.0.0.1 (see _sshd_support).

Every test runs with HOME pointing at a hostile ssh set-up: a config that renames the host and
names a known_hosts file holding the server's key, and a private key the test user accepts. The
client must use none of it: login is exactly the given user name and password.
"""
import asyncio
import base64
import errno
import hashlib
import logging
import signal
import socket
import time
import traceback

import pytest

import _sshd_support
from _net_support import Collector, free_port, run, until
from orvs_app.io import orvs_net
from orvs_app.io.orvs_net import SSHClient, TransportWatchOptions

TRANSIENT = [
    (asyncio.TimeoutError(), True),
    (TimeoutError(), True),
    (ConnectionRefusedError(errno.ECONNREFUSED, "refused"), True),
    (OSError(errno.ENETUNREACH, "unreachable"), True),
    (OSError(errno.EHOSTUNREACH, "no route"), True),
    (OSError(errno.ENOENT, "no such file"), False),
    (socket.gaierror(socket.EAI_NONAME, "name unknown"), False),
    (OSError("no number"), False),
    (RuntimeError("login refused"), False),
]


@pytest.mark.parametrize("exc, transient", TRANSIENT)
def test_transient_connect_failures(exc, transient):
    assert orvs_net._ssh_connect_failure_is_transient(exc) is transient


def fingerprint(public_key):
    blob = base64.b64decode(public_key.split()[1])
    return "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")


@pytest.fixture(scope="module")
def sshd():
    reason = _sshd_support.skip_reason()
    if reason:
        pytest.skip(reason)
    server = _sshd_support.LocalSshd()
    try:
        server.start()
        yield server
    finally:
        server.stop()


@pytest.fixture
def store(sshd, tmp_path, monkeypatch):
    """The layer's known-hosts file, holding the server's key; and the hostile HOME."""
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    key = _sshd_support._keygen(str(home / ".ssh" / "id_ed25519"))
    sshd.authorize_key(key)
    (home / ".ssh" / "known_hosts").write_text(sshd.known_hosts_line())
    (home / ".ssh" / "config").write_text(
        "Host *\n  Hostname 127.0.0.2\n  IdentityFile ~/.ssh/id_ed25519\n"
        "  UserKnownHostsFile ~/.ssh/known_hosts\n  IdentitiesOnly yes\n"
    )
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("SSH_AUTH_SOCK", raising=False)
    path = tmp_path / "known_hosts"
    path.write_text(sshd.known_hosts_line())
    orvs_net.set_known_hosts_path(str(path))
    yield path
    orvs_net.set_known_hosts_path(None)


def client_for(sshd, password=None, port=None, **kwargs):
    return SSHClient("127.0.0.1", port or sshd.port, username=sshd.user,
                     password=sshd.password if password is None else password, **kwargs)


async def logged_in(client):
    task = asyncio.ensure_future(client.connect())
    await until(lambda: client.ssh_ready_for_status or task.done(), timeout=20)
    if task.done():
        task.result()
        raise AssertionError("connect ended: %s" % client.last_error)
    return task


async def logged_out(client, task):
    await client.disconnect()
    await asyncio.wait_for(task, 10)


def all_log_text(caplog):
    texts = []
    for record in caplog.records:
        texts.append(record.getMessage())
        if record.exc_info:
            texts.append("".join(traceback.format_exception(*record.exc_info)))
    return "\n".join(texts)


COMMANDS = [
    # output, a line feed and the error, the whole trimmed
    (("sh -c 'echo out; echo err >&2'",), "out\n\nerr"),
    (("sh -c \"printf ' out '; printf ' err ' >&2\"",), "out \n err"),
    (("echo err >&2",), "err"),
    (("printf out",), "out"),
    (("echo", "a", 1, 2.5),  "a 1 2.5\n"),
    (("true",), None),
    (("exit 3",), None),
    (("printf '\\377'",), "\ufffd"),
    (("echo a\x07b\x1b[0m",), "a\x07b\x1b[0m\n"),
    (("echo one\necho two",), "one\ntwo\n"),
    (("echo a\x00b",), ValueError),
]


def test_command_results_and_handler_texts(sshd, store, caplog):
    caplog.set_level(logging.DEBUG)

    async def scenario():
        client = client_for(sshd)
        got = Collector(client)
        task = await logged_in(client)
        results = []
        for values, _ in COMMANDS:
            try:
                results.append(await client.send(*values))
            except ValueError:
                results.append(ValueError)
        alive = client.connection_alive
        await logged_out(client, task)
        return results, got.items, alive, client.ssh_phase, repr(client)

    results, handled, alive, phase, text = run(scenario)
    assert results == [expected for _, expected in COMMANDS]
    assert handled == [r for r in results if isinstance(r, str)]
    assert alive and phase == "idle"
    assert any("SSH: код завершения 3: exit 3" in m for m in caplog.messages)
    assert sshd.password not in all_log_text(caplog) + text


def test_commands_sent_before_login_run_right_after_it_and_the_queue_is_capped(
        sshd, store, caplog, monkeypatch):
    caplog.set_level(logging.INFO, logger="orvs.net")
    monkeypatch.setattr(orvs_net.ssh, "_SSH_PENDING_LIMIT", 3)

    async def scenario():
        client = client_for(sshd)
        got = Collector(client)
        queued = [await client.send("echo", n) for n in range(5)]
        task = await logged_in(client)
        await until(lambda: len(got.items) == 3)
        after = await client.send("echo", "later")
        await logged_out(client, task)
        return queued, got.items, after

    queued, handled, after = run(scenario)
    assert queued == [None] * 5
    assert handled == ["2\n", "3\n", "4\n", "later\n"]
    assert after == "later\n"
    assert [m for m in caplog.messages if "отброшено старых" in m] == [
        "SSH: очередь команд переполнена — отброшено старых: 1 (лимит 3)"] * 2


# how the login goes wrong -> (connect raises, last error begins with, words in the error)
LOGIN_FAILURES = [
    ("wrong password", "PermissionDenied", []),
    ("closed port", None, ["ConnectionRefusedError"]),
    ("unknown key", "HostKeyNotVerifiable", ["unknown", "{fp}", "127.0.0.1:{port}"]),
    ("changed key", "HostKeyNotVerifiable", ["changed", "{fp}", "127.0.0.1:{port}"]),
    # an entry without a port stands for port 22 only, as in OpenSSH
    ("key of port 22", "HostKeyNotVerifiable", ["unknown", "{fp}", "127.0.0.1:{port}"]),
    ("no store", "HostKeyNotVerifiable", ["unknown", "{fp}", "(not set)"]),
]


@pytest.mark.parametrize("case, raised, words", LOGIN_FAILURES)
def test_refused_logins_fail_and_unreachable_hosts_return(sshd, store, caplog, case, raised,
                                                          words):
    caplog.set_level(logging.DEBUG)
    password, port = None, None
    if case == "wrong password":
        password = sshd.password[::-1]  # the accepted client key in HOME must not be tried
    elif case == "closed port":
        port = free_port(host="127.0.0.1")
    elif case == "unknown key":
        store.write_text("")
    elif case == "changed key":
        store.write_text(sshd.known_hosts_line(sshd.other_key))
    elif case == "key of port 22":
        store.write_text("127.0.0.1 %s\n" % sshd.host_key)
    else:
        orvs_net.set_known_hosts_path(None)  # ~/.ssh/known_hosts has the key: not to be used

    async def scenario():
        client = client_for(sshd, password=password, port=port)
        try:
            await asyncio.wait_for(client.connect(), 20)
            failure = None
        except Exception as exc:
            failure = exc
        return client, failure

    client, failure = run(scenario)
    assert (type(failure).__name__ if failure else None) == raised
    assert client.ssh_phase == "failed"
    assert not client.connected and not client.connection_alive
    assert not client.ssh_ready_for_status
    error = client.last_error
    assert error.startswith(raised or "ConnectionRefusedError")
    for word in words:
        assert word.format(fp=fingerprint(sshd.host_key), port=sshd.port) in error
    traced = [r for r in caplog.records if r.levelno == logging.ERROR and r.exc_info]
    assert len(traced) == (1 if raised else 0)
    leaks = all_log_text(caplog) + repr(client) + repr(failure) + str(failure)
    assert sshd.password not in leaks and sshd.password[::-1] not in leaks


@pytest.mark.parametrize("pty, answer", [(True, "/dev/pts/"), (False, "not a tty")])
def test_optional_pseudo_terminal(sshd, store, pty, answer):
    async def scenario():
        client = client_for(sshd, pty=pty)
        task = await logged_in(client)
        result = await client.send("tty")
        await logged_out(client, task)
        return result

    assert run(scenario).startswith(answer)


def test_a_cancelled_command_releases_the_lock(sshd, store):
    async def scenario():
        client = client_for(sshd)
        task = await logged_in(client)
        slow = asyncio.ensure_future(client.send("sleep 10"))
        await asyncio.sleep(0.5)
        slow.cancel()
        started = time.monotonic()
        result = await asyncio.wait_for(client.send("echo next"), 10)
        took = time.monotonic() - started
        await logged_out(client, task)
        return slow.cancelled(), result, took

    cancelled, result, took = run(scenario)
    assert cancelled and result == "next\n" and took < 5


# signal to the server's session processes, keepalive -> the session ends within this time
SESSION_ENDS = [
    (signal.SIGSTOP, 1.0, 6.5),   # silent peer: three unanswered keepalives, then closed
    (signal.SIGKILL, 0.0, 3.0),   # remote close
]


@pytest.mark.parametrize("sig, keepalive, bound", SESSION_ENDS)
def test_session_end_by_keepalive_limit_or_remote_close(sshd, store, sig, keepalive, bound):
    async def scenario():
        client = client_for(sshd, transport_watch=TransportWatchOptions(keepalive, 5, 0))
        task = await logged_in(client)
        await client.send("true")  # the session's own server process is up by now
        stopped = sshd.signal_sessions(sig)
        started = time.monotonic()
        try:
            await asyncio.wait_for(asyncio.shield(task), bound + 5)
        finally:
            sshd.signal_sessions(signal.SIGCONT)
        took = time.monotonic() - started
        state = (client.ssh_phase, client.connection_alive, client.connected)
        await client.disconnect()
        return stopped, took, state

    stopped, took, state = run(scenario, timeout=40)
    assert stopped
    assert took < bound
    assert state == ("idle", False, False)
