"""Connection blocks in a running graph, against real peers on loopback: kinds and settings,
rebuilds, what is sent, what is received and dispatched, statuses, the run they hold and how
it ends."""
import asyncio
import socket
import time

import pytest

from _net_support import PtyPair, free_port, recv_datagram, udp_peer, until
from orvs_app.io import orvs_net
from runtime_harness import Run, link, node, settle, started

# records every value that arrives directly, with its time
SINK = ('for _name in sorted(ctx.state["_direct_input_ports"]):\n'
        '    ctx.variables["got"].append((_name, ctx.inputs[_name], time.monotonic()))')


def conn(node_id, kind, title=None, inputs=("tx", "connect"), outputs=("rx", "status"),
         **params):
    params = dict(params, connection_type=kind)
    return node(node_id, title or node_id, inputs, outputs, block_type="connection",
                params=params)


def graph(blocks, sink_ports=(), state_path=None, **options):
    """The blocks, each starting switched off (connection blocks start the graph, and their
    first step finds "connect" at 0), and a sink taking the listed (block, output) pairs as
    inputs named "block.output"."""
    nodes = list(blocks) + [node("sink", "Sink", ["%s.%s" % pair for pair in sink_ports], [],
                                 SINK, block_type="custom")]
    links = [link("s:%s.%s" % pair, pair[0], pair[1], "sink", "%s.%s" % pair)
             for pair in sink_ports]
    options.setdefault("debug_keep_alive_on_finish", True)
    off = {block["id"]: {"last_inputs": {"connect": 0}} for block in blocks
           if "connect" in block["inputs"]}
    return Run(nodes, links, state_db_path=state_path, variables={"got": []}, _node_state=off,
               **options)


def got(run, port=None):
    values = [(name, value) for name, value, _ in run.runtime.variables["got"]]
    return [value for name, value in values if name == port] if port else values


def client_of(run, node_id):
    return run.runtime._node_state[node_id].get("connection_client")


async def step(run, node_id, inputs):
    """One step of the block, after the run's own first steps."""
    await started(run)
    await run.runtime.inject_manual_dispatch(node_id, inputs)
    await settle(run)


def chain_errors(run):
    return [line for line in run.lines("system") if line.startswith("Фоновая цепочка")]


class EchoPeer:
    """A TCP peer on loopback that echoes (or only records) and can be stopped and restarted on
    the same port."""

    def __init__(self, echo=True):
        self.echo = echo
        self.port = free_port(host="127.0.0.1")
        self.data = b""
        self.closed = 0
        self.writers = set()
        self.server = None

    async def start(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", self.port,
                                                 reuse_address=True)
        return self

    async def _serve(self, reader, writer):
        self.writers.add(writer)
        try:
            while True:
                chunk = await reader.read(65536)
                if not chunk:
                    break
                self.data += chunk
                if self.echo:
                    writer.write(chunk)
                    await writer.drain()
        except ConnectionError:
            pass
        finally:
            self.closed += 1
            self.writers.discard(writer)
            writer.close()

    async def stop(self):
        self.server.close()
        for writer in list(self.writers):
            writer.close()
        await self.server.wait_closed()


# ----- kinds, settings and the lines of the first step -------------------------------------

