"""Serial client: name and line-setting tables, error classes, and real ports on socat pty pairs
whose far end the test drives with pyserial."""
import asyncio
import errno
import logging
import shutil
import tempfile
import time

import pytest

from _net_support import Collector, PtyPair, messages, run, until
from orvs_app.io import orvs_net
from orvs_app.io.orvs_net import SerialClient, resolve_linux_com_device

serial = pytest.importorskip("serial", reason="Debian package python3-serial")


@pytest.mark.parametrize("name, path", [
    ("com3", "/dev/com3"), ("COM3", "/dev/com3"), ("com 3", "/dev/com3"), (" Com12 ", "/dev/com12"),
    ("/dev/ttyS1", "/dev/ttyS1"), ("ttyUSB0", "ttyUSB0"), ("", "/dev/com1"), (None, "/dev/com1"),
    ("comX", "comX"),
])
def test_device_names(name, path):
    assert resolve_linux_com_device(name) == path


# (data bits, parity, stop bits) given -> what the port is opened with
LINE_SETTINGS = [
    ((8, "N", "1"), (8, "N", 1)),
    ((7, "E", "2"), (7, "E", 2)),
    ((5, "odd", "1.5"), (5, "O", 1.5)),
    ((6, " Mark ", "one_point_five"), (6, "M", 1.5)),
    (("7", "space", "two"), (7, "S", 2)),
    ((9, "x", "3"), (8, "N", 1)),
    (("bad", "", ""), (8, "N", 1)),
    ((4, "none", "2.0"), (8, "N", 2)),
    ((8.0, "0", "one"), (8, "N", 1)),
]


def test_line_settings_reach_the_port_exclusively(monkeypatch, tmp_path):
    """A pty refuses some settings (even parity), so a recording port stands in for pyserial's."""
    opened = []

    class RecordingPort:
        def __init__(self, **kwargs):
            opened.append(kwargs)
            self.is_open = True

    monkeypatch.setattr(serial, "Serial", RecordingPort)
    device = tmp_path / "ttyFAKE"
    device.write_bytes(b"")
    for (bits, parity, stop), _ in LINE_SETTINGS:
        client = SerialClient(str(device), baud_rate=57600, data_bits=bits, parity=parity,
                              stop_bits=stop)
        client._open_serial_port()
    assert opened == [
        dict(port=str(device), baudrate=57600, bytesize=bits, parity=parity, stopbits=stop,
             timeout=0.05, exclusive=True)
        for _, (bits, parity, stop) in LINE_SETTINGS
    ]


def test_client_defaults_and_reconnect_pause():
    client = SerialClient("COM2", reconnect_interval=0.1)
    assert (client.device, client.host, client.port) == ("/dev/com2", "/dev/com2", 0)
    assert (client.baud_rate, client.data_bits, client.parity, client.stop_bits) == (
        115200, 8, "N", "1")
    assert client._reconnect_delay() == 0.2
    assert SerialClient("x", parity="", stop_bits="")._reconnect_delay() == 5.0


ERROR_CLASSES = [
    (OSError(errno.EBUSY, "x"), True, False),
    (OSError(errno.EACCES, "x"), True, False),
    (OSError(errno.EAGAIN, "Could not exclusively lock port"), True, False),
    (OSError(errno.ENODEV, "x"), True, True),
    (OSError(errno.ENOENT, "could not open port /dev/com9: No such file"), False, True),
    (OSError(errno.ENXIO, "x"), False, True),
    (OSError("port busy, no number"), False, False),
    (RuntimeError("Device busy"), True, False),
    (RuntimeError("Access denied"), True, False),
    (RuntimeError("device offline: /dev/com1 not found"), False, True),
    (RuntimeError("something else"), False, False),
]


@pytest.mark.parametrize("exc, busy, offline", ERROR_CLASSES)
def test_error_classes(exc, busy, offline):
    assert orvs_net._serial_error_is_port_busy(exc) is busy
    assert orvs_net._serial_error_is_offline(exc) is offline


@pytest.fixture
def pty_pair():
    folder = tempfile.mkdtemp(prefix="orvs-pty-")
    pair = PtyPair(folder).start()
    yield pair
    pair.stop()
    shutil.rmtree(folder, ignore_errors=True)


