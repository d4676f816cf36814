"""Test devices of scripts/device_lab.py for pytest programs run under a lab session.

``lab_or_skip()`` gives the session's client or skips with the lab's reason; ``OpenSsh`` runs
commands on a device with the system OpenSSH client, checking the device's host key against a
throw-away known-hosts file and logging in with the account's password.
"""
import os
import pathlib
import subprocess
import sys
import tempfile

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "scripts"))

import device_lab  # noqa: E402

LAB_SCRIPT = REPO / "scripts" / "device_lab.py"


def lab_or_skip():
    lab = device_lab.Lab()
    if lab.reason:
        pytest.skip("device lab unavailable: " + lab.reason)
    return lab


def up_or_skip(lab, **options):
    try:
        return lab.up(**options)
    except device_lab.LabUnavailable as error:
        pytest.skip("device lab unavailable: %s" % error)


class OpenSsh:
    """The system ssh client for one device: password login through SSH_ASKPASS, host keys
    from a known-hosts file of its own (global files and the user's configuration unread)."""

    def __init__(self, device):
        self.folder = tempfile.mkdtemp(prefix="orvs-lab-ssh-")
        self.known_hosts = os.path.join(self.folder, "known_hosts")
        self.askpass = os.path.join(self.folder, "askpass")
        with open(self.askpass, "w", encoding="ascii") as handle:
            handle.write('#!/bin/sh\nprintf "%s\\n" "$ORVS_LAB_PASSWORD"\n')
        os.chmod(self.askpass, 0o700)
        self.trust(device)

    def trust(self, device):
        self.device = device
        with open(self.known_hosts, "w", encoding="ascii") as handle:
            handle.write(device["known_hosts"])

    def run(self, login, command, timeout=60):
        env = dict(os.environ, SSH_ASKPASS=self.askpass, SSH_ASKPASS_REQUIRE="force",
                   ORVS_LAB_PASSWORD=self.device["accounts"][login]["password"])
        env.pop("DISPLAY", None)
        args = ["ssh", "-F", "/dev/null", "-o", "UserKnownHostsFile=" + self.known_hosts,
                "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes",
                "-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no",
                "-o", "NumberOfPasswordPrompts=1", "-o", "ConnectTimeout=20",
                "-o", "ServerAliveInterval=5", "-o", "ServerAliveCountMax=3",
                "-p", str(self.device["port"]), "%s@%s" % (login, self.device["address"]),
                command]
        return subprocess.run(args, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=timeout)

    def close(self):
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        os.rmdir(self.folder)
