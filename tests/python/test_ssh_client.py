"""The desktop's SSH client (ssh_tool) against a private OpenSSH server on 127.0.0.1 and a
scripted asyncssh server: host keys and the known-hosts file, refused host texts, passwords,
command outcomes, output and error read together, SFTP with its status codes, the direct-tcpip
channel of the debug stream, the worker base's signals and failure trace, and a libssh that
cannot be used."""
import os
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest

import ssh_tool_support as tool
import waits
from _asyncssh_server import ScriptedSshServer
from _sshd_support import LocalSshd, skip_reason

pytestmark = pytest.mark.skipif(skip_reason() is not None, reason=skip_reason() or "")


@pytest.fixture(scope="module")
def sshd():
    tool.tool_or_skip()
    server = LocalSshd(sftp=True).start()
    yield server
    server.stop()


@pytest.fixture
def known(tmp_path, sshd):
    """A known-hosts folder that holds the server's key."""
    folder = tmp_path / "known"
    folder.mkdir()
    (folder / "known_hosts").write_text(sshd.known_hosts_line())
    return str(folder)


def run(sshd, steps, known_dir, password=None, **kwargs):
    return tool.client("127.0.0.1", sshd.port, sshd.user,
                       sshd.password if password is None else password, steps, known_dir,
                       **kwargs)


def keygen_fingerprint(public_key_path):
    done = subprocess.run(["/usr/bin/ssh-keygen", "-lf", public_key_path], capture_output=True,
                          text=True, check=True, timeout=30)
    return done.stdout.split()[1]


def password_attempts(sshd):
    text = sshd.log_text()
    return text.count("Accepted password") + text.count("Failed password")


