#!/usr/bin/env python3
"""Checks that the C++ folders under src/ include only the folders they build on.

Usage: check_layers.py <src folder>

Every `#include "..."` is read. An include of a folder that the including file's folder does not
build on fails, naming file and line; so does a cycle between modules (a module is the .hpp and
.cpp of one name). Files at the top of src/ other than main.cpp hold plain constants that any
folder may include; main.cpp counts as app/.
"""
import os
import re
import sys

# Each folder and the folders it builds on directly; what those build on is allowed too.
LAYERS = [
    ("models", []),
    ("blocks", ["models"]),
    ("storage", ["blocks"]),
    ("core", ["storage"]),
    ("io", ["core"]),
    ("canvas", ["storage"]),
    ("player", ["storage"]),
    ("ui", ["io", "canvas", "player"]),
    ("help", ["ui"]),
    ("app", ["help"]),
]
TOP = ""  # the files at the top of src/
SOURCE_SUFFIXES = (".hpp", ".h", ".cpp", ".cc", ".in")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def allowed_folders():
    direct = dict(LAYERS)
    allowed = {}
    for folder, _ in LAYERS:
        seen, todo = set(), list(direct[folder])
        while todo:
            below = todo.pop()
            if below not in seen:
                seen.add(below)
                todo.extend(direct[below])
        allowed[folder] = seen | {folder, TOP}
    allowed[TOP] = {TOP}
    return allowed


def folder_of(relative):
    parts = relative.split("/")
    if len(parts) == 1:
        return "app" if parts[0].startswith("main.") else TOP
    return parts[0]


def module_of(relative):
    return os.path.splitext(relative)[0]


def source_files(src):
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(root, name)
                yield os.path.relpath(path, src).replace(os.sep, "/")


def find_cycles(edges):
    """Strongly connected components of more than one module, each sorted."""
    index, low, stack, on_stack, components = {}, {}, [], set(), []
    counter = [0]

    def visit(start):
        work = [(start, iter(sorted(edges.get(start, {}))))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, {})))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    components.append(sorted(component))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return components


def check(src):
    allowed = allowed_folders()
    problems = []
    # module -> {included module: "file:line" of the first include}
    edges = {}
    for relative in source_files(src):
        folder = folder_of(relative)
        if folder not in allowed:
            problems.append("%s: folder %s/ has no place in the layer table" % (relative, folder))
            continue
        with open(os.path.join(src, relative), encoding="utf-8") as f:
            lines = f.read().splitlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            where = "%s:%d" % (relative, number)
            target_folder = folder_of(target)
            if target_folder not in allowed[folder]:
                problems.append('%s: %s/ may not include "%s" (%s/ is not below it)'
                                % (where, folder or "src", target, target_folder))
            source_module, target_module = module_of(relative), module_of(target)
            if source_module != target_module:
                edges.setdefault(source_module, {}).setdefault(target_module, where)
    for component in find_cycles(edges):
        links = []
        for module in component:
            for other, where in sorted(edges.get(module, {}).items()):
                if other in component:
                    links.append("%s includes %s" % (where, other))
        problems.append("include cycle between %s: %s"
                        % (", ".join(component), "; ".join(links)))
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    problems = check(sys.argv[1])
    for problem in problems:
        print(problem)
    if problems:
        sys.exit(1)
    print("layers: every include goes down, no cycles")


if __name__ == "__main__":
    main()
