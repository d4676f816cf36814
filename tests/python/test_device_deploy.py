"""Deployment and read-back into a booted Debian 12 test device (scripts/device_lab.py): the
installed files, owners, modes and texts, the running service and its player, the signals in
order, a deployment over a running service, the failure paths (no environment, no sudo, a full
temporary folder, a project that does not validate, a script that does not compile) and the
read-back snapshot; the store step, a project that ends and is started again, and a connection
cut in each install step."""
import json
import os
import shlex
import re
import time

import pytest

import ssh_tool_support as tool
from lab_support import lab_or_skip, up_or_skip
from player_support import link, node
from waits import LIMIT_ROOM, until

# The orv account's password: it must show up nowhere the deployment writes.
DISTINCTIVE = "Dp-9'unique \"pass\" word"

QUIET_CODE = """
async def idle():
    pass
ctx.log('deployed and running')
await repeat(1.0, idle)
"""

FILES = ["/com/programms/prog1.py", "/com/programms/orvs_deploy_verify.py",
         "/etc/systemd/system/orv_prog1.service",
         "/etc/systemd/system/orv_prog1.service.d/98-pythonpath.conf",
         "/com/programms/orvs_known_hosts", "/com/programms/orvs_debug_token"]


def project(name="Deployed", title="Quiet"):
    return {"version": "1.0", "name": name,
            "nodes": [node("start", "Start", outputs=["out_1"], block_type="init"),
                      node("quiet", title, inputs=["in_1"], code=QUIET_CODE)],
            "links": [link("start-quiet", "start", "out_1", "quiet", "in_1")], "meta": {}}


@pytest.fixture(scope="module")
def lab():
    tool.tool_or_skip()
    return lab_or_skip()


@pytest.fixture(scope="module")
def device(lab, tmp_path_factory):
    found = up_or_skip(lab, passwords={"orv": DISTINCTIVE})
    assert found["accounts"]["orv"]["password"] == DISTINCTIVE
    found["log_dir"] = str(tmp_path_factory.mktemp("logs"))
    folder = tmp_path_factory.mktemp("known")
    (folder / "known_hosts").write_text(found["known_hosts"])
    found["known_dir"] = str(folder)
    yield found
    lab.device_request("down", found["name"])


def sh(lab, device, command, timeout=60):
    status, out, err = lab.exec(device["name"], ["sh", "-c", command], timeout=timeout)
    return status, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def deploy(device, login, **fields):
    request = {"worker": "deploy", "host": device["address"], "port": 22, "login": login,
               "password": device["accounts"][login]["password"],
               "known_hosts_dir": device["known_dir"], "log_dir": device["log_dir"]}
    request.update(fields)
    signals, stderr = tool.worker(request)
    assert DISTINCTIVE not in repr(signals) and DISTINCTIVE not in stderr
    return signals


def read_back(device, login, language="ru"):
    signals, _ = tool.worker({"worker": "readback", "host": device["address"], "port": 22,
                              "login": login, "password": device["accounts"][login]["password"],
                              "known_hosts_dir": device["known_dir"], "language": language})
    return signals


def names(signals):
    return [name for name, _, _ in signals]


def texts(signals, name):
    return [args[0] for signal, args, _ in signals if signal == name]


def main_pid(lab, device):
    return sh(lab, device, "systemctl show -p MainPID --value orv_prog1.service")[1].strip()


def wait_for(predicate, seconds=30):
    return bool(until(predicate, seconds, interval=0.3))


# What the sync recorder logs for one deployment: each installed file flushed before its
# rename, its folder after it.
FLUSHED = "".join("%s.orvs-new 1\n%s 1\n" % (path, path.rsplit("/", 1)[0]) for path in (
    FILES[0], FILES[1], FILES[4], FILES[5], FILES[2], FILES[3]))


