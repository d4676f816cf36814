"""The device test (remote_test_tool: RemotePlayerTestWorker) against a booted Debian 12 test
device (scripts/device_lab.py) that runs a project deployed by the real deployment worker: the
checks before the stream, the stream through the SSH channel with its values, injects and stop,
and the failures (no script, wrong password, no host, host key unknown, stream off, forwarding
forbidden, a device that vanishes)."""
import copy
import json
import os
import re
import socket
import time

import pytest

import ssh_tool_support as tool
from lab_support import lab_or_skip, up_or_skip
from player_support import DebugClient, link, node
from stream_support import stream_project
from waits import LIMIT_ROOM, until

TOOL = os.environ.get("ORVS_REMOTE_TEST_TOOL", "")
LOGIN = "orv"
NO_HOST = "10.213.0.254"
DROP_IN_DIR = "/etc/systemd/system/orv_prog1.service.d"
# The limits of the worker's connections (io/ssh_client.hpp, io/player_debug_stream.hpp) that the
# tests hold it to.
LOSS_TIMEOUT_S = 15.0  # SshConnection::LOSS_TIMEOUT: no byte from the host this long
TRANSFER_DEADLINE_S = 30.0  # SshConnection::transfer_timeout of a file of unknown size
CHANNEL_OPEN_LIMIT_S = 8.0  # PlayerDebugStreamClient::CONNECT_TIMEOUT

EN = {
    "preparing": "Preparing graph…",
    "denied": "SSH: access denied — check username and password.",
    "missing": "prog1.py not found on the device. Deploy the project and restart the service.",
    "connection": "Server connection error",
    "names_log": "Device test: block count matches, but block ids or titles differ.",
    "names_fail": "Project does not match the device: different block set (ids and names).",
}


class RemoteTest(DebugClient):
    """One run of the worker; its reports are kept in emission order."""

    def __init__(self, request):
        if not TOOL or not os.path.exists(TOOL):
            pytest.skip("remote_test_tool is not built (ORVS_REMOTE_TEST_TOOL)")
        super().__init__(None, argv=[TOOL])
        self.send(request)

    def texts(self, kind="log_plain"):
        return [e["text"] for e in self.of(kind)]

    def stop(self):
        self.send({"cmd": "stop"})

    def names(self):
        return [e["event"] for e in self.events if e["event"] != "exited"]

    def end(self, timeout=60.0):
        self.wait_for(lambda e: e["event"] == "ended", timeout, "ended")
        self.process.stdin.close()
        self.process.wait(10)
        self._reader.join(5)
        self.process.stderr.close()


def run_to_end(request, timeout=60.0):
    run = RemoteTest(request)
    run.end(timeout)
    return run


def assert_ends_once(run):
    # the command thread stamps a stop once it took effect, which may be after the run's end
    names = [name for name in run.names() if name != "stop_requested"]
    assert names[-2:] == ["finished", "ended"], names
    assert names.count("finished") == 1 and names.count("failed") <= 1, names


def status_sink_project():
    project = stream_project()
    # a TCP client block on the device whose peer is not there: its status output is reported
    project["nodes"].append(node("tcp", "TCP_Client", inputs=["tx", "connect"],
                                 outputs=["rx", "status"], block_type="connection",
                                 params={"connection_type": "tcp", "address": "127.0.0.1",
                                         "port": 9, "interval": "0.2"}))
    project["links"].append(link("tcp-rx", "tcp", "rx", "sink", "rx"))
    project.update({"version": "1.0", "name": "Remote", "meta": {}})
    return project


PROJECT = status_sink_project()


def sh(lab, device, command, timeout=60):
    status, out, err = lab.exec(device["name"], ["sh", "-c", command], timeout=timeout)
    assert status == 0, (command, out, err)
    return out.decode("utf-8", "replace")


def wait_until(predicate, seconds=30.0):
    return bool(until(predicate, seconds, interval=0.2))


def player_listening(lab, device):
    return wait_until(lambda: "127.0.0.1:9799" in sh(lab, device, "ss -Htln"))