CONN = "connection_type="
TAIL = "reconnect=5.0s, keepalive=5.0s, read_timeout=5.0s"
KINDS = [
    # connection_type, title, params, transport, port it uses, connection lines of two steps
    ("tcp", "UDP bridge", {}, "UDPClient", 502, [
        "[UDP bridge] warning: connection_type 'tcp' overridden to 'udp' by node title",
        "[UDP bridge] connection_type=udp, address=127.0.0.1, port=502, local_port=502, " + TAIL]),
    ("tcp_server", "TCP client", {"address": "0.0.0.0"}, "TCPServer", 502, [
        "[TCP client] connection_type=tcp_server, address=0.0.0.0, port=502, local_port=0, "
        + TAIL,
        "[TCP client] TCP Server: слушаем 0.0.0.0:502 (tx → broadcast всем клиентам)"]),
    ("tcp_server", "Command server", {"port": "ttyS3"}, "SerialClient", 0, [
        "[Command server] warning: connection_type 'tcp_server' overridden to 'com' by node "
        "title",
        "[Command server] connection_type=com, device='ttyS3', baud_rate=115200, data_bits=8, "
        "parity='N', stop_bits='1', reconnect=5.0s",
        "[Command server] COM: 'ttyS3' (baud=115200, 8N1)"]),
    ("websocket_server", "Hub", {}, "WebSocketServer", 8765, [
        "[Hub] connection_type=websocket_server, address=127.0.0.1, port=8765, local_port=0, "
        + TAIL,
        "[Hub] WebSocket Server: слушаем ws://127.0.0.1:8765/ (tx → broadcast всем клиентам)"]),
    ("ssh", "Box", {}, "SSHClient", 22, [
        "[Box] connection_type=ssh, address=127.0.0.1, port=22, local_port=0, " + TAIL] + [
        "[Box] [SSH status] login_ready=False creds_ok=False (connected=False) status_out=0 "
        "enabled=False ensure_loop_alive=False ssh_phase='idle' last_error=None"] * 3),
    ("vorv_websocket_server", "Panel", {"panel_id": "3", "port": "1234"}, "VorvWebSocketServer",
     9003, [
         "[Panel] connection_type=vorv_websocket_server, address=127.0.0.1, port=9003, "
         "local_port=0, " + TAIL,
         "[Panel] VORV WebSocket Server: ws://127.0.0.1:9003/ (panel_id='3' → порт 9003; bind "
         "address='127.0.0.1'; vorv_api_v1, default_link_id='1'; enable/in_* → WS, входящие "
         "updates → out_<LinkID>, выход clients)",
         "[Panel] VORV LinkID из проекта (0): "]),
    ("", "Block", {}, "TCPClient", 502, [
        "[Block] connection_type=tcp, address=127.0.0.1, port=502, local_port=0, " + TAIL]),
    (" Modbus ", "Block", {}, "TCPClient", 502, [
        "[Block] warning: connection_type 'modbus' overridden to 'tcp' by node title",
        "[Block] connection_type=tcp, address=127.0.0.1, port=502, local_port=0, " + TAIL]),
    ("websocket", "Block", {"port": "81"}, "WebSocketConnection", 0, [
        "[Block] connection_type=websocket, address=127.0.0.1, port=81, local_port=0, " + TAIL,
        "[Block] WebSocket: клиент к 'ws://127.0.0.1:81' (address='127.0.0.1', port=81)"]),
    # unreadable and odd parameters give their defaults or their values, never a failure
    ("tcp", "Block", {"port": "abc", "interval": "0", "keepalive": "-3", "address": " "},
     "TCPClient", 502, [
         "[Block] connection_type=tcp, address=127.0.0.1, port=502, local_port=0, "
         "reconnect=0.2s, keepalive=0.0s, read_timeout=0.0s"]),
    ("udp", "Block", {"port": "502.9", "interval": "x", "local_port": "-1"}, "UDPClient", 502, [
        "[Block] connection_type=udp, address=127.0.0.1, port=502, local_port=-1, " + TAIL]),
    ("tcp", "Block", {"port": 70000, "idle_timeout": "nan", "read_timeout": "inf"}, "TCPClient",
     70000, ["[Block] connection_type=tcp, address=127.0.0.1, port=70000, local_port=0, "
             "reconnect=5.0s, keepalive=5.0s, read_timeout=5.0s"]),
    ("tcp", "Block", {"port": -1}, "TCPClient", -1, [
        "[Block] connection_type=tcp, address=127.0.0.1, port=-1, local_port=0, " + TAIL]),
]


