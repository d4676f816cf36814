from __future__ import annotations

import asyncio
import os
import sys
from pathlib import Path

# Файл store-in-DB лежит рядом с prog1.py (не в рабочем каталоге); export ORVS_RUNTIME_DB_PATH переопределяет путь.
_ORVS_PROG_DIR = str(Path(__file__).resolve().parent)
_ORVS_STORE_NAME = "TinyDB"


def _orvs_runtime_db_path():
    text = os.environ.get("ORVS_RUNTIME_DB_PATH", "").strip()
    if not text:
        return str(Path(_ORVS_PROG_DIR) / "orvs_runtime_db.json")
    path = Path(text).expanduser()
    if not path.is_absolute():
        path = Path(_ORVS_PROG_DIR) / path
    return str(path)


_ORVS_RUNTIME_DB_PATH = _orvs_runtime_db_path()


async def wait(seconds=0.0):
    """Пауза без блокировки программы: пишите await wait(сек), а не time.sleep(сек)."""
    await asyncio.sleep(max(0.0, float(seconds)))


async def repeat(interval, body):
    delay = max(0.0, float(interval))
    while True:
        await body()
        await asyncio.sleep(delay)


def _orvs_enable_running(value):
    if value is None:
        return True
    if isinstance(value, bool):
        return value
    if isinstance(value, (int, float)):
        return value != 0
    if isinstance(value, str):
        return value.strip().lower() not in ("", "0", "false", "no", "off")
    return bool(value)


try:
    from tinydb import Query as _ORVS_DB_QUERY_CLASS
    from tinydb import TinyDB as _ORVS_DB_CLASS
except Exception:
    _ORVS_DB_CLASS = None
    _ORVS_DB_QUERY_CLASS = None

_MEM_DB = {}
_DB = None
_DB_QUERY = None
if _ORVS_DB_CLASS is not None:
    try:
        _DB = _ORVS_DB_CLASS(_ORVS_RUNTIME_DB_PATH)
        _DB_QUERY = _ORVS_DB_QUERY_CLASS()
    except Exception as _orvs_db_error:
        _DB = None
        sys.stderr.write("[ORVS] {} (код блоков): {}; path={}\n".format(
            _ORVS_STORE_NAME, _orvs_db_error, _ORVS_RUNTIME_DB_PATH))
        sys.stderr.flush()


def _db_key(function_name, field_name):
    return "{}:{}".format(function_name, field_name)


def _db_get(function_name, field_name, default=None):
    key = _db_key(function_name, field_name)
    if _DB is None:
        return _MEM_DB.get(key, default)
    document = _DB.get(_DB_QUERY.key == key)
    if not document or "value" not in document:
        return default
    return document["value"]


def _db_set(function_name, field_name, value):
    key = _db_key(function_name, field_name)
    if _DB is None:
        _MEM_DB[key] = value
        return
    _DB.upsert({"key": key, "value": value}, _DB_QUERY.key == key)