def test_first_contact_offers_the_key_and_accepting_it_lets_the_login_through(sshd, tmp_path):
    folder = tmp_path / "known"
    attempts_before = password_attempts(sshd)
    first = run(sshd, [{"op": "connect"}, {"op": "exec", "command": "touch ran"}], str(folder))
    offer = first.step(0)
    assert (offer["ok"], offer["kind"]) == (False, "SshHostKeyUnknown")
    assert offer["offer"]["fingerprint"] == keygen_fingerprint(
        os.path.join(sshd.folder, "host_key.pub"))
    assert offer["offer"]["key_type"] == "ssh-ed25519"
    assert offer["offer"]["entry"] + "\n" == sshd.known_hosts_line()
    assert len(first.steps) == 1  # nothing after the refused connect
    assert password_attempts(sshd) == attempts_before
    assert not os.path.exists(os.path.join(sshd.home, "ran"))
    assert not folder.exists()  # the connection never writes the file

    accepted = run(sshd, [{"op": "connect"}, {"op": "accept"}, {"op": "connect"},
                          {"op": "accept"}, {"op": "exec", "command": "echo in"}], str(folder))
    assert [s["ok"] for s in accepted.steps] == [False, True, True, True, True]
    assert accepted.out(4) == b"in\n"
    path = folder / "known_hosts"
    assert path.read_text() == sshd.known_hosts_line()  # a second accept adds nothing
    assert stat.S_IMODE(path.stat().st_mode) == 0o600

    # OpenSSH's format: asyncssh takes the same file as its known hosts.
    probe = (
        "import asyncio, asyncssh, sys\n"
        "async def main():\n"
        "    async with asyncssh.connect('127.0.0.1', %d, username=sys.argv[1],\n"
        "            password=sys.stdin.readline().rstrip('\\n'), known_hosts=sys.argv[2],\n"
        "            client_keys=None, agent_path=None) as conn:\n"
        "        print((await conn.run('echo ok')).stdout.strip())\n"
        "asyncio.run(main())\n" % sshd.port)
    done = subprocess.run(["/usr/bin/python3", "-W", "ignore", "-c", probe, sshd.user, str(path)],
                          input=sshd.password + "\n", capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "ok", done.stderr


@pytest.mark.parametrize("stored", ["other key", "other type"])
def test_a_changed_key_is_refused_with_both_fingerprints(sshd, tmp_path, stored):
    folder = tmp_path / "known"
    folder.mkdir()
    if stored == "other key":
        line = sshd.known_hosts_line(sshd.other_key)
        stored_fp = keygen_fingerprint(os.path.join(sshd.folder, "other_key.pub"))
    else:
        rsa = str(tmp_path / "rsa")
        subprocess.run(["/usr/bin/ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f",
                        rsa], check=True, timeout=60)
        line = sshd.known_hosts_line(" ".join(open(rsa + ".pub").read().split()[:2]))
        stored_fp = keygen_fingerprint(rsa + ".pub")
    (folder / "known_hosts").write_text(line)
    attempts_before = password_attempts(sshd)
    result = run(sshd, [{"op": "connect"}, {"op": "exec", "command": "touch ran"}], str(folder))
    refused = result.step(0)
    assert refused["kind"] == "SshHostKeyChanged"
    offered_fp = keygen_fingerprint(os.path.join(sshd.folder, "host_key.pub"))
    assert offered_fp in refused["text"] and stored_fp in refused["text"]
    assert str(folder / "known_hosts") in refused["text"]
    assert len(result.steps) == 1 and password_attempts(sshd) == attempts_before
    assert (folder / "known_hosts").read_text() == line


# Marker lines of the known-hosts file: a key marked @revoked for the host is refused before any
# login, also where a plain line holds it; @cert-authority lines are skipped with a line in the
# diagnostics log, so the key counts as unknown.
@pytest.mark.parametrize("lines, outcome", [
    (["@revoked {host} {key}"], "SshHostKeyRevoked"),
    (["{host} {key}", "@revoked * {key}"], "SshHostKeyRevoked"),
    (["@revoked {host} {other}", "{host} {key}"], "connected"),
    (["@cert-authority {host} {other}"], "SshHostKeyUnknown"),
])
def test_revoked_keys_are_refused_and_certificate_authorities_skipped(sshd, tmp_path, lines,
                                                                     outcome):
    folder = tmp_path / "known"
    folder.mkdir()
    logs = tmp_path / "logs"
    logs.mkdir()
    host = "[127.0.0.1]:%d" % sshd.port
    text = "".join(line.format(host=host, key=sshd.host_key, other=sshd.other_key) + "\n"
                   for line in lines)
    (folder / "known_hosts").write_text(text)
    attempts_before = password_attempts(sshd)
    result = run(sshd, [{"op": "connect"}], str(folder), log_dir=str(logs))
    step = result.step(0)
    if outcome == "connected":
        assert step["ok"], step
        return
    assert not step["ok"] and step["kind"] == outcome, step
    assert password_attempts(sshd) == attempts_before
    diagnostics = "".join(p.read_text(errors="replace") for p in logs.iterdir())
    if outcome == "SshHostKeyRevoked":
        fingerprint = keygen_fingerprint(os.path.join(sshd.folder, "host_key.pub"))
        assert "revoked" in step["text"] and fingerprint in step["text"]
        assert str(folder / "known_hosts") in step["text"]
        assert "offer" not in step or not step["offer"]
    else:
        assert diagnostics.count("@cert-authority for %s) is skipped" % host) == 1, diagnostics
    assert (folder / "known_hosts").read_text() == text


def quiet_listener():
    """A loopback listener and its port, for checking that nothing connects to it."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.5)
    return listener, listener.getsockname()[1]


def test_bad_host_texts_and_ports_are_refused_before_any_socket(tmp_path):
    tool.tool_or_skip()
    listener, port = quiet_listener()
    marker = tmp_path / "proxy_ran"
    cases = [("root@127.0.0.1", port), ("-oProxyCommand=touch %s" % marker, port),
             ("-oProxyCommand=x", port), ("127.0.0.1 x", port), ("dev name", port), ("", port),
             ("a\nb", port), ("a" * 300, port), ("127.0.0.1", 0), ("127.0.0.1", 70000)]
    for host, case_port in cases:
        result = tool.client(host, case_port, "root", "pw", [{"op": "connect"}], str(tmp_path))
        assert result.step(0)["kind"] == "SshHostRejected", (host, case_port)
    with pytest.raises(socket.timeout):
        listener.accept()
    listener.close()
    assert not marker.exists()


def mapped_library(stem):
    """The path of a library this interpreter has mapped, e.g. "libz.so"."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if os.path.basename(path).startswith(stem + "."):
                return path
    pytest.skip("%s is not mapped by the interpreter" % stem)


def test_without_the_ssh_library_connects_and_workers_fail_and_say_why(tmp_path):
    tool.tool_or_skip()
    import zlib  # noqa: F401  (maps libz for the stand-in below)
    # A libssh.so.4 that the loader finds first and that holds none of libssh's functions.
    stand_in = tmp_path / "lib"
    stand_in.mkdir()
    (stand_in / "libssh.so.4").symlink_to(mapped_library("libz.so"))
    env = dict(os.environ, LD_LIBRARY_PATH=str(stand_in))
    listener, port = quiet_listener()
    logs = tmp_path / "logs"
    logs.mkdir()
    result = tool.client("127.0.0.1", port, "root", "pw", [{"op": "connect"}, {"op": "connect"}],
                         str(tmp_path), log_dir=str(logs), env=env)
    assert len(result.steps) == 2, (result.raw, result.stderr)
    for step in result.steps:
        assert not step["ok"] and step["kind"] == "SshConnectionError", step
        assert step["text"] == ("the SSH library could not be loaded: libssh.so.4 has no "
                                "function ssh_init"), step
    signals, stderr = tool.worker({"worker": "exec", "host": "127.0.0.1", "port": port,
                                   "login": "root", "password": "pw",
                                   "known_hosts_dir": str(tmp_path), "commands": ["echo one"],
                                   "log_dir": str(logs)}, env=env)
    names = [name for name, _, _ in signals]
    assert names[-2:] == ["failed", "ended"] and names.count("failed") == 1, (signals, stderr)
    failed = [args[0] for name, args, _ in signals if name == "failed"]
    assert "libssh-4" in failed[0], failed
    with pytest.raises(socket.timeout):
        listener.accept()
    listener.close()
    # Once per process (the client's and the worker's) in the shared diagnostics log.
    diagnostics = (logs / "orvs.log").read_text(errors="replace")
    assert diagnostics.count("[ERROR] SSH: the SSH library could not be loaded: libssh.so.4 has "
                             "no function ssh_init\n") == 2, diagnostics


def set_password(sshd, password):
    # Hashed here: PAM's length rule would refuse the long one, which sshd itself takes.
    hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password + "\n",
                            capture_output=True, text=True, check=True, timeout=30).stdout.strip()
    subprocess.run(["/usr/sbin/chpasswd", "-e"], input="%s:%s\n" % (sshd.user, hashed),
                   text=True, check=True, timeout=30)
    sshd.password = password


