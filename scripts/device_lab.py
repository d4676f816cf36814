#!/usr/bin/env python3
"""The test-device lab: Debian 12 devices booted with systemd-nspawn in network namespaces.

A test program runs under a session, inside the session's workstation namespace; from there it
asks the session for devices. Nothing the program sends reaches any address outside the
session's namespaces.

    device_lab.py session [--no-default-route] -- PROGRAM [ARGS...]
        Makes a workstation namespace (bridge br0, 10.213.0.1/24, a default route onto the
        bridge), runs PROGRAM in it with ORVS_DEVICE_LAB set, and removes every namespace,
        overlay and container of the run when PROGRAM ends, however it ends. Exit status:
        PROGRAM's. Where the lab cannot run (not root, no systemd-nspawn), PROGRAM runs
        outside with ORVS_DEVICE_LAB_UNAVAILABLE holding the reason.

Inside a session (each prints one JSON object, or the reason on standard error with exit
status 77 when devices cannot run here, or the error with status 1):

    up [--name NAME] [--no-container] [--password LOGIN=TEXT]...
        A new device: namespace, veth pair (its end "eth0", a MAC of its own), an address of the
        test subnet, /etc/network/interfaces, host name, host keys and a password per login
        written before the first boot; boots it from an overlay of the cached root, in control
        groups of its own, and waits until its sshd answers. With --no-container only the
        namespace with its addressed "eth0" is made (its "netns" is for `ip netns exec`).
    boot NAME [--address A]   boots a device that stopped (a reboot inside ends the container
                          with status 133: a power cycle) or was powered off; waits for its sshd,
                          at A when the device's own network files moved it there
    wait-stopped NAME [--timeout S]   waits until the container ends; {"exit_status": N}
    power-off NAME        cuts the power: the container is killed
    down NAME             removes the device (container, namespace, overlay)
    rekey NAME            new host keys; a running sshd is reloaded to serve them
    pause-sshd NAME | resume-sshd NAME   SIGSTOP / SIGCONT to every sshd of the device
    link-down NAME | link-up NAME        takes the device's link down or up again
    exec [--timeout S] [--stdin] NAME -- COMMAND...   runs COMMAND as root inside the device
                          (with --stdin, on this program's standard input); its output and
                          exit status are passed through
    default-route on|off  the workstation namespace's default route
    info                  the run: its workstation namespace, addresses and subnet

    device_lab.py sweep   removes what sessions that were killed left behind (every session
                          does this first for itself)

A device's JSON holds "name", "address", "port", "mac", "netns", "hostname", "accounts" (login
to "password", "home", "sudo" and "py_envs"), "host_keys" (type, "public" line, SHA-256
"fingerprint"), "fingerprint" (of the ed25519 key), "known_hosts" (OpenSSH lines for the address)
and "state".
"""
import argparse
import base64
import contextlib
import ctypes
import fcntl
import ipaddress
import json
import os
import re
import secrets
import shlex
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time

UNAVAILABLE = 77
LAB_DIR = "/var/tmp/orvs-device-lab"
NETNS_DIR = "/run/netns"
NETNS_PREFIX = "orvl-"
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT_BUILDER = os.path.join(REPO, "scripts", "build-device-root.sh")
DEVICE_MODEL = "debian12"

SUBNET = ipaddress.ip_network("10.213.0.0/24")
WORKSTATION_ADDRESS = "10.213.0.1"
FIRST_DEVICE_HOST = 10
BRIDGE = "br0"

# Login, home, sudo, environment: the accounts of the device root.
ACCOUNTS = (
    ("root", "/root", True, True),
    ("orv", "/home/orv", True, True),
    ("nosudo", "/home/nosudo", False, True),
    ("novenv", "/home/novenv", True, False),
)
HOST_KEY_TYPES = (("ed25519", "ssh-ed25519"), ("ecdsa", "ecdsa-sha2-nistp256"),
                  ("rsa", "ssh-rsa"))

BOOT_TIMEOUT_S = 120
KEYGEN_TIMEOUT_S = 180
STOP_TIMEOUT_S = 15
EXEC_TIMEOUT_S = 60
EXEC_OUTPUT_LIMIT = 64 * 1024 * 1024
NAME_RULE = re.compile(r"^[a-z][a-z0-9]{0,7}$")

ENV_SOCKET = "ORVS_DEVICE_LAB"
ENV_UNAVAILABLE = "ORVS_DEVICE_LAB_UNAVAILABLE"
ENV_RUN = "ORVS_DEVICE_LAB_RUN"


class LabError(Exception):
    """A lab operation failed; the text says what and carries nspawn's output for a boot."""


class _BootUnitFailed(LabError):
    """The boot ended with a unit failed that the device needs to be reached."""


# How many times more a device is booted when such a unit failed in its boot.
BOOT_UNIT_RETRIES = 3

# The descriptions that systemd prints for those units.
_BOOT_UNITS = ("Raise network interfaces", "Permit User Sessions", "OpenBSD Secure Shell server")


class LabUnavailable(Exception):
    """Devices cannot run here; the text is the reason."""


# ----- processes and namespaces ------------------------------------------------------------------

def _run(args, timeout=30, check=True, input_bytes=None):
    result = subprocess.run(args, input=input_bytes, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=timeout)
    if check and result.returncode != 0:
        raise LabError("%s: exit %d: %s" % (" ".join(args), result.returncode,
                                            result.stderr.decode(errors="replace").strip()))
    return result