def reload_sshd(lab, device, change):
    """Runs `change`, reloads sshd and waits until sshd listens again. The reload only sends
    SIGHUP: sshd then closes its listening socket and executes itself anew, so a listening
    socket of another inode proves that the new one answers."""
    def listeners():
        return set(re.findall(r"ino:(\d+)", sh(lab, device, "ss -Htlne 'sport = :22'")))
    before = listeners()
    sh(lab, device, change + " && systemctl reload ssh.service")
    assert wait_until(lambda: listeners() and not listeners() & before)


@pytest.fixture(scope="module")
def lab():
    tool.tool_or_skip()
    return lab_or_skip()


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    return {"log": str(tmp_path_factory.mktemp("logs")),
            "known": str(tmp_path_factory.mktemp("known")),
            "unknown": str(tmp_path_factory.mktemp("unknown"))}


def test_an_invalid_project_ends_with_the_report_and_never_contacts_the_device(folders):
    # No device is booted for this: a listener stands in for one and must see no connection.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(0.5)
    bad = copy.deepcopy(PROJECT)
    bad["links"].append(link("bad", "ghost", "out_1", "sink", "rx"))
    try:
        run = run_to_end({"host": " 127.0.0.1 ", "port": listener.getsockname()[1],
                          "login": LOGIN, "password": "x", "language": "en", "project": bad,
                          "log_dir": folders["log"], "known_hosts_dir": folders["unknown"]})
        with pytest.raises(socket.timeout):
            listener.accept()
    finally:
        listener.close()
    assert run.names() == ["log_plain", "log_plain", "failed", "finished", "ended"]
    assert run.texts() == [EN["preparing"], "Validation: 1 error(s)"]
    assert run.texts("failed")[0].startswith("Errors:\n- Link bad: source not found (ghost).")


@pytest.fixture(scope="module")
def device(lab, folders):
    found = up_or_skip(lab)
    with open(os.path.join(folders["known"], "known_hosts"), "w") as handle:
        handle.write(found["known_hosts"])
    signals, stderr = tool.worker({
        "worker": "deploy", "host": found["address"], "port": 22, "login": LOGIN,
        "password": found["accounts"][LOGIN]["password"], "known_hosts_dir": folders["known"],
        "log_dir": folders["log"], "project": PROJECT})
    assert [name for name, _, _ in signals][-2:] == ["finished", "ended"], (signals, stderr)
    assert player_listening(lab, found)
    yield found
    lab.device_request("down", found["name"])


def request(device, folders, **fields):
    base = {"host": device["address"], "port": 22, "login": LOGIN,
            "password": device["accounts"][LOGIN]["password"], "language": "en",
            "project": PROJECT, "log_dir": folders["log"], "known_hosts_dir": folders["known"]}
    base.update(fields)
    return base


def test_connected_stream_values_injects_and_a_stop(lab, device, folders):
    run = RemoteTest(request(device, folders, language="ru"))
    try:
        run.wait_for(lambda e: e["event"] == "connected", 30, "connected")
        run.wait_for(lambda e: "pong" in e.get("text", ""), 10, "pong")
        # the snapshot after the pong: link values as their own kinds, the status output
        run.wait_for(lambda e: e.get("link_id") == "v-dict", 10, "snapshot")
        run.wait_for(lambda e: e["event"] == "port_output", 10, "status value")
        seen = {e["link_id"]: e["value"] for e in run.of("link_wire")}
        assert seen["v-bytes"] == b"\x00\xffab" and seen["v-zero"] == 0 and seen["v-empty"] == ""
        assert seen["v-dict"] == ("other", "{'k': None}")
        status = run.of("port_output")[0]
        assert (status["node_id"], status["port"]) == ("tcp", "status")
        # an inject comes back as the echo's link value and a block's log line with its category
        assert run.inject("echo", "in_1", "через SSH")
        echoed = run.wait_for(lambda e: e.get("link_id") == "echo-out", 10, "echo")
        assert echoed["value"] == "через SSH"
        assert run.inject("probe", "in_1", 7)
        probe = run.wait_for(lambda e: e["event"] == "log" and "probe 7" in e["msg"], 10, "log")
        assert probe["cat"] in ("block_code", "user_ports", "system")
        # The stop wakes the stream's wait; without the wake its own 0.4 s read ends it as
        # well, so only the end is awaited.
        run.stop()
        run.end()
    finally:
        if run.process.poll() is None:
            run.process.kill()
    stop = run.of("stop_requested")[0]
    assert_ends_once(run)
    assert not run.of("failed")
    # "stop_requested" is stamped once the stop took effect; the stream's one thread may still
    # have been handing on the line it held at that moment, nothing after it
    after = [e for e in run.events if e.get("t", 0) > stop["t"] and e["event"] in ("log_plain", "log")]
    assert len(after) <= 1, after
    texts = run.texts()
    assert texts[:3] == ["Подготовка графа…",
                         "Тест устройства: число блоков и имена блоков совпадают (%d)."
                         % len(PROJECT["nodes"]),
                         "TCP отладка: подключение через SSH к 127.0.0.1:9799 на %s…"
                         % device["address"]]
    assert "TCP отладка: ответ pong от устройства." in texts
    # the player is reached only through the channel: its port is refused at the address
    with pytest.raises(OSError):
        socket.create_connection((device["address"], 9799), timeout=3).close()


