"""SSH command client on asyncssh (imported when first needed).

Login is exactly what the block gives: the user name and password, no agent, no key files, no
ssh config. The server's host key must be in the known-hosts store of the layer, an OpenSSH
known_hosts file set with ``set_known_hosts_path``; an unknown or changed key is refused.
"""
from __future__ import annotations

import asyncio
import os
import socket
import time
from typing import Any, Dict, List, Optional

from .base import (
    logger,
    _SSH_TRANSIENT_CONNECT_ERRNOS,
    _CLOSE_WAIT_SEC,
    _error_text,
    TransportWatchOptions,
    _configure_tcp_keepalive,
    BaseConnection,
    best_effort,
)
from .optional import _import_library

_SSH_CONNECT_TIMEOUT_SEC = 10.0
_SSH_KEEPALIVE_COUNT_MAX = 3
_SSH_ALIVE_GRACE_SEC = 0.35
_SSH_PENDING_LIMIT = 100

_known_hosts_path: Optional[str] = None


def set_known_hosts_path(path: Optional[str]) -> None:
    """Sets the known_hosts file every SSH client checks host keys against (none: refuse all)."""
    global _known_hosts_path
    _known_hosts_path = os.fspath(path) if path else None


def known_hosts_path() -> Optional[str]:
    return _known_hosts_path


def _asyncssh() -> Any:
    return _import_library("asyncssh")


def _ssh_connect_failure_is_transient(exc: BaseException) -> bool:
    if isinstance(exc, (asyncio.TimeoutError, TimeoutError)):
        return True
    return isinstance(exc, OSError) and exc.errno in _SSH_TRANSIENT_CONNECT_ERRNOS


def _load_known_hosts(lib: Any) -> Any:
    """The store as read now; a missing file is an empty store, so every key is unknown. As in
    OpenSSH, a host on a port other than 22 is known only by its "[host]:port" entry."""

    class _PortExactKnownHosts(lib.SSHKnownHosts):  # type: ignore[name-defined]
        def match(self, host: str, addr: str, port: Optional[int]) -> Any:
            # the library would try the entries without a port after those of the port
            return self._match(host, addr, port if port != 22 else None)

    path = _known_hosts_path
    if not path or not os.path.exists(path):
        return _PortExactKnownHosts("")
    with open(path, "r", encoding="utf-8") as handle:
        return _PortExactKnownHosts(handle.read())


def _host_key_client(lib: Any) -> Any:
    """A client object that refuses every key the store does not hold and keeps the refused one."""

    class _StoreOnlyClient(lib.SSHClient):  # type: ignore[name-defined]
        refused_key: Any = None

        def validate_host_public_key(self, host: str, addr: str, port: int, key: Any) -> bool:
            self.refused_key = key
            return False

    return _StoreOnlyClient()


