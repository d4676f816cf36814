"""The desktop's C++ client (debug_stream_tool) against a stand-in player that sends what a test
gives it: what it writes, what it reads of good and bad lines, and how it ends."""
import json
import socket

import pytest

from player_support import TEST_TOKEN, DebugClient, free_port
from stream_support import FakePlayer
from waits import CAP, SYN_SENT, tcp_sockets, until

# PlayerDebugStreamClient::CONNECT_TIMEOUT
CONNECT_TIMEOUT_S = 8.0

AUTH = b'{"v": 1, "kind": "auth", "token": "%s"}' % TEST_TOKEN.encode()
PING = b'{"v":1,"kind":"ping"}'


@pytest.fixture
def peer():
    fake = FakePlayer()
    client = DebugClient(fake.port)
    fake.accept()
    # exactly these bytes, right after connecting: the token first, then the ping
    assert fake.read_line() == AUTH
    assert fake.read_line() == PING
    yield fake, client
    client.close()
    fake.close()


def test_good_and_bad_lines(peer):
    fake, client = peer
    lines = [
        b"\xff\xfe not utf-8",
        b"not json",
        b"[1, 2]",
        b"42",
        b"   ",
        b'{"v": 2, "kind": "link_wire", "link_id": "l0", "value": "v2 is read"}',
        b'{"v": 1, "kind": "mystery", "link_id": "x"}',
        b'{"v": 1, "kind": "pong"}',
        b'{"v": 1, "kind": "dropped", "count": 7}',
        b'{"v": 1, "kind": "log", "msg": "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"}',
        b'{"v": 1, "kind": "log", "cat": "status"}',
        b'{"v": 1, "kind": "link_wire", "link_id": "", "value": 1}',
        b'{"v": 1, "kind": "link_wire", "link_id": 5, "value": 1}',
        b'{"v": 1, "kind": "link_wire", "link_id": "nan", "value": NaN}',
        b'{"v": 1, "kind": "link_wire", "link_id": "ninf", "value": -Infinity}',
        b'{"v": 1, "kind": "link_wire", "link_id": "big", "value": 123456789012345678901234567890}',
        b'{"v": 1, "kind": "link_wire", "link_id": "huge", "value": 1e400}',
        b'{"v": 1, "kind": "link_wire", "link_id": "u64", "value": 18446744073709551615}',
        b'{"v": 1, "kind": "link_wire", "link_id": "list", "value": [1, "a", {"k": null}, 2.5]}',
        b'{"v": 1, "kind": "link_wire", "link_id": "b64", "value_b64": "AP8="}',
        b'{"v": 1, "kind": "link_wire", "link_id": "badb64", "value_b64": "A P8="}',
        b'{"v": 1, "kind": "link_wire", "link_id": "nullb64", "value": 3, "value_b64": null}',
        b'{"v": 1, "kind": "link_wire", "link_id": "novalue"}',
        b'{"v": 1, "kind": "port_output", "node_id": "n", "port": "status", "value": 1}',
        b'{"v": 1, "kind": "port_output", "node_id": "n", "port": ""}',
        b'{"v": 1, "kind": "port_output", "node_id": "n", "port": "status"}',
        b'{"v": 1, "kind": "port_output", "node_id": "n", "port": "status", "value_b64": "AP8="}',
        b'{"v": 1, "kind": "link_wire", "link_id": "last", "value": "end"}',
    ]
    fake.conn.sendall(b"\n".join(lines) + b"\n")
    client.wait_for(lambda e: e.get("link_id") == "last")
    wires = [(e["link_id"], e["value"]) for e in client.of("link_wire")]
    assert wires[:4] == [("l0", "v2 is read"), ("nan", wires[1][1]), ("ninf", float("-inf")),
                         ("big", ("other", "123456789012345678901234567890"))]
    assert wires[1][1] != wires[1][1]  # NaN
    assert wires[4:] == [
        ("huge", float("inf")),
        ("u64", ("other", "18446744073709551615")),
        ("list", ("other", "[1, 'a', {'k': None}, 2.5]")),
        ("b64", b"\x00\xff"), ("badb64", None), ("nullb64", 3), ("novalue", None),
        ("last", "end")]
    assert [(e["msg"], e["cat"]) for e in client.of("log")] == [("Привет", "system"),
                                                                 ("", "status")]
    assert [(e["node_id"], e["port"], e["value"]) for e in client.of("port_output")] == [
        ("n", "status", 1), ("n", "status", None), ("n", "status", b"\x00\xff")]
    assert [e["text"] for e in client.of("log_plain")][1:] == [
        "TCP debug: pong received from device.",
        "TCP debug: the device could not pass on 7 message(s): the connection could not keep up "
        "with them."]