def _ip(netns, *args, check=True):
    return _run(["ip", "-n", netns, *args], check=check)


def _stat_field(pid, index):
    """Field INDEX (counted from the state, field 3 of proc(5)) of /proc/PID/stat, or None."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii", errors="replace") as handle:
            return int(handle.read().rsplit(")", 1)[1].split()[index])
    except (OSError, ValueError, IndexError):
        return None


def _start_time(pid):
    """The kernel's start time of a process, so that a reused process id is not taken for it."""
    return _stat_field(pid, 19)


def _alive(pid, start_time):
    return pid > 0 and start_time is not None and _start_time(pid) == start_time


def _pids():
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            yield int(entry)


def _ns_inode(pid, kind):
    try:
        return os.stat("/proc/%d/ns/%s" % (pid, kind)).st_ino
    except OSError:
        return None


def _parent(pid):
    return _stat_field(pid, 1)


def _comm(pid):
    try:
        with open("/proc/%d/comm" % pid, encoding="utf-8", errors="replace") as handle:
            return handle.read().strip()
    except OSError:
        return ""


def _kill_netns_processes(netns):
    """Kills every process whose network namespace is NETNS (containers, simulated devices,
    strays of a test program)."""
    try:
        inode = os.stat(os.path.join(NETNS_DIR, netns)).st_ino
    except OSError:
        return
    for _ in range(50):
        victims = [pid for pid in _pids() if pid != os.getpid() and _ns_inode(pid, "net") == inode]
        if not victims:
            return
        for pid in victims:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        time.sleep(0.1)


def _delete_netns(netns):
    if os.path.exists(os.path.join(NETNS_DIR, netns)):
        _kill_netns_processes(netns)
        _run(["ip", "netns", "delete", netns], check=False)


# ----- control groups ---------------------------------------------------------------------------

# The hierarchies systemd keeps its units in: the named v1 one and the unified one.
_UNIT_HIERARCHIES = ("name=systemd", "")


def _own_cgroup_folders():
    """The folders of this process's control groups in the hierarchies systemd keeps its units
    in, as far as they are mounted here."""
    mounts = {}
    with open("/proc/self/mountinfo", encoding="utf-8") as handle:
        for line in handle:
            fields = line.split()
            if "-" not in fields:
                continue
            tail = fields[fields.index("-") + 1:]
            if tail[0] == "cgroup2":
                mounts.setdefault("", (fields[3], fields[4]))
            elif tail[0] == "cgroup" and len(tail) > 2:
                for option in tail[2].split(","):
                    if option.startswith("name="):
                        mounts.setdefault(option, (fields[3], fields[4]))
    folders = []
    with open("/proc/self/cgroup", encoding="utf-8") as handle:
        for line in handle:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if controllers not in _UNIT_HIERARCHIES or controllers not in mounts:
                continue
            root, mount_point = mounts[controllers]
            if root != "/" and not (path + "/").startswith(root + "/"):
                continue
            relative = path[len(root):] if root != "/" else path
            folders.append(os.path.normpath(mount_point + "/" + relative.lstrip("/")))
    return folders


def _remove_cgroup(folder, wait_s=10.0):
    """Removes the control group FOLDER and those below it, waiting for processes that are
    ending to leave them; True when none is left."""
    deadline = time.monotonic() + wait_s
    while True:
        if not os.path.isdir(folder):
            return True
        for path, _, _ in os.walk(folder, topdown=False):
            with contextlib.suppress(OSError):
                os.rmdir(path)
        if not os.path.isdir(folder):
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)