def test_passwords_reach_the_login_as_they_are(sshd, known, tmp_path):
    # The system's password hashing takes at most 512 bytes: the long one goes to the scripted
    # server, which compares the text it receives.
    long_password = "x" * 999 + "y"
    scripted = ScriptedSshServer(str(tmp_path), long_password)
    try:
        (tmp_path / "known_hosts").write_text(scripted.known_hosts_line())
        for password, expected in [(long_password, True), (long_password[:-1], False)]:
            result = tool.client("127.0.0.1", scripted.port, "u", password,
                                 [{"op": "connect"}], str(tmp_path))
            assert result.step(0)["ok"] is expected, result.step(0)
    finally:
        scripted.stop()
    original = sshd.password
    try:
        for password in ["it's \"quoted\" $HOME `x`", "  blanks  inside ", "пароль-ü-漢字"]:
            set_password(sshd, password)
            result = run(sshd, [{"op": "connect"}, {"op": "exec", "command": "echo in"}], known)
            assert result.step(0)["ok"], (password[:20], result.step(0))
            assert result.out(1) == b"in\n"
        wrong = run(sshd, [{"op": "connect"}], known, password=sshd.password + "x")
        assert wrong.step(0)["kind"] == "SshLoginRejected"
    finally:
        set_password(sshd, original)


