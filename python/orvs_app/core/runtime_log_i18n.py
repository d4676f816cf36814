"""Runtime log catalogue: keyed engine messages in Russian and English.

The two raw tables below are plain literals (readable with ast.literal_eval) so that other
tools, the C++ interface among them, can take their form from this one source. The markers
@APP_DISPLAY_NAME@ and @STATE_STORE_NAME@ are replaced when the tables are built.
"""
from __future__ import annotations

import ast
import re

from orvs_app.branding import APP_DISPLAY_NAME

# Product name of the JSON-file document store that holds the runtime state file.
STATE_STORE_NAME = "TinyDB"

RUNTIME_LOG_RU_RAW = {
    "rt_node_finished": "Узел выполнен: {title}",
    "rt_project_empty": "Выполнение: проект пуст",
    "rt_no_start_nodes": "Выполнение: не найдены стартовые узлы",
    "rt_run_start": "Старт выполнения. Узлов входа: {count}",
    "rt_entry_nodes": "Входные узлы (по ним стартует граф): {labels}",
    "rt_start_node_skipped": "Стартовый узел пропущен: «{block_name}» (нет в развёрнутом графе).",
    "rt_run_active_bg": (
        "Выполнение активно: connection и/или VORV WebSocket Server в фоне "
        "(Stop в @APP_DISPLAY_NAME@ завершает)."
    ),
    "rt_debug_keepalive": (
        "Отладка: граф отработал, Play удерживается до Stop "
        "(значения на связях и inject доступны)."
    ),
    "rt_run_finished": "Выполнение завершено",
    "rt_chain_not_started": (
        "Цепочка не запущена: блок «{block_name}» отсутствует в графе выполнения."
    ),
    "rt_fanout_chain_error": "Фоновая цепочка блока «{block_name}»: {exc}{hint}",
    "rt_vorv_task_error": "[{title}] VORV WebSocket: фоновая задача завершилась с ошибкой: {exc}",
    "rt_vorv_user_code_start": (
        "[{title}] Запуск пользовательского кода VORV WebSocket Server (фон, Play удерживается)…"
    ),
    "rt_delay": "[{title}] Задержка {delay:.3f} сек",
    "rt_var_set": "[{title}] Переменная '{name}' установлена",
    "rt_var_read": "[{title}] Переменная '{name}' прочитана",
    "rt_state_db_open_fail": "@STATE_STORE_NAME@ Store-in-DB: не удалось открыть файл — {err}",
    "rt_state_db_path": "@STATE_STORE_NAME@ Store-in-DB: файл состояния — {path}",
    "rt_store_in_db_unavailable": (
        "Store In DB недоступен: @STATE_STORE_NAME@ не инициализирован{details}"
    ),
    "rt_ir_sent": "[{title}] IR: отправлено {cmd!r}",
}

RUNTIME_LOG_EN_RAW = {
    "rt_node_finished": "Node finished: {title}",
    "rt_project_empty": "Runtime: project is empty",
    "rt_no_start_nodes": "Runtime: no start nodes found",
    "rt_run_start": "Runtime start. Entry nodes: {count}",
    "rt_entry_nodes": "Entry nodes (graph starts from): {labels}",
    "rt_start_node_skipped": "Start node skipped: «{block_name}» (not in expanded graph).",
    "rt_run_active_bg": (
        "Runtime active: connection and/or VORV WebSocket Server in background "
        "(Stop in @APP_DISPLAY_NAME@ to finish)."
    ),
    "rt_debug_keepalive": (
        "Debug: graph finished, Play held until Stop (link values and inject available)."
    ),
    "rt_run_finished": "Runtime finished",
    "rt_chain_not_started": (
        "Chain not started: block «{block_name}» is missing from the execution graph."
    ),
    "rt_fanout_chain_error": "Background chain for block «{block_name}»: {exc}{hint}",
    "rt_vorv_task_error": "[{title}] VORV WebSocket: background task failed: {exc}",
    "rt_vorv_user_code_start": (
        "[{title}] Starting VORV WebSocket Server user code (background, Play held)…"
    ),
    "rt_delay": "[{title}] Delay {delay:.3f} s",
    "rt_var_set": "[{title}] Variable '{name}' set",
    "rt_var_read": "[{title}] Variable '{name}' read",
    "rt_state_db_open_fail": "@STATE_STORE_NAME@ Store-in-DB: could not open file — {err}",
    "rt_state_db_path": "@STATE_STORE_NAME@ Store-in-DB: state file — {path}",
    "rt_store_in_db_unavailable": (
        "Store In DB unavailable: @STATE_STORE_NAME@ not initialized{details}"
    ),
    "rt_ir_sent": "[{title}] IR: sent {cmd!r}",
}


