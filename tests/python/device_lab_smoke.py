"""Runs under a lab session (test_device_lab.py starts it): one device booted, reached with the
system OpenSSH client and checked, its units kept apart from a second device's, powered through a
reboot and removed. Prints "run: ID" for the
caller's leftover check; exit status 77 with the reason when devices cannot run here."""
import os
import socket
import subprocess
import sys
import time

from lab_support import OpenSsh, device_lab


def banner_within(device, seconds):
    try:
        with socket.create_connection((device["address"], 22), timeout=seconds) as sock:
            sock.settimeout(seconds)
            return sock.recv(8).startswith(b"SSH-")
    except OSError:
        return False


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def ok(result, what):
    expect(result.returncode == 0, "%s: exit %d\n%s\n%s" % (what, result.returncode,
                                                           result.stdout, result.stderr))
    return result.stdout


def check_accounts(ssh, device):
    out = ok(ssh.run("orv", "cat /proc/1/comm; id -un; hostname; ip -4 -o addr show eth0; "
                            "sudo -n true && echo sudo-ok; "
                            "~/py_envs/bin/python3 -c 'import tinydb, websockets, serial' "
                            "&& echo env-ok"), "orv")
    lines = out.split("\n")
    expect(lines[0] == "systemd", "PID 1 of the device is %r" % lines[0])
    expect(lines[1] == "orv" and lines[2] == device["hostname"], out)
    expect(device["address"] + "/24" in lines[3], "eth0 lacks the address: " + lines[3])
    expect("sudo-ok" in out and "env-ok" in out, out)
    root = ssh.run("root", "id -u; test -x /root/py_envs/bin/python3 && echo env-ok")
    expect(ok(root, "root").split() == ["0", "env-ok"], root.stdout)
    nosudo = ssh.run("nosudo", "sudo -n true; echo status=$?; test -x ~/py_envs/bin/python3 && "
                               "echo env-ok")
    expect(ok(nosudo, "nosudo").split() == ["status=1", "env-ok"], nosudo.stdout + nosudo.stderr)
    novenv = ssh.run("novenv", "sudo -n true && echo sudo-ok; test -e ~/py_envs || echo no-env")
    expect(ok(novenv, "novenv").split() == ["sudo-ok", "no-env"], novenv.stdout)
    expect("unable to resolve host" not in novenv.stderr, novenv.stderr)


def check_time_shims(ssh):
    out = ok(ssh.run("orv", "sudo date -s '2024-05-01 12:00:00'; echo set=$?; "
                            "sudo date -s 'not a date'; echo bad=$?; "
                            "hwclock -f /dev/rtc1 -r; sudo hwclock -f /dev/rtc1 -w; "
                            "date -u -d @0 +%Y; "
                            "cat /var/lib/orvs-shims/date-set.log /var/lib/orvs-shims/hwclock.log"),
             "time shims")
    expect("set=0" in out and "bad=1" in out, out)
    expect("2024-05-01 12:00:00.000000+00:00\n1970\n" in out, out)
    tail = out.split("\n")[-5:]
    expect(tail == ["2024-05-01 12:00:00", "not a date", "-f /dev/rtc1 -r", "-f /dev/rtc1 -w",
                    ""], tail)


def check_own_units(lab, first, second):
    """A unit of one name runs on two devices; stopping it on the second ends all of that
    device's unit (the child of its main process too) and leaves the first device's running."""
    unit = "orv_twin.service"
    for name in (first, second):
        status, _, err = lab.exec(name, ["systemd-run", "-q", "--unit=" + unit, "sh", "-c",
                                         "sleep 601 & wait"])
        expect(status == 0, err)
    status, out, err = lab.exec(second, ["sh", "-c", "systemctl stop %s; pgrep -f '^sleep 601' "
                                         "|| echo none; journalctl -q --no-pager -u %s"
                                         % (unit, unit)])
    expect(out.startswith(b"none\n"), "the stopped unit left a process: %r %r" % (out, err))
    expect(b"Failed to kill control group" not in out, out)
    status, out, err = lab.exec(first, ["sh", "-c", "systemctl is-active %s; pgrep -f '^sleep 601'"
                                        " >/dev/null && echo child; systemctl stop %s"
                                        % (unit, unit)])
    expect(out == b"active\nchild\n", "the first device's unit: %r %r" % (out, err))


def main():
    lab = device_lab.Lab()
    if lab.reason:
        print("SKIPPED: device lab unavailable: " + lab.reason)
        return 77
    print("run: " + os.environ[device_lab.ENV_RUN], flush=True)
    started = time.monotonic()
    try:
        device = lab.up()
    except device_lab.LabUnavailable as error:
        print("SKIPPED: device lab unavailable: %s" % error)
        return 77
    print("boot_to_sshd_s: %.1f" % (time.monotonic() - started), flush=True)
    name = device["name"]
    ssh = OpenSsh(device)
    try:
        check_accounts(ssh, device)
        check_time_shims(ssh)
        status, out, _ = lab.exec(name, ["cat", "/proc/1/comm"])
        expect((status, out) == (0, b"systemd\n"), (status, out))
        lab.up(name="peer")
        check_own_units(lab, name, "peer")
        lab.device_request("down", "peer")

        lab.device_request("pause-sshd", name)
        expect(not banner_within(device, 1.5), "a paused sshd answered")
        lab.device_request("resume-sshd", name)
        expect(banner_within(device, 20), "sshd did not answer after resuming")
        lab.device_request("link-down", name)
        expect(not banner_within(device, 1.5), "a device without link answered")
        lab.device_request("link-up", name)
        expect(banner_within(device, 20), "sshd did not answer after the link came back")

        rekeyed = lab.device_request("rekey", name)
        expect(rekeyed["fingerprint"] != device["fingerprint"], "rekey kept the key")
        refused = ssh.run("orv", "true")
        expect(refused.returncode == 255 and "IDENTIFICATION HAS CHANGED" in refused.stderr,
               refused.stderr)
        ssh.trust(rekeyed)

        ok(ssh.run("orv", "touch /home/orv/before-reboot"), "marker")
        ssh.run("orv", "sudo reboot", timeout=60)
        expect(lab.wait_stopped(name, 60) == 133, "a reboot inside did not end with 133")
        started = time.monotonic()
        again = lab.device_request("boot", name)
        print("reboot_to_sshd_s: %.1f" % (time.monotonic() - started), flush=True)
        expect(again["address"] == device["address"] and again["boots"] == 2, again)
        out = ok(ssh.run("orv", "cat /proc/1/comm; ls /home/orv/before-reboot"), "after reboot")
        expect(out.split() == ["systemd", "/home/orv/before-reboot"], out)

        sim = lab.up(name="sim", container=False)
        addresses = subprocess.run(["ip", "netns", "exec", sim["netns"], "ip", "-4", "-o",
                                    "addr", "show", "eth0"], capture_output=True, text=True)
        expect(sim["address"] + "/24" in addresses.stdout, addresses.stdout + addresses.stderr)
        lab.device_request("down", "sim")
        lab.device_request("down", name)
        names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        expect(device["netns"] not in names and sim["netns"] not in names, names)
    finally:
        ssh.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