def moved(project):
    out = copy.deepcopy(project)
    for index, block in enumerate(out["nodes"]):
        block["x"], block["y"] = 40.0 * index + 1000, -500.0
    return out


def retitled(project):
    out = copy.deepcopy(project)
    out["nodes"][1]["title"] = "Values (older)"
    return out


def extended(project):
    out = copy.deepcopy(project)
    out["nodes"].append(node("extra", "Extra", inputs=["in_1"], code="pass"))
    return out


def test_the_comparison_before_the_stream(device, folders):
    count = len(PROJECT["nodes"])
    cases = [
        ("moved blocks still match", moved(PROJECT), None),
        ("another title", retitled(PROJECT), (EN["names_log"], EN["names_fail"])),
        ("another count", extended(PROJECT),
         ("Device test: %d blocks in expanded project, %d on device." % (count + 1, count),
          "Project does not match the device: %d vs %d blocks. Re-deploy after your latest "
          "changes." % (count + 1, count))),
    ]
    for name, project, expected in cases:
        run = RemoteTest(request(device, folders, project=project))
        if expected is None:
            run.wait_for(lambda e: e["event"] == "connected", 30, "connected")
            run.stop()
            run.end()
            assert not run.of("failed"), name
            assert run.texts()[1] == "Device test: block count and names match (%d)." % count
        else:
            run.end()
            assert run.texts()[-1] == expected[0], name
            assert run.texts("failed") == [expected[1]], name
            assert not run.of("connected"), name
        assert_ends_once(run)


def test_an_added_module_instance_expands_to_more_blocks(device, folders):
    with open(os.path.join(os.environ["ORVS_FIXTURES_DIR"], "validation_cases.json")) as handle:
        fixture = json.load(handle)
    pump = fixture["modules"]["Pump"]
    instance = [c for c in fixture["cases"]
                if c["name"] == "deploy: clean project with one instance"][0]["project"]
    project = copy.deepcopy(PROJECT)
    project["nodes"] += [n for n in instance["nodes"] if n["id"] not in {
        m["id"] for m in project["nodes"]}]
    run = run_to_end(request(device, folders, project=project,
                             modules={"Pump": {"project": pump}}))
    assert_ends_once(run)
    failure = run.texts("failed")
    assert len(failure) == 1 and failure[0].startswith("Project does not match the device: ")
    assert run.texts()[-1].startswith("Device test: ")


