"""Virtual-panel server: the "vorv_api_v1" protocol over the WebSocket server."""
from __future__ import annotations

import asyncio
import json
import math
from typing import Any, Dict, Iterable, List, Optional, Set, Tuple

from .base import logger, TransportWatchOptions, best_effort
from .websocket import WebSocketServer, _log_message_too_big, _ws_close_frame

VORV_PROTOCOL = "vorv_api_v1"
_VORV_TEXT_ID_SORT_KEY = 1000000000
_VORV_UPDATE_KEYS_LOGGED = 16
_VORV_STATE_ROW_DROPPED = ("link_id", "LinkID", "protocol", "action", "updates")
_VORV_PAYLOAD_DROPPED = ("action", "updates", "protocol", "link_id", "linkid")
_VORV_IN_PORTS_SKIPPED = ("enable", "connect", "tx")
# What the rows of LinkIDs listed again in a state request add to the reply at most.
_VORV_REPEATED_ROWS_CHARS = 64 * 1024


def vorv_state_rows(link_ids: Iterable[str], make_row, row_text) -> List[Any]:
    """The rows of a state reply, in the order of `link_ids`: `make_row(link_id)` (None for no
    row) is made once for each LinkID; a LinkID listed again repeats its row only while the
    repeats add at most _VORV_REPEATED_ROWS_CHARS to the reply (`row_text` gives a row's text),
    so that a request cannot make a reply many times its own size."""
    rows = []
    made: Dict[str, Any] = {}
    sizes: Dict[str, int] = {}
    repeated = 0
    for link_id in link_ids:
        if link_id in made:
            row = made[link_id]
            if row is None:
                continue
            size = sizes.get(link_id)
            if size is None:
                size = sizes[link_id] = len(row_text(row)) + 2
            repeated += size
            if repeated > _VORV_REPEATED_ROWS_CHARS:
                continue
        else:
            row = made[link_id] = make_row(link_id)
            if row is None:
                continue
        rows.append(row)
    return rows