def record_syncs(lab, device):
    with open(os.path.join(os.environ["ORVS_FIXTURES_DIR"], "sync_recorder.sh"), "rb") as handle:
        recorder = handle.read()
    install = ("cat > /usr/local/bin/sync && chmod 755 /usr/local/bin/sync && "
               ": > /var/lib/orvs-sync.log")
    status, _, err = lab.exec(device["name"], ["sh", "-c", install], stdin=recorder)
    assert status == 0, err


@pytest.mark.parametrize("login", ["root", "orv"])
def test_deployment_installs_and_starts_the_service(lab, device, login):
    before = main_pid(lab, device)
    record_syncs(lab, device)
    try:
        signals = deploy(device, login, project=project(title="Quiet " + login))
        assert sh(lab, device, "cat /var/lib/orvs-sync.log")[1] == FLUSHED
    finally:
        sh(lab, device, "rm -f /usr/local/bin/sync")
    assert names(signals) == [
        "status_message", "deploy_block_count", "status_message", "script_prepared",
        "status_message", "status_message", "status_message", "finished", "ended"], signals
    assert texts(signals, "status_message") == [
        "Подготовка и проверка проекта…", "Сборка prog1.py…", "Подключение успешно.",
        "Идёт загрузка проекта.", "Загрузка прошла успешно, проект запущен."]
    assert texts(signals, "deploy_block_count") == [2]

    status, out, _ = sh(lab, device, "stat -c '%U %G %a %n' " + " ".join(FILES))
    assert status == 0
    owners = [line.split(" ", 3) for line in out.splitlines()]
    assert [o[:3] for o in owners] == [["root", "root", "644"]] * 4 + [["root", "root", "600"]] * 2
    # A token of this deployment's own: 64 hexadecimal digits, new with every deployment.
    token = sh(lab, device, "cat " + FILES[5])[1]
    assert re.fullmatch(r"[0-9a-f]{64}\n", token), token
    assert token != device.get("last_token")
    device["last_token"] = token
    expected = tool.local({"op": "texts", "home": device["accounts"][login]["home"]})
    assert sh(lab, device, "cat /etc/systemd/system/orv_prog1.service")[1] == expected["unit"]
    assert sh(lab, device, "cat /etc/systemd/system/orv_prog1.service.d/98-pythonpath.conf")[
        1] == expected["drop_in"]
    assert sh(lab, device, "cat /com/programms/orvs_deploy_verify.py")[1] == expected["verify"]
    assert sh(lab, device, "systemctl is-enabled orv_prog1.service; "
                           "systemctl is-active orv_prog1.service")[1].split() == [
        "enabled", "active"]
    pid = main_pid(lab, device)
    assert pid not in ("", "0", before)
    assert wait_for(lambda: "[ORVS] prog1 __main__ starting" in sh(
        lab, device, "journalctl -u orv_prog1.service _PID=%s --no-pager" % pid)[1])
    # The player listens on the device's loopback only.
    assert wait_for(lambda: ":9799" in sh(lab, device, "ss -Htln")[1])
    listening = [line.split()[3] for line in sh(lab, device, "ss -Htln")[1].splitlines()
                 if line.split()[3].endswith(":9799")]
    assert listening == ["127.0.0.1:9799"]
    # Nothing left in the temporary folder, no half-installed file anywhere.
    assert sh(lab, device, "ls -A /tmp | grep orvs_ ; true")[1] == ""
    assert sh(lab, device, "find /com/programms /etc/systemd/system -name '*.orvs-new'")[1] == ""

    # The verify script, as a person runs it on the device.
    verify = "cd /com/programms && python3 orvs_deploy_verify.py"
    status, out, _ = sh(lab, device, verify)
    assert status == 0 and out.splitlines()[-1] == "[ORVS verify] Маркер автономного рантайма: OK."

    # The read-back gives what the open project compares with.
    read = read_back(device, login)
    local = tool.local({"op": "snapshot", "project": project(title="Quiet " + login)})
    assert names(read) == ["snapshot_ready", "ended"]
    assert texts(read, "snapshot_ready") == [local]
    assert local["pairs"] == [["quiet", "Quiet " + login], ["start", "Start"]]
    # Nor on the device: not in the installed files, the journal or the login's traces.
    assert sh(lab, device, "grep -rlF -- %s /com /etc/systemd/system /tmp; "
                           "journalctl --no-pager | grep -cF -- %s; true"
              % ((shlex.quote(DISTINCTIVE),) * 2))[1].split() == ["0"]
    for name in os.listdir(device["log_dir"]):
        with open(os.path.join(device["log_dir"], name), "rb") as handle:
            assert DISTINCTIVE.encode() not in handle.read()