@pytest.mark.parametrize("kind, title, params, transport, port, lines", KINDS)
def test_kind_settings_and_first_step_lines(kind, title, params, transport, port, lines,
                                            tmp_path):
    block = conn("c", kind, title, inputs=("connect", "tx"), **params)
    run = graph([block], state_path=tmp_path / "s.json")

    async def during(run):
        await started(run)
        for _ in range(2):  # switched off: the transport is built, nothing connects
            await step(run, "c", {"connect": 0})
        state = run.runtime._node_state["c"]
        assert type(state["connection_client"]).__name__ == transport
        assert state["connection_client"].port == port
        assert run.runtime._connection_tasks == {}
        run.stop_requested = True

    assert run.run(during) == "stopped"
    assert run.lines("connection") == lines
    assert chain_errors(run) == []


@pytest.mark.parametrize("outputs, kind, status", [
    (["rx", "status", "out_2"], None, "status"),
    (["out_1", "out_2"], "tcp", "out_2"),
    # a panel server's out_2 carries LinkID 2
    (["out_1", "out_2"], None, ""),
    (["rx"], "udp", ""),
    (["out_1", "out_2", "clients"], "vorv_websocket_server", ""),
    (["out_1", "status"], "vorv_websocket_server", "status"),
    # without a kind given, the block's own connection_type decides
    (["out_2"], "", "out_2"),
])
def test_status_output_names(outputs, kind, status):
    from orvs_app.core.runtime import GraphRuntime
    from orvs_app.models.project import Node

    block = Node.from_dict(conn("c", " VORV_WebSocket_Server ", outputs=outputs))
    name = GraphRuntime._connection_status_output_name
    assert (name(block) if kind is None else name(block, kind)) == status


def test_odd_ports_switched_on_fail_their_transport_and_nothing_else(tmp_path):
    blocks = [conn("a", "tcp", "A", port=-1), conn("b", "tcp", "B", port=70000),
              conn("u", "udp", "U", port=free_port(socket.SOCK_DGRAM), local_port=70000,
                   interval="0.2")]
    run = graph(blocks, [("a", "status"), ("b", "status"), ("u", "status")],
                state_path=tmp_path / "s.json")

    async def during(run):
        for block in ("a", "b", "u"):
            await step(run, block, {"connect": 1})
        # the UDP block retries every 0.2 s: wait for two of its failures
        await until(lambda: len([line for line in run.lines("connection")
                                 if "connect()" in line]) >= 2)
        await step(run, "u", {"tx": "x"})
        run.stop_requested = True

    assert run.run(during) == "stopped"
    assert got(run) == [("a.status", 0), ("b.status", 0), ("u.status", 0)]
    # the UDP block says what fails; sending through its socketless transport fails its step
    failures = [line for line in run.lines("connection") if "connect()" in line]
    assert failures and all(line.startswith("[U] фоновый connect() завершился с ошибкой: "
                                            "OverflowError") for line in failures)
    assert len(chain_errors(run)) == 1 and "«U»" in chain_errors(run)[0]


def test_new_settings_rebuild_the_transport_at_the_next_step_and_a_title_does_not(tmp_path):
    run = graph([conn("c", "tcp", "Alpha", inputs=("connect", "tx"), port=free_port())],
                state_path=tmp_path / "s.json")
    seen = []

    async def during(run):
        node_ = run.runtime._nodes["c"]
        for change in (None, ("keepalive", "7"), ("title", "Beta"), ("port", "1")):
            if change == ("title", "Beta"):
                node_.title = "Beta"
            elif change is not None:
                node_.params[change[0]] = change[1]
            await step(run, "c", {"connect": 0})
            seen.append(client_of(run, "c"))
        run.stop_requested = True

    assert run.run(during) == "stopped"
    first, rebuilt, same, again = seen
    assert rebuilt is not first and same is rebuilt and again is not rebuilt
    assert rebuilt.transport_watch.keepalive_sec == 7.0 and again.port == 1
    # a dropped transport's handler goes with it; every handler of the run goes at its end
    assert all(client.id not in orvs_net.handlers for client in seen)


# ----- what is sent ----------------------------------------------------------------------

async def _far_bytes(pair_port, count, timeout=5.0):
    deadline = time.monotonic() + timeout
    data = b""
    while len(data) < count and time.monotonic() < deadline:
        data += await asyncio.get_running_loop().run_in_executor(None, pair_port.read, 64)
    return data


