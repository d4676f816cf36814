#!/usr/bin/env bash
# Set up, build and start the application; arguments are passed on (project files to open).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
BUILD_DIR=${ORVS_BUILD_DIR:-build}
export CCACHE_BASEDIR="$PWD"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target orvs
exec "$BUILD_DIR/src/orvs" "$@"