def test_verify_script_outcomes_on_the_device(lab, device):
    # After a deployment: exit 2 for a prog1.py without the engine marker, 1 without prog1.py.
    if sh(lab, device, "test -f /com/programms/orvs_deploy_verify.py")[0] != 0:
        pytest.skip("needs the deployment test before it")
    status, out, _ = sh(lab, device, "cd /tmp && mkdir -p v && cp /com/programms/orvs_deploy_verify.py v/ "
                                     "&& python3 v/orvs_deploy_verify.py")
    assert status == 1 and out.splitlines()[-1] == "[ORVS verify] Файл prog1.py: не найден"
    status, out, _ = sh(lab, device, "cd /tmp && echo 'print(1)' > v/prog1.py && "
                                     "python3 v/orvs_deploy_verify.py; s=$?; rm -rf v; exit $s")
    assert status == 2 and "без встроенного рантайма" in out


def test_failures_before_any_upload_and_at_the_first_sudo_command(lab, device):
    sh(lab, device, "rm -rf /com/programms/prog1.py")
    novenv = deploy(device, "novenv", project=project())
    failure = texts(novenv, "failed")
    assert len(failure) == 1 and failure[0].startswith(
        "На устройстве нет исполняемого интерпретатора /home/novenv/py_envs/bin/python3 "
        "(systemd 203/EXEC).")
    assert "pip install tinydb" in failure[0]
    assert texts(novenv, "log_message")[0] == "Ошибка выгрузки: " + failure[0]
    assert "Идёт загрузка проекта." not in texts(novenv, "status_message")
    assert sh(lab, device, "ls -A /tmp | grep orvs_ ; true")[1] == ""
    english = texts(deploy(device, "novenv", project=project(), language="en"), "failed")
    assert len(english) == 1 and english[0].startswith(
        "The device has no executable interpreter /home/novenv/py_envs/bin/python3 "
        "(systemd 203/EXEC). Create the environment: python3 -m venv ~/py_envs"), english

    nosudo = deploy(device, "nosudo", project=project())
    failure = texts(nosudo, "failed")
    assert len(failure) == 1 and failure[0].startswith("Команда завершилась с ошибкой (1): ")
    assert "sudo" in failure[0]
    logs = texts(nosudo, "log_message")
    assert logs[0] == "Ошибка выгрузки: " + failure[0]
    assert any(line.startswith("  exec: sudo mkdir -p /com/programms") for line in logs)
    english = texts(deploy(device, "nosudo", project=project(), language="en"), "failed")
    assert len(english) == 1 and english[0].startswith("Command failed (1): "), english
    assert sh(lab, device, "test -e /com/programms/prog1.py")[0] != 0
    assert sh(lab, device, "ls -A /tmp | grep orvs_ ; true")[1] == ""