def test_an_empty_password_is_sent_as_empty(tmp_path):
    tool.tool_or_skip()
    server = LocalSshd(empty_password=True).start()
    try:
        folder = tmp_path / "known"
        folder.mkdir()
        (folder / "known_hosts").write_text(server.known_hosts_line())
        result = tool.client("127.0.0.1", server.port, server.user, "",
                             [{"op": "connect"}, {"op": "exec", "command": "echo in"}],
                             str(folder))
        assert result.out(1) == b"in\n"
    finally:
        server.stop()


def session_signaller(sshd, sig, when, command):
    """Signals the server's session processes once the test user's `command` runs."""
    def act():
        if waits.until(lambda: any(_cmdline(pid) == command for pid in sshd.user_pids())):
            sshd.signal_sessions(sig)
            when.append(time.monotonic())
    thread = threading.Thread(target=act)
    thread.start()
    return thread


def _cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as handle:
            return handle.read().rstrip(b"\0").replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return ""


def test_command_outcomes(sshd, known, tmp_path):
    result = run(sshd, [
        {"op": "connect"},
        {"op": "exec", "command": "echo out; echo err >&2"},
        {"op": "exec", "command": "echo failing >&2; exit 3"},
        {"op": "exec", "command": "kill -9 $$"},
        {"op": "exec", "command": "sleep 20", "timeout_ms": 1500},
        {"op": "exec", "command": "cat; echo read-to-the-end", "timeout_ms": 20000},
    ], known)
    ok, failing, killed, late, reader = result.steps[1:]
    # A command that reads its input finds it ended.
    assert (reader["exit_status"], result.out(5)) == (0, b"read-to-the-end\n")
    assert (ok["exit_status"], ok["exit_signal"], ok["succeeded"]) == (0, None, True)
    assert (result.out(1), result.err(1)) == (b"out\n", b"err\n")
    assert (failing["exit_status"], failing["succeeded"], result.err(2)) == (3, False,
                                                                           b"failing\n")
    assert (killed["exit_status"], killed["exit_signal"], killed["succeeded"]) == (None, "KILL",
                                                                                 False)
    assert late["kind"] == "SshTimeout" and 1.4 < late["seconds"] < 15
    assert "exec: kill -9 $$ → exit signal KILL" in result.trace

    # Neither status nor signal, which no OpenSSH server sends: success.
    scripted = ScriptedSshServer(str(tmp_path), "scripted-pw")
    try:
        folder = tmp_path / "scripted"
        folder.mkdir()
        (folder / "known_hosts").write_text(scripted.known_hosts_line())
        neither = tool.client("127.0.0.1", scripted.port, "u", "scripted-pw",
                              [{"op": "connect"}, {"op": "exec", "command": "neither"},
                               {"op": "exec", "command": "status 4"}], str(folder))
        quiet, four = neither.steps[1:]
        assert (quiet["exit_status"], quiet["exit_signal"], quiet["succeeded"]) == (None, None,
                                                                                  True)
        assert neither.out(1) == b"no status follows\n"
        assert quiet["seconds"] < 4  # ended by the close, not by a keepalive
        assert (four["exit_status"], four["succeeded"]) == (4, False)
    finally:
        scripted.stop()


