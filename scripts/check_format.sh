#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it with the tree's
# .clang-format. Exits 77 (a skip) when clang-format or the git checkout is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
    echo "skipped: clang-format is not installed (scripts/install-deps.sh installs it)"
    exit 77
fi
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "skipped: not a git checkout, so there is no list of tracked files"
    exit 77
fi
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h')
clang-format --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files as clang-format writes them"