def test_a_failing_install_command_reports_its_own_status_and_output(lab, device):
    # A file where the drop-in folder belongs: the steps before it are done, none after it.
    drop_in = "/etc/systemd/system/orv_prog1.service.d"
    assert sh(lab, device, "rm -rf %s && echo x > %s" % (drop_in, drop_in))[0] == 0
    try:
        signals = deploy(device, "orv", script="import time\n# blocked\ntime.sleep(100000)\n")
        on_device = sh(lab, device, "cat /com/programms/prog1.py")[1]
    finally:
        sh(lab, device, "rm -f %s" % drop_in)
    failure = texts(signals, "failed")
    assert len(failure) == 1 and failure[0].startswith(
        "Команда завершилась с ошибкой (1): mkdir: "), failure
    assert "File exists" in failure[0] and "\n" not in failure[0]
    logs = texts(signals, "log_message")
    assert logs[0] == "Ошибка выгрузки: " + failure[0]
    assert "  exec: sudo sh -c (8 commands) → exit 1" in logs, logs
    steps = [line for line in logs
             if line.startswith("  exec: sudo ") and not line.startswith("  exec: sudo sh -c")]
    assert steps[-1] == "  exec: sudo mkdir -p %s → exit 1" % drop_in, logs
    assert all(line.endswith("→ exit 0") for line in steps[:-1]) and len(steps) == 6, logs
    assert not any("daemon-reload" in line or "systemctl start" in line for line in logs)
    assert on_device == "import time\n# blocked\ntime.sleep(100000)\n"
    assert sh(lab, device, "ls -A /tmp | grep orvs_ ; true")[1] == ""


def test_a_project_that_does_not_validate_gives_only_the_report(device):
    bad = project()
    bad["links"].append(link("bad", "ghost", "out_1", "quiet", "in_1"))
    signals = deploy(device, "orv", project=bad)
    assert names(signals) == ["status_message", "failed", "ended"], signals
    assert texts(signals, "failed")[0].startswith(
        "Ошибки:\n- Связь bad: источник не найден (ghost).")


def test_module_instances_give_the_summary_and_the_expanded_count(device):
    with open(os.path.join(os.environ["ORVS_FIXTURES_DIR"], "validation_cases.json")) as handle:
        fixture = json.load(handle)
    case = [c for c in fixture["cases"] if c["name"] == "deploy: clean project with one instance"][0]
    modules = {"Pump": {"project": fixture["modules"]["Pump"]}}
    with_module = dict(case["project"], name="Modules")
    expanded = tool.local({"op": "snapshot", "project": with_module, "modules": modules})
    assert expanded["block_count"] > len(with_module["nodes"])
    signals = deploy(device, "orv", project=with_module, modules=modules)
    assert names(signals)[-2:] == ["finished", "ended"], signals
    assert texts(signals, "log_message") == [
        "Деплой: модулей 1, блоков на схеме 2, в prog1 после развёртывания %d."
        % expanded["block_count"]]
    assert texts(signals, "deploy_block_count") == [expanded["block_count"]]
    read = read_back(device, "orv")
    assert texts(read, "snapshot_ready") == [expanded]


def test_a_script_that_does_not_compile_is_never_sent(lab, device):
    marker = "never_sent_%d" % os.getpid()
    signals = deploy(device, "orv", script="x = 1\n# %s\ndef broken(:\n" % marker,
                     language=" EN ")
    failure = texts(signals, "failed")
    assert failure == ["prog1.py does not compile (line 3): invalid syntax"] or failure[
        0].startswith("prog1.py does not compile (line 3): "), failure
    assert texts(signals, "log_message")[0] == "Deploy error: " + failure[0]
    assert "status_message" not in names(signals)
    assert sh(lab, device, "grep -rl %s /tmp /com 2>/dev/null; true" % marker)[1] == ""


def test_a_full_temporary_folder_fails_the_upload_with_its_label(lab, device):
    assert sh(lab, device, "mount -t tmpfs -o size=1m tmpfs /tmp")[0] == 0
    try:
        big = "# " + "x" * (3 * 1024 * 1024) + "\n"
        signals = deploy(device, "orv", script=big)
    finally:
        sh(lab, device, "umount /tmp")
    logs = texts(signals, "log_message")
    assert logs[0].startswith("Ошибка выгрузки: SFTP (prog1.py) — передача файла не удалась: "), logs
    assert len(texts(signals, "failed")) == 1
    assert logs[1] == "Ошибка выгрузки: " + texts(signals, "failed")[0]


