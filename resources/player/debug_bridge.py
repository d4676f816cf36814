import asyncio
import base64
import collections
import hmac
import json
import os
import socket
import threading
import time

# The debug stream: one desktop at a time reads the player's log lines and link values and sends
# injects. It listens on the loopback address only; the desktop reaches it through its SSH
# connection to the device. Every connection must first give the token of this deployment,
# which only root can read (a file beside the script): {"v": 1, "kind": "auth", "token": "..."}
# as its first line, within 2 s. A connection that does not is closed, and never takes the stream
# from the desktop that has it; without a token file the stream stays off.
DEFAULT_PLAYER_DEBUG_PORT = 9799
ENV_PLAYER_DEBUG_PORT = "ORVS_PLAYER_DEBUG_PORT"
ENV_PLAYER_DEBUG_DISABLED = "ORVS_PLAYER_DEBUG_DISABLED"
_ORVS_DEBUG_LISTEN_HOST = "127.0.0.1"
_ORVS_DEBUG_BACKLOG = 2
_ORVS_DEBUG_RECV_SIZE = 4096
_ORVS_DEBUG_QUEUE_LIMIT = 8000
_ORVS_DEBUG_SENDER_WAIT_SEC = 1.0
# Everything queued at a wake-up goes out in one write of at most this many messages (some
# 300 KiB of link values): fewer writes, and fewer hand-overs of the interpreter lock.
_ORVS_DEBUG_SEND_BATCH_COUNT = 4096
_ORVS_DEBUG_SEND_PIECE_BYTES = 64 * 1024
# A client that takes no data for this long is dropped.
_ORVS_DEBUG_SEND_TIMEOUT_SEC = 5.0
_ORVS_DEBUG_LINE_LIMIT = 16 * 1024 * 1024
_ORVS_DEFAULT_PULSE_GAP_SEC = 0.05
_ORVS_DEBUG_PONG = b'{"v": 1, "kind": "pong"}\n'
_ORVS_DEBUG_TOKEN_NAME = "orvs_debug_token"
_ORVS_DEBUG_AUTH_TIMEOUT_SEC = 2.0
_ORVS_DEBUG_AUTH_LINE_LIMIT = 4096
# Connections that may be giving their token at once; a further one closes the oldest of them,
# so that connections that give nothing cannot keep the desktop's out.
_ORVS_DEBUG_PENDING_LIMIT = 16

_ORVS_INJECT_HANDLERS = []
_ORVS_SNAPSHOT_HANDLERS = []


def _orvs_debug_port():
    """The port of the debug stream, or None when the environment switches it off."""
    if os.environ.get(ENV_PLAYER_DEBUG_DISABLED, "").strip().lower() in ("1", "true", "yes"):
        return None
    text = os.environ.get(ENV_PLAYER_DEBUG_PORT)
    if text is None:
        return DEFAULT_PLAYER_DEBUG_PORT
    try:
        port = int(text.strip())
    except ValueError:
        return DEFAULT_PLAYER_DEBUG_PORT
    return port if port > 0 else None


def _orvs_debug_token_path():
    """The token file beside the running script."""
    return os.path.join(os.path.dirname(os.path.realpath(__file__)), _ORVS_DEBUG_TOKEN_NAME)


def _orvs_debug_token(path):
    """The deployment's token as bytes, or None when the file is missing, unreadable or blank."""
    try:
        with open(path, "rb") as handle:
            token = handle.read(_ORVS_DEBUG_AUTH_LINE_LIMIT).strip()
    except OSError:
        return None
    return token or None


def _orvs_auth_token(line):
    """The token an auth line gives, as bytes, or None for any other line."""
    try:
        message = json.loads(line.decode("utf-8"))
    except Exception:
        return None
    if not isinstance(message, dict) or message.get("kind") != "auth":
        return None
    token = message.get("token")
    if not isinstance(token, str):
        return None
    try:
        return token.encode("utf-8")
    except UnicodeEncodeError:
        return None  # a lone surrogate escape: no token the file can hold