@pytest.mark.parametrize("kind", ["tcp", "udp", "com", "websocket_server"])
def test_tx_is_sent_once_and_a_list_as_the_values_of_one_send(kind, tmp_path):
    websockets = pytest.importorskip("websockets", reason="Debian package python3-websockets")
    pair = None
    params = {"interval": "0.2"}
    if kind == "tcp":
        peer = EchoPeer(echo=False)
        params.update(port=peer.port)
    elif kind == "udp":
        peer = udp_peer("127.0.0.2")
        params.update(address="127.0.0.2", port=peer.getsockname()[1],
                      local_port=free_port(socket.SOCK_DGRAM))
    elif kind == "com":
        pytest.importorskip("serial", reason="Debian package python3-serial")
        pair = PtyPair(str(tmp_path)).start()
        params.update(com_port=pair.device)
    else:
        params.update(port=free_port(host="127.0.0.1"))
    run = graph([conn("c", kind, "Link", inputs=("connect", "tx"), **params)],
                state_path=tmp_path / "s.json")
    received = []

    async def during(run):
        if kind == "tcp":
            await peer.start()
        client_ws = far = None
        await step(run, "c", {"connect": 1})
        client = client_of(run, "c")
        await until(lambda: client.connected)
        if kind == "websocket_server":
            client_ws = await websockets.connect("ws://127.0.0.1:%d" % client.port)
            await until(lambda: client.clients)
        if kind == "com":
            far = pair.far_end()
            await until(lambda: client.connection_alive)
        await step(run, "c", {"tx": "A"})
        await step(run, "c", {"tx": [1, 2]})
        # a later step caused by the switch finds tx among its merged inputs only
        await step(run, "c", {"connect": 1})
        if kind == "tcp":
            await until(lambda: len(peer.data) >= 3)
            await asyncio.sleep(0.2)  # room for a second send that must not come
            received.append(peer.data)
            await peer.stop()
        elif kind == "udp":
            received.extend([(await recv_datagram(peer))[0], (await recv_datagram(peer))[0]])
            with pytest.raises(AssertionError):
                await recv_datagram(peer, timeout=0.2)
            peer.close()
        elif kind == "com":
            received.append(await _far_bytes(far, 3))
            received.append(await _far_bytes(far, 1, timeout=0.2))
            far.close()
        else:
            received.extend([await client_ws.recv(), await client_ws.recv()])
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(client_ws.recv(), 0.2)
            await client_ws.close()
        run.stop_requested = True

    try:
        assert run.run(during) == "stopped"
    finally:
        if pair is not None:
            pair.stop()
    expected = {"tcp": [b"A\x01\x02"], "udp": [b"A", b"\x01\x02"], "com": [b"A\x01\x02", b""],
                "websocket_server": ["A", "12"]}
    assert received == expected[kind]
    assert chain_errors(run) == []


def _not_sent_lines(run):
    return [line for line in run.lines("connection") if "not connected" in line]


def test_a_value_sent_before_the_client_is_up_is_named_and_a_later_one_arrives(tmp_path):
    peer = EchoPeer(echo=False)
    run = Run([node("s", "Start", outputs=["out_1"], block_type="init"),
               node("k", "Code", ["in_1"], ["out_1"], 'ctx.outputs["out_1"] = "first"'),
               conn("c", "tcp", "TCP_Client", port=peer.port, interval="0.2")],
              [link("a", "s", "out_1", "k", "in_1"), link("b", "k", "out_1", "c", "tx")],
              state_db_path=tmp_path / "s.json")

    async def during(run):
        await peer.start()
        await until(lambda: _not_sent_lines(run))
        client = client_of(run, "c")
        await until(lambda: client.can_send)
        await run.runtime.inject_manual_dispatch("c", {"tx": "second"})
        await until(lambda: peer.data == b"second")
        await peer.stop()
        run.stop_requested = True

    assert run.run(during) == "stopped"
    assert _not_sent_lines(run) == ["[TCP_Client] not connected: value not sent"]
    assert chain_errors(run) == []


