"""The include layer check: passes on a sound tree, fails naming file and line otherwise."""
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check_layers.py")


def run_check(src):
    return subprocess.run([sys.executable, SCRIPT, str(src)], capture_output=True, text=True,
                          timeout=60)


def write_tree(root, files):
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")


SOUND = {
    "branding.hpp": "#pragma once\n",
    "main.cpp": '#include "branding.hpp"\n#include "io/worker.hpp"\n',
    "models/project.hpp": '#pragma once\n#include "branding.hpp"\n',
    "models/project.cpp": '#include "models/project.hpp"\n',
    "blocks/rules.cpp": '#include "blocks/rules.hpp"\n#include "models/project.hpp"\n',
    "blocks/rules.hpp": "#pragma once\n",
    "storage/archive.cpp": '#include "blocks/rules.hpp"\n',
    "core/host.cpp": '#include "storage/archive.hpp"\n',
    "io/worker.hpp": '#include "core/host.hpp"\n',
    "canvas/scene.cpp": '#include "storage/archive.hpp"\n',
    "ui/window.cpp": '#include "canvas/scene.hpp"\n#include "io/worker.hpp"\n',
}


@pytest.mark.parametrize("planted, expected", [
    ({"models/project.cpp": '#include "models/project.hpp"\n#include "blocks/rules.hpp"\n'},
     ['models/project.cpp:2: models/ may not include "blocks/rules.hpp"']),
    ({"canvas/scene.cpp": '#include "storage/archive.hpp"\n\n#include "core/host.hpp"\n'},
     ['canvas/scene.cpp:3: canvas/ may not include "core/host.hpp"']),
    ({"branding.hpp": '#pragma once\n#include "models/project.hpp"\n'},
     ['branding.hpp:2: src/ may not include "models/project.hpp"']),
    ({"widgets/panel.cpp": "\n"}, ["widgets/panel.cpp: folder widgets/ has no place"]),
    ({"storage/archive.cpp": '#include "storage/lorv.hpp"\n',
      "storage/lorv.cpp": '#include "storage/archive.hpp"\n'},
     ["include cycle between storage/archive, storage/lorv: "
      "storage/archive.cpp:1 includes storage/lorv; storage/lorv.cpp:1 includes storage/archive"]),
], ids=["upward", "sideways", "top_file_upward", "unknown_folder", "cycle"])
def test_a_planted_fault_fails_with_its_place(tmp_path, planted, expected):
    write_tree(tmp_path, SOUND)
    assert run_check(tmp_path).returncode == 0
    write_tree(tmp_path, planted)
    result = run_check(tmp_path)
    assert result.returncode == 1
    for line in expected:
        assert line in result.stdout


def test_the_tree_passes_and_an_upward_include_planted_in_it_fails(tmp_path):
    src = tmp_path / "src"
    shutil.copytree(os.path.join(ROOT, "src"), src)
    assert run_check(src).returncode == 0, run_check(src).stdout
    target = src / "models" / "project.cpp"
    lines = target.read_text(encoding="utf-8").splitlines(keepends=True)
    lines.insert(1, '#include "core/runtime_worker.hpp"\n')
    target.write_text("".join(lines), encoding="utf-8")
    result = run_check(src)
    assert result.returncode == 1
    assert 'models/project.cpp:2: models/ may not include "core/runtime_worker.hpp"' \
        in result.stdout
