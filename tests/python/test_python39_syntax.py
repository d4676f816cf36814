"""Every module of the engine package, and every template of the player script, must parse with
the device floor's grammar (Python 3.9)."""
import ast
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
PACKAGE = REPO / "python" / "orvs_app"
MODULES = sorted(PACKAGE.rglob("*.py")) + sorted((REPO / "resources" / "player").glob("*.py"))


@pytest.mark.parametrize("path", MODULES, ids=[str(p.relative_to(REPO)) for p in MODULES])
def test_module_parses_with_python39_grammar(path):
    ast.parse(path.read_text(encoding="utf-8"), filename=str(path), feature_version=(3, 9))
