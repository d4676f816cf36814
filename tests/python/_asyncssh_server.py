"""A scripted SSH server on 127.0.0.1 (asyncssh) for what no real sshd does.

Run as a program: ``_asyncssh_server.py <folder> <password>``. It makes a host key in the folder,
prints one JSON line {"port", "host_key"} and serves until its standard input closes. Commands
are answered from the script: "neither" writes a line and closes the channel with neither exit
status nor exit signal; "status N" exits with N; anything else exits 0 after echoing it.
"""
import asyncio
import json
import os
import sys
import subprocess
import time

import asyncssh


class ScriptedSession(asyncssh.SSHServerSession):
    def __init__(self):
        self._chan = None

    def connection_made(self, chan):
        self._chan = chan

    def exec_requested(self, command):
        self._command = command
        return True

    def session_started(self):
        command = self._command
        if command == "neither":
            self._chan.write("no status follows\n")
            self._chan.write_eof()
            self._chan.close()
        elif command.startswith("status "):
            self._chan.exit(int(command.split()[1]))
        else:
            self._chan.write(command + "\n")
            self._chan.exit(0)


class Server(asyncssh.SSHServer):
    def __init__(self, password):
        self._password = password

    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def validate_password(self, username, password):
        return password == self._password

    def session_requested(self):
        return ScriptedSession()


async def serve(folder, password):
    key = asyncssh.generate_private_key("ssh-ed25519")
    key_path = os.path.join(folder, "asyncssh_host_key")
    key.write_private_key(key_path)
    server = await asyncssh.create_server(
        lambda: Server(password), "127.0.0.1", 0, server_host_keys=[key_path],
        public_key_auth=False, kbdint_auth=False)
    port = server.sockets[0].getsockname()[1]
    public = key.export_public_key("openssh").decode("ascii").split()
    print(json.dumps({"port": port, "host_key": " ".join(public[:2])}), flush=True)
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    loop.add_reader(sys.stdin.fileno(), lambda: done.done() or done.set_result(None))
    await done
    server.close()


class ScriptedSshServer:
    """The server as a child process of the test; stop() (or the test's end) ends it."""

    def __init__(self, folder, password):
        self.password = password
        self.process = subprocess.Popen(
            [sys.executable, "-W", "ignore", os.path.abspath(__file__), folder, password],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the scripted SSH server did not start")
        info = json.loads(line)
        self.port = info["port"]
        self.host_key = info["host_key"]

    def known_hosts_line(self):
        return "[127.0.0.1]:%d %s\n" % (self.port, self.host_key)

    def stop(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore")
    asyncio.run(serve(sys.argv[1], sys.argv[2]))