@pytest.mark.parametrize("kind, params", [
    ("tcp", {}),
    ("websocket", {}),
    ("com", {"com_port": "/nonexistent/orvs-test-tty"}),
])
def test_values_sent_while_the_link_is_down_get_one_line_a_second(kind, params, tmp_path):
    if kind == "com":
        pytest.importorskip("serial", reason="Debian package python3-serial")
    params = dict(params, port=free_port(host="127.0.0.1"), interval="0.2")
    run = graph([conn("c", kind, "Link", inputs=("connect", "tx"), **params)],
                state_path=tmp_path / "s.json")

    async def during(run):
        await step(run, "c", {"connect": 1})
        for value in ("a", "b", "c"):
            await run.runtime.inject_manual_dispatch("c", {"tx": value})
        await until(lambda: len(_not_sent_lines(run)) == 2)
        run.stop_requested = True

    assert run.run(during) == "stopped"
    assert _not_sent_lines(run) == ["[Link] not connected: value not sent",
                                    "[Link] not connected: 2 more values not sent"]
    assert chain_errors(run) == []


# ----- what is received ------------------------------------------------------------------

def test_every_datagram_dispatches_itself_and_the_step_shows_the_newest(tmp_path):
    local = free_port(socket.SOCK_DGRAM)
    peers = {"u2": udp_peer("127.0.0.2"), "u3": udp_peer("127.0.0.3")}
    blocks = [conn(name, "udp", name, inputs=("connect", "tx"), outputs=("rx", "out_1"),
                   address=peer.getsockname()[0], port=peer.getsockname()[1], local_port=local)
              for name, peer in peers.items()]
    run = graph(blocks, [("u2", "rx"), ("u2", "out_1"), ("u3", "rx")],
                state_path=tmp_path / "s.json")
    snapshot = {}

    async def during(run):
        for name in peers:
            await step(run, name, {"connect": 1})
            client = client_of(run, name)
            await until(lambda: client.connected)
        for index in range(10):
            peers["u2"].sendto(b"a%d" % index, ("127.0.0.1", local))
        peers["u3"].sendto(b"b0", ("127.0.0.1", local))
        await until(lambda: len(got(run, "u2.rx")) == 10 and got(run, "u3.rx"))
        await settle(run)
        state = run.runtime._node_state["u2"]
        snapshot["queue"] = list(state["rx_queue"])
        await step(run, "u2", {"tx": "back"})
        snapshot["outputs"] = dict(state["outputs"])
        snapshot["queue after"] = list(state["rx_queue"])
        snapshot["at u2"] = (await recv_datagram(peers["u2"]))[0]
        with pytest.raises(AssertionError):
            await recv_datagram(peers["u3"], timeout=0.2)
        run.stop_requested = True

    assert run.run(during) == "stopped"
    for peer in peers.values():
        peer.close()
    texts = ["a%d" % index for index in range(10)]
    assert got(run, "u2.rx") == texts and got(run, "u2.out_1") == texts
    assert got(run, "u3.rx") == ["b0"]
    assert snapshot["queue"] == ["a9"] and snapshot["queue after"] == []
    assert snapshot["outputs"] == {"rx": "a9", "out_1": "a9"}
    assert snapshot["at u2"] == b"back"
    assert run.lines("connection").count("[u2] RX → rx: a9") == 1


# ----- statuses --------------------------------------------------------------------------