def test_scripts_the_device_may_hold(lab, device, folders):
    # A missing, empty or foreign prog1.py, one with undecodable bytes, one of 50 MB and one of
    # 180 MB whose project has 45 million empty blocks: each ends, the process staying under
    # 200 MB.
    sh(lab, device, "cp /com/programms/prog1.py /root/prog1.keep")
    cases = [
        ("missing", "rm -f /com/programms/prog1.py", EN["missing"]),
        ("empty", ": > /com/programms/prog1.py", EN["connection"]),
        ("no header", "echo 'print(1)' > /com/programms/prog1.py", EN["connection"]),
        ("invalid UTF-8", "printf '# \\377\\376\\n' | cat - /root/prog1.keep "
                          "> /com/programms/prog1.py", None),
        ("50 MB", "head -c 50000000 /dev/zero | tr '\\0' '#' | cat - /root/prog1.keep "
                  "> /com/programms/prog1.py", None),
        ("180 MB of empty blocks", "{ printf '_ORVS_PROJECT_B64 = \"'; { printf '{\"nodes\": [';"
         " yes '{},' | tr -d '\\n' | head -c 135000000; printf '{}]}'; } | base64 -w0; "
         "printf '\"\\n'; } > /com/programms/prog1.py", EN["connection"]),
    ]
    try:
        for name, command, expected in cases:
            sh(lab, device, command, timeout=120)
            run = RemoteTest(request(device, folders, stop_on="match"))
            # The texts and the memory peak show where each ends; the time is only capped by
            # the wait, against a read or a parse that runs away.
            run.end(120)
            assert_ends_once(run)
            assert run.of("ended")[0]["max_rss_kib"] < 200 * 1024, name
            if expected is None:
                assert run.texts()[-1].startswith("Device test: block count and names match"), (
                    name, run.events)
                assert not run.of("failed"), name
            else:
                assert run.texts("failed") == [expected], (name, run.events)
    finally:
        sh(lab, device, "cp /root/prog1.keep /com/programms/prog1.py")


def test_login_host_and_host_key_failures(device, folders):
    cases = [
        ("wrong password", {"password": "not-the-password"}, EN["denied"]),
        ("no host at the address", {"host": NO_HOST}, EN["connection"]),
    ]
    for name, fields, expected in cases:
        run = run_to_end(request(device, folders, **fields), 90)
        assert run.texts("failed") == [expected], (name, run.events)
        assert run.texts() == [EN["preparing"]], name
        assert_ends_once(run)
    # An unknown host key: the offer, then the client's own text, and no fetch.
    run = run_to_end(request(device, folders, known_hosts_dir=folders["unknown"]))
    names = run.names()
    assert names == ["log_plain", "host_key_unknown", "failed", "finished", "ended"], names
    offer = run.of("host_key_unknown")[0]["offer"]
    assert offer["host"] == device["address"] and offer["fingerprint"] == device["fingerprint"]
    assert run.texts("failed")[0] != EN["connection"]
    assert device["fingerprint"] in run.texts("failed")[0]


def test_stream_off_and_forwarding_forbidden(lab, device, folders):
    hint = ("TCP debug: could not connect to %s:9799. On Linux: sudo systemctl status "
            "orv_prog1.service; sudo journalctl -u orv_prog1.service -n 50; ss -tlnp | grep 9799"
            % device["address"])
    fail = ("TCP port 9799 is unavailable on %s. Check that orv_prog1.service is running and "
            "listening." % device["address"])
    try:
        sh(lab, device, "printf '[Service]\\nEnvironment=ORVS_PLAYER_DEBUG_DISABLED=1\\n' > "
                        "%s/99-test.conf && systemctl daemon-reload && "
                        "systemctl restart orv_prog1.service" % DROP_IN_DIR)
        assert wait_until(lambda: "9799" not in sh(lab, device, "ss -Htln"))
        run = run_to_end(request(device, folders))
        assert run.texts()[-1] == hint
        assert run.texts("failed") == [fail]
        # The refused channel ends the test within the channel's limit at the latest.
        connecting = [e for e in run.events
                      if e.get("text", "").startswith("TCP debug: connecting through SSH")][0]
        assert run.of("failed")[0]["t"] - connecting["t"] < CHANNEL_OPEN_LIMIT_S + LIMIT_ROOM
        assert not run.of("connected")
        assert_ends_once(run)
    finally:
        sh(lab, device, "rm -f %s/99-test.conf && systemctl daemon-reload && "
                        "systemctl restart orv_prog1.service" % DROP_IN_DIR)
    assert player_listening(lab, device)
    try:
        reload_sshd(lab, device,
                    "echo 'AllowTcpForwarding no' > /etc/ssh/sshd_config.d/00-test.conf")
        run = run_to_end(request(device, folders))
        texts = run.texts()
        assert texts[-2] == hint
        assert texts[-1].startswith("SSH: the device refuses the channel to the debug port (")
        assert "AllowTcpForwarding yes" in texts[-1] and LOGIN in texts[-1]
        assert run.texts("failed") == [fail]
        assert_ends_once(run)
    finally:
        reload_sshd(lab, device, "rm -f /etc/ssh/sshd_config.d/00-test.conf")