def test_a_dropped_connection_is_lost_at_once_and_a_silent_one_within_the_keepalive_bound(
        sshd, known):
    killed_at = []
    killer = session_signaller(sshd, signal.SIGKILL, killed_at, "sleep 31")
    dropped = run(sshd, [{"op": "connect"}, {"op": "exec", "command": "sleep 31"}], known)
    killer.join()
    assert dropped.step(1)["kind"] == "SshConnectionLost"
    assert dropped.step(1)["seconds"] < 10

    frozen_at = []
    freezer = session_signaller(sshd, signal.SIGSTOP, frozen_at, "sleep 121")
    started = time.monotonic()
    try:
        silent = run(sshd, [{"op": "connect"}, {"op": "exec", "command": "sleep 121",
                                                "timeout_ms": 90000}], known)
    finally:
        freezer.join()
        sshd.signal_sessions(signal.SIGCONT)
    assert silent.step(1)["kind"] == "SshConnectionLost"
    assert "no answer" in silent.step(1)["text"]
    # Lost once 15 s pass without a byte from the host; never before.
    assert frozen_at and time.monotonic() - started < 100
    assert silent.step(1)["seconds"] >= 15


def test_output_and_error_output_are_read_together(sshd, known):
    script = ("head -c 4000000 /dev/zero >&2; head -c 10000000 /dev/zero; "
              "head -c 3000000 /dev/zero >&2; echo done")
    result = run(sshd, [{"op": "connect"}, {"op": "exec", "command": script,
                                            "timeout_ms": 60000}], known)
    step = result.step(1)
    assert step["ok"], step
    assert step["out_size"] == 10000000 + 5
    assert len(result.err(1)) == 7000000


def test_sftp_operations_keep_the_status_codes(sshd, known):
    data = b"\x00\xff\xfe not utf-8 \x00" * 5000
    folder = sshd.home + "/sftp"
    result = run(sshd, [
        {"op": "connect"},
        {"op": "exec", "command": "mkdir -p sftp/sub && ln -sf target sftp/link"},
        {"op": "sftp_write", "path": folder + "/a b.bin", "b64": tool.b64(data), "mode": 0o600},
        {"op": "sftp_write", "path": folder + "/a b.bin", "b64": tool.b64(b"short"),
         "mode": 0o644},
        {"op": "sftp_read", "path": folder + "/a b.bin"},
        {"op": "sftp_write", "path": folder + "/big", "b64": tool.b64(data)},
        {"op": "sftp_read", "path": folder + "/big"},
        {"op": "sftp_list", "path": folder},
        {"op": "sftp_remove", "path": folder + "/big"},
        {"op": "sftp_remove", "path": folder + "/big"},
        {"op": "sftp_read", "path": folder + "/missing"},
        {"op": "sftp_write", "path": "/root/orvs_no_access", "b64": tool.b64(b"x")},
        {"op": "sftp_list", "path": "/root"},
    ], known)
    steps = result.steps
    assert all(s["ok"] for s in steps[:9]), steps
    import base64
    assert base64.b64decode(steps[4]["b64"]) == b"short"  # truncated, then written
    assert base64.b64decode(steps[6]["b64"]) == data
    entries = {e["name"]: e for e in steps[7]["entries"]}
    assert entries["a b.bin"]["type"] == "regular" and entries["a b.bin"]["size"] == 5
    assert stat.S_IMODE(entries["a b.bin"]["permissions"]) == 0o600  # the mode of the creation
    assert entries["sub"]["type"] == "directory" and entries["link"]["type"] == "symlink"
    assert [(s["kind"], s["sftp_status"]) for s in steps[9:]] == [
        ("SftpError", 2), ("SftpError", 2), ("SftpError", 3), ("SftpError", 3)]
    assert "no such file" in steps[9]["text"] and "permission denied" in steps[11]["text"]


