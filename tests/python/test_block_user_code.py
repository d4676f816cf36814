"""Block code wrapping, the syntax check and the error texts with their caret line."""
import pytest

from orvs_app.core.block_user_code import (
    compile_block_user_code,
    format_block_user_code_error,
    format_runtime_code_exception,
    user_code_line_from_wrapped,
    wrap_block_user_code,
)


@pytest.mark.parametrize("code, wrapped", [
    ("x = 1", "async def _user_block(ctx):\n    x = 1"),
    ("a\r\nb\rc\n", "async def _user_block(ctx):\n    a\n    b\n    c"),
    ("s = '\u2028'", "async def _user_block(ctx):\n    s = '\u2028'"),
    ("", "async def _user_block(ctx):"),
])
def test_wrap(code, wrapped):
    assert wrap_block_user_code(code) == wrapped


@pytest.mark.parametrize("line, expected", [(None, None), (0, None), (1, None), (2, 1), (9, 8)])
def test_user_line_mapping(line, expected):
    assert user_code_line_from_wrapped(line) == expected


@pytest.mark.parametrize("code", ["", "   \n\t", "ctx.outputs['out_1'] = 1",
                                  "await wait(1)\nreturn", "s = '\u2028'"])
def test_code_that_compiles(code):
    assert compile_block_user_code(code) is None


# (code, English text, Russian text)
ERROR_CASES = [
    ("x = = 1",
     "Code error at line 1: invalid syntax\n    x = = 1\n        ^",
     "Ошибка в коде, строка 1: invalid syntax\n    x = = 1\n        ^"),
    ("a = 1\nb = (",
     "Code error at line 2: '(' was never closed\n    b = (\n        ^",
     "Ошибка в коде, строка 2: '(' was never closed\n    b = (\n        ^"),
    ("x = 1\n  y = 2   ",
     "Code error at line 2: unexpected indent\n      y = 2\n     ^",
     "Ошибка в коде, строка 2: unexpected indent\n      y = 2\n     ^"),
    ("print('a\x00')",
     "Code error: source code string cannot contain null bytes",
     "Ошибка в коде: source code string cannot contain null bytes"),
]


@pytest.mark.parametrize("code, english, russian", ERROR_CASES)
def test_syntax_error_texts(code, english, russian):
    error = compile_block_user_code(code)
    assert isinstance(error, SyntaxError)
    assert format_block_user_code_error(code, error, lang_en=True) == english
    assert format_block_user_code_error(code, error) == russian
    assert format_runtime_code_exception(code, error, True) == english


@pytest.mark.parametrize("code", ["x = " + "-" * 100000 + "1", "x = " + "+".join(["1"] * 200000)])
def test_code_too_deep_to_compile_is_a_syntax_error(code):
    error = compile_block_user_code(code)
    assert isinstance(error, SyntaxError)
    assert format_block_user_code_error(code, error, lang_en=True).startswith("Code error: ")


def _syntax_error(msg, lineno, offset, text):
    error = SyntaxError(msg)
    error.lineno, error.offset, error.text = lineno, offset, text
    return error


@pytest.mark.parametrize("error, expected", [
    # column 9 of the wrapped line stands under column 4 of the user's line
    (_syntax_error("bad", 3, 9, "    second\n"), "Code error at line 2: bad\n    second\n        ^"),
    # no column: the caret goes after the snippet when the source line is indented
    (_syntax_error("bad", 2, None, "    first  \n"), "Code error at line 1: bad\n    first\n         ^"),
    (_syntax_error("bad", 2, 3, "first"), "Code error at line 1: bad\n    first"),
    (_syntax_error("", 2, 5, None), "Code error at line 1: syntax error\n    first\n    ^"),
    (_syntax_error("bad", 1, 3, None), "Code error: bad"),
    (_syntax_error("bad", 7, 9, None), "Code error at line 6: bad"),
])
def test_caret_arithmetic(error, expected):
    assert format_block_user_code_error("first\nsecond", error, lang_en=True) == expected


def test_runtime_exception_text_is_the_printed_error():
    assert format_runtime_code_exception("x", ZeroDivisionError("division by zero")) == \
        "ZeroDivisionError('division by zero')"