_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def in_netns(netns, function):
    """Runs FUNCTION in a thread that joined NETNS, so its sockets live there."""
    outcome = {}

    def body():
        try:
            fd = os.open(os.path.join(NETNS_DIR, netns), os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    error = ctypes.get_errno()
                    raise OSError(error, "setns %s: %s" % (netns, os.strerror(error)))
            finally:
                os.close(fd)
            outcome["value"] = function()
        except BaseException as error:  # handed to the caller's thread
            outcome["error"] = error

    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def _listening_inodes(pid, port):
    """The inodes of the TCP sockets that listen on PORT in the network namespace of PID."""
    inodes = set()
    for table in ("tcp", "tcp6"):
        with contextlib.suppress(OSError, ValueError, IndexError):
            with open("/proc/%d/net/%s" % (pid, table), encoding="ascii") as handle:
                for line in list(handle)[1:]:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":
                        inodes.add(fields[9])
    return inodes


def _sshd_banner(address, port, timeout):
    """True when something on ADDRESS:PORT sends an SSH banner within TIMEOUT seconds."""
    try:
        with socket.create_connection((address, port), timeout=timeout) as sock:
            sock.settimeout(timeout)
            return sock.recv(8).startswith(b"SSH-")
    except OSError:
        return False


# ----- files of a device -------------------------------------------------------------------------

def _mirror_dirs(lower, upper, relative_dir):
    """Makes RELATIVE_DIR in UPPER with the owner and mode of its twin in LOWER, so that the
    overlay shows the lower folder's attributes."""
    path = ""
    for part in [p for p in relative_dir.split("/") if p]:
        path = os.path.join(path, part)
        target = os.path.join(upper, path)
        if os.path.isdir(target):
            continue
        os.mkdir(target)
        try:
            info = os.stat(os.path.join(lower, path))
            os.chown(target, info.st_uid, info.st_gid)
            os.chmod(target, info.st_mode & 0o7777)
        except FileNotFoundError:
            os.chmod(target, 0o755)


def _write_file(root, relative, data, mode=None, like=None):
    """Writes ROOT/RELATIVE; owner and mode come from LIKE (a file of the lower root) when it
    exists, otherwise root and MODE."""
    target = os.path.join(root, relative)
    with open(target, "wb") as handle:
        handle.write(data)
    uid, gid, file_mode = 0, 0, mode if mode is not None else 0o644
    if like is not None and os.path.exists(like):
        info = os.stat(like)
        uid, gid, file_mode = info.st_uid, info.st_gid, info.st_mode & 0o7777
    os.chown(target, uid, gid)
    os.chmod(target, file_mode)


def _password_hashes(passwords):
    logins = list(passwords)
    text = "".join(passwords[login] + "\n" for login in logins).encode("utf-8")
    result = _run(["openssl", "passwd", "-6", "-stdin"], input_bytes=text)
    hashes = result.stdout.decode("ascii").split()
    if len(hashes) != len(logins):
        raise LabError("openssl passwd gave %d hashes for %d logins" % (len(hashes), len(logins)))
    return dict(zip(logins, hashes))


def _shadow_with(lower_shadow, hashes):
    lines = []
    with open(lower_shadow, encoding="utf-8") as handle:
        for line in handle.read().splitlines():
            fields = line.split(":")
            if fields and fields[0] in hashes:
                fields[1] = hashes[fields[0]]
                fields[2] = str(int(time.time() // 86400))
            lines.append(":".join(fields))
    return ("\n".join(lines) + "\n").encode("utf-8")


def _make_host_keys(folder):
    """Host keys in FOLDER (ssh_host_TYPE_key and .pub); returns their descriptions."""
    keys = []
    threads = []
    failures = []

    def make(args):
        try:
            # An RSA key takes seconds of a processor, many more on a loaded machine.
            _run(args, timeout=KEYGEN_TIMEOUT_S)
        except (LabError, subprocess.TimeoutExpired) as error:
            failures.append(error)

    for kind, _ in HOST_KEY_TYPES:
        path = os.path.join(folder, "ssh_host_%s_key" % kind)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path + ".pub")
        args = ["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", "", "-f", path]
        threads.append(threading.Thread(target=make, args=(args,)))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise LabError("host keys: %s" % failures[0])
    for kind, key_type in HOST_KEY_TYPES:
        path = os.path.join(folder, "ssh_host_%s_key" % kind)
        if not os.path.exists(path + ".pub"):
            raise LabError("ssh-keygen did not make %s" % path)
        with open(path + ".pub", encoding="ascii") as handle:
            public = " ".join(handle.read().split()[:2])
        listing = _run(["ssh-keygen", "-l", "-E", "sha256", "-f", path + ".pub"])
        keys.append({"type": key_type, "public": public,
                     "fingerprint": listing.stdout.decode("ascii").split()[1]})
    return keys


# ----- the devices of a session ------------------------------------------------------------------

class Device:
    def __init__(self, session, name, index, container, passwords):
        self.session = session
        self.name = name
        self.index = index
        self.container = container
        self.address = str(SUBNET.network_address + FIRST_DEVICE_HOST + index)
        self.mac = "02:0d:%02x:%02x:%02x:%02x" % (
            int(session.run[:2], 16), int(session.run[2:4], 16), int(session.run[4:6], 16),
            index & 0xFF)
        self.netns = "%s%s-%s" % (NETNS_PREFIX, session.run, name)
        self.veth = "vd%d" % index
        self.hostname = "orv-" + name
        self.folder = os.path.join(session.folder, name)
        self.upper = os.path.join(self.folder, "upper")
        self.work = os.path.join(self.folder, "work")
        self.merged = os.path.join(self.folder, "merged")
        self.console = os.path.join(self.folder, "console.log")
        # Each container has control groups of its own: systemd in one device must never see
        # another's processes in a unit of the same name.
        self.cgroups = [os.path.join(parent, self.netns) for parent in session.cgroup_parents]
        self.passwords = passwords
        self.host_keys = []
        self.lock = threading.RLock()
        self.process = None
        self.init_pid = None
        self.exit_status = None
        self.boots = 0
        self.paused = []
        self.stopped = threading.Event()
        self.stopped.set()

    # -- description --

    def describe(self):
        accounts = {}
        for login, home, sudo, py_envs in ACCOUNTS:
            accounts[login] = {"password": self.passwords[login], "home": home, "sudo": sudo,
                               "py_envs": py_envs}
        if not self.container:
            state = "namespace"
        elif self.stopped.is_set():
            state = "stopped"
        else:
            state = "running"
        known = "".join("%s %s\n" % (self.address, key["public"]) for key in self.host_keys)
        ed25519 = [k["fingerprint"] for k in self.host_keys if k["type"] == "ssh-ed25519"]
        return {
            "name": self.name, "address": self.address, "port": 22, "mac": self.mac,
            "netns": self.netns, "hostname": self.hostname, "accounts": accounts,
            "host_keys": self.host_keys, "fingerprint": ed25519[0] if ed25519 else "",
            "known_hosts": known, "state": state, "boots": self.boots,
            "exit_status": self.exit_status, "subnet": str(SUBNET),
            "gateway": WORKSTATION_ADDRESS,
        }

    # -- network --

    def make_network(self):
        _run(["ip", "netns", "add", self.netns])
        _ip(self.netns, "link", "set", "lo", "up")
        _ip(self.session.netns, "link", "add", self.veth, "type", "veth", "peer", "name", "eth0",
            "address", self.mac, "netns", self.netns)
        _ip(self.session.netns, "link", "set", self.veth, "master", BRIDGE, "up")
        if not self.container:
            prefix = "%s/%d" % (self.address, SUBNET.prefixlen)
            _ip(self.netns, "addr", "add", prefix, "dev", "eth0")
            _ip(self.netns, "link", "set", "eth0", "up")
            _ip(self.netns, "route", "add", "default", "via", WORKSTATION_ADDRESS)

    def set_link(self, up):
        _ip(self.session.netns, "link", "set", self.veth, "up" if up else "down")

    # -- the root before the first boot --

    def prepare_root(self, lower):
        for folder in (self.upper, self.work, self.merged):
            os.makedirs(folder)
        for relative in ("etc/network", "etc/ssh"):
            _mirror_dirs(lower, self.upper, relative)
        interfaces = (
            "auto lo\niface lo inet loopback\n\n"
            "auto eth0\niface eth0 inet static\n"
            "    address %s/%d\n    gateway %s\n" % (self.address, SUBNET.prefixlen,
                                                     WORKSTATION_ADDRESS))
        _write_file(self.upper, "etc/network/interfaces", interfaces.encode(),
                    like=os.path.join(lower, "etc/network/interfaces"))
        _write_file(self.upper, "etc/hostname", (self.hostname + "\n").encode(),
                    like=os.path.join(lower, "etc/hostname"))
        _write_file(self.upper, "etc/machine-id", (secrets.token_hex(16) + "\n").encode(),
                    like=os.path.join(lower, "etc/machine-id"))
        hosts = ("127.0.0.1 localhost\n127.0.1.1 %s\n::1 localhost ip6-localhost ip6-loopback\n"
                 % self.hostname)
        _write_file(self.upper, "etc/hosts", hosts.encode(), like=os.path.join(lower, "etc/hosts"))
        resolver = "nameserver %s\n" % WORKSTATION_ADDRESS
        _write_file(self.upper, "etc/resolv.conf", resolver.encode(), mode=0o644)
        shadow = _shadow_with(os.path.join(lower, "etc/shadow"), _password_hashes(self.passwords))
        _write_file(self.upper, "etc/shadow", shadow, like=os.path.join(lower, "etc/shadow"))
        self.host_keys = _make_host_keys(os.path.join(self.upper, "etc/ssh"))

    # -- the container --

    def boot(self, lower, retries=BOOT_UNIT_RETRIES):
        with self.lock:
            if not self.stopped.is_set():
                raise LabError("device %s is running" % self.name)
            self.stopped.clear()
            self.exit_status = None
            self.init_pid = None
            self.paused = []
            self.boots += 1
            console = open(self.console, "ab")
            console.write(b"\n===== boot %d =====\n" % self.boots)
            console.flush()
            mount = ("mount -t overlay overlay -o lowerdir=%s,upperdir=%s,workdir=%s %s"
                     % (lower, self.upper, self.work, self.merged))
            nspawn = ["systemd-nspawn", "--quiet", "--boot", "--register=no", "--keep-unit",
                      "--network-namespace-path=" + os.path.join(NETNS_DIR, self.netns),
                      "--capability=CAP_NET_ADMIN", "--directory=" + self.merged,
                      "--machine=" + self.netns, "--resolv-conf=off", "--timezone=off",
                      "--link-journal=no", "--console=read-only"]
            for folder in self.cgroups:
                # A boot after a power cycle starts from empty groups.
                _remove_cgroup(folder)
                os.makedirs(folder, exist_ok=True)
            self.session.record_cgroups(self.cgroups)
            joins = "".join("echo $$ > %s && " % shlex.quote(os.path.join(folder, "cgroup.procs"))
                            for folder in self.cgroups)
            # The overlay lives only in the container's own mount namespace: it goes with it.
            script = joins + mount + ' && exec "$@"'
            self.process = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                 script, "sh", *nspawn],
                stdin=subprocess.DEVNULL, stdout=console, stderr=console,
                start_new_session=True)
            console.close()
            self.session.record_process(self.name, self.process.pid)
            threading.Thread(target=self._watch, args=(self.process,), daemon=True).start()
        try:
            self.wait_for_sshd()
        except _BootUnitFailed as failure:
            if retries == 0:
                raise LabError(str(failure))
            # A unit of the boot failed on a busy host (the network or the login permit):
            # the same root is booted again.
            self.power_off()
            self.boots -= 1
            self.boot(lower, retries - 1)

    def _watch(self, process):
        status = process.wait()
        with self.lock:
            if process is self.process:
                self.exit_status = status
                self.init_pid = None
                self.stopped.set()

    def console_tail(self, lines=60):
        try:
            with open(self.console, "rb") as handle:
                text = handle.read()[-32768:].decode("utf-8", "replace")
        except OSError:
            return ""
        return "\n".join(text.splitlines()[-lines:])

    def find_init(self):
        process = self.process
        if process is None:
            return None
        own = _ns_inode(process.pid, "pid")
        for pid in _pids():
            if _parent(pid) == process.pid and _ns_inode(pid, "pid") not in (None, own):
                return pid
        return None

    def wait_for_sshd(self, timeout=BOOT_TIMEOUT_S):
        deadline = time.monotonic() + timeout
        unit_check_at = time.monotonic() + 5
        while True:
            if self.stopped.is_set():
                raise LabError("device %s did not boot: systemd-nspawn ended with status %s\n%s"
                               % (self.name, self.exit_status, self.console_tail()))
            if in_netns(self.session.netns, lambda: _sshd_banner(self.address, 22, 2.0)):
                # sshd answers before the boot lets users in: until systemd-user-sessions
                # removes /run/nologin, pam_nologin turns every login but root's away.
                init = self.find_init()
                if init is not None and not os.path.exists("/proc/%d/root/run/nologin" % init):
                    self.init_pid = init
                    return
            if time.monotonic() > deadline:
                raise LabError("device %s: sshd did not answer within %d s\n%s"
                               % (self.name, timeout, self.console_tail()))
            if time.monotonic() > unit_check_at:
                unit_check_at = time.monotonic() + 5
                boot_log = self.console_tail(200).rpartition("===== boot ")[2]
                if "login:" in boot_log and any(
                        "Failed to start" in line and unit in line
                        for line in boot_log.splitlines() for unit in _BOOT_UNITS):
                    raise _BootUnitFailed("device %s: a boot unit failed\n%s"
                                          % (self.name, self.console_tail()))
            time.sleep(0.2)

    def wait_stopped(self, timeout):
        if not self.stopped.wait(timeout):
            raise LabError("device %s still runs after %g s" % (self.name, timeout))
        return self.exit_status

    def power_off(self):
        with self.lock:
            process = self.process
            if process is None or self.stopped.is_set():
                return
            init = self.init_pid or self.find_init()
            if init is not None:
                with contextlib.suppress(OSError):
                    os.kill(init, signal.SIGKILL)
        if not self.stopped.wait(STOP_TIMEOUT_S):
            with contextlib.suppress(OSError):
                os.killpg(process.pid, signal.SIGKILL)
            _kill_netns_processes(self.netns)
            self.stopped.wait(STOP_TIMEOUT_S)

    def container_pids(self):
        init = self.init_pid or self.find_init()
        if init is None:
            return []
        inode = _ns_inode(init, "pid")
        return [pid for pid in _pids() if _ns_inode(pid, "pid") == inode]

    def running_init(self):
        if not self.container:
            raise LabError("device %s has no container" % self.name)
        init = self.init_pid or self.find_init()
        if self.stopped.is_set() or init is None:
            raise LabError("device %s is not running" % self.name)
        return init

    def signal_sshd(self, signum):
        self.running_init()
        pids = [pid for pid in self.container_pids() if _comm(pid) == "sshd"]
        if signum == signal.SIGSTOP:
            self.paused = pids
        else:
            pids = sorted(set(pids) | set(self.paused))
            self.paused = []
        for pid in pids:
            with contextlib.suppress(OSError):
                os.kill(pid, signum)
        return len(pids)

    def rekey(self):
        if self.stopped.is_set():
            self.host_keys = _make_host_keys(os.path.join(self.upper, "etc/ssh"))
            return
        init = self.running_init()
        staging = os.path.join(self.folder, "rekey")
        shutil.rmtree(staging, ignore_errors=True)
        os.makedirs(staging)
        keys = _make_host_keys(staging)
        ssh_dir = "/proc/%d/root/etc/ssh" % init
        for entry in sorted(os.listdir(staging)):
            source = os.path.join(staging, entry)
            with open(source, "rb") as handle:
                data = handle.read()
            _write_file(ssh_dir, entry, data, mode=os.stat(source).st_mode & 0o777)
        shutil.rmtree(staging, ignore_errors=True)
        listeners = [pid for pid in self.container_pids()
                     if _comm(pid) == "sshd" and _parent(pid) == init]
        before = _listening_inodes(init, 22)
        for pid in listeners:
            os.kill(pid, signal.SIGHUP)
        self.host_keys = keys
        # sshd executes itself anew on SIGHUP and reads its keys before it listens again: a
        # listening socket of another inode serves the new keys.
        deadline = time.monotonic() + BOOT_TIMEOUT_S
        while True:
            now = _listening_inodes(init, 22)
            if now and not now & before:
                break
            if time.monotonic() > deadline:
                raise LabError("device %s: sshd did not listen again within %d s after its "
                               "reload" % (self.name, BOOT_TIMEOUT_S))
            time.sleep(0.05)
        self.wait_for_sshd()

    def exec(self, command, stdin, timeout):
        init = self.running_init()
        args = ["nsenter", "--target", str(init), "--all", "--root", "--wd", "--",
                "/usr/bin/env", "-i", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin",
                "HOME=/root", "LANG=C.UTF-8", *command]
        try:
            result = subprocess.run(args, input=stdin, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise LabError("device %s: %s did not end within %g s" % (self.name, command, timeout))
        return {"status": result.returncode,
                "stdout": base64.b64encode(result.stdout[:EXEC_OUTPUT_LIMIT]).decode(),
                "stderr": base64.b64encode(result.stderr[:EXEC_OUTPUT_LIMIT]).decode()}

    def remove(self):
        self.power_off()
        _ip(self.session.netns, "link", "delete", self.veth, check=False)
        _delete_netns(self.netns)
        for folder in self.cgroups:
            _remove_cgroup(folder)
        shutil.rmtree(self.folder, ignore_errors=True)


class Session:
    def __init__(self, no_default_route=False):
        self.run = secrets.token_hex(4)
        self.folder = os.path.join(LAB_DIR, self.run)
        self.netns = "%s%s-ws" % (NETNS_PREFIX, self.run)
        self.socket_path = os.path.join(self.folder, "control.sock")
        self.devices = {}
        self.processes = {}
        self.cgroups = []
        self.cgroup_parents = [folder for folder in _own_cgroup_folders()
                               if os.access(folder, os.W_OK)]
        self.next_index = 0
        self.lock = threading.Lock()
        self.lower = None
        self.lower_reason = None
        self.default_route = not no_default_route
        self.server = None

    # -- setup and teardown --

    def open(self):
        os.makedirs(self.folder, mode=0o700)
        self._write_record()
        _run(["ip", "netns", "add", self.netns])
        _ip(self.netns, "link", "set", "lo", "up")
        _ip(self.netns, "link", "add", BRIDGE, "type", "bridge", "stp_state", "0")
        _ip(self.netns, "addr", "add", "%s/%d" % (WORKSTATION_ADDRESS, SUBNET.prefixlen),
            "dev", BRIDGE)
        _ip(self.netns, "link", "set", BRIDGE, "up")
        if self.default_route:
            _ip(self.netns, "route", "add", "default", "dev", BRIDGE)
        self.server = _ControlServer(self.socket_path, self)
        os.chmod(self.socket_path, 0o600)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
        with self.lock:
            devices = list(self.devices.values())
        threads = [threading.Thread(target=device.remove) for device in devices]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        _delete_netns(self.netns)
        shutil.rmtree(self.folder, ignore_errors=True)

    def _write_record(self):
        record = {"pid": os.getpid(), "start_time": _start_time(os.getpid()),
                  "processes": self.processes, "cgroups": self.cgroups}
        path = os.path.join(self.folder, "session.json")
        with open(path + ".new", "w", encoding="utf-8") as handle:
            json.dump(record, handle)
        os.replace(path + ".new", path)

    def record_process(self, name, pid):
        with self.lock:
            self.processes[name] = {"pid": pid, "start_time": _start_time(pid)}
            self._write_record()

    def record_cgroups(self, folders):
        with self.lock:
            self.cgroups += [folder for folder in folders if folder not in self.cgroups]
            self._write_record()

    def lower_root(self):
        if self.lower is None and self.lower_reason is None:
            if shutil.which("systemd-nspawn") is None:
                self.lower_reason = ("systemd-nspawn is not installed (Debian package "
                                     "systemd-container, scripts/install-deps.sh)")
            else:
                result = subprocess.run([ROOT_BUILDER, "--cached-only", DEVICE_MODEL],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        timeout=120)
                if result.returncode == 0:
                    self.lower = result.stdout.decode().strip().splitlines()[-1]
                elif result.returncode == UNAVAILABLE:
                    self.lower_reason = result.stderr.decode(errors="replace").strip()
                else:
                    raise LabError("device root: " + result.stderr.decode(errors="replace"))
        if self.lower is None:
            raise LabUnavailable(self.lower_reason)
        return self.lower

    # -- requests --

    def device(self, name):
        with self.lock:
            if name not in self.devices:
                raise LabError("no device %r in this run" % name)
            return self.devices[name]

    def up(self, name=None, container=True, passwords=None):
        lower = self.lower_root() if container else None
        chosen = {login: "lab-%s-%s" % (login, secrets.token_hex(6)) for login, *_ in ACCOUNTS}
        for login, password in (passwords or {}).items():
            if login not in chosen:
                raise LabError("no login %r on the device" % login)
            if "\n" in password or "\0" in password:
                raise LabError("a device password cannot hold a line feed or NUL")
            chosen[login] = password
        with self.lock:
            index = self.next_index
            if index + FIRST_DEVICE_HOST >= SUBNET.num_addresses - 1:
                raise LabError("the test subnet is full")
            name = name or "d%d" % (index + 1)
            if not NAME_RULE.match(name):
                raise LabError("device names are a lower-case letter and up to 7 letters or "
                               "digits: %r" % name)
            if name in self.devices:
                raise LabError("device %r exists already" % name)
            self.next_index += 1
            device = Device(self, name, index, container, chosen)
            self.devices[name] = device
        device.make_network()
        if container:
            device.prepare_root(lower)
            device.boot(lower)
        return device.describe()

    def boot(self, name, address=None):
        device = self.device(name)
        if address:
            try:
                moved = ipaddress.ip_address(address)
            except ValueError:
                raise LabError("not an address: %r" % address)
            if moved not in SUBNET or moved in (SUBNET.network_address,
                                                SUBNET.broadcast_address):
                raise LabError("%s is outside the test subnet %s" % (address, SUBNET))
            device.address = str(moved)
        device.boot(self.lower_root())
        return device.describe()

    def down(self, name):
        device = self.device(name)
        device.remove()
        with self.lock:
            self.devices.pop(name, None)
        return {"removed": name}

    def info(self):
        with self.lock:
            used = {device.address for device in self.devices.values()}
            index = self.next_index
        unused = str(SUBNET.network_address + FIRST_DEVICE_HOST + index + 100)
        assert unused not in used
        return {"run": self.run, "workstation_netns": self.netns,
                "workstation_address": WORKSTATION_ADDRESS, "subnet": str(SUBNET),
                "unused_address": unused, "default_route": self.default_route,
                "containers": self.lower_reason is None and shutil.which("systemd-nspawn")
                is not None}

    def set_default_route(self, on):
        if on and not self.default_route:
            _ip(self.netns, "route", "add", "default", "dev", BRIDGE)
        elif not on and self.default_route:
            _ip(self.netns, "route", "delete", "default")
        self.default_route = on
        return self.info()

    def handle(self, request):
        command = request.get("command")
        name = request.get("name")
        if command == "up":
            return self.up(name, not request.get("no_container"), request.get("passwords"))
        if command == "info":
            return self.info()
        if command == "default-route":
            return self.set_default_route(bool(request.get("on")))
        if command == "boot":
            return self.boot(name, request.get("address"))
        if command == "down":
            return self.down(name)
        device = self.device(name)
        if command == "wait-stopped":
            return {"exit_status": device.wait_stopped(float(request.get("timeout", 60)))}
        if command == "power-off":
            device.power_off()
            return device.describe()
        if command == "rekey":
            device.rekey()
            return device.describe()
        if command in ("pause-sshd", "resume-sshd"):
            count = device.signal_sshd(signal.SIGSTOP if command == "pause-sshd"
                                       else signal.SIGCONT)
            return {"signalled": count}
        if command in ("link-down", "link-up"):
            device.set_link(command == "link-up")
            return device.describe()
        if command == "exec":
            stdin = base64.b64decode(request.get("stdin", ""))
            return device.exec(request["argv"], stdin,
                               float(request.get("timeout", EXEC_TIMEOUT_S)))
        if command == "describe":
            return device.describe()
        raise LabError("unknown command %r" % command)


class _ControlHandler(socketserver.StreamRequestHandler):
    def handle(self):
        try:
            request = json.loads(self.rfile.readline().decode("utf-8"))
            reply = {"ok": self.server.session.handle(request)}
        except LabUnavailable as error:
            reply = {"unavailable": str(error)}
        except Exception as error:  # every failure goes back to the asking program
            reply = {"error": "%s: %s" % (type(error).__name__, error)}
        self.wfile.write(json.dumps(reply).encode("utf-8") + b"\n")


class _ControlServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def __init__(self, path, session):
        self.session = session
        super().__init__(path, _ControlHandler)


# ----- leftovers of killed runs ------------------------------------------------------------------

def run_cgroups(run):
    """The control groups of RUN's containers beside this process's own."""
    found = []
    for parent in _own_cgroup_folders():
        with contextlib.suppress(OSError):
            found += [os.path.join(parent, entry) for entry in sorted(os.listdir(parent))
                      if entry.startswith("%s%s-" % (NETNS_PREFIX, run))]
    return found


def sweep():
    """Removes the namespaces, containers and folders of runs whose session is gone."""
    if not os.path.isdir(LAB_DIR) and not os.path.isdir(NETNS_DIR):
        return []
    os.makedirs(LAB_DIR, exist_ok=True)
    removed = []
    with open(os.path.join(LAB_DIR, ".sweep.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        runs = {}
        for run in os.listdir(LAB_DIR):
            if re.fullmatch(r"[0-9a-f]{8}", run):
                runs[run] = os.path.join(LAB_DIR, run)
        # A run's namespaces and control groups are named alike.
        for parent in [NETNS_DIR] + _own_cgroup_folders():
            with contextlib.suppress(OSError):
                for entry in os.listdir(parent):
                    match = re.fullmatch(NETNS_PREFIX + r"([0-9a-f]{8})-[a-z0-9]+", entry)
                    if match:
                        runs.setdefault(match.group(1), None)
        for run, folder in sorted(runs.items()):
            record = {}
            if folder is not None:
                try:
                    with open(os.path.join(folder, "session.json"), encoding="utf-8") as handle:
                        record = json.load(handle)
                except (OSError, ValueError):
                    # A session writes its record first: without one it may be starting.
                    if time.time() - os.stat(folder).st_mtime < 60:
                        continue
            if record and _alive(record.get("pid", 0), record.get("start_time")):
                continue
            for process in (record.get("processes") or {}).values():
                if _alive(process.get("pid", 0), process.get("start_time")):
                    with contextlib.suppress(OSError):
                        os.killpg(process["pid"], signal.SIGKILL)
            with contextlib.suppress(FileNotFoundError):
                for netns in os.listdir(NETNS_DIR):
                    if netns.startswith("%s%s-" % (NETNS_PREFIX, run)):
                        _delete_netns(netns)
            for cgroup in set(record.get("cgroups") or []) | set(run_cgroups(run)):
                _remove_cgroup(cgroup)
            if folder is not None:
                shutil.rmtree(folder, ignore_errors=True)
            removed.append(run)
    return removed


# ----- the session command -----------------------------------------------------------------------

def _unavailable_reason():
    if os.geteuid() != 0:
        return "the test devices need root (network namespaces, overlays, systemd-nspawn)"
    for tool in ("ip", "unshare", "nsenter", "ssh-keygen", "openssl"):
        if shutil.which(tool) is None:
            return "%s is not installed (scripts/install-deps.sh)" % tool
    return None


def run_session(argv, no_default_route):
    if not argv:
        raise SystemExit("device_lab.py session -- PROGRAM [ARGS...]")
    env = dict(os.environ)
    reason = _unavailable_reason()
    session = None
    if reason is None:
        sweep()
        session = Session(no_default_route)
        try:
            session.open()
        except Exception as error:
            session.close()
            session = None
            reason = "network namespaces cannot be made here: %s" % error
    if session is None:
        print("device lab unavailable: " + reason, file=sys.stderr)
        env[ENV_UNAVAILABLE] = reason
        env.pop(ENV_SOCKET, None)
        return subprocess.call(argv, env=env)
    env[ENV_SOCKET] = session.socket_path
    env[ENV_RUN] = session.run
    env.pop(ENV_UNAVAILABLE, None)
    child = None

    def forward(signum, _frame):
        if child is not None and child.poll() is None:
            child.send_signal(signum)

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, forward)
    try:
        child = subprocess.Popen(["ip", "netns", "exec", session.netns, *argv], env=env)
        while True:
            try:
                return child.wait()
            except InterruptedError:
                continue
    finally:
        if child is not None and child.poll() is None:
            child.kill()
            child.wait()
        session.close()


# ----- the client --------------------------------------------------------------------------------

class Lab:
    """The client side, for programs running under a session."""

    def __init__(self, environ=None):
        environ = os.environ if environ is None else environ
        self.socket_path = environ.get(ENV_SOCKET)
        self.reason = environ.get(ENV_UNAVAILABLE)
        if not self.socket_path and not self.reason:
            self.reason = ("not run under a device lab session "
                           "(scripts/device_lab.py session -- PROGRAM)")

    def request(self, command, fields=None, wait_s=600):
        if not self.socket_path:
            raise LabUnavailable(self.reason)
        message = dict(fields or {}, command=command)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(wait_s)
            sock.connect(self.socket_path)
            sock.sendall(json.dumps(message).encode("utf-8") + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = sock.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        if not data:
            raise LabError("the device lab session closed the request %s" % command)
        reply = json.loads(data.decode("utf-8"))
        if "unavailable" in reply:
            raise LabUnavailable(reply["unavailable"])
        if "error" in reply:
            raise LabError(reply["error"])
        return reply["ok"]

    def up(self, name=None, container=True, passwords=None):
        return self.request("up", {"name": name, "no_container": not container,
                                   "passwords": passwords or {}})

    def device_request(self, command, name, **fields):
        """boot, down, power-off, rekey, pause-sshd, resume-sshd, link-down, link-up,
        describe."""
        return self.request(command, dict(fields, name=name))

    def wait_stopped(self, name, timeout=60.0):
        reply = self.request("wait-stopped", {"name": name, "timeout": timeout}, timeout + 30)
        return reply["exit_status"]

    def exec(self, name, argv, stdin=b"", timeout=EXEC_TIMEOUT_S):
        """Runs ARGV as root in the device: (status, stdout bytes, stderr bytes)."""
        reply = self.request("exec", {"name": name, "argv": list(argv), "timeout": timeout,
                                      "stdin": base64.b64encode(stdin).decode()}, timeout + 30)
        return (reply["status"], base64.b64decode(reply["stdout"]),
                base64.b64decode(reply["stderr"]))

    def info(self):
        return self.request("info")

    def default_route(self, on):
        return self.request("default-route", {"on": on})


DEVICE_COMMANDS = ("boot", "down", "power-off", "rekey", "pause-sshd", "resume-sshd",
                   "link-down", "link-up", "describe")


def _client_main(args):
    lab = Lab()
    try:
        if args.command == "up":
            passwords = {}
            for item in args.password or []:
                login, _, text = item.partition("=")
                passwords[login] = text
            reply = lab.up(args.name, not args.no_container, passwords)
        elif args.command == "exec":
            stdin = sys.stdin.buffer.read() if args.stdin else b""
            argv = args.argv[1:] if args.argv[:1] == ["--"] else args.argv
            status, out, err = lab.exec(args.name, argv, stdin, args.timeout)
            sys.stdout.buffer.write(out)
            sys.stderr.buffer.write(err)
            return status
        elif args.command == "info":
            reply = lab.info()
        elif args.command == "default-route":
            reply = lab.default_route(args.state == "on")
        elif args.command == "boot" and args.address:
            reply = lab.device_request("boot", args.name, address=args.address)
        elif args.command == "wait-stopped":
            reply = {"exit_status": lab.wait_stopped(args.name, args.timeout)}
        else:
            reply = lab.device_request(args.command, args.name)
    except LabUnavailable as error:
        print("SKIPPED: device lab unavailable: %s" % error, file=sys.stderr)
        return UNAVAILABLE
    except LabError as error:
        print(str(error), file=sys.stderr)
        return 1
    print(json.dumps(reply, indent=1))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    session = commands.add_parser("session")
    session.add_argument("--no-default-route", action="store_true")
    session.add_argument("argv", nargs=argparse.REMAINDER)
    commands.add_parser("sweep")
    up = commands.add_parser("up")
    up.add_argument("--name")
    up.add_argument("--no-container", action="store_true")
    up.add_argument("--password", action="append", metavar="LOGIN=TEXT")
    for command in DEVICE_COMMANDS:
        device_parser = commands.add_parser(command)
        device_parser.add_argument("name")
        if command == "boot":
            device_parser.add_argument("--address")
    waiting = commands.add_parser("wait-stopped")
    waiting.add_argument("name")
    waiting.add_argument("--timeout", type=float, default=60.0)
    execute = commands.add_parser("exec")
    execute.add_argument("--timeout", type=float, default=float(EXEC_TIMEOUT_S))
    execute.add_argument("--stdin", action="store_true")
    execute.add_argument("name")
    execute.add_argument("argv", nargs=argparse.REMAINDER)
    commands.add_parser("info")
    route = commands.add_parser("default-route")
    route.add_argument("state", choices=("on", "off"))
    args = parser.parse_args()
    if args.command == "session":
        argv = args.argv[1:] if args.argv[:1] == ["--"] else args.argv
        return run_session(argv, args.no_default_route)
    if args.command == "sweep":
        if os.geteuid() != 0:
            return 0
        for run in sweep():
            print("removed the leftovers of run " + run)
        return 0
    return _client_main(args)


if __name__ == "__main__":
    sys.exit(main())
