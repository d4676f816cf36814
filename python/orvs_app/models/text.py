"""Small text rules shared by the records and the block rules."""
import json

_ASCII_DIGITS = frozenset("0123456789")


def is_ascii_digits(text):
    """True for a non-empty text made only of the ASCII digits 0-9 (never "²" or other scripts)."""
    return isinstance(text, str) and text != "" and all(ch in _ASCII_DIGITS for ch in text)


def strip_leading_zeros(digits):
    """A run of ASCII digits as a plain integer text ("007" -> "7", "000" -> "0")."""
    rest = digits.lstrip("0")
    return rest if rest else "0"


def increment_digits(digits):
    """One more than a run of ASCII digits, computed on the text (any length, no leading zeros)."""
    chars = list(strip_leading_zeros(digits))
    index = len(chars) - 1
    while index >= 0:
        if chars[index] == "9":
            chars[index] = "0"
            index -= 1
        else:
            chars[index] = chr(ord(chars[index]) + 1)
            return "".join(chars)
    return "1" + "".join(chars)


def text_form(value):
    """The printed form of a JSON value: texts unchanged, True/False/None as Python prints them,
    numbers in Python's form, lists and objects as compact JSON."""
    if isinstance(value, str):
        return value
    if value is None:
        return "None"
    if isinstance(value, bool):
        return "True" if value else "False"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return repr(value)
    try:
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    except (TypeError, ValueError, RecursionError):
        return repr(value)


def truthy(value):
    """Truthiness of a JSON value as Python sees it."""
    return bool(value)
