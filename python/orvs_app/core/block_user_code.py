"""Block code as the body of `async def _user_block(ctx)`: wrapping, checking, error texts."""
from __future__ import annotations

import ast
import re

_USER_BLOCK_HEADER = "async def _user_block(ctx):"
_USER_BLOCK_FILENAME = "<block_code>"

# The line endings Python's own tokenizer knows; splitting at others (form feed, U+2028, ...)
# would cut string literals apart and shift reported line numbers.
_BLOCK_CODE_LINE_BREAK = re.compile(r"\r\n|\r|\n")


def _block_code_lines(code):
    lines = _BLOCK_CODE_LINE_BREAK.split(code or "")
    if len(lines) > 1 and lines[-1] == "":
        lines.pop()
    return lines


def wrap_block_user_code(code):
    """The header line, then every code line indented by four blanks; no final newline."""
    lines = [_USER_BLOCK_HEADER]
    if code:
        lines.extend("    " + line for line in _block_code_lines(code))
    return "\n".join(lines)


def user_code_line_from_wrapped(line):
    """The user's line number for a line of the wrapped source, None for the header or none."""
    if line is None:
        return None
    try:
        line = int(line)
    except (TypeError, ValueError):
        return None
    if line < 2:
        return None
    return line - 1


def _parsed_wrapper(code, header=_USER_BLOCK_HEADER):
    """The module of `async def _user_block(ctx)` (or of another `header`) whose body is the
    code's own parsed body, so that string literals keep exactly the text written; line N of
    the code stands on line N + 1 as in the wrapped source. None when the code does not parse
    by itself (an indented first line, a body of comments only): the wrapped source then
    decides."""
    try:
        body = ast.parse(code, _USER_BLOCK_FILENAME).body
    except (SyntaxError, ValueError, RecursionError, MemoryError):
        return None
    if not body:
        return None
    module = ast.parse(header + "\n    pass", _USER_BLOCK_FILENAME)
    module.body[0].body = body
    for statement in body:
        ast.increment_lineno(statement, 1)
    return module


def _compile_wrapped_block_code(code):
    try:
        module = _parsed_wrapper(code) if code else None
        if module is not None:
            return compile(module, _USER_BLOCK_FILENAME, "exec")
        return compile(wrap_block_user_code(code), _USER_BLOCK_FILENAME, "exec")
    except ValueError as exc:
        # A NUL character: Python before 3.12 raises ValueError instead of SyntaxError.
        raise SyntaxError(str(exc)) from None
    except (RecursionError, MemoryError) as exc:
        # Code nested too deeply for the compiler is refused like a syntax error.
        raise SyntaxError(str(exc) or type(exc).__name__) from None


def compile_block_user_code(code):
    """None when the code is blank or compiles, else the SyntaxError of the wrapped code."""
    if not (code or "").strip():
        return None
    try:
        _compile_wrapped_block_code(code)
    except SyntaxError as exc:
        return exc
    return None


def format_block_user_code_error(code, error, lang_en=False):
    user_line = user_code_line_from_wrapped(getattr(error, "lineno", None))
    lines = _block_code_lines(code or "")
    snippet = ""
    if user_line is not None and 1 <= user_line <= len(lines):
        snippet = lines[user_line - 1].rstrip()
    msg = getattr(error, "msg", None) or "syntax error"
    if user_line is not None:
        if lang_en:
            head = "Code error at line %s: %s" % (user_line, msg)
        else:
            head = "Ошибка в коде, строка %s: %s" % (user_line, msg)
    else:
        head = ("Code error: %s" if lang_en else "Ошибка в коде: %s") % msg
    if not snippet:
        return head
    caret = None
    offset = getattr(error, "offset", None)
    if isinstance(offset, int) and offset > 4:
        caret = offset - 5
    else:
        source_line = getattr(error, "text", None)
        if isinstance(source_line, str) and source_line.startswith("    "):
            caret = len(snippet)
    out = [head, "    " + snippet]
    if caret is not None and caret >= 0:
        out.append("    " + " " * caret + "^")
    return "\n".join(out)


def format_runtime_code_exception(code, error, lang_en=False):
    """Text of an error raised by block code: syntax errors point into the user's code."""
    if isinstance(error, SyntaxError):
        return format_block_user_code_error(code, error, lang_en)
    return repr(error)