def test_the_inject_line(peer):
    fake, client = peer
    client.wait_connected()
    assert client.inject("node", "in_1", 42) is True
    assert fake.read_line() == (b'{"v": 1, "kind": "inject_link", "target_node_id": "node", '
                                b'"target_port": "in_1", "pulse": false, "pulse_gap_sec": 0.05, '
                                b'"test_mode": false, "value": 42}')
    assert client.inject("Узел", "in_1", b"\x00\xff", pulse=True, gap=0.25, test_mode=True)
    assert json.loads(fake.read_line()) == {
        "v": 1, "kind": "inject_link", "target_node_id": "Узел", "target_port": "in_1",
        "pulse": True, "pulse_gap_sec": 0.25, "test_mode": True, "value_b64": "AP8="}
    assert client.inject("n", "p", float("nan"))
    assert fake.read_line().endswith(b'"value": NaN}')
    assert client.inject("n", "p", "текст")
    assert fake.read_line().endswith('"value": "текст"}'.encode())


def test_a_line_over_16_mib_ends_the_client_with_one_line(peer):
    fake, client = peer
    fake.conn.sendall(b'{"v": 1, "kind": "pong"}\n')
    try:
        for _ in range(20):
            fake.conn.sendall(b"x" * (1 << 20))
    except OSError:
        pass
    client.wait_for(lambda e: e["event"] == "ended", timeout=20)
    texts = [e["text"] for e in client.of("log_plain")]
    assert texts[-1] == "TCP debug: the device sent a line over 16 MiB; connection closed."
    assert client.inject("n", "p", 1) is False  # no longer connected


def test_a_connection_closed_in_the_middle_of_a_line(peer):
    fake, client = peer
    fake.conn.sendall(b'{"v": 1, "kind": "link_wire", "link_id": "a", "value": 1}\n'
                      b'{"v": 1, "kind": "link_wire", "link_id": "b", "val')
    fake.conn.close()
    client.wait_for(lambda e: e["event"] == "ended")
    assert [e["link_id"] for e in client.of("link_wire")] == ["a"]
    assert client.of("log_plain")[-1]["text"] == "TCP debug: connection closed by device."


def test_no_player_and_a_stop_while_connecting():
    port = free_port()
    with DebugClient(port) as client:
        failed = client.wait_connected()
        assert failed["event"] == "connection_failed" and "refused" in failed["error"].lower()
        client.wait_for(lambda e: e["event"] == "ended")
        assert client.inject("n", "p", 1) is False
    # a listener whose queue is full leaves the connect waiting: the stop ends it at once,
    # without a failure report, where the connect's own limit would end it only 8 s after its
    # start (PlayerDebugStreamClient::CONNECT_TIMEOUT)
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(0)
    waiting = [socket.socket() for _ in range(3)]
    for sock in waiting:
        sock.setblocking(False)
        sock.connect_ex(server.getsockname())
    port = server.getsockname()[1]
    connecting = [s for s in tcp_sockets(port) if s[2] == SYN_SENT]
    try:
        with DebugClient(port) as client:
            # The client's own connect waits in the listener's full queue.
            assert until(lambda: len([s for s in tcp_sockets(port) if s[2] == SYN_SENT])
                         > len(connecting))
            assert client.of("connected") == []
            client.stop(CAP)
            assert client.of("connection_failed") == []
            # The connect began after the run's first line.
            began = client.of("log_plain")[0]["t"]
            assert client.of("ended")[0]["t"] - began < CONNECT_TIMEOUT_S
    finally:
        for sock in waiting + [server]:
            sock.close()
