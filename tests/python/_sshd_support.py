"""A private OpenSSH server for the SSH tests: own config, own host key, a throw-away user.

Runs /usr/sbin/sshd in the foreground on a free 127.0.0.1 port. The user gets a random password
and a home inside the run's temporary folder; both go when the server stops. Needs root (for the
user and for sshd itself); ``skip_reason`` says why it cannot run otherwise.
"""
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile

import waits

SSHD = "/usr/sbin/sshd"


def skip_reason():
    if os.geteuid() != 0:
        return "the SSH tests need root to add a test user and run a private sshd"
    for tool in (SSHD, "/usr/bin/ssh-keygen", "/usr/sbin/useradd", "/usr/sbin/chpasswd",
                 "/usr/bin/passwd"):
        if not os.path.exists(tool):
            return "%s is missing (Debian packages openssh-server, openssh-client, passwd)" % tool
    return None


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _keygen(path):
    subprocess.run(
        ["/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path],
        check=True, timeout=30, stdin=subprocess.DEVNULL,
    )
    with open(path + ".pub", encoding="ascii") as handle:
        return " ".join(handle.read().split()[:2])


class LocalSshd:
    def __init__(self, empty_password=False, sftp=False):
        """With ``empty_password`` the test user has none, and the server lets it in without;
        with ``sftp`` the server offers the SFTP subsystem."""
        self.folder = tempfile.mkdtemp(prefix="orvs-sshd-")
        os.chmod(self.folder, 0o711)  # the test user must reach its home inside
        self.port = _free_port()
        self.user = "orvst" + secrets.token_hex(4)
        self.empty_password = empty_password
        self.sftp = sftp
        self.password = "" if empty_password else secrets.token_urlsafe(18)
        self.process = None
        self.host_key = _keygen(os.path.join(self.folder, "host_key"))
        # A second key the server does not have, for the changed-key case.
        self.other_key = _keygen(os.path.join(self.folder, "other_key"))
        self.home = os.path.join(self.folder, "home")
        self.log_path = os.path.join(self.folder, "sshd.log")
        self._user_added = False

    def known_hosts_line(self, key=None):
        return "[127.0.0.1]:%s %s\n" % (self.port, key or self.host_key)

    def start(self):
        subprocess.run(
            ["/usr/sbin/useradd", "-m", "-d", self.home, "-s", "/bin/sh", self.user],
            check=True, timeout=30, stdin=subprocess.DEVNULL,
        )
        self._user_added = True
        if self.empty_password:
            subprocess.run(["/usr/bin/passwd", "-d", self.user], check=True, timeout=30,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        else:
            # The password goes through a pipe, never on a command line.
            subprocess.run(
                ["/usr/sbin/chpasswd"], input="%s:%s\n" % (self.user, self.password), text=True,
                check=True, timeout=30,
            )
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        config = os.path.join(self.folder, "sshd_config")
        with open(config, "w", encoding="ascii") as handle:
            handle.write(
                "Port %d\nListenAddress 127.0.0.1\nHostKey %s\nPidFile none\nUsePAM no\n"
                "PasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                "PubkeyAuthentication yes\nAuthorizedKeysFile .ssh/authorized_keys\n"
                "PermitRootLogin no\n"
                "AllowUsers %s\nPrintMotd no\nPrintLastLog no\nUseDNS no\nStrictModes no\n"
                "MaxStartups 50\nLogLevel VERBOSE\nPermitEmptyPasswords %s\n%s"
                % (self.port, os.path.join(self.folder, "host_key"), self.user,
                   "yes" if self.empty_password else "no",
                   "Subsystem sftp internal-sftp\n" if self.sftp else "")
            )
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [SSHD, "-D", "-e", "-f", config], stdin=subprocess.DEVNULL, stdout=self._log,
            stderr=subprocess.STDOUT,
        )
        def listening():
            if self.process.poll() is not None:
                raise RuntimeError("sshd ended at start: " + self.log_text())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False

        if not waits.until(listening):
            raise RuntimeError("sshd does not listen: " + self.log_text())
        return self

    def authorize_key(self, public_key):
        """Lets the test user log in with ``public_key`` as well."""
        folder = os.path.join(self.home, ".ssh")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "authorized_keys"), "w", encoding="ascii") as handle:
            handle.write(public_key + "\n")
        subprocess.run(["chown", "-R", self.user, folder], check=True, timeout=30)

    def log_text(self):
        try:
            with open(self.log_path, "rb") as handle:
                return handle.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def session_pids(self):
        """Processes the server started for its connections (not the listener)."""
        if self.process is None:
            return []
        children = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry, encoding="ascii", errors="replace") as handle:
                    fields = handle.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            children.setdefault(int(fields[1]), []).append(int(entry))
        found, todo = [], [self.process.pid]
        while todo:
            for child in children.get(todo.pop(), []):
                found.append(child)
                todo.append(child)
        return found

    def signal_sessions(self, sig):
        pids = self.session_pids()
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        return pids

    def user_pids(self):
        """Processes running as the test user (commands the sessions left behind)."""
        try:
            uid = pwd.getpwnam(self.user).pw_uid
        except KeyError:
            return []
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/status" % entry, encoding="ascii", errors="replace") as handle:
                    for line in handle:
                        if line.startswith("Uid:"):
                            if int(line.split()[1]) == uid:
                                found.append(int(entry))
                            break
            except (OSError, ValueError, IndexError):
                continue
        return found

    def stop(self):
        if self.process is not None:
            self.signal_sessions(signal.SIGCONT)
            for pid in self.session_pids():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
            self._log.close()
        if self._user_added:
            tried = {}

            def removed():
                for pid in self.user_pids():
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                # userdel refuses while a process of the user still exists.
                tried["done"] = subprocess.run(
                    ["/usr/sbin/userdel", self.user], timeout=30, stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                )
                return tried["done"].returncode == 0

            if not waits.until(removed, interval=0.1):
                raise RuntimeError(
                    "test user %s not removed: %s" % (self.user, tried["done"].stderr))
        shutil.rmtree(self.folder, ignore_errors=True)
