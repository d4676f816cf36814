"""Block types, title rules and port names."""
from orvs_app.models.text import increment_digits, is_ascii_digits

BLOCK_TYPE_LOGIC = "logic"
BLOCK_TYPE_CONNECTION = "connection"
BLOCK_TYPE_INIT = "init"
BLOCK_TYPE_CUSTOM = "custom"
BLOCK_TYPE_MODULE = "module"

BLOCK_TYPE_ORDER = (
    BLOCK_TYPE_LOGIC,
    BLOCK_TYPE_CONNECTION,
    BLOCK_TYPE_INIT,
    BLOCK_TYPE_CUSTOM,
    BLOCK_TYPE_MODULE,
)

# The labels, the older names and the keyword groups are the one copy of these tables: the C++
# side is generated from them when it is built.
BLOCK_TYPE_LABELS = {
    BLOCK_TYPE_LOGIC: "Логики",
    BLOCK_TYPE_CONNECTION: "Подключения",
    BLOCK_TYPE_INIT: "Инициализации",
    BLOCK_TYPE_CUSTOM: "Кастомный",
    BLOCK_TYPE_MODULE: "Модуль",
}

_LEGACY_BLOCK_TYPES = {
    "логики": BLOCK_TYPE_LOGIC,
    "подключения": BLOCK_TYPE_CONNECTION,
    "network": BLOCK_TYPE_CONNECTION,
    "инициализации": BLOCK_TYPE_INIT,
    "кастомный": BLOCK_TYPE_CUSTOM,
    "модуль": BLOCK_TYPE_MODULE,
}

# Keyword tests in order; the first matching group wins.
_BLOCK_TYPE_KEYWORDS = (
    (BLOCK_TYPE_CONNECTION, ("tcp", "udp", "websocket", "ssh", "network", "com")),
    (BLOCK_TYPE_INIT, ("init", "start", "initialize", "иниц")),
    (BLOCK_TYPE_CUSTOM, ("custom", "code", "кастом")),
)

DEFAULT_COPY_TITLE = "block"


def normalize_block_type(value):
    text = "" if value is None else str(value)
    key = text.strip().lower()
    if key in BLOCK_TYPE_LABELS:
        return key
    if key in _LEGACY_BLOCK_TYPES:
        return _LEGACY_BLOCK_TYPES[key]
    for block_type, words in _BLOCK_TYPE_KEYWORDS:
        if any(word in key for word in words):
            return block_type
    return BLOCK_TYPE_LOGIC


def infer_block_type_from_name(name):
    return normalize_block_type(name)


def is_known_block_type(value):
    return isinstance(value, str) and value in BLOCK_TYPE_LABELS


def block_type_label(value):
    if isinstance(value, str) and value in BLOCK_TYPE_LABELS:
        return BLOCK_TYPE_LABELS[value]
    return value


def unique_name(base, existing):
    taken = set(existing)
    if base not in taken:
        return base
    number = "1"
    while True:
        candidate = "%s_%s" % (base, number)
        if candidate not in taken:
            return candidate
        number = increment_digits(number)


def _copy_title_parts(name):
    """(stem, first number) of the candidates for a copy of the given trimmed name."""
    head, sep, tail = name.rpartition("_")
    if sep and is_ascii_digits(tail):
        return head, increment_digits(tail)
    return name, "1"


def next_copy_block_title(source, existing):
    name = ("" if source is None else str(source)).strip() or DEFAULT_COPY_TITLE
    taken = set(existing)
    stem, number = _copy_title_parts(name)
    while True:
        candidate = "%s_%s" % (stem, number)
        if candidate not in taken and candidate != name:
            return candidate
        number = increment_digits(number)


def resolve_block_title(base, existing):
    name = ("" if base is None else str(base)).strip() or DEFAULT_COPY_TITLE
    if name not in set(existing):
        return name
    return next_copy_block_title(name, existing)


def _normalize_port_name(name, prefix):
    text = ("" if name is None else str(name)).strip()
    if is_ascii_digits(text):
        return prefix + text
    return text


def normalize_input_port_name(name):
    return _normalize_port_name(name, "in_")


def normalize_output_port_name(name):
    return _normalize_port_name(name, "out_")


def default_port_alias(port):
    return port


def effective_alias(port, alias):
    text = alias.strip() if isinstance(alias, str) else ""
    return text if text else port


def port_display_label(port, alias):
    text = alias.strip() if isinstance(alias, str) else ""
    if text:
        return text
    return ("" if port is None else str(port)).strip()