def test_status_follows_a_peer_restart_and_reaches_the_window(tmp_path, capsys):
    peer = EchoPeer()
    reports = []
    run = graph([conn("c", "tcp", "Echo", inputs=("connect", "tx"), port=peer.port,
                      interval="0.2")], [("c", "status"), ("c", "rx")],
                state_path=tmp_path / "s.json",
                on_port_output_updated=lambda *args: reports.append(args))

    async def during(run):
        await peer.start()
        await step(run, "c", {"connect": 1})
        await until(lambda: got(run, "c.status")[-1:] == [1])
        await step(run, "c", {"tx": "ping"})
        await until(lambda: got(run, "c.rx") == ["ping"])
        await peer.stop()
        await until(lambda: got(run, "c.status")[-1:] == [0])
        await peer.start()
        await until(lambda: got(run, "c.status")[-1:] == [1])
        await peer.stop()
        run.stop_requested = True

    assert run.run(during) == "stopped"
    assert got(run, "c.status") == [0, 1, 0, 1]
    assert reports == [("c", "status", value) for value in (0, 1, 0, 1)]
    status_lines = [line for line in run.lines("connection") if "[conn status]" in line]
    assert status_lines == [
        "[Echo] [conn status] connected None -> False (task_done=False)",
        "[Echo] [conn status] connected False -> True (task_done=False)",
        "[Echo] [conn status] connected True -> False (task_done=False)",
        "[Echo] [conn status] connected False -> True (task_done=False)"]

    calls = []

    def broken(*args):
        calls.append(args)
        raise ValueError("window gone")

    quiet = graph([conn("c", "tcp", "Echo", inputs=("connect", "tx"), port=free_port())],
                  state_path=tmp_path / "t.json", on_port_output_updated=broken)

    async def switched_off(run):
        await step(run, "c", {"connect": 0})
        await until(lambda: calls)
        run.stop_requested = True

    capsys.readouterr()
    assert quiet.run(switched_off) == "stopped"
    assert "[ORVS-runtime] on_port_output_updated('c', 'status'): ValueError('window gone')" in \
        capsys.readouterr().err
    assert not any("window gone" in line for line in quiet.lines())


def test_switching_off_sends_zero_at_once_and_on_again_reuses_the_transport(tmp_path):
    port = free_port(host="127.0.0.1")
    outputs = ("rx", "out_1", "status", "out_2", "clients")
    run = graph([conn("s", "tcp_server", "Server", inputs=("connect", "tx"), outputs=outputs,
                      port=port, interval="5")],
                [("s", name) for name in outputs], state_path=tmp_path / "s.json")
    seen = {}

    async def during(run):
        await step(run, "s", {"connect": 1})
        server = client_of(run, "s")
        await until(lambda: server.connected)
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        connected_at = time.monotonic()
        await until(lambda: got(run, "s.clients")[-1:] == [1])
        seen["clients after"] = time.monotonic() - connected_at
        writer.write(b"hi")
        await until(lambda: got(run, "s.rx") == ["hi"])
        off_at = time.monotonic()
        await step(run, "s", {"connect": 0})
        # the supervision has ended: only the step itself can send these
        await until(lambda: got(run, "s.clients")[-1:] == [0]
                    and got(run, "s.status")[-1:] == [0])
        seen["off"] = [(name, value, at - off_at)
                       for name, value, at in run.runtime.variables["got"] if at >= off_at]
        seen["peer"] = await asyncio.wait_for(reader.read(10), 5)
        seen["hold"] = dict(run.runtime._connection_tasks)
        await step(run, "s", {"connect": 1})
        seen["same"] = client_of(run, "s") is server
        await until(lambda: got(run, "s.status")[-1:] == [1])
        writer.close()
        run.stop_requested = True

    assert run.run(during) == "stopped"
    # polled every 0.25 s for the clients output, whatever the reconnect interval
    assert seen["clients after"] < 1.0
    assert sorted((name, value) for name, value, _ in seen["off"]) == [
        ("s.clients", 0), ("s.out_2", 0), ("s.status", 0)]
    assert all(after < 0.5 for _, _, after in seen["off"])
    assert seen["peer"] == b"" and seen["hold"] == {} and seen["same"] is True
    assert got(run, "s.status") == [0, 1, 0, 1] and got(run, "s.out_2") == [0, 1, 0, 1]
    assert got(run, "s.clients") == [0, 1, 0]
    assert got(run, "s.rx") == got(run, "s.out_1") == ["hi"]