# One encoder for every message: json.dumps would make a new one per call.
_ORVS_DEBUG_JSON = json.JSONEncoder(ensure_ascii=False).encode
# What the encoder writes for a text, a whole number and a float, without building a message: the
# engine makes a link value or a log line faster than a whole message is encoded.
_ORVS_JSON_TEXT = json.encoder.encode_basestring
_ORVS_JSON_FLOAT = {float("inf"): "Infinity", float("-inf"): "-Infinity"}
_ORVS_LINK_WIRE_HEADS = {}


def _orvs_scalar_json(value):
    """The JSON of a text, number or boolean as the encoder writes it; None for other kinds."""
    kind = type(value)
    if kind is int:
        return int.__repr__(value)
    if kind is str:
        return _ORVS_JSON_TEXT(value)
    if kind is float:
        if value != value:
            return "NaN"
        return _ORVS_JSON_FLOAT.get(value) or float.__repr__(value)
    if kind is bool:
        return "true" if value else "false"
    return None


def _orvs_debug_line(message):
    """One message as its UTF-8 JSON line; raises for a value JSON cannot represent."""
    try:
        return (_ORVS_DEBUG_JSON(message) + "\n").encode("utf-8")
    except UnicodeEncodeError:
        # a text with a lone surrogate still makes a valid line, escaped
        return (json.dumps(message) + "\n").encode("ascii")


def _orvs_category_text(category):
    if category is None:
        return "system"
    value = getattr(category, "value", None)
    return value if isinstance(value, str) else str(category)