class SSHClient(BaseConnection):
    def __init__(
        self, host: Any, port: Any = 22, *, username: Optional[str] = None,
        password: Optional[str] = None, interval: Optional[float] = None, pty: bool = False,
        transport_watch: Optional[TransportWatchOptions] = None,
    ) -> None:
        super().__init__(host, port, interval, transport_watch=transport_watch)
        self.username = username
        self.password = password
        self.pty = bool(pty)
        self._conn: Any = None
        self._conn_closed: Optional[asyncio.Future] = None
        self._session_end: Optional[asyncio.Event] = None
        self.ssh_phase = "idle"
        self.last_error: Optional[str] = None
        # Made on first use: a lock made outside the running loop belongs to another loop on 3.9.
        self._send_lock: Optional[asyncio.Lock] = None
        self._pending_commands: List[List[Any]] = []
        self._suppress_alive_until = 0.0
        self._ssh_login_verified = False

    def __repr__(self) -> str:
        return "<SSHClient %s@%s:%s phase=%s>" % (
            self.username or "", self.host, self.port, self.ssh_phase
        )

    @property
    def ssh_ready_for_status(self) -> bool:
        return self._ssh_login_verified and self.connection_alive

    @property
    def status_up(self) -> bool:
        return self.ssh_ready_for_status

    def status_details(self) -> str:
        return " ssh_phase=%r last_error=%r" % (self.ssh_phase, self.last_error)

    @property
    def connection_alive(self) -> bool:
        try:
            if time.monotonic() < self._suppress_alive_until:
                return False
            conn = self._conn
            if not self.connected or self._idle_expired() or self.ssh_phase != "connected":
                return False
            if conn is None or self._connection_closed():
                return False
            return self._transport_socket_usable(conn)
        except Exception:
            return False

    def _connection_closed(self) -> bool:
        waiter = self._conn_closed
        return waiter is None or waiter.done()

    def _transport_socket_usable(self, connection: Any) -> bool:
        try:
            # None once the connection has let its transport go, as it does on closing
            sock = connection.get_extra_info("socket")
            if sock is None:
                return False
            return sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0
        except Exception:
            return False

    def _drop_ssh_connection_ref(self, mark_drop_grace: bool) -> None:
        conn, self._conn = self._conn, None
        waiter, self._conn_closed = self._conn_closed, None
        self.connected = False
        self._ssh_login_verified = False
        if conn is not None:
            with best_effort("closing an SSH connection"):
                conn.close()
        if waiter is not None and not waiter.done():
            waiter.cancel()
        if mark_drop_grace:
            self._suppress_alive_until = time.monotonic() + _SSH_ALIVE_GRACE_SEC

    def _connect_kwargs(self, lib: Any, client: Any) -> Dict[str, Any]:
        kwargs: Dict[str, Any] = dict(
            username=self.username or "",
            password=self.password,
            known_hosts=_load_known_hosts(lib),
            client_factory=lambda: client,
            # Nothing from the user's ssh set-up: no config, agent, key files or certificates.
            config=[],
            client_keys=None,
            agent_path=None,
            agent_identities=None,
            agent_forwarding=False,
            public_key_auth=False,
            host_based_auth=False,
            gss_auth=False,
            gss_kex=False,
            x509_trusted_certs=None,
            x509_trusted_cert_paths=[],
            connect_timeout=_SSH_CONNECT_TIMEOUT_SEC,
            errors="replace",
        )
        if self.pty:
            kwargs["request_pty"] = "force"
        interval = self.transport_watch.ssh_keepalive_interval
        if interval is not None:
            kwargs["keepalive_interval"] = interval
            kwargs["keepalive_count_max"] = _SSH_KEEPALIVE_COUNT_MAX
        return kwargs

    def _host_key_refusal(self, lib: Any, client: Any, store: Any) -> Exception:
        key = client.refused_key
        fingerprint = key.get_fingerprint("sha256") if key is not None else "?"
        port = self.port if self.port != 22 else None
        known = store.match(str(self.host), "", port)[0]
        what = "changed (not the key in the store)" if known else "unknown"
        return lib.HostKeyNotVerifiable(
            "host key of %s:%s is %s: %s; known hosts: %s"
            % (self.host, self.port, what, fingerprint, _known_hosts_path or "(not set)")
        )

    async def connect(self) -> None:
        lib = _asyncssh()
        self.ssh_phase = "connecting"
        self.last_error = None
        self.connected = False
        self._ssh_login_verified = False
        logger.debug(
            "SSH: phase=connecting host=%s port=%s username=%s password=%s",
            self.host, self.port, self.username or "(empty)", "yes" if self.password else "no",
        )
        self._drop_ssh_connection_ref(False)
        session_end = self._session_end = asyncio.Event()
        try:
            client = _host_key_client(lib)
            kwargs = self._connect_kwargs(lib, client)
            try:
                conn = await lib.connect(str(self.host), self.port, **kwargs)
            except lib.HostKeyNotVerifiable:
                raise self._host_key_refusal(lib, client, kwargs["known_hosts"]) from None
            if session_end.is_set():
                conn.close()  # disconnect came while the login was under way
                return
            self._conn = conn
            self._conn_closed = asyncio.ensure_future(conn.wait_closed())
            self.connected = True
            self.ssh_phase = "connected"
            self._ssh_login_verified = True
            self._suppress_alive_until = 0.0
            self._touch_rx()
            sock = conn.get_extra_info("socket")
            if sock is not None and hasattr(sock, "setsockopt"):
                _configure_tcp_keepalive(sock, self.transport_watch)
            logger.info("SSH: phase=connected — сессия открыта, ожидание disconnect()")
            await self._run_pending_commands()
            end_wait = asyncio.ensure_future(session_end.wait())
            closed = self._conn_closed
            try:
                await asyncio.wait({end_wait, closed}, return_when=asyncio.FIRST_COMPLETED)
            finally:
                if not end_wait.done():
                    end_wait.cancel()
            if closed.done():
                self.ssh_phase = "remote_closed"
                logger.debug("SSH: сессия закрыта (удалённо / сеть / разрыв кабеля)")
                self._drop_ssh_connection_ref(True)
            else:
                logger.debug("SSH: локальный disconnect() через session_end")
        except asyncio.CancelledError:
            self.ssh_phase = "cancelled"
            logger.debug("SSH: phase=cancelled (connect отменён)")
            raise
        except Exception as exc:
            self.last_error = _error_text(exc)
            self.ssh_phase = "failed"
            if _ssh_connect_failure_is_transient(exc):
                logger.debug(
                    "SSH: временная сетевая ошибка подключения к %s:%s (%s) — повтор по интервалу "
                    "reconnect; это не сбой всего процесса.", self.host, self.port, self.last_error,
                )
                return
            logger.error("SSH: phase=failed — %s", self.last_error, exc_info=True)
            raise
        finally:
            self.connected = False
            phase = self.ssh_phase
            if phase == "remote_closed":
                self.ssh_phase = "idle"
            elif phase == "connected":
                self.ssh_phase = "closed"
                self._drop_ssh_connection_ref(False)
            elif phase in ("failed", "cancelled"):
                self._drop_ssh_connection_ref(False)
            else:
                self._drop_ssh_connection_ref(False)
                self.ssh_phase = "idle"
            logger.debug(
                "SSH: connect() выход: phase=%s last_error=%s", self.ssh_phase, self.last_error
            )

    async def _run_pending_commands(self) -> None:
        if not self._pending_commands:
            return
        logger.info("SSH: отправка команд из очереди: %s", len(self._pending_commands))
        pending, self._pending_commands = self._pending_commands, []
        for values in pending:
            try:
                await self.send(*values)
            except asyncio.CancelledError:
                raise
            except Exception as exc:
                # One failing command from the queue must not end the session it waited for.
                logger.warning("SSH: команда из очереди не выполнена — %s", _error_text(exc))

    async def send(self, *values: Any) -> Optional[str]:
        conn = self._conn
        if not self.connected or conn is None:
            self._pending_commands.append(list(values))
            excess = len(self._pending_commands) - _SSH_PENDING_LIMIT
            if excess > 0:
                del self._pending_commands[:excess]
                logger.warning(
                    "SSH: очередь команд переполнена — отброшено старых: %s (лимит %s)",
                    excess, _SSH_PENDING_LIMIT,
                )
            logger.warning(
                "SSH: сессия не готова, команда поставлена в очередь (pending=%s)",
                len(self._pending_commands),
            )
            return None
        if self._connection_closed():
            logger.warning("SSH: соединение уже закрыто, отправка отменена")
            self.connected = False
            return None
        command = " ".join(str(value) for value in values)
        if "\x00" in command:
            # The server would cut the command at the NUL and run only its beginning.
            raise ValueError("SSH: command contains a NUL character and was not run")
        if self._send_lock is None:
            self._send_lock = asyncio.Lock()
        async with self._send_lock:
            logger.info("SSH: выполнение: %s", command)
            result = await self._run_command(conn, command)
        status = getattr(result, "exit_status", None)
        if status not in (None, 0):
            logger.info("SSH: код завершения %s: %s", status, command)
        stdout = self._output_text(getattr(result, "stdout", None))
        stderr = self._output_text(getattr(result, "stderr", None))
        if stderr:
            logger.warning("SSH: stderr: %s", stderr.strip()[:500])
            text = (stdout + "\n" + stderr).strip()
        else:
            text = stdout
        if not text:
            return None
        await self.process_message(text)
        return text

    async def _run_command(self, conn: Any, command: str) -> Any:
        lib = _asyncssh()
        kwargs: Dict[str, Any] = {"stdin": lib.DEVNULL}
        if self.pty:
            kwargs.update(term_type="xterm", request_pty="force")
        process = await conn.create_process(command, **kwargs)
        try:
            return await process.wait(check=False)
        except BaseException:
            # Cancelled or failed: the remote command is not left running on its channel.
            process.close()
            raise

    @staticmethod
    def _output_text(data: Any) -> str:
        if data is None:
            return ""
        if isinstance(data, (bytes, bytearray)):
            return bytes(data).decode("utf-8", "replace")
        return str(data)

    async def disconnect(self) -> None:
        logger.info("SSH: disconnect() phase=%s …", self.ssh_phase)
        conn = self._conn
        try:
            if conn is not None:
                with best_effort("closing an SSH connection"):
                    conn.close()
                    await asyncio.wait_for(conn.wait_closed(), _CLOSE_WAIT_SEC)
        finally:
            self._conn = None
            self.connected = False
            self._ssh_login_verified = False
            end, self._session_end = self._session_end, None
            if end is not None and not end.is_set():
                end.set()
            self.ssh_phase = "idle"
            self._pending_commands.clear()
        logger.info("SSH: disconnect завершён phase=idle")