def test_a_block_that_stays_on_holds_the_run_until_stop(tmp_path):
    from runtime_harness import stop_after
    run = Run([conn("c", "tcp", "Held", inputs=(), port=free_port())], [],
              state_db_path=tmp_path / "s.json")
    assert run.run(stop_after(0.8)) == "stopped"
    assert run.elapsed >= 0.8
    # a quiet kind says nothing of its own failing connects
    assert run.lines("connection") == [
        "[Held] connection_type=tcp, address=127.0.0.1, port=%d, local_port=0, "
        "reconnect=5.0s, keepalive=5.0s, read_timeout=5.0s" % run.runtime._nodes["c"].params[
            "port"],
        "[Held] [conn status] connected None -> False (task_done=False)"]


# ----- the end of a run ------------------------------------------------------------------

def test_a_run_closes_every_peer_and_leaves_no_task_handler_or_hub(tmp_path):
    websockets = pytest.importorskip("websockets", reason="Debian package python3-websockets")
    echo = EchoPeer()
    server_port, ws_port, ws_peer_port = (free_port(host="127.0.0.1") for _ in range(3))
    udp = udp_peer("127.0.0.2")
    blocks = [conn("t", "tcp", "T", port=echo.port),
              conn("s", "tcp_server", "S", port=server_port),
              conn("u", "udp", "U", address="127.0.0.2", port=udp.getsockname()[1],
                   local_port=free_port(socket.SOCK_DGRAM)),
              conn("w", "websocket_server", "W", port=ws_port),
              conn("k", "websocket", "K", port=ws_peer_port, read_timeout="0.2")]
    run = graph(blocks, state_path=tmp_path / "s.json")
    ended = {"ws client": []}

    async def ws_peer(connection, path=None):
        await connection.wait_closed()
        ended["ws client"].append(connection.close_code)

    async def during(run):
        await echo.start()
        peer_server = await websockets.serve(ws_peer, "127.0.0.1", ws_peer_port)
        for block in "tsuwk":
            await step(run, block, {"connect": 1})
        await until(lambda: all(client_of(run, block).connected for block in "tsuwk"))
        reader, writer = await asyncio.open_connection("127.0.0.1", server_port)
        panel = await websockets.connect("ws://127.0.0.1:%d" % ws_port)
        await until(lambda: echo.writers and client_of(run, "s")._clients
                    and client_of(run, "w").clients)
        ended["loop"] = asyncio.get_running_loop()
        run.stop_requested = True
        # the peers see their ends while the run shuts down
        ended["server peer"] = await asyncio.wait_for(reader.read(10), 5)
        await asyncio.wait_for(panel.wait_closed(), 5)
        ended["ws peer"] = panel.close_code
        await until(lambda: echo.closed == 1 and ended["ws client"])
        writer.close()
        peer_server.close()

    assert run.run(during) == "stopped"
    udp.close()
    assert ended["server peer"] == b"" and ended["ws peer"] is not None
    assert ended["ws client"] == [1000]
    assert [task for task in run.runtime._tasks if not task.done()] == []
    assert {client_of(run, block).id for block in "tsuwk"} & set(orvs_net.handlers) == set()
    assert [key for key in orvs_net.UDPPortHub._instances if key[0] is ended["loop"]] == []


def test_stop_ends_promptly_when_disconnects_hang(tmp_path, monkeypatch):
    async def hung_disconnect(self):
        await asyncio.sleep(60)

    monkeypatch.setattr(orvs_net.TCPClient, "disconnect", hung_disconnect)
    echo = EchoPeer()
    blocks = [conn("t%d" % index, "tcp", "T%d" % index, port=echo.port) for index in range(3)]
    run = graph(blocks, state_path=tmp_path / "s.json")
    timing = {}

    async def during(run):
        await echo.start()
        for index in range(3):
            await step(run, "t%d" % index, {"connect": 1})
        await until(lambda: len(echo.writers) == 3)
        timing["stop"] = time.monotonic()
        run.stop_requested = True

    assert run.run(during) == "stopped"
    ended = time.monotonic() - timing["stop"]
    # every disconnect was waited for, side by side, each as long as the bound allows
    assert 1.9 <= ended < 2.0 + 2.5, ended


