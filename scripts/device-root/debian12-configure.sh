#!/bin/sh
# Runs inside a fresh Debian 12 root (chroot) once, after debootstrap: the test device's
# accounts, sshd, host name and time shims. Per-device parts (host keys, passwords, address,
# host name) are written by scripts/device_lab.py before each device's first boot.
set -eu

# Accounts: root as target devices have it; orv with password-less sudo; nosudo without sudo
# (with an environment, so that it gets as far as its first sudo); novenv with sudo and without
# a Python environment. Passwords are set per device.
for login in orv nosudo novenv; do
    useradd --create-home --shell /bin/bash "$login"
done
for login in root orv nosudo novenv; do
    usermod --password '*' "$login"
done
cat >/etc/sudoers.d/orvs-device <<'SUDO'
orv ALL=(ALL:ALL) NOPASSWD: ALL
novenv ALL=(ALL:ALL) NOPASSWD: ALL
SUDO
chmod 0440 /etc/sudoers.d/orvs-device
visudo --check --quiet

# The environments that run the player, seeing Debian's packages (the document store among them).
python3 -m venv --system-site-packages /root/py_envs
for login in orv nosudo; do
    su "$login" --command "python3 -m venv --system-site-packages /home/$login/py_envs"
done
/root/py_envs/bin/python3 -c 'import tinydb, websockets, serial'

# sshd: password logins only, root included; each device gets host keys of its own.
rm -f /etc/ssh/ssh_host_*
cat >/etc/ssh/sshd_config.d/orvs-device.conf <<'SSHD'
PermitRootLogin yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
UseDNS no
HostKey /etc/ssh/ssh_host_ed25519_key
HostKey /etc/ssh/ssh_host_ecdsa_key
HostKey /etc/ssh/ssh_host_rsa_key
SSHD
systemctl enable ssh.service

echo orv-device >/etc/hostname
cat >/etc/hosts <<'HOSTS'
127.0.0.1 localhost
127.0.1.1 orv-device
::1 localhost ip6-localhost ip6-loopback
HOSTS
cat >/etc/network/interfaces <<'IFACES'
auto lo
iface lo inet loopback
IFACES

# Nothing on the device reaches for the internet or runs work of its own on a timer.
for unit in apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer \
        fstrim.timer e2scrub_reap.service; do
    systemctl mask "$unit" >/dev/null 2>&1 || true
done

# The container cannot set clocks: date -s and hwclock are recorded by shims placed ahead of
# the real tools in every search path (logins and sudo's secure_path).
install -m 0755 /tmp/orvs-shims/date /usr/local/bin/date
install -m 0755 /tmp/orvs-shims/hwclock /usr/local/bin/hwclock
install -d -m 0755 /var/lib/orvs-shims
for record in date-set.log hwclock.log; do
    install -m 0666 /dev/null "/var/lib/orvs-shims/$record"
done

apt-get clean
rm -rf /var/lib/apt/lists/*