def test_redeployment_over_a_running_service_starts_the_new_project(lab, device):
    first = deploy(device, "orv", project=project(name="First"))
    assert names(first)[-2:] == ["finished", "ended"], first
    old = main_pid(lab, device)
    second = deploy(device, "orv", project=project(name="Second", title="Renamed"))
    assert names(second)[-2:] == ["finished", "ended"], second
    new = main_pid(lab, device)
    assert new not in ("", "0", old)
    read = read_back(device, "orv")
    snapshot = texts(read, "snapshot_ready")[0]
    assert snapshot["project_name"] == "Second"
    assert ["quiet", "Renamed"] in snapshot["pairs"]


def test_read_back_failures(lab, device):
    saved = "/root/prog1.saved"
    sh(lab, device, "mv /com/programms/prog1.py %s 2>/dev/null; true" % saved)
    try:
        # Each in the interface's language.
        cases = [("rm -f /com/programms/prog1.py", "На устройстве нет /com/programms/prog1.py",
                  "The device has no /com/programms/prog1.py"),
                 ("printf ' \\n\\t' > /com/programms/prog1.py",
                  "Файл /com/programms/prog1.py пуст", "The file /com/programms/prog1.py is empty"),
                 ("echo 'print(1)' > /com/programms/prog1.py",
                  "prog1.py не содержит встроенного проекта ORVS-L",
                  "prog1.py holds no embedded ORVS-L project")]
        for command, ru, en in cases:
            sh(lab, device, command)
            for language, message in (("ru", ru), ("en", en)):
                signals = read_back(device, "root", language)
                assert names(signals) == ["failed", "ended"], signals
                assert texts(signals, "failed") == [message]
    finally:
        sh(lab, device, "mv %s /com/programms/prog1.py 2>/dev/null; true" % saved)


def put_file(lab, device, path, text):
    status, _, err = lab.exec(device["name"], ["sh", "-c", 'cat > "$0" && chmod 755 "$0"', path],
                              stdin=text.encode())
    assert status == 0, err


def env_site_packages(lab, device, login):
    home = device["accounts"][login]["home"]
    return sh(lab, device, "ls -d %s/py_envs/lib/python3*/site-packages" % home)[1].strip()


RECORDING_PIP = '#!/bin/sh\nprintf "%%s\\n" "$@" > "$HOME/pip-record"\n%s\n'
# A pip that never ends, with its process id for the clean-up.
HANGING_PIP = 'echo $$ > "$HOME/pip-pid"; exec sleep 600'
STORE_STEP_DEADLINE_MS = 3000
STORE_STEP_TIMED_OUT = ("Установка хранилища документов не завершилась за 3 с и прервана; "
                        "выгрузка продолжается без неё.")


