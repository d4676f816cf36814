#!/usr/bin/env bash
# Builds the root file system of a device model once per machine and prints its folder.
#
# Usage: build-device-root.sh [--cached-only] <device>     (devices: debian11, debian12)
# With --cached-only (the tests) nothing is built or fetched: a root not built yet is a skip.
#
# debian11: the player's floor (Python 3.9 and its packages), run under chroot.
# debian12: the test device booted by scripts/device_lab.py: systemd, sshd, sudo, ifupdown, the
# test accounts and the time shims of scripts/device-root/ (their text is part of the recipe).
#
# The root is made with debootstrap from the Debian mirror this machine's apt uses and cached
# outside the checkout, under $ORVS_DEVICE_ROOT_CACHE (default /var/cache/orvs-device-roots), in a
# folder named by a hash of its recipe: a changed recipe builds a new root, an unchanged one is
# reused. Concurrent callers wait for one build.
#
# Exit status: 0 with the folder on standard output; 77 with the reason on standard error when
# the root cannot be built here (not root, no debootstrap, mirror unreachable); 1 when a build
# failed.
set -euo pipefail

SKIP=77
cached_only=0
if [ "${1:-}" = "--cached-only" ]; then
    cached_only=1
    shift
fi
device="${1:-}"

skip() {
    echo "device root unavailable: $*" >&2
    exit "$SKIP"
}

case "$device" in
    debian11)
        SUITE=bullseye
        VARIANT=minbase
        INCLUDE=python3,python3-tinydb,python3-websockets,python3-serial
        CONFIGURE=
        ;;
    debian12)
        SUITE=bookworm
        VARIANT=minbase
        INCLUDE=openssh-server,sudo,python3,python3-venv,python3-tinydb,python3-websockets
        INCLUDE=$INCLUDE,python3-serial,systemd,systemd-sysv,dbus,ifupdown,iproute2,procps
        CONFIGURE="$(cd "$(dirname "$0")" && pwd)/device-root"
        ;;
    *)
        echo "usage: $0 debian11|debian12" >&2
        exit 2
        ;;
esac

[ "$(id -u)" -eq 0 ] || skip "building a root with debootstrap needs root"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/install-deps.sh)"

# The mirror of the machine's own Debian sources (deb822 or one-line form).
mirror="$(grep -hsE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null \
    | awk '{print $2}' | grep -v security | head -n1 || true)"
if [ -z "$mirror" ]; then
    mirror="$(grep -hsE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
        | awk '{print $2}' | grep -v security | head -n1 || true)"
fi
mirror="${mirror:-http://deb.debian.org/debian}"

recipe="device=$device suite=$SUITE variant=$VARIANT include=$INCLUDE mirror=$mirror arch=$(dpkg --print-architecture)"
if [ -n "$CONFIGURE" ]; then
    recipe="$recipe configure=$(cd "$CONFIGURE" && find . -type f | LC_ALL=C sort \
        | xargs sha256sum | sha256sum | cut -c1-16)"
fi
hash="$(printf '%s\n' "$recipe" | sha256sum | cut -c1-16)"
cache="${ORVS_DEVICE_ROOT_CACHE:-/var/cache/orvs-device-roots}"
root="$cache/$device-$hash"

if [ -f "$root/.orvs-root-complete" ]; then
    echo "$root"
    exit 0
fi

[ "$cached_only" -eq 0 ] || skip "$root is not built yet (scripts/install-deps.sh builds it)"

mkdir -p "$cache"
exec 9>"$cache/.$device-$hash.lock"
# Another caller may be building the same root: wait for it, bounded.
flock -w 900 9 || skip "timed out waiting for another build of $root"
if [ -f "$root/.orvs-root-complete" ]; then
    echo "$root"
    exit 0
fi

# A mirror this machine cannot reach is a reason to skip, not a failure.
timeout 20 wget -q -T 10 -t 1 -O /dev/null "$mirror/dists/$SUITE/Release" \
    || skip "mirror $mirror does not serve $SUITE from this machine"

work="$cache/.$device-$hash.build"
rm -rf "$work"
echo "building $device root in $root ($recipe)" >&2
if ! timeout 900 debootstrap --variant="$VARIANT" --include="$INCLUDE" "$SUITE" "$work" "$mirror" \
        >"$cache/.$device-$hash.log" 2>&1; then
    tail -n 20 "$cache/.$device-$hash.log" >&2
    rm -rf "$work"
    echo "debootstrap failed; log: $cache/.$device-$hash.log" >&2
    exit 1
fi
if [ -n "$CONFIGURE" ]; then
    mkdir -p "$work/tmp/orvs-shims"
    cp "$CONFIGURE"/shims/* "$work/tmp/orvs-shims/"
    cp "$CONFIGURE/$device-configure.sh" "$work/tmp/orvs-configure.sh"
    if ! timeout 600 chroot "$work" /bin/sh /tmp/orvs-configure.sh \
            >>"$cache/.$device-$hash.log" 2>&1; then
        tail -n 20 "$cache/.$device-$hash.log" >&2
        rm -rf "$work"
        echo "configuring the root failed; log: $cache/.$device-$hash.log" >&2
        exit 1
    fi
    rm -rf "$work/tmp/orvs-shims" "$work/tmp/orvs-configure.sh"
fi
# Nothing of the package cache is needed at run time.
rm -rf "$work/var/cache/apt/archives/"*.deb
printf '%s\n' "$recipe" >"$work/.orvs-root-complete"
rm -rf "$root"
mv "$work" "$root"
echo "$root"