def test_a_fetch_the_device_never_answers_ends_at_its_deadline_or_at_once_on_a_stop(
        lab, device, folders):
    # A FIFO in place of prog1.py: the device's SFTP server waits in its open for a writer that
    # never comes.
    sh(lab, device, "mv /com/programms/prog1.py /root/prog1.keep && "
                    "mkfifo -m 644 /com/programms/prog1.py")

    def fetch_blocked():
        return "wait_for_partner" in sh(
            lab, device, "for p in $(pgrep -u %s sftp-server); do cat /proc/$p/wchan; echo; "
                         "done" % LOGIN)

    try:
        # A stop ends it at once: before the transfer's deadline, which began after the run.
        run = RemoteTest(request(device, folders))
        assert wait_until(fetch_blocked)
        run.stop()
        run.end()
        assert_ends_once(run)
        assert not run.of("failed")
        assert run.of("finished")[0]["t"] - run.events[0]["t"] < TRANSFER_DEADLINE_S
        # Without a stop, the transfer's deadline ends it: not before it, and not long after.
        run = RemoteTest(request(device, folders))
        assert wait_until(fetch_blocked)
        blocked = time.monotonic()
        run.end(TRANSFER_DEADLINE_S + 2 * LIMIT_ROOM)
        assert time.monotonic() - blocked < TRANSFER_DEADLINE_S + LIMIT_ROOM
        assert run.of("finished")[0]["t"] - run.events[0]["t"] >= TRANSFER_DEADLINE_S
        assert run.texts("failed") == [EN["connection"]]
        assert_ends_once(run)
    finally:
        # A writer frees the server processes still waiting, then the script comes back.
        sh(lab, device, "timeout 2 sh -c ': > /com/programms/prog1.py'; "
                        "rm -f /com/programms/prog1.py && mv /root/prog1.keep /com/programms/prog1.py")


def test_a_login_without_sudo_never_reaches_the_stream(lab, device, folders):
    # The token beside the script is root's alone: the login's test stops before the stream, and
    # the login's own channel to the port gets no pong.
    nosudo = {"login": "nosudo", "password": device["accounts"]["nosudo"]["password"]}
    run = run_to_end(request(device, folders, **nosudo))
    assert_ends_once(run)
    assert not run.of("connected")
    failure = run.texts("failed")
    assert len(failure) == 1 and failure[0].startswith(
        "Device test: could not read the debug stream token /com/programms/orvs_debug_token "
        "with sudo: "), failure
    assert sh(lab, device, "stat -c '%U %a' /com/programms/orvs_debug_token") == "root 600\n"
    session = tool.client(device["address"], 22, "nosudo", nosudo["password"],
                          [{"op": "connect"},
                           {"op": "forward_ping", "host": "127.0.0.1", "port": 9799,
                            "timeout_ms": 8000, "token": "a guess"}], folders["known"])
    ping = session.step(1)
    assert ping["connected"] and not ping["pong"], ping
    assert any("closed" in line for line in ping["logs"]), ping


def test_stops_before_the_stream(device, folders):
    # A stop at the first line or after the comparison: no failure, no further line.
    for stop_on in ("Preparing", "match"):
        run = run_to_end(request(device, folders, stop_on=stop_on))
        assert_ends_once(run)
        assert not run.of("failed") and not run.of("connected"), stop_on
        assert stop_on in run.texts()[-1]


def test_a_device_that_vanishes_ends_the_test_with_the_connection_text(lab, device, folders):
    run = RemoteTest(request(device, folders))
    run.wait_for(lambda e: e["event"] == "connected", 30, "connected")
    run.wait_for(lambda e: "pong" in e.get("text", ""), 10, "pong")
    lab.device_request("link-down", device["name"])
    try:
        # The connection counts as lost once no byte came for its loss time.
        run.wait_for(lambda e: e["event"] == "finished", LOSS_TIMEOUT_S + LIMIT_ROOM, "finished")
    finally:
        lab.device_request("link-up", device["name"])
    run.end()
    assert run.texts("failed") == [EN["connection"]]
    assert_ends_once(run)
