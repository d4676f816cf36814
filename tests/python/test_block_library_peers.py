"""Shipped blocks that talk to real peers on loopback: HTTP_client against HTTP and HTTPS
servers, telnet_init against a Telnet peer reached through the TCP transport."""
import asyncio
import http.server
import shutil
import ssl
import subprocess
import threading
import time

import pytest

from block_library_support import Bench, Case, steps
from orvs_app.io import orvs_net


class Handler(http.server.BaseHTTPRequestHandler):
    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.seen.append((self.command, self.path, self.headers.get("X-Token"), body))
        if self.path == "/slow":
            # Answers only once the test is over: the client's own time limit ends the request.
            self.server.released.wait(30)
        status, reply = {"/ok": (200, "привет".encode("utf-8")), "/bin": (200, b"\xff\x00"),
                         "/echo": (200, body), "/slow": (200, b"late")}.get(
            self.path, (404, b"nope"))
        self.send_response(status)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_GET = do_POST = _serve

    def log_message(self, *args):
        pass


def serve(context=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.seen = []
    server.released = threading.Event()
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


@pytest.fixture
def http_server():
    server = serve()
    yield server
    server.released.set()
    server.shutdown()
    server.server_close()


HTTP_CASES = {
    "GET with a header; an unknown method is GET": (
        {"path": "/ok", "headers": "X-Token: a", "type": "bogus"}, 1,
        [("rx", "привет"), ("status", 1)], [("GET", "/ok", "a", b"")], None),
    "a wired path, an error code": (
        {}, "/missing?q=1", [("rx", "nope"), ("status", 0)],
        [("GET", "/missing?q=1", None, b"")], "— ответ 404"),
    "POST sends tx as the body": (
        {"type": "post", "path": "echo", "headers": '{"X-Token": "b"}'}, {"a": 1},
        [("rx", '{"a": 1}'), ("status", 1)], [("POST", "/echo", "b", b'{"a": 1}')], None),
    "a body that is not UTF-8 stays bytes": (
        {"path": "/bin"}, 1, [("rx", b"\xff\x00"), ("status", 1)], [("GET", "/bin", None, b"")],
        None),
    "CR LF in a wired path is refused": (
        {}, "/x\r\nX-Evil: 1", [("status", 0)], [],
        "запрос не отправлен — управляющий символ в пути"),
    "CR LF in a header value is refused": (
        {"headers": '{"X-Token": "1\\r\\nX-Evil: 2"}'}, 1, [("status", 0)], [],
        "запрос не отправлен — недопустимый заголовок 'X-Token'"),
    "a header value outside ASCII is refused": (
        {"headers": "X-Token: ключ"}, 1, [("status", 0)], [],
        "запрос не отправлен — недопустимый заголовок 'X-Token'"),
    "timeout": (
        {"path": "/slow", "timeout": "0.3"}, 1, [("status", 0)], [("GET", "/slow", None, b"")],
        "— нет ответа"),
}


@pytest.mark.parametrize("params, tx, expect, requests, line", list(HTTP_CASES.values()),
                         ids=list(HTTP_CASES))
def test_http_client(http_server, tmp_path, params, tx, expect, requests, line):
    params = dict(params, port=str(http_server.server_address[1]))
    bench = Bench(Case("HTTP_client", steps({"tx": tx}), [], params=params), tmp_path)
    assert bench.go() == expect
    assert http_server.seen == requests
    found = [text for text in bench.block_lines() if line is not None and line in text]
    assert len(found) == (0 if line is None else 1), bench.block_lines()


def make_cert(folder, name, san):
    cert, key = folder / (name + ".pem"), folder / (name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-keyout", str(key), "-out", str(cert), "-subj", "/CN=" + name,
                    "-addext", "subjectAltName=" + san],
                   check=True, capture_output=True, timeout=60)
    return cert, key


@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl tool for test "
                                                             "certificates")
@pytest.mark.parametrize("trusted, san, expect", [
    (True, "IP:127.0.0.1", [("rx", "привет"), ("status", 1)]),
    (False, "IP:127.0.0.1", [("status", 0)]),   # not in the trust store
    (True, "DNS:other.example", [("status", 0)]),  # trusted, but for another host
])
def test_https_checks_certificate_and_host_name(tmp_path, monkeypatch, trusted, san, expect):
    cert, key = make_cert(tmp_path, "peer", san)
    if trusted:
        monkeypatch.setenv("SSL_CERT_FILE", str(cert))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = serve(context)
    try:
        params = {"use_https": "1", "path": "/ok", "port": str(server.server_address[1])}
        bench = Bench(Case("HTTP_client", steps({"tx": 1}), [], params=params), tmp_path)
        assert bench.go() == expect
        if expect[-1] == ("status", 0):
            assert any("CERTIFICATE_VERIFY_FAILED" in text for text in bench.block_lines())
    finally:
        server.shutdown()
        server.server_close()


def test_telnet_init_answers_a_peer_through_the_tcp_transport(tmp_path):
    """The peer asks for ECHO and offers SGA; the answers go back over the same connection."""
    received = bytearray()

    async def peer(reader, writer):
        writer.write(b"\xff\xfd\x01\xff\xfb\x03")
        await writer.drain()
        while len(received) < 6:
            data = await reader.read(64)
            if not data:
                break
            received.extend(data)
        writer.write(b"login: ")
        await writer.drain()
        await reader.read(64)

    # the sink forwards tx to the transport, as a TCP_Client block would send it
    case = Case("telnet_init", [], [])
    bench = Bench(case, tmp_path, variables={})
    sink = next(n for n in bench.run.project.nodes if n.id == "sink")
    sink.code = ('if "tx" in ctx.state["_direct_input_ports"]:\n'
                 '    await ctx.variables["client"].send(ctx.inputs["tx"])')

    async def during(run):
        server = await asyncio.start_server(peer, "127.0.0.1", 0)
        client = orvs_net.TCPClient("127.0.0.1", server.sockets[0].getsockname()[1])
        run.runtime.variables["client"] = client

        @orvs_net.handle_event(client)
        async def on_text(text):
            await run.runtime.inject_manual_dispatch("b", {"rx": text})

        connecting = asyncio.ensure_future(client.connect())
        deadline = time.monotonic() + 10
        while not (len(received) >= 6 and ("ready", 1) in [g[:2] for g in bench.got]):
            assert time.monotonic() < deadline
            await asyncio.sleep(0.01)
        await client.disconnect()
        connecting.cancel()
        server.close()
        await server.wait_closed()
        orvs_net.clear_run_registrations()
        run.stop_requested = True

    assert bench.go(during) == [("tx", b"\xff\xfc\x01\xff\xfe\x03"), ("ready", 1)]
    assert bytes(received) == b"\xff\xfc\x01\xff\xfe\x03"