@pytest.mark.parametrize("importable, pip_end, runs", [
    (True, "exit 0", False),        # the store is there: no pip
    (False, "exit 0", True),        # missing: the pinned release, bounded in time
    (False, None, False),           # missing and no pip: skipped
    (False, "exit 1", True),        # pip fails: the deployment is done all the same
    (False, HANGING_PIP, True),     # pip hangs: its deadline ends that step alone
])
def test_the_store_step_installs_the_pinned_release_only_when_it_is_missing(
        lab, device, importable, pip_end, runs):
    home = device["accounts"]["orv"]["home"]
    pip = home + "/py_envs/bin/pip"
    hidden = env_site_packages(lab, device, "orv") + "/tinydb"
    assert sh(lab, device, "rm -f %s/pip-record; mv %s %s.saved 2>/dev/null; true"
              % (home, pip, pip))[0] == 0
    if pip_end is not None:
        put_file(lab, device, pip, RECORDING_PIP % pip_end)
    if not importable:
        assert sh(lab, device, "mkdir -p " + hidden)[0] == 0
        put_file(lab, device, hidden + "/__init__.py", "raise ImportError('hidden')\n")
    tag = "store step %s" % time.monotonic()
    before = main_pid(lab, device)
    timed_out = pip_end == HANGING_PIP
    # Only the pip that hangs meets the short deadline; the others end long before the usual one.
    deadline = {"store_step_timeout_ms": STORE_STEP_DEADLINE_MS} if timed_out else {}
    try:
        signals = deploy(device, "orv", script="import time\n# %s\ntime.sleep(100000)\n" % tag,
                         **deadline)
        record = sh(lab, device, "cat %s/pip-record 2>/dev/null; true" % home)[1].split("\n")
    finally:
        sh(lab, device, "test ! -f {h}/pip-pid || kill $(cat {h}/pip-pid); "
                        "rm -rf {hidden} {h}/pip-record {h}/pip-pid; rm -f {pip}; "
                        "mv {pip}.saved {pip} 2>/dev/null; true".format(h=home, hidden=hidden,
                                                                       pip=pip))
    assert names(signals)[-2:] == ["finished", "ended"], signals
    if runs:
        assert record[:-1] == ["install", "-q", "--disable-pip-version-check", "--timeout", "20",
                               "--retries", "2", "tinydb==3.15.2"]
    else:
        assert record == [""]
    assert texts(signals, "log_message") == ([STORE_STEP_TIMED_OUT] if timed_out else [])
    # Stopped, enabled and started after the store step, whatever it did.
    assert sh(lab, device, "systemctl is-enabled orv_prog1.service; "
                           "systemctl is-active orv_prog1.service")[1].split() == [
        "enabled", "active"]
    assert main_pid(lab, device) not in ("", "0", before)
    assert tag in sh(lab, device, "cat /com/programms/prog1.py")[1]
    assert sh(lab, device, "ls -d /tmp/orvs_deploy.* 2>/dev/null; true")[1] == ""


def test_a_project_whose_graph_ends_is_started_again_ten_seconds_later(lab, device):
    ends = project(name="Ends")
    ends["nodes"][1]["code"] = "ctx.log('once')\n"
    since = sh(lab, device, "date +%s")[1].strip()
    signals = deploy(device, "orv", project=ends)
    assert names(signals)[-2:] == ["finished", "ended"], signals

    def starts():
        out = sh(lab, device, "journalctl -u orv_prog1.service -o short-unix --no-pager "
                              "--since @%s | grep 'prog1 __main__ starting'; true" % since)[1]
        return [float(line.split()[0]) for line in out.splitlines()]
    assert wait_for(lambda: len(starts()) >= 2, seconds=90), starts()
    first, second = starts()[:2]
    assert second - first >= 9.5


# Cuts the deploying login's connection when the command matches the pattern planted in
# /run/orvs-cut (once); an install that is cut leaves half a file under its temporary name.
CUT_WRAPPER = r'''#!/bin/sh
name=$(basename "$0")
pattern=$(cat /run/orvs-cut 2>/dev/null)
if [ -n "$pattern" ]; then
    case "$name $*" in
    *"$pattern"*)
        rm -f /run/orvs-cut
        if [ "$name" = install ]; then
            for last; do :; done
            printf 'print("half' > "$last"
        fi
        pkill -KILL -f '^sshd: orv'
        sleep 5
        exit 1;;
    esac
fi
exec /usr/bin/"$name" "$@"
'''


def script_text(tag):
    return "import time\n# %s\n%stime.sleep(100000)\n" % (tag, ("# %s padding\n" % tag) * 20000)


# (the command cut, the script prog1.py then holds: the one before or the one deployed)
CUT_STEPS = [
    ("/prog1.py /com/programms/prog1.py.orvs-new", "before"),
    ("mv -f /com/programms/prog1.py.orvs-new", "before"),
    ("orv_prog1.service /etc/systemd/system/orv_prog1.service.orvs-new", "deployed"),
    ("mv -f /etc/systemd/system/orv_prog1.service.d/98-pythonpath.conf.orvs-new", "deployed"),
    ("systemctl daemon-reload", "deployed"),
    ("systemctl start orv_prog1.service", "deployed"),
]