def _vorv_json_safe(value: Any, path: Optional[Set[int]] = None) -> Any:
    """A copy that JSON can hold: numbers that are not finite, bytes, keys and values of other
    kinds become their printed form, and so does a container met again inside itself."""
    if value is None or isinstance(value, (str, bool, int)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else str(value)
    if isinstance(value, (dict, list, tuple)):
        path = set() if path is None else path
        if id(value) in path:
            return str(value)
        path.add(id(value))
        try:
            if isinstance(value, dict):
                return {
                    (key if isinstance(key, str) else _vorv_json_key(key)):
                        _vorv_json_safe(item, path)
                    for key, item in value.items()
                }
            return [_vorv_json_safe(item, path) for item in value]
        finally:
            path.discard(id(value))
    return str(value)


def _vorv_json_key(key: Any) -> str:
    if isinstance(key, float) and not math.isfinite(key):
        return str(key)
    if key is None or isinstance(key, (bool, int, float)):
        return json.dumps(key)  # the form JSON gives such a key itself
    return str(key)


def _vorv_json(value: Any) -> str:
    """JSON text with non-ASCII kept and ", " and ": " between members; a value JSON cannot hold
    is written as its printed form, never as bare NaN."""
    try:
        return json.dumps(value, ensure_ascii=False, allow_nan=False, default=str)
    except (TypeError, ValueError):
        return json.dumps(_vorv_json_safe(value), ensure_ascii=False)


def _vorv_value_text(value: Any) -> str:
    """A text unchanged; a map as its JSON text; any other value, a list among them, in its
    printed form."""
    if isinstance(value, str):
        return value
    if isinstance(value, dict):
        return _vorv_json(value)
    return str(value)


def _vorv_member_text(value: Any) -> str:
    return "" if value is None else _vorv_value_text(value).strip()


def _vorv_link_id_of(obj: Dict[Any, Any], first: str, second: str) -> str:
    """The LinkID of a row: its ``first`` member, or ``second`` when ``first`` is missing,
    null, empty, 0 or false; trimmed; "" for none."""
    value = obj.get(first)
    if value is None or value is False or (isinstance(value, (str, int, float)) and not value):
        value = obj.get(second)
    return _vorv_member_text(value)


def _vorv_row_link_id(obj: Dict[Any, Any]) -> str:
    return _vorv_link_id_of(obj, "LinkID", "link_id")


def _vorv_cache_link_id(obj: Dict[Any, Any]) -> str:
    return _vorv_link_id_of(obj, "link_id", "LinkID")


def _vorv_update_elements(
    obj: Dict[Any, Any], link_id_of: Any
) -> Iterable[Tuple[Dict[Any, Any], str]]:
    """The objects of the frame's "updates" list that have a LinkID, with it."""
    for element in obj.get("updates") or ():
        if isinstance(element, dict):
            link_id = link_id_of(element)
            if link_id:
                yield element, link_id


def _vorv_carries_protocol(obj: Any) -> bool:
    return isinstance(obj, dict) and _vorv_member_text(obj.get("protocol")) == VORV_PROTOCOL


def _vorv_link_id_sort_key(link_id: str) -> Tuple[int, str]:
    if link_id and link_id.isascii() and link_id.isdigit():
        return int(link_id), link_id
    return _VORV_TEXT_ID_SORT_KEY, link_id


def _vorv_sorted_link_ids(link_ids: Iterable[str]) -> List[str]:
    return sorted(link_ids, key=_vorv_link_id_sort_key)


def _vorv_row(link_id: str, value_text: str) -> Dict[str, str]:
    return {"LinkID": link_id, "Value": value_text}


def _vorv_graph_update(rows: List[Dict[str, Any]]) -> Dict[str, Any]:
    return {"protocol": VORV_PROTOCOL, "updates": rows}


def _vorv_single_value_member(members: Dict[Any, Any]) -> Tuple[bool, Any]:
    """(True, value) when ``members`` holds one member named "value" in any case."""
    if len(members) == 1:
        key, value = next(iter(members.items()))
        if str(key).lower() == "value":
            return True, value
    return False, None


def _vorv_peer(connection: Any) -> Any:
    return getattr(connection, "remote_address", None)


def _vorv_request_origin(connection: Any) -> Any:
    headers = getattr(connection, "request_headers", None)
    if headers is None:
        headers = getattr(getattr(connection, "request", None), "headers", None)
    try:
        return headers.get("Origin") if headers is not None else None
    except Exception:
        return None


class VorvWebSocketServer(WebSocketServer):
    """Serves virtual panels: every WebSocket client that reaches the port is a panel."""

    serves_panel = True

    def __init__(
        self, host: Any, port: Any, default_link_id: Any = "1", interval: Optional[float] = None,
        *, transport_watch: Optional[TransportWatchOptions] = None,
    ) -> None:
        super().__init__(host, port, interval, transport_watch=transport_watch)
        self.default_link_id = _vorv_member_text(default_link_id) or "1"
        self.link_values: Dict[str, Any] = {}
        self._graph_in_link_ids: Set[str] = set()
        self._send_lock = asyncio.Lock()
        self._orvs_vorv_on_row: Any = None
        self._orvs_vorv_ws_incoming_log: Any = None

    # ----- LinkIDs of ports ---------------------------------------------------------------

    def link_id_from_in_port(self, port: Any) -> str:
        name = port if isinstance(port, str) else ""
        if name.startswith("in_") and len(name) > 3:
            rest = name[3:]
            if rest.isascii() and rest.isdigit():
                return str(int(rest))
            return rest
        return self.default_link_id

    def sync_in_link_ids_from_node_inputs(self, names: Iterable[Any]) -> None:
        known = set()
        for name in names:
            if not isinstance(name, str) or name in _VORV_IN_PORTS_SKIPPED:
                continue
            if name.startswith("in_") and len(name) > 3:
                known.add(self.link_id_from_in_port(name))
        self._graph_in_link_ids = known

    @property
    def panel_link_ids(self) -> Set[str]:
        """The LinkIDs the graph knows for this panel (its state replies name them)."""
        return self._graph_in_link_ids

    @panel_link_ids.setter
    def panel_link_ids(self, link_ids: Iterable[str]) -> None:
        self._graph_in_link_ids = set(link_ids)

    def set_panel_hooks(self, on_row: Any, incoming_log: Any) -> None:
        self._orvs_vorv_on_row = on_row
        self._orvs_vorv_ws_incoming_log = incoming_log

    def _cache_value(self, link_id: str, value: Any) -> None:
        self.link_values[link_id] = value
        self._graph_in_link_ids.add(link_id)

    # ----- frames to panels ---------------------------------------------------------------

    @staticmethod
    def snapshot_graph_input(value: Any) -> Tuple[str, str]:
        if value is None:
            return "n", ""
        if isinstance(value, dict):
            try:
                return "d", json.dumps(value, ensure_ascii=False, sort_keys=True, default=repr)
            except (TypeError, ValueError):
                return "d", repr(value)
        return "o", "%s:%s.%r" % (
            type(value).__module__, type(value).__qualname__, value
        )

    def _map_frame_object(self, link_id: str, value: Dict[Any, Any]) -> Dict[str, Any]:
        if _vorv_carries_protocol(value):
            return self._normalize_outbound_vorv_dict(value)
        single, member = _vorv_single_value_member(value)
        if single:
            return _vorv_graph_update([_vorv_row(link_id, _vorv_value_text(member))])
        return _vorv_graph_update([_vorv_row(link_id, _vorv_json(value))])

    def _graph_input_frame(self, port: Any, value: Any) -> Optional[Dict[str, Any]]:
        if value is None:
            return None
        link_id = self.link_id_from_in_port(port)
        if isinstance(value, (bytes, bytearray, memoryview)):
            value = bytes(value).decode("utf-8", "replace").strip()
        if isinstance(value, str):
            text = value.strip()
            if not text.startswith("{"):
                return _vorv_graph_update([_vorv_row(link_id, value)])
            try:
                parsed = json.loads(text)
            except (ValueError, RecursionError):
                return _vorv_graph_update([_vorv_row(link_id, text)])
            if not isinstance(parsed, dict):
                return _vorv_graph_update([_vorv_row(link_id, text)])
            return self._map_frame_object(link_id, parsed)
        if isinstance(value, dict):
            return self._map_frame_object(link_id, value)
        return _vorv_graph_update([_vorv_row(link_id, _vorv_value_text(value))])

    def build_vorv_json_for_graph_input(self, port: Any, value: Any) -> Optional[str]:
        frame = self._graph_input_frame(port, value)
        return None if frame is None else _vorv_json(frame)

    def _normalize_outbound_vorv_dict(self, obj: Dict[Any, Any]) -> Dict[str, Any]:
        rows = []
        if isinstance(obj.get("updates"), list):
            for element, link_id in _vorv_update_elements(obj, _vorv_row_link_id):
                others = {
                    key: value for key, value in element.items()
                    if str(key).lower() not in ("linkid", "link_id")
                }
                single, member = _vorv_single_value_member(others)
                if single:
                    rows.append(_vorv_row(link_id, _vorv_value_text(member)))
                elif others:
                    rows.append(_vorv_row(link_id, _vorv_json(others)))
                else:
                    rows.append(_vorv_row(link_id, ""))
        else:
            link_id = _vorv_row_link_id(obj)
            value = obj.get("Value")
            if value is None:
                value = obj.get("value")
            if link_id and value is not None:
                rows.append(_vorv_row(link_id, _vorv_value_text(value)))
        if not rows:
            return obj
        return _vorv_graph_update(rows)

    def _vorv_merge_action_update(self, obj: Dict[Any, Any]) -> None:
        if isinstance(obj.get("updates"), list):
            for element, link_id in _vorv_update_elements(obj, _vorv_cache_link_id):
                if "Value" in element:
                    self._cache_value(link_id, element["Value"])
                elif "value" in element:
                    self._cache_value(link_id, element["value"])
                else:
                    self._cache_value(link_id, element)
            return
        link_id = _vorv_cache_link_id(obj)
        if link_id:
            value = obj.get("value")
            self._cache_value(link_id, value if value is not None else obj.get("Value"))

    def _ingest_tx_for_broadcast(self, value: Any) -> str:
        if isinstance(value, (bytes, bytearray, memoryview)):
            value = bytes(value).decode("utf-8", "replace")
        default = self.default_link_id
        if isinstance(value, str):
            text = value.strip()
            if text.startswith("{"):
                try:
                    parsed = json.loads(text)
                except (ValueError, RecursionError):
                    parsed = None
                if _vorv_carries_protocol(parsed):
                    self._vorv_merge_action_update(parsed)
                return text
            self._cache_value(default, text)
            return _vorv_json(_vorv_graph_update([_vorv_row(default, text)]))
        if isinstance(value, dict):
            if _vorv_carries_protocol(value):
                self._vorv_merge_action_update(value)
                return _vorv_json(self._normalize_outbound_vorv_dict(value))
            self._cache_value(default, value)
            tagged = dict(value)
            if "link_id" not in tagged:
                tagged["link_id"] = default
            return _vorv_json(_vorv_graph_update([_vorv_row(default, _vorv_json(tagged))]))
        text = _vorv_value_text(value)
        self._cache_value(default, text)
        return _vorv_json(_vorv_graph_update([_vorv_row(default, text)]))

    async def broadcast_graph_in_port(self, port: Any, value: Any) -> None:
        frame = self._graph_input_frame(port, value)
        if frame is None:
            return
        with best_effort("caching a panel frame"):
            self._vorv_merge_action_update(frame)
        if not self.clients:
            return
        await self._ws_send_locked_all(_vorv_json(frame))

    async def send(self, *values: Any, **_ignored: Any) -> None:
        frames = []
        for value in values:
            items = value if isinstance(value, (list, tuple)) else (value,)
            for item in items:
                frames.append(self._ingest_tx_for_broadcast(item))
        if not frames or not self.clients:
            return
        async with self._send_lock:
            for frame in frames:
                await WebSocketServer.send(self, frame)

    async def _ws_send_locked(self, connection: Any, text: str) -> None:
        async with self._send_lock:
            error = await self._write_client(connection, text)
        if error is not None:
            raise error

    async def _ws_send_locked_all(self, text: str) -> None:
        clients = list(self.clients)
        if not clients:
            return
        async with self._send_lock:
            await self._write_to_clients(clients, text)

    # ----- frames from panels -------------------------------------------------------------

    def _vorv_row_for_state_snapshot(self, link_id: str, cached: Any) -> Dict[str, Any]:
        if not isinstance(cached, dict):
            return _vorv_row(link_id, _vorv_value_text(cached))
        members = {
            key: value for key, value in cached.items() if key not in _VORV_STATE_ROW_DROPPED
        }
        single, member = _vorv_single_value_member(members)
        if single:
            return _vorv_row(link_id, _vorv_value_text(member))
        members["LinkID"] = link_id
        return members

    async def _answer_state_request(
        self, connection: Any, frame: Dict[Any, Any], all_links: bool
    ) -> None:
        if all_links:
            link_ids = _vorv_sorted_link_ids(self._graph_in_link_ids)
        else:
            listed = frame.get("link_ids")
            texts = [_vorv_member_text(item) for item in listed] if isinstance(
                listed, list) else []
            link_ids = _vorv_sorted_link_ids(text for text in texts if text)

        def make_row(link_id):
            cached = self.link_values.get(link_id)
            if cached is not None:
                return self._vorv_row_for_state_snapshot(link_id, cached)
            return _vorv_row(link_id, "") if link_id in self._graph_in_link_ids else None

        rows = vorv_state_rows(link_ids, make_row, _vorv_json)
        reply = _vorv_json({"protocol": VORV_PROTOCOL, "action": "update", "updates": rows})
        try:
            await self._ws_send_locked(connection, reply)
        except asyncio.CancelledError:
            raise
        except Exception as exc:
            logger.info(
                "VorvWebSocketServer: ошибка ответа request_page_states (%s LinkID): %s",
                len(rows), exc,
            )
            return
        logger.info(
            "VorvWebSocketServer: request_page_states page=%r → %s LinkID (%s bytes)",
            _vorv_member_text(frame.get("page_id")), len(rows), len(reply.encode("utf-8")),
        )

    @staticmethod
    def _vorv_incoming_is_update(frame: Dict[Any, Any]) -> bool:
        if frame.get("action") == "update":
            return True
        updates = frame.get("updates")
        if isinstance(updates, list) and updates:
            return True
        return bool(_vorv_row_link_id(frame)) and ("Value" in frame or "value" in frame)

    @staticmethod
    def _payload_for_out1_from_row(row: Dict[Any, Any]) -> Optional[str]:
        members = {
            key: value for key, value in row.items()
            if str(key).lower() not in _VORV_PAYLOAD_DROPPED
        }
        if not members:
            return None
        single, value = _vorv_single_value_member(members)
        if not single:
            return _vorv_json(members)
        if value is None or (isinstance(value, str) and not value.strip()):
            return "0"
        return _vorv_value_text(value)

    async def _dispatch_vorv_row_to_graph(self, link_id: str, payload: str) -> None:
        hook = getattr(self, "_orvs_vorv_on_row", None)
        if hook is not None:
            await hook(link_id, payload)
        else:
            await self.process_message(payload)

    async def _dispatch_vorv_incoming_update(self, frame: Dict[Any, Any]) -> int:
        top = _vorv_row_link_id(frame) or self.default_link_id
        updates = frame.get("updates")
        if isinstance(updates, list) and updates:
            rows = [
                (element, _vorv_row_link_id(element) or top)
                for element in updates if isinstance(element, dict)
            ]
        else:
            rows = [(frame, top)]
        count = 0
        for row, link_id in rows:
            payload = self._payload_for_out1_from_row(row)
            if payload is None:
                logger.info(
                    "VorvWebSocketServer: пропуск LinkID=%s — нет Value/value в строке", link_id
                )
                continue
            await self._dispatch_vorv_row_to_graph(link_id, payload)
            count += 1
        return count

    async def _handle_vorv_message(self, connection: Any, remote: Any, message: Any) -> None:
        if isinstance(message, str):
            text = message
        else:
            text = bytes(message).decode("utf-8", "replace")
        self._touch_rx()
        incoming_log = getattr(self, "_orvs_vorv_ws_incoming_log", None)
        if incoming_log is not None:
            with best_effort("the engine's line of a panel frame"):
                incoming_log(text)
        try:
            frame = json.loads(text)
        except (ValueError, RecursionError):
            logger.info("VorvWebSocketServer: не JSON от remote=%s", remote)
            return
        if not _vorv_carries_protocol(frame):
            return
        action = frame.get("action")
        if action in ("request_page_states", "request_all_states"):
            await self._answer_state_request(
                connection, frame, action == "request_all_states"
            )
        elif self._vorv_incoming_is_update(frame):
            if await self._dispatch_vorv_incoming_update(frame) == 0:
                logger.info(
                    "VorvWebSocketServer: update без dispatch remote=%s keys=%s",
                    remote, [str(key) for key in list(frame)[:_VORV_UPDATE_KEYS_LOGGED]],
                )
        else:
            logger.info(
                "VorvWebSocketServer: не update-кадр remote=%s action=%r protocol=%r",
                remote, action, frame.get("protocol"),
            )

    async def _client_handler(self, connection: Any) -> None:
        remote = _vorv_peer(connection)
        logger.info("VorvWebSocketServer: клиент remote=%s", remote)
        logger.debug(
            "VorvWebSocketServer: Origin=%r remote=%s", _vorv_request_origin(connection), remote
        )
        self.clients.add(connection)
        closed = self._connection_closed_exc
        try:
            while True:
                message = await connection.recv()
                try:
                    await self._handle_vorv_message(connection, remote, message)
                except asyncio.CancelledError:
                    raise
                except closed:
                    raise
                except Exception as exc:
                    logger.info(
                        "VorvWebSocketServer: ошибка кадра remote=%s — %s: %s",
                        remote, type(exc).__name__, exc,
                    )
        except asyncio.CancelledError:
            raise
        except closed as exc:
            close = _ws_close_frame(exc)
            logger.info(
                "VorvWebSocketServer: клиент отключён remote=%s code=%s reason=%r", remote,
                getattr(close, "code", None), getattr(close, "reason", None),
            )
            _log_message_too_big(exc, "VorvWebSocketServer")
        except Exception as exc:
            logger.info(
                "VorvWebSocketServer: сессия remote=%s — %s: %s", remote, type(exc).__name__, exc
            )
        finally:
            self.clients.discard(connection)