class FakePlayer:
    """Answers the debug stream's ping with a pong on 127.0.0.1."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.server.settimeout(30)
        self.port = self.server.getsockname()[1]
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.server.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(30)
            data = b""
            while b"\n" not in data:
                chunk = conn.recv(1024)
                if not chunk:
                    return
                data += chunk
            if b'"ping"' in data:
                conn.sendall(b'{"v": 1, "kind": "pong"}\n')
            try:
                conn.recv(1024)
            except OSError:
                pass

    def close(self):
        self.server.close()
        self.thread.join(timeout=35)


def test_the_direct_tcpip_channel_carries_the_debug_stream(sshd, known):
    player = FakePlayer()
    try:
        # Idle first: no keepalive goes out while nothing waits, and the silence before the
        # channel is asked for does not count as an unanswered host.
        result = run(sshd, [{"op": "connect"}, {"op": "idle", "ms": 16500},
                            {"op": "forward_ping", "host": "127.0.0.1", "port": player.port},
                            {"op": "forward_ping", "host": "127.0.0.1", "port": 1,
                             "timeout_ms": 10000},
                            {"op": "exec", "command": "echo still here"}], known)
    finally:
        player.close()
    reached, refused, after = result.steps[2:]
    assert reached["connected"] and reached["pong"], reached
    assert not refused["connected"] and refused.get("connection_failed"), refused
    # A refused channel leaves the connection usable.
    assert after["ok"] and result.out(4) == b"still here\n"



def worker_request(sshd, known_dir, **extra):
    request = {"worker": "exec", "host": "  127.0.0.1 ", "port": sshd.port, "login": sshd.user,
               "password": sshd.password, "known_hosts_dir": known_dir}
    request.update(extra)
    return request


def test_worker_base_reports_one_outcome_with_its_trace_and_never_the_password(sshd, tmp_path):
    original = sshd.password
    distinctive = "Zq7-distinctive-пароль-'\" 9"
    set_password(sshd, distinctive)
    try:
        known_dir = str(tmp_path / "known")
        log_dir = tmp_path / "logs"
        log_dir.mkdir()
        runs = []
        for commands in [["echo one"], ["echo one"], ["echo one", "echo bad >&2; exit 3"]]:
            signals, stderr = tool.worker(worker_request(
                sshd, known_dir, commands=commands, log_dir=str(log_dir)))
            runs.append(signals)
            if len(runs) == 1:
                # The window accepts the offer and starts the same request again.
                offer = [args[0] for name, args, _ in signals if name == "host_key_unknown"][0]
                os.makedirs(known_dir)
                with open(os.path.join(known_dir, "known_hosts"), "w") as handle:
                    handle.write(offer["entry"] + "\n")
            assert distinctive not in repr(signals) and distinctive not in stderr

        unknown, good, failing = ([name for name, _, _ in signals] for signals in runs)
        assert unknown[0] == "host_key_unknown" and unknown[-2:] == ["failed", "ended"]
        assert set(unknown[1:-2]) == {"log_message"}
        lines = [args[0] for name, args, _ in runs[0] if name == "log_message"]
        assert lines[0].startswith("ключ устройства ещё неизвестен: the host key of 127.0.0.1 port")
        assert lines[1:] and all(line.startswith("  ") for line in lines[1:])
        assert good == ["finished", "ended"]
        assert [args for name, args, _ in runs[1] if name == "finished"] == [["one\n"]]

        assert failing[-2:] == ["failed", "ended"] and failing.count("failed") == 1
        texts = [args[0] for name, args, _ in runs[2] if name in ("log_message", "failed")]
        assert texts[0] == "команда на устройстве не выполнена: echo bad >&2; exit 3 exit 3: bad"
        assert "  password login as " + sshd.user in texts
        assert "  exec: echo one → exit 0" in texts
        assert "  exec: echo bad >&2; exit 3 → exit 3" in texts
        assert texts[-1] == "echo bad >&2; exit 3 exit 3: bad"
        for path in [os.path.join(known_dir, "known_hosts")] + [
                str(p) for p in log_dir.iterdir()]:
            with open(path, "rb") as handle:
                assert distinctive.encode() not in handle.read()
    finally:
        set_password(sshd, original)