def test_a_connection_cut_in_an_install_step_never_leaves_a_truncated_script(lab, device):
    scripts = [script_text("first"), script_text("second")]
    for name in ("install", "mv", "systemctl"):
        put_file(lab, device, "/usr/local/bin/" + name, CUT_WRAPPER)
    try:
        assert names(deploy(device, "orv", script=scripts[0]))[-2:] == ["finished", "ended"]
        current = 0
        for pattern, holds in CUT_STEPS:
            other = 1 - current
            sh(lab, device, "printf %%s %s > /run/orvs-cut" % shlex.quote(pattern))
            cut = deploy(device, "orv", script=scripts[other])
            assert "finished" not in names(cut) and len(texts(cut, "failed")) == 1, (pattern, cut)
            assert sh(lab, device, "test -e /run/orvs-cut")[0] != 0, pattern  # it was reached
            on_device = sh(lab, device, "cat /com/programms/prog1.py")[1]
            assert on_device == scripts[current if holds == "before" else other], pattern
            # The next deployment goes through and leaves no temporary name behind.
            assert names(deploy(device, "orv", script=scripts[other]))[-2:] == [
                "finished", "ended"], pattern
            assert sh(lab, device, "find /com/programms /etc/systemd/system "
                                   "-name '*.orvs-new'")[1] == "", pattern
            assert sh(lab, device, "cat /com/programms/prog1.py")[1] == scripts[other]
            current = other
    finally:
        sh(lab, device, "rm -f /run/orvs-cut /usr/local/bin/install /usr/local/bin/mv "
                        "/usr/local/bin/systemctl; rm -rf /tmp/orvs_deploy.*")


TICK_CODE = """
count = [0]
async def tick():
    count[0] += 1
    ctx.log('tick %d' % count[0])
await repeat(0.02, tick)
"""


def test_the_file_log_writes_on_after_its_file_is_deleted_and_cleared(lab, device):
    ticking = project(name="Ticks")
    ticking["nodes"][1]["code"] = TICK_CODE
    assert names(deploy(device, "orv", project=ticking))[-2:] == ["finished", "ended"]
    name = "orvs_%s.log" % sh(lab, device, "date +%F")[1].strip()
    path = "/com/programms/logs/" + name

    def ticks():
        text = sh(lab, device, "cat %s 2>/dev/null; true" % path)[1]
        return [int(m) for m in re.findall(r" tick (\d+)$", text, re.M)]

    def journal_ticks_after(moment):
        out = sh(lab, device, "journalctl -u orv_prog1.service -o short-unix --no-pager "
                              "--since @%d | grep ' tick '; true" % int(moment))[1]
        return [int(line.rsplit(" ", 1)[1]) for line in out.splitlines()
                if float(line.split()[0]) >= moment]

    assert wait_for(lambda: len(ticks()) > 20)
    login = {"host": device["address"], "port": 22, "login": "orv",
             "password": device["accounts"]["orv"]["password"],
             "known_hosts_dir": device["known_dir"]}
    for request in ({"worker": "log_delete", "file": name}, {"worker": "log_clear"}):
        request.update(login)
        signals, _ = tool.worker(request)
        assert names(signals) == ["finished", "ended"], signals
        done = time.time()
        # The journal has every line, timed: those of a second after the removal have come.
        assert wait_for(lambda: journal_ticks_after(done + 1.0)), request["worker"]
        after = journal_ticks_after(done + 1.0)
        # The player writes on into a new file of that name, which holds them all, with no line
        # missing in between.
        assert wait_for(lambda: ticks() and ticks()[-1] >= after[0]), (request["worker"], after[0])
        got = ticks()
        assert got == list(range(got[0], got[0] + len(got))), request["worker"]
        assert got[0] <= after[0], (request["worker"], got[0], after[0])