async def read_far(port, count, timeout=5.0):
    deadline = time.monotonic() + timeout
    data = b""
    while len(data) < count and time.monotonic() < deadline:
        data += await asyncio.get_running_loop().run_in_executor(None, port.read, count - len(data))
    return data


def test_send_and_burst_over_a_pty(pty_pair, caplog):
    caplog.set_level(logging.INFO, logger="orvs.net")

    async def scenario():
        client = SerialClient(pty_pair.device, reconnect_interval=0.2)
        got = Collector(client)
        await client.send("AT")  # not open yet: dropped with a line
        task = asyncio.ensure_future(client.connect())
        await until(lambda: client.connection_alive)
        far = pty_pair.far_end()
        await client.send("AT", 13)
        at = await read_far(far, 3)
        with pytest.raises(TypeError, match="Неподдерживаемый тип"):
            await client.send(b"no", 1.5)
        burst = bytes(range(32, 127)) * 108  # 10 260 bytes
        far.write(burst)
        await until(lambda: sum(map(len, got.items)) >= len(burst))
        leftover = await read_far(far, 1, timeout=0.2)
        far.close()
        await client.disconnect()
        await asyncio.wait_for(task, 5)
        return at, got.items, leftover

    at, chunks, leftover = run(scenario)
    assert at == bytes.fromhex("41540d")
    assert leftover == b""  # the refused send wrote nothing
    assert "".join(chunks).encode() == bytes(range(32, 127)) * 108
    assert len(chunks) >= 3 and max(map(len, chunks)) <= 4096
    assert len(messages(caplog, "COM: порт не открыт, отправка отменена")) == 1


def test_second_client_on_one_device_reports_port_busy(pty_pair, caplog):
    caplog.set_level(logging.INFO, logger="orvs.net")

    async def scenario():
        first = SerialClient(pty_pair.device, reconnect_interval=0.2)
        first_task = asyncio.ensure_future(first.connect())
        await until(lambda: first.connection_alive)
        second = SerialClient(pty_pair.device, reconnect_interval=0.2)
        second_task = asyncio.ensure_future(second.connect())
        await until(lambda: len(messages(caplog, "COM: порт занят")) >= 2)
        second_state = (second.connected, second.last_error)
        far = pty_pair.far_end()
        await first.send("ok")
        still = await read_far(far, 2)
        far.close()
        for client, task in ((second, second_task), (first, first_task)):
            await client.disconnect()
            await asyncio.wait_for(task, 5)
        return second_state, still

    (connected, error), still = run(scenario)
    assert not connected and error.startswith("SerialException: port busy: " + pty_pair.device)
    assert still == b"ok"


def test_unplug_is_noticed_within_a_second_and_replug_reopens(pty_pair, caplog):
    caplog.set_level(logging.INFO, logger="orvs.net")

    async def scenario():
        client = SerialClient(pty_pair.device, reconnect_interval=0.1)
        got = Collector(client)
        task = asyncio.ensure_future(client.connect())
        await until(lambda: client.connection_alive)
        pty_pair.stop()
        unplugged = time.monotonic()
        await until(lambda: not client.connected, timeout=5)
        noticed = time.monotonic() - unplugged
        error = client.last_error
        await asyncio.sleep(0.7)
        offline_lines = len(messages(caplog, "COM: устройство offline"))
        pty_pair.start()
        await until(lambda: client.connection_alive, timeout=5)
        far = pty_pair.far_end()
        far.write(b"back")
        await until(lambda: "".join(got.items) == "back")
        far.close()
        await client.disconnect()
        await asyncio.wait_for(task, 5)
        return noticed, error, offline_lines, got.items

    noticed, error, offline_lines, items = run(scenario)
    assert noticed < 1.5
    # the read fails before the health check looks: the line of a failed read, a serial
    # error's or (when the device file has gone first) an operating-system error's
    lead = "COM: сброс" if error.startswith("SerialException: ") else "COM: offline/сброс"
    assert error.startswith(("SerialException: ", "OSError: device offline: "))
    assert messages(caplog, "сброс " + pty_pair.device) == [
        "%s %s — %s, переподключение" % (lead, pty_pair.device, error)]
    assert offline_lines >= 2  # retried at every 0.2 s pause while the device was missing
    assert "".join(items) == "back"