# ----- SSH -------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def sshd_servers():
    import _sshd_support

    reason = _sshd_support.skip_reason()
    if reason:
        pytest.skip(reason)
    servers = []
    try:
        for empty in (False, True):
            servers.append(_sshd_support.LocalSshd(empty_password=empty).start())
        yield servers
    finally:
        for server in servers:
            server.stop()


def test_ssh_status_needs_both_credentials_and_the_password_shows_nowhere(
        sshd_servers, tmp_path, capsys, caplog):
    import logging

    caplog.set_level(logging.DEBUG, logger="orvs.net")
    keyed, open_server = sshd_servers
    known = tmp_path / "known_hosts"
    known.write_text(keyed.known_hosts_line() + open_server.known_hosts_line())
    orvs_net.set_known_hosts_path(str(known))
    blocks = [conn("k", "ssh", "Keyed", port=keyed.port, login=keyed.user,
                   password=keyed.password, interval="0.2"),
              # the server lets this user in without a password: the block still shows 0
              conn("e", "ssh", "Open", port=open_server.port, login=open_server.user,
                   password="", interval="0.2")]
    run = graph(blocks, [("k", "status"), ("k", "rx"), ("e", "status")],
                state_path=tmp_path / "s.json")
    seen = {}

    async def during(run):
        for block in ("k", "e"):
            await step(run, block, {"connect": 1})
        await until(lambda: got(run, "k.status")[-1:] == [1])
        await until(lambda: client_of(run, "e").ssh_ready_for_status)
        await step(run, "k", {"tx": "echo hi"})
        await until(lambda: got(run, "k.rx"))
        await asyncio.sleep(0.5)  # polls of the supervision that must not give 1
        await step(run, "e", {"connect": 1})
        seen["signature"] = repr(run.runtime._node_state["k"]["connection_signature"])
        run.stop_requested = True

    try:
        assert run.run(during) == "stopped"
    finally:
        orvs_net.set_known_hosts_path(None)
    assert got(run, "k.status") == [0, 1] and got(run, "k.rx") == ["hi\n"]
    assert got(run, "e.status") == [0]
    open_lines = [line for line in run.lines("connection") if line.startswith("[Open] [SSH")]
    assert open_lines[-1] == (
        "[Open] [SSH status] login_ready=True creds_ok=False (connected=True) status_out=0 "
        "enabled=True ensure_loop_alive=True ssh_phase='connected' last_error=None")
    everything = "\n".join(str(event) for event in run.events) + capsys.readouterr().err
    everything += "\n".join(record.getMessage() for record in caplog.records)
    assert keyed.password not in everything + seen["signature"]
    assert any("[Keyed] [SSH status] login_ready=True creds_ok=True" in line
               for line in run.lines("connection"))


SSH_WITHOUT_LIBRARY = r'''
import asyncio, gc, logging, sys
sys.modules["asyncssh"] = None  # as if it were not installed
from runtime_harness import Run, node

records = []
logging.getLogger("orvs.net").addHandler(logging.Handler())
logging.getLogger("orvs.net").handlers[0].emit = records.append
logging.getLogger("orvs.net").setLevel(logging.DEBUG)
block = node("s", "Remote", ["tx", "connect"], ["rx", "status"], block_type="connection",
             params={"connection_type": "ssh", "port": "1", "login": "u", "password": "p",
                     "interval": "0.2"})
run = Run([block], state_db_path=None, debug_keep_alive_on_finish=True)


async def during(run):
    await asyncio.sleep(1.5)
    run.stop_requested = True

print(run.run(during))
gc.collect()
print(sum("asyncssh" in r.getMessage() for r in records if r.levelno >= logging.ERROR))
'''


def test_failed_ssh_connects_are_each_taken_up_and_a_missing_library_named_once(tmp_path):
    import os
    import subprocess
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [here, os.path.join(here, "..", "..", "python")]))
    done = subprocess.run([sys.executable, "-c", SSH_WITHOUT_LIBRARY], capture_output=True,
                          text=True, timeout=60, cwd=str(tmp_path), env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["stopped", "1"]
    assert "Task exception was never retrieved" not in done.stderr