def _build_runtime_log_table(raw):
    return {
        key: text.replace("@APP_DISPLAY_NAME@", APP_DISPLAY_NAME).replace(
            "@STATE_STORE_NAME@", STATE_STORE_NAME
        )
        for key, text in raw.items()
    }


LOG_RU = _build_runtime_log_table(RUNTIME_LOG_RU_RAW)
LOG_EN = _build_runtime_log_table(RUNTIME_LOG_EN_RAW)

# {name}, {name!r}, {name:format}, {name!r:format}
_PLACEHOLDER = re.compile(r"\{([A-Za-z0-9_]+)(!r)?(?::([^{}]*))?\}")


def log_text(language, key, **values):
    """The template of `key` in `language` ("en" exactly, else Russian), rendered with values.

    A key missing from the table gives the key itself; with no values the template comes back
    as stored. A placeholder without a value raises KeyError naming it.
    """
    table = LOG_EN if language == "en" else LOG_RU
    template = table.get(key, key)
    if not values:
        return template
    return template.format(**values)


class _LegacyPattern:
    __slots__ = ("regex", "key", "fields")

    def __init__(self, regex, key, fields):
        self.regex = regex
        self.key = key
        # (name, is_repr, format_spec or None) in template order
        self.fields = fields


_REPR_CAPTURE = (
    r"'(?:[^'\\]|\\[\s\S])*'"
    r'|"(?:[^"\\]|\\[\s\S])*"'
    r"|\([^)]*\)"
)


def _capture_for_placeholder(name, is_repr, format_spec):
    if is_repr:
        return _REPR_CAPTURE
    if format_spec == ".3f":
        return r"[0-9.]+"
    if name == "count":
        return r"[0-9]+"
    if name in ("details", "hint"):
        return r".*"
    return r".+"


def _template_to_legacy_pattern(key, template):
    parts = []
    fields = []
    pos = 0
    for match in _PLACEHOLDER.finditer(template):
        parts.append(re.escape(template[pos:match.start()]))
        name, is_repr, format_spec = match.group(1), bool(match.group(2)), match.group(3)
        parts.append("(?P<%s>%s)" % (name, _capture_for_placeholder(name, is_repr, format_spec)))
        fields.append((name, is_repr, format_spec))
        pos = match.end()
    parts.append(re.escape(template[pos:]))
    # "." never matches a line break (no DOTALL); fullmatch anchors both ends.
    return _LegacyPattern(re.compile("".join(parts)), key, tuple(fields))


def _build_legacy_patterns():
    rows = sorted(LOG_RU.items(), key=lambda item: len(item[1]), reverse=True)
    return [_template_to_legacy_pattern(key, template) for key, template in rows]


_LEGACY_RU_PATTERNS = _build_legacy_patterns()


def _parse_repr(text):
    value = ast.literal_eval(text)
    if isinstance(value, (str, tuple)):
        return value
    raise ValueError("not a text or tuple literal")


def _capture_value(text, is_repr, format_spec, name):
    if is_repr:
        try:
            return _parse_repr(text)
        except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
            if len(text) >= 2 and text[0] == text[-1] and text[0] in "'\"":
                return text[1:-1]
            return text
    if format_spec == ".3f":
        return float(text)
    if name == "count":
        return int(text)
    return text


def translate_runtime_log(language, message):
    """The English form of a Russian runtime line under "en"; otherwise the message unchanged."""
    if language != "en":
        return message
    text = (message or "").strip()
    for pattern in _LEGACY_RU_PATTERNS:
        match = pattern.regex.fullmatch(text)
        if match is None:
            continue
        values = {}
        try:
            for name, is_repr, format_spec in pattern.fields:
                values[name] = _capture_value(match.group(name), is_repr, format_spec, name)
            if not values:
                return log_text("en", pattern.key)
            return log_text("en", pattern.key, **values)
        except (ValueError, KeyError, IndexError, TypeError, OverflowError):
            return message
    return message
