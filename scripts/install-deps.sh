#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone and apt is not touched at all; the
# device root is built once.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build ccache pkg-config git
    qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-translations-l10n libgl-dev
    libicu-dev nlohmann-json3-dev libquazip1-qt6-dev zlib1g-dev libfontconfig-dev
    pybind11-dev python3 python3-dev python3-pytest
    python3-tinydb python3-websockets python3-serial python3-asyncssh
    libgtest-dev libgmock-dev libssh-dev clang-format
    python3-websocket node-ws
    socat xvfb xauth openbox xdotool x11-utils fonts-dejavu-core openssh-server openssh-client iproute2 openssl
    python3-venv debootstrap wget tzdata
    systemd-container
    qtkeychain-qt6-dev libsecret-1-0 dbus-daemon gnome-keyring
    # The Windows shell calls, cross-built and run under Wine on Xvfb: the compiler, Wine, and the
    # fonts and X libraries its display driver loads.
    g++-mingw-w64-x86-64-posix wine wine64 fonts-wine
    libxrender1 libxrandr2 libxi6 libxcursor1 libxcomposite1 libxinerama1 libxfixes3
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The device roots, built once per machine from the apt mirror (the tests themselves only use
# them): Debian 11 for the player's floor, Debian 12 for the test devices of
# scripts/device_lab.py. Where one cannot be built, its tests skip.
"$(dirname "$0")/build-device-root.sh" debian11 >/dev/null 2>&1 \
    || echo "Device root debian11 not built here; the device-floor tests will skip."
"$(dirname "$0")/build-device-root.sh" debian12 >/dev/null 2>&1 \
    || echo "Device root debian12 not built here; the test-device tests will skip."