def test_a_console_line_reaches_the_journal_once(lab, device):
    tag = "journal once %d" % int(time.monotonic() * 1000)
    once = project(name="Once")
    once["nodes"][1]["code"] = ("ctx.log(%r)\nctx.log(%r)\nawait repeat(1.0, wait)\n"
                                % (tag, "after " + tag))
    assert names(deploy(device, "orv", project=once))[-2:] == ["finished", "ended"]

    def journal():
        return sh(lab, device, "journalctl -u orv_prog1.service -o cat --no-pager")[1]
    assert wait_for(lambda: ("after " + tag) in journal())
    assert journal().splitlines().count("[Quiet] " + tag) == 1


# Shell lines that write a hostile prog1.py on the device: a header whose Base64 carries a
# project of countless empty blocks, of too many values, of too deep a nesting.
EMPTY_BLOCKS = ("{ printf '_ORVS_PROJECT_B64 = \"'; { printf '{\"nodes\": ['; "
                "yes '{},' | tr -d '\\n' | head -c %d; printf '{}]}'; } | base64 -w0; "
                "printf '\"\\n'; } > /com/programms/prog1.py")
EMBEDDED = ("python3 -c 'import base64, sys; sys.stdout.write(\"_ORVS_PROJECT_B64 = \\\"\" + "
            "base64.b64encode(sys.stdin.buffer.read()).decode() + \"\\\"\\n\")' "
            "> /com/programms/prog1.py")


@pytest.mark.parametrize("write, message", [
    # 180 MB: refused once the read passes 64 MiB
    (EMPTY_BLOCKS % (3 * 45000000), "Файл /com/programms/prog1.py больше 67108864 байт"),
    # 60 MB, 15 million blocks: refused at the 50,001st
    (EMPTY_BLOCKS % (3 * 15000000), "встроенный проект: больше 50000 блоков"),
    ("{ printf '{\"nodes\": [{\"id\": \"a\", \"params\": ['; yes '0,' | tr -d '\\n' | "
     "head -c 10000000; printf '0]}]}'; } | " + EMBEDDED,
     "встроенный проект: больше 4000000 имён и значений JSON"),
    ("python3 -c 'print(\"{\\\"nodes\\\": [{\\\"id\\\": 1, \\\"params\\\": \" + \"[\" * 600 + "
     "\"]\" * 600 + \"}]}\")' | " + EMBEDDED,
     "встроенный проект: неверный JSON: nesting deeper than 512 levels"),
], ids=["180 MB", "15 M blocks", "5 M values", "600 levels"])
def test_a_hostile_script_is_refused_in_bounded_time_and_memory(lab, device, write, message):
    saved = "/root/prog1.saved"
    sh(lab, device, "mv /com/programms/prog1.py %s 2>/dev/null; true" % saved)
    try:
        status, _, err = sh(lab, device, write, timeout=120)
        assert status == 0, err
        started = time.monotonic()
        signals, _, peak_kib = tool.worker_with_peak(
            {"worker": "readback", "host": device["address"], "port": 22, "login": "root",
             "password": device["accounts"]["root"]["password"],
             "known_hosts_dir": device["known_dir"]}, timeout=120)
        # The refusal comes within the read's own deadline (30 s plus 1 s per MiB of the 64 MiB
        # it may read); how fast it comes on a quiet machine is bench/device_hostile's figure.
        assert time.monotonic() - started < 30 + 64 + LIMIT_ROOM
        assert names(signals) == ["failed", "ended"], signals
        assert texts(signals, "failed") == [message]
        assert peak_kib < 200 * 1024
    finally:
        sh(lab, device, "rm -f /com/programms/prog1.py; mv %s /com/programms/prog1.py "
                        "2>/dev/null; true" % saved)
