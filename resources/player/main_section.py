def _orvs_console_streams():
    """Standard output and standard error; only standard output when both reach the same place
    that is no terminal (one file or pipe, or the journal that JOURNAL_STREAM names), so that a
    line lands there once."""
    import stat

    both = [sys.stdout, sys.stderr]
    try:
        out_fd, err_fd = sys.stdout.fileno(), sys.stderr.fileno()
        if os.isatty(out_fd) or os.isatty(err_fd):
            return both
        out, err = os.fstat(out_fd), os.fstat(err_fd)
    except Exception:
        return both
    if (out.st_dev, out.st_ino) == (err.st_dev, err.st_ino):
        return both[:1]
    journal = os.environ.get("JOURNAL_STREAM", "").strip()
    named = [("%d:%d" % (s.st_dev, s.st_ino)) == journal for s in (out, err)]
    if any(named) and all(named[i] or stat.S_ISSOCK(s.st_mode) for i, s in enumerate((out, err))):
        return both[:1]
    return both


_ORVS_CONSOLE_STREAMS = []


def _console_log(message):
    text = str(message)
    if not _ORVS_CONSOLE_STREAMS:
        _ORVS_CONSOLE_STREAMS.extend(_orvs_console_streams())
    for stream in _ORVS_CONSOLE_STREAMS:
        try:
            stream.write(text + "\n")
            stream.flush()
        except Exception:
            pass


def _orvs_unpack_runtime():
    import base64
    import zlib

    text = zlib.decompress(base64.b64decode(_LIGHT_RUNTIME_ZLIB_B64)).decode("utf-8")
    if text.startswith("\ufeff"):
        text = text[1:]
    directive = "from __future__ import annotations"
    if directive not in text.lstrip(" \t\r\n")[:80]:
        text = directive + "\n" + text
    namespace = {"__name__": "orvs_light_runtime"}
    exec(compile(text, "<orvs_light_runtime>", "exec"), namespace)
    return namespace


# How long a run stopped by SIGTERM may take to end before the process ends without it.
_ORVS_TERMINATE_GRACE_SEC = 10.0


def _orvs_main():
    import base64
    import json
    import signal
    import threading
    import traceback

    sys.stderr.write("[ORVS] prog1 __main__ starting\n")
    sys.stderr.flush()
    try:
        runtime_namespace = _orvs_unpack_runtime()
        graph_runtime_class = runtime_namespace["GraphRuntime"]
        project_class = runtime_namespace["Project"]
        stopped_class = runtime_namespace["RuntimeStopped"]
    except Exception as exc:
        _console_log("ORVS: не удалось распаковать встроенный рантайм: {}".format(exc))
        traceback.print_exc()
        return 1
    setup_file_log = runtime_namespace.get("setup_runtime_file_logging")
    wrap_logger = runtime_namespace.get("wrap_runtime_logger")
    resolve_log_dir = runtime_namespace.get("resolve_log_dir")

    script_dir = os.path.dirname(os.path.realpath(__file__))
    file_log_active = False
    if callable(setup_file_log):
        try:
            file_log_active = setup_file_log(script_dir) is not None
        except Exception as exc:
            _console_log("ORVS: файловый лог недоступен: {}".format(exc))

    def _runtime_log(message, category=None):
        _console_log(message)

    if file_log_active and callable(wrap_logger):
        _runtime_log = wrap_logger(_runtime_log)

    _console_log("ORVS: облегчённый рантайм загружен (без пакета orvs_app на устройстве).")
    if file_log_active and callable(resolve_log_dir):
        _console_log("ORVS: файловый лог: {}".format(resolve_log_dir(script_dir)))
    _console_log("ORVS: каталог скрипта=" + script_dir + ", путь БД (" + _ORVS_STORE_NAME + ")="
                 + _ORVS_RUNTIME_DB_PATH)
    sys.stderr.write("ORVS script_dir={} db_path={}\n".format(script_dir, _ORVS_RUNTIME_DB_PATH))
    sys.stderr.flush()

    try:
        project = project_class.from_dict(
            json.loads(base64.b64decode(_ORVS_PROJECT_B64).decode("utf-8")))
    except Exception as exc:
        _console_log("ORVS: ошибка разбора встроенного проекта: {}".format(exc))
        traceback.print_exc()
        return 1

    _inject_loop_rt = {"loop": None, "rt": None}
    debug_log = _orvs_try_tcp_debug(_runtime_log)
    inject_handler = _orvs_inject_handler(_inject_loop_rt)
    # The service manager stops the program with SIGTERM: the run stops as from Stop, and its
    # close writes what the state file has pending. A run that has not ended within the grace
    # (block code that never awaits) ends the process as the signal would have.
    terminated = []

    def on_terminate(signum, frame):
        if terminated:
            return
        terminated.append(signum)
        ender = threading.Timer(_ORVS_TERMINATE_GRACE_SEC, os._exit, (128 + signum,))
        ender.daemon = True
        ender.start()

    signal.signal(signal.SIGTERM, on_terminate)

    async def run_graph():
        _ORVS_SNAPSHOT_HANDLERS.extend(_orvs_snapshot_handlers(_inject_loop_rt, debug_log))
        runtime = graph_runtime_class(
            project=project,
            logger=lambda message, category=None: debug_log(message, category),
            on_node_started=None,
            on_node_finished=None,
            on_link_wire_updated=_orvs_link_wire_sender(debug_log),
            on_port_output_updated=_orvs_port_output_sender(debug_log),
            should_stop=terminated.__len__,
            node_timeout_sec=0.0,
            state_db_path=_ORVS_RUNTIME_DB_PATH,
            log_language=_ORVS_LOG_LANGUAGE,
        )
        _inject_loop_rt["loop"] = asyncio.get_running_loop()
        _inject_loop_rt["rt"] = runtime
        _ORVS_INJECT_HANDLERS.append(inject_handler)
        try:
            await runtime.run(False)
        except stopped_class:
            if not terminated:
                raise
        finally:
            _ORVS_INJECT_HANDLERS.remove(inject_handler)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        loop.run_until_complete(run_graph())
    except SystemExit:
        raise
    except BaseException as exc:
        _console_log("ORVS: сбой выполнения графа: {}".format(exc))
        traceback.print_exc()
        return 1
    finally:
        loop.close()
    return 0


if __name__ == "__main__":
    sys.exit(_orvs_main())