def _orvs_shut(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


class _OrvsDebugClient:
    """One accepted connection; whole lines are written under its own lock."""

    def __init__(self, sock, peer):
        self.sock = sock
        self.peer = peer
        self.lock = threading.Lock()

    def send(self, data):
        # each piece has the whole send time-out: a client that reads slowly is kept, one that
        # stopped reading is not
        view = memoryview(data)
        with self.lock:
            for start in range(0, len(view), _ORVS_DEBUG_SEND_PIECE_BYTES):
                self.sock.sendall(view[start:start + _ORVS_DEBUG_SEND_PIECE_BYTES])

    def shut(self):
        _orvs_shut(self.sock)


class _OrvsDebugStream:
    """The queue, the current client and the acceptor, sender and reader threads."""

    def __init__(self, tee_log_fn, port, token=None):
        self.tee_log_fn = tee_log_fn
        self.port = port
        # Without a token no connection is ever admitted.
        self.token = token
        self.client = None
        self.client_lock = threading.Lock()
        self._pending = collections.deque()
        self._refusals = 0
        self._refusal_logged_at = -1.0
        self._outbox = collections.deque()
        self._ready = threading.Event()
        # Messages the full queue refused (counted by the engine's thread) and those the client
        # was told of (by the sender): the client learns of every message it did not get.
        self.refused = 0
        self._told = 0

    def put(self, data):
        # Messages made while no client is connected are never delivered.
        if self.client is None:
            return
        if len(self._outbox) >= _ORVS_DEBUG_QUEUE_LIMIT:
            self.refused += 1
            self._ready.set()
            return
        self._outbox.append(data)
        if not self._ready.is_set():
            self._ready.set()

    def _refused_notice(self):
        """The line that tells the client how many messages the queue refused since it was
        told last, or None."""
        refused = self.refused
        count = refused - self._told
        if count <= 0:
            return None
        self._told = refused
        return ('{"v": 1, "kind": "dropped", "count": %d}\n' % count).encode("ascii")

    def enqueue(self, message):
        if self.client is not None:
            self.put(_orvs_debug_line(message))

    def log(self, message, category=None):
        self.tee_log_fn(message, category)
        if self.client is None:
            return
        text = message if isinstance(message, str) else str(message)
        line = '{"v": 1, "kind": "log", "msg": %s, "cat": %s}\n' % (
            _ORVS_JSON_TEXT(text), _ORVS_JSON_TEXT(_orvs_category_text(category)))
        try:
            self.put(line.encode("utf-8"))
        except UnicodeEncodeError:
            self.put(_orvs_debug_line({"v": 1, "kind": "log", "msg": text,
                                       "cat": _orvs_category_text(category)}))

    def link_wire(self, link_id, value):
        """A link value as its line, the same bytes as the encoder's, queued."""
        if self.client is None:
            return
        scalar = int.__repr__(value) if type(value) is int else _orvs_scalar_json(value)
        head = _ORVS_LINK_WIRE_HEADS.get(link_id) if type(link_id) is str else None
        if scalar is None or head is None:
            if scalar is None or type(link_id) is not str:
                self.enqueue(_orvs_wire_message("link_wire", value, link_id=str(link_id)))
                return
            head = _ORVS_LINK_WIRE_HEADS[link_id] = '{"v": 1, "kind": "link_wire", ' \
                '"link_id": %s, "value": ' % (_ORVS_JSON_TEXT(link_id),)
        try:
            self.put((head + scalar + "}\n").encode("utf-8"))
        except UnicodeEncodeError:
            self.enqueue(_orvs_wire_message("link_wire", value, link_id=link_id))

    def start(self):
        for target, name in ((self._accept_loop, "orvs-debug-accept"),
                             (self._send_loop, "orvs-debug-send")):
            threading.Thread(target=target, name=name, daemon=True).start()

    def drop(self, client):
        with self.client_lock:
            if self.client is client:
                self.client = None
        client.shut()

    def _accept_loop(self):
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind((_ORVS_DEBUG_LISTEN_HOST, self.port))
        server.listen(_ORVS_DEBUG_BACKLOG)
        self.tee_log_fn("ORVS TCP-debug: listen {}:{}".format(*server.getsockname()[:2]))
        while True:
            sock, peer = server.accept()
            with self.client_lock:
                oldest = None
                if len(self._pending) >= _ORVS_DEBUG_PENDING_LIMIT:
                    oldest = self._pending.popleft()
                self._pending.append(sock)
            if oldest is not None:
                _orvs_shut(oldest)
            threading.Thread(target=self._admit, args=(sock, peer),
                             name="orvs-debug-read", daemon=True).start()

    def _admit(self, sock, peer):
        """Reads the connection's first line within the time-out; with the token it becomes the
        current client and this thread its reader, otherwise it is closed."""
        try:
            first, rest = self._first_line(sock)
        finally:
            with self.client_lock:
                if sock in self._pending:
                    self._pending.remove(sock)
        token = _orvs_auth_token(first) if first is not None else None
        if self.token is None or token is None or not hmac.compare_digest(token, self.token):
            self._note_refusal(peer)
            try:
                sock.close()
            except OSError:
                pass
            return
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.settimeout(_ORVS_DEBUG_SEND_TIMEOUT_SEC)
        client = _OrvsDebugClient(sock, peer)
        with self.client_lock:
            previous, self.client = self.client, client
        # what was queued for, or refused to, the previous client is not this one's
        self._outbox.clear()
        self._told = self.refused
        if previous is not None:
            previous.shut()
        self.tee_log_fn("ORVS TCP-debug: client {}".format(peer))
        self._read_loop(client, rest)

    def _note_refusal(self, peer):
        """A line for a refused connection, at most one a second: the others are counted in
        the next one."""
        with self.client_lock:
            self._refusals += 1
            now = time.monotonic()
            if now - self._refusal_logged_at < 1.0:
                return
            count, self._refusals, self._refusal_logged_at = self._refusals, 0, now
        more = "" if count == 1 else " ({} refused since the last line)".format(count)
        self.tee_log_fn("ORVS TCP-debug: client {} refused: no valid token{}".format(peer, more))

    @staticmethod
    def _first_line(sock):
        """The first line and the bytes after it, or (None, b"") when none came in time."""
        deadline = time.monotonic() + _ORVS_DEBUG_AUTH_TIMEOUT_SEC
        data = b""
        try:
            while b"\n" not in data:
                left = deadline - time.monotonic()
                if left <= 0 or len(data) > _ORVS_DEBUG_AUTH_LINE_LIMIT:
                    return None, b""
                sock.settimeout(left)
                chunk = sock.recv(_ORVS_DEBUG_RECV_SIZE)
                if not chunk:
                    return None, b""
                data += chunk
        except OSError:
            return None, b""
        line, _, rest = data.partition(b"\n")
        return line, rest

    def _send_loop(self):
        outbox = self._outbox
        while True:
            if not outbox and self.refused == self._told:
                self._ready.clear()
                if not outbox and self.refused == self._told:
                    self._ready.wait(_ORVS_DEBUG_SENDER_WAIT_SEC)
                    continue
            client = self.client
            take = outbox.popleft
            try:
                chunks = [take() for _ in range(min(len(outbox), _ORVS_DEBUG_SEND_BATCH_COUNT))]
            except IndexError:
                # a new client cleared the queue meanwhile: what was taken was the old one's
                continue
            notice = self._refused_notice()
            if notice is not None:
                chunks.append(notice)
            if client is None:
                continue
            try:
                client.send(b"".join(chunks))
            except (OSError, ValueError):
                self.drop(client)

    def _read_loop(self, client, received=b""):
        buffer = bytearray()
        scanned = 0
        try:
            while True:
                if received:
                    chunk, received = received, b""
                else:
                    try:
                        chunk = client.sock.recv(_ORVS_DEBUG_RECV_SIZE)
                    except socket.timeout:
                        continue
                if not chunk:
                    return
                buffer += chunk
                while True:
                    end = buffer.find(b"\n", scanned)
                    if end < 0:
                        scanned = len(buffer)
                        if scanned > _ORVS_DEBUG_LINE_LIMIT:
                            self._refuse_long_line(client)
                            return
                        break
                    if end > _ORVS_DEBUG_LINE_LIMIT:
                        self._refuse_long_line(client)
                        return
                    line = bytes(buffer[:end])
                    del buffer[:end + 1]
                    scanned = 0
                    self._handle_line(client, line)
        except OSError:
            return
        finally:
            with self.client_lock:
                if self.client is client:
                    self.client = None
            client.shut()
            # under the write lock, so that no write can reach a reused descriptor
            with client.lock:
                client.sock.close()

    def _refuse_long_line(self, client):
        self.tee_log_fn("ORVS TCP-debug: client {} sent a line over {} MiB; connection closed".format(
            client.peer, _ORVS_DEBUG_LINE_LIMIT // (1024 * 1024)))

    def _handle_line(self, client, line):
        if not line.strip():
            return
        try:
            message = json.loads(line.decode("utf-8"))
        except Exception:
            return
        if not isinstance(message, dict):
            return
        kind = message.get("kind")
        if kind == "ping":
            client.send(_ORVS_DEBUG_PONG)
            for handler in list(_ORVS_SNAPSHOT_HANDLERS):
                try:
                    handler()
                except Exception:
                    pass
        elif kind == "inject_link":
            for handler in list(_ORVS_INJECT_HANDLERS):
                try:
                    handler(message)
                except Exception:
                    pass


def _orvs_try_tcp_debug(tee_log_fn):
    """Starts the device end of the debug stream; returns the log function the engine is to use
    (``tee_log_fn`` itself when the stream is off)."""
    port = _orvs_debug_port()
    if port is None:
        return tee_log_fn
    token_path = _orvs_debug_token_path()
    token = _orvs_debug_token(token_path)
    if token is None:
        tee_log_fn("ORVS TCP-debug: off: no token in {}".format(token_path))
        return tee_log_fn
    stream = _OrvsDebugStream(tee_log_fn, port, token)
    log = stream.log
    stream.start()

    def combined_log(message, category=None):
        log(message, category)

    combined_log.enqueue = stream.enqueue
    combined_log.link_wire = stream.link_wire
    return combined_log


def _orvs_wire_message(kind, value, **members):
    message = {"v": 1, "kind": kind}
    message.update(members)
    if isinstance(value, (bytes, bytearray, memoryview)):
        message["value_b64"] = base64.b64encode(bytes(value)).decode("ascii")
    else:
        message["value"] = value
    return message


def _orvs_link_wire_sender(log_fn):
    """The engine's link-wire callback for the stream, or None when the stream is off."""
    send = getattr(log_fn, "link_wire", None)
    if getattr(log_fn, "enqueue", None) is None or send is None:
        return None

    def on_link_wire_updated(link_id, value):
        if value is not None:
            send(link_id, value)

    return on_link_wire_updated


def _orvs_port_output_sender(log_fn):
    """The engine's status-output callback for the stream, or None when the stream is off."""
    enqueue = getattr(log_fn, "enqueue", None)
    if enqueue is None:
        return None

    def on_port_output_updated(node_id, port, value):
        enqueue(_orvs_wire_message("port_output", value, node_id=str(node_id), port=str(port)))

    return on_port_output_updated


def _orvs_on_engine_loop(loop_rt, work):
    """Runs work(engine) on the engine's loop; nothing before the loop is recorded or after it
    closed."""
    loop = loop_rt.get("loop")
    runtime = loop_rt.get("rt")
    if loop is None or runtime is None or loop.is_closed():
        return
    try:
        loop.call_soon_threadsafe(work, runtime)
    except RuntimeError:
        pass


def _orvs_snapshot_handlers(loop_rt, log_fn):
    """The two snapshot handlers, in the order they run: link wires, then status outputs."""
    enqueue = getattr(log_fn, "enqueue", None)

    def send_link_wires(runtime):
        for link in list(runtime.project.links):
            value = runtime.peek_link_wire_value(link.id)
            if value is None:
                continue
            try:
                enqueue(_orvs_wire_message("link_wire", value, link_id=str(link.id)))
            except Exception:
                pass

    def send_status_outputs(runtime):
        for node in list(runtime.project.nodes):
            if str(node.block_type).strip().lower() != "connection":
                continue
            connection_type = str((node.params or {}).get("connection_type", "")).strip().lower()
            port = type(runtime)._connection_status_output_name(node, connection_type)
            if not port:
                continue
            value = runtime.peek_output_port(node.id, port)
            try:
                enqueue(_orvs_wire_message("port_output", 0 if value is None else value,
                                           node_id=str(node.id), port=str(port)))
            except Exception:
                pass

    if enqueue is None:
        return []
    return [lambda: _orvs_on_engine_loop(loop_rt, send_link_wires),
            lambda: _orvs_on_engine_loop(loop_rt, send_status_outputs)]


def _orvs_inject_handler(loop_rt):
    """The handler of inject_link messages: schedules the inject onto the engine's loop."""

    def handle_inject(message):
        loop = loop_rt.get("loop")
        runtime = loop_rt.get("rt")
        if loop is None or runtime is None:
            return
        node_id = message.get("target_node_id")
        port = message.get("target_port")
        if not isinstance(node_id, str) or not isinstance(port, str):
            return
        pulse = bool(message.get("pulse"))
        gap = message.get("pulse_gap_sec")
        if gap is None:
            gap = 0.0
        elif isinstance(gap, bool) or not isinstance(gap, (int, float)):
            return  # a gap that is not a number drops the injection
        if gap == 0:
            gap = _ORVS_DEFAULT_PULSE_GAP_SEC
        test_mode = bool(message.get("test_mode"))
        value = message.get("value")
        encoded = message.get("value_b64")
        if encoded is not None:
            try:
                value = base64.b64decode(encoded, validate=True)
            except Exception:
                value = None
        if pulse:
            work = runtime.inject_pulse_dispatch(node_id, port, test_mode,
                                                 gap_sec=max(0.0, gap))
        else:
            work = runtime.inject_manual_dispatch(node_id, {port: value}, test_mode)
        try:
            asyncio.run_coroutine_threadsafe(work, loop)
        except Exception:
            work.close()

    return handle_inject
