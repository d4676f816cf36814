"""Log categories and the Russian/English runtime catalogue."""
import ast
import re

import pytest

from orvs_app.branding import APP_DISPLAY_NAME
from orvs_app.core import runtime_log_i18n as cat
from orvs_app.core.log_category import LogCategory
from orvs_app.core.runtime_log_i18n import LOG_EN, LOG_RU, log_text, translate_runtime_log

EXPECTED_KEYS = [
    "rt_node_finished", "rt_project_empty", "rt_no_start_nodes", "rt_run_start",
    "rt_entry_nodes", "rt_start_node_skipped", "rt_run_active_bg", "rt_debug_keepalive",
    "rt_run_finished", "rt_chain_not_started", "rt_fanout_chain_error", "rt_vorv_task_error",
    "rt_vorv_user_code_start", "rt_delay", "rt_var_set", "rt_var_read", "rt_state_db_open_fail",
    "rt_state_db_path", "rt_store_in_db_unavailable", "rt_ir_sent",
]


@pytest.mark.parametrize("value, expected", [
    ("status", LogCategory.STATUS),
    ("user_ports", LogCategory.USER_PORTS),
    ("connection", LogCategory.CONNECTION),
    ("block_code", LogCategory.BLOCK_CODE),
    ("STATUS", LogCategory.SYSTEM),
    ("", LogCategory.SYSTEM),
    (3, LogCategory.SYSTEM),
    (None, LogCategory.SYSTEM),
    (LogCategory.BLOCK_CODE, LogCategory.BLOCK_CODE),
])
def test_category_from_value(value, expected):
    assert LogCategory.from_value(value) is expected


def test_category_order_and_values():
    assert [(m.name, m.value) for m in LogCategory] == [
        ("USER_PORTS", "user_ports"), ("CONNECTION", "connection"),
        ("BLOCK_CODE", "block_code"), ("SYSTEM", "system"), ("STATUS", "status")]


def test_tables_hold_the_same_twenty_keys_with_the_same_placeholders():
    assert list(LOG_RU) == EXPECTED_KEYS
    assert list(LOG_EN) == EXPECTED_KEYS
    placeholder = re.compile(r"\{[^{}]*\}")
    for key in EXPECTED_KEYS:
        assert placeholder.findall(LOG_RU[key]) == placeholder.findall(LOG_EN[key]), key
        # no literal braces beyond placeholders
        for table in (LOG_RU, LOG_EN):
            rest = placeholder.sub("", table[key])
            assert "{" not in rest and "}" not in rest and "@" not in rest
    assert APP_DISPLAY_NAME in LOG_RU["rt_run_active_bg"]
    assert APP_DISPLAY_NAME in LOG_EN["rt_run_active_bg"]


def test_raw_tables_are_plain_literals():
    # Other tools read the catalogue from the module source without running it.
    with open(cat.__file__, encoding="utf-8") as handle:
        tree = ast.parse(handle.read())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name):
            if node.targets[0].id in ("RUNTIME_LOG_RU_RAW", "RUNTIME_LOG_EN_RAW"):
                found[node.targets[0].id] = ast.literal_eval(node.value)
    assert found["RUNTIME_LOG_RU_RAW"] == cat.RUNTIME_LOG_RU_RAW
    assert found["RUNTIME_LOG_EN_RAW"] == cat.RUNTIME_LOG_EN_RAW


@pytest.mark.parametrize("language, key, values, expected", [
    ("EN", "rt_run_finished", {}, "Выполнение завершено"),
    ("en", "rt_run_finished", {}, "Runtime finished"),
    ("en", "rt_node_finished", {}, "Node finished: {title}"),
    ("ru", "rt_node_finished", {"title": "Лампа", "unused": 1}, "Узел выполнен: Лампа"),
    ("en", "no_such_key", {}, "no_such_key"),
    ("en", "no_such_key", {"x": 1}, "no_such_key"),
    ("en", "rt_delay", {"title": "D", "delay": 0.2}, "[D] Delay 0.200 s"),
    ("ru", "rt_ir_sent", {"title": "IR", "cmd": "it's"}, "[IR] IR: отправлено \"it's\""),
    ("en", "rt_state_db_path", {"path": "/p"}, "TinyDB Store-in-DB: state file — /p"),
    ("en", "rt_run_active_bg", {},
     "Runtime active: connection and/or VORV WebSocket Server in background (Stop in "
     + APP_DISPLAY_NAME + " to finish)."),
])
def test_log_text(language, key, values, expected):
    assert log_text(language, key, **values) == expected


def test_log_text_missing_placeholder_names_it():
    with pytest.raises(KeyError, match="title"):
        log_text("en", "rt_var_set", name="x")


RU = "ru"


@pytest.mark.parametrize("language, message, expected", [
    ("en", "  Узел выполнен: Лампа 1  ", "Node finished: Лампа 1"),
    ("ru", "  Узел выполнен: Лампа 1  ", "  Узел выполнен: Лампа 1  "),
    ("en", "[Пауза] Задержка 1.5 сек", "[Пауза] Delay 1.500 s"),
    ("en", "[Пауза] Задержка -1.000 сек", "[Пауза] Задержка -1.000 сек"),
    ("en", "[Пауза] Задержка 1.2.3 сек", "[Пауза] Задержка 1.2.3 сек"),
    ("en", "Старт выполнения. Узлов входа: 3", "Runtime start. Entry nodes: 3"),
    ("en", "Старт выполнения. Узлов входа: три", "Старт выполнения. Узлов входа: три"),
    ("en", '[IR] IR: отправлено "POWER"', "[IR] IR: sent 'POWER'"),
    ("en", "[IR] IR: отправлено 'ON\\r\\n'", "[IR] IR: sent 'ON\\r\\n'"),
    ("en", "Фоновая цепочка блока «B»: ValueError('x') — сработал лимит",
     "Background chain for block «B»: ValueError('x') — сработал лимит"),
    ("en", "Store In DB недоступен: TinyDB не инициализирован",
     "Store In DB unavailable: TinyDB not initialized"),
    ("en", "Store In DB недоступен: TinyDB не инициализирован (boom)",
     "Store In DB unavailable: TinyDB not initialized (boom)"),
    ("en", "Выполнение завершено", "Runtime finished"),
    ("en", "Узел выполнен: a\nb", "Узел выполнен: a\nb"),
    ("en", "", ""),
    ("en", None, None),
    ("en", "something else", "something else"),
    ("en", "[T] Переменная 'v' установлена", "[T] Variable 'v' set"),
    ("en", "Выполнение активно: connection и/или VORV WebSocket Server в фоне (Stop в "
     + APP_DISPLAY_NAME + " завершает).",
     "Runtime active: connection and/or VORV WebSocket Server in background (Stop in "
     + APP_DISPLAY_NAME + " to finish)."),
])
def test_translate_runtime_log(language, message, expected):
    assert translate_runtime_log(language, message) == expected


def test_every_russian_line_translates_to_its_english_line():
    samples = {"title": "Блок «1»", "count": 7, "labels": "a, b …", "block_name": "X",
               "exc": "RuntimeError('boom')", "hint": "", "delay": 2.25, "name": "v",
               "err": "нет доступа (path=/x)", "path": "/tmp/s.json", "details": " (e)",
               "cmd": "PWR\r\n"}
    for key in EXPECTED_KEYS:
        ru = log_text("ru", key, **samples)
        assert translate_runtime_log("en", ru) == log_text("en", key, **samples), key
