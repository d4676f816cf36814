"""The device blocks of the ORV family that the engine runs itself: the wall switch (JSON messages
in and out, per-button timers), the relay board (GPIO value files) and the infrared board (a
serial line at 57600 8N1).

The relay and infrared blocks read their `enable` input themselves, so the engine lets them
execute whatever its value. File access of the relay board runs in the loop's default executor;
a value file is read a few bytes at most and opened without blocking, so that a path naming a
big file, a device or a pipe can neither exhaust memory nor hang the run.
"""
from __future__ import annotations

import asyncio
import json
import math
import os
import time

from orvs_app.blocks.enable import logic_enable_on
from orvs_app.core.log_category import LogCategory
from orvs_app.core.runtime_extensions import (
    RuntimeStopped,
    register_builtin_block,
    register_run_start_hook,
)
from orvs_app.io import orvs_net
from orvs_app.io.orvs_net.base import best_effort
from orvs_app.models.text import text_form

ORV_SWT_BUTTONS = 6
ORV_SWT_LEDS = 7
ORV_SWT_LED_KEEP = 5
_ORV_SWT_LED_COMMANDS = (0, 1, 2, ORV_SWT_LED_KEEP)

RELAY_ORVIC_DEFAULT_PATHS = ("/sys/class/gpio/gpio65/value", "/sys/class/gpio/gpio66/value")
_RELAY_ORVIC_INPUTS = ("relay1_set", "relay2_set")
_RELAY_ORVIC_OUTPUTS = ("relay1_fb", "relay2_fb")
# a value file holds one character; more is never read
_RELAY_ORVIC_READ_LIMIT = 16
_RELAY_ORVIC_OFF_TEXTS = ("0", "no", "off", "false")

IR_ORVIC_BAUD_RATE = 57600
IR_ORVIC_DEFAULT_PORT = "com5"
_IR_ORVIC_LINE = (8, "N", "1")
# how long the code that opens the line waits for it before it is dropped
_IR_ORVIC_OPEN_WAIT_SEC = 1.0
_IR_ORVIC_OPEN_POLL_SEC = 0.02


def _device_number(value):
    """A value read as a number through its text, or None when it does not read as a finite
    one."""
    if value is None:
        return None
    if isinstance(value, (bytes, bytearray)):
        value = bytes(value).decode("utf-8", "replace")
    try:
        number = float(text_form(value).strip())
    except (TypeError, ValueError, OverflowError):
        return None
    return number if math.isfinite(number) else None


def _device_param_number(node, key, default):
    number = _device_number((node.params or {}).get(key))
    return default if number is None else number


def _device_log(parts, node, message, category):
    parts.graph.logger("[%s] %s" % (node.title, message), category)


def _dispatch_device_output(parts, node, port, value, test_mode, stack, chain_steps):
    """Sets one output of a device block and sends it downstream at once."""
    state = parts.graph.node_state(node.id)
    outputs = dict(state.get("outputs") or {})
    outputs[port] = value
    parts.router.dispatch_output_ports(node, outputs, {port}, test_mode, stack, chain_steps)


# ----- wall switch ------------------------------------------------------------------------

def _orv_swt_coerce_led_cmd(value):
    number = None if isinstance(value, bool) else _device_number(value)
    if number is None:
        return ORV_SWT_LED_KEEP
    command = int(number)
    return command if command in _ORV_SWT_LED_COMMANDS else ORV_SWT_LED_KEEP


def _orv_swt_entry_pressed(entry):
    if isinstance(entry, bool):
        return entry
    if isinstance(entry, (int, float)):
        return math.isfinite(entry) and int(entry) != 0
    if isinstance(entry, str):
        number = _device_number(entry)
        return number is not None and int(number) != 0
    return False


def _orv_swt_button_levels(message):
    """The six button levels of a "statusButton" message, or None for anything else."""
    if isinstance(message, (bytes, bytearray)):
        message = bytes(message).decode("utf-8", "replace")
    if not isinstance(message, str):
        return None
    try:
        parsed = json.loads(message.strip())
    except (ValueError, RecursionError):
        return None
    if not isinstance(parsed, dict) or parsed.get("type") != "statusButton":
        return None
    status = parsed.get("status")
    if not isinstance(status, list) or len(status) < ORV_SWT_BUTTONS:
        return None
    return [1 if _orv_swt_entry_pressed(entry) else 0 for entry in status[:ORV_SWT_BUTTONS]]


def _orv_swt_state_lists(state):
    for key, size, fill in (("swt_btn_levels", ORV_SWT_BUTTONS, 0),
                            ("swt_led_cmd", ORV_SWT_LEDS, ORV_SWT_LED_KEEP),
                            ("swt_long_tasks", ORV_SWT_BUTTONS, None),
                            ("swt_short_tasks", ORV_SWT_BUTTONS, None),
                            ("swt_long_fired", ORV_SWT_BUTTONS, False),
                            ("swt_short_arm", ORV_SWT_BUTTONS, False)):
        if not isinstance(state.get(key), list) or len(state[key]) != size:
            state[key] = [fill] * size


def _orv_swt_cancel_task(state, key, index):
    slots = state.get(key)
    if not slots:
        return
    task, slots[index] = slots[index], None
    if task is not None and not task.done():
        task.cancel()


def _orv_swt_cancel_long_task(state, index):
    _orv_swt_cancel_task(state, "swt_long_tasks", index)


def _orv_swt_cancel_short_task(state, index):
    _orv_swt_cancel_task(state, "swt_short_tasks", index)


def _orv_swt_clear_slot(state, key, index, task):
    slots = state.get(key)
    if slots and slots[index] is task:
        slots[index] = None


async def _orv_swt_long_press_task(parts, node, index, threshold_sec, test_mode, stack,
                                   chain_steps):
    task = asyncio.current_task()
    state = parts.graph.node_states.get(node.id)
    try:
        try:
            await parts.scheduler.sleep_interruptible(threshold_sec)
        except RuntimeStopped:
            return
        state = parts.graph.node_states.get(node.id)
        if not state or state["swt_btn_levels"][index] != 1 or state["swt_long_fired"][index]:
            return
        state["swt_long_fired"][index] = True
        state["swt_short_arm"][index] = False
        _dispatch_device_output(parts, node, "long_%d" % (index + 1), 1, test_mode, stack,
                                chain_steps)
    finally:
        if state:
            _orv_swt_clear_slot(state, "swt_long_tasks", index, task)


async def _orv_swt_short_pulse_task(parts, node, index, pulse_sec, test_mode, stack,
                                    chain_steps):
    task = asyncio.current_task()
    state = parts.graph.node_states.get(node.id)
    port = "btn_%d" % (index + 1)
    try:
        _dispatch_device_output(parts, node, port, 1, test_mode, stack, chain_steps)
        try:
            await parts.scheduler.sleep_interruptible(pulse_sec)
            parts.scheduler.ensure_not_stopped()
        except (RuntimeStopped, asyncio.CancelledError) as exc:
            with best_effort("the wall switch's closing pulse edge"):
                _dispatch_device_output(parts, node, port, 0, test_mode, stack, chain_steps)
            if isinstance(exc, asyncio.CancelledError):
                raise
            return
        _dispatch_device_output(parts, node, port, 0, test_mode, stack, chain_steps)
    finally:
        if state:
            _orv_swt_clear_slot(state, "swt_short_tasks", index, task)


def _orv_swt_start(parts, state, key, index, coro, node):
    state[key][index] = parts.scheduler.spawn(coro, "orvs-swt-%s-%d" % (node.id, index + 1))


async def _orv_swt_builtin(parts, ctx):
    parts.scheduler.ensure_not_stopped()
    node, state, inputs = ctx.node, ctx.state, ctx.inputs
    threshold = min(max(_device_param_number(node, "long_press_ms", 800.0), 50.0), 60000.0)
    threshold_sec = threshold / 1000.0
    pulse_sec = min(max(_device_param_number(node, "short_press_pulse_ms", 100.0) / 1000.0,
                        0.01), 5.0)
    _orv_swt_state_lists(state)
    levels = list(state["swt_btn_levels"])
    leds = list(state["swt_led_cmd"])
    for index in range(ORV_SWT_LEDS):
        value = inputs.get("led_%d" % (index + 1))
        if value is not None:
            leds[index] = _orv_swt_coerce_led_cmd(value)

    message = inputs.get("rx_json")
    new_levels = _orv_swt_button_levels(message) if message is not None else None
    if new_levels is not None:
        stack = list(ctx.chain_stack)
        for index, (old, new) in enumerate(zip(levels, new_levels)):
            if old == 0 and new == 1:
                _orv_swt_cancel_long_task(state, index)
                _orv_swt_cancel_short_task(state, index)
                state["swt_short_arm"][index] = True
                _orv_swt_start(parts, state, "swt_long_tasks", index, _orv_swt_long_press_task(
                    parts, node, index, threshold_sec, ctx.test_mode, stack,
                    ctx.chain_steps), node)
            elif old == 1 and new == 0:
                _orv_swt_cancel_long_task(state, index)
                fired = state["swt_long_fired"][index]
                state["swt_long_fired"][index] = False
                if fired:
                    state["swt_short_arm"][index] = False
                    _dispatch_device_output(parts, node, "long_%d" % (index + 1), 0,
                                            ctx.test_mode, stack, ctx.chain_steps)
                elif state["swt_short_arm"][index]:
                    state["swt_short_arm"][index] = False
                    _orv_swt_cancel_short_task(state, index)
                    _orv_swt_start(parts, state, "swt_short_tasks", index,
                                   _orv_swt_short_pulse_task(parts, node, index, pulse_sec,
                                                             ctx.test_mode, stack,
                                                             ctx.chain_steps), node)
        levels = new_levels

    state["swt_btn_levels"] = levels
    state["swt_led_cmd"] = leds
    last = state.get("swt_last_sent_status")
    if (leds != last) if last is not None else any(c != ORV_SWT_LED_KEEP for c in leds):
        ctx.outputs["tx_json"] = json.dumps({"type": "setStatusLed", "status": leds})
        state["swt_last_sent_status"] = list(leds)


# ----- relay board ------------------------------------------------------------------------

def _relay_orvic_paths(node):
    params = node.params or {}
    paths = []
    for key, default in zip(("relay1_set_path", "relay2_set_path"), RELAY_ORVIC_DEFAULT_PATHS):
        value = params.get(key)
        text = "" if value is None else text_form(value).strip()
        paths.append(text or default)
    return tuple(paths)


def _relay_orvic_coerce_relay_bit(value):
    if value is None:
        return None
    if isinstance(value, bool):
        return 1 if value else 0
    if isinstance(value, (int, float)):
        try:
            return 0 if int(value) == 0 else 1
        except (ValueError, OverflowError):
            return 1
    if isinstance(value, str):
        text = value.strip().lower()
        if text in ("", "none", "null"):
            return None
        return 0 if text in _RELAY_ORVIC_OFF_TEXTS else 1
    return 1 if value else 0


def _relay_orvic_read_file(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except (OSError, ValueError):
        return 0
    try:
        data = os.read(fd, _RELAY_ORVIC_READ_LIMIT)
    except OSError:
        return 0
    finally:
        os.close(fd)
    return 1 if data.decode("ascii", "replace").strip() == "1" else 0


def _relay_orvic_write_file(path, bit):
    # a value file that is not there is a failed write: a mistyped path makes no file
    flags = os.O_WRONLY | os.O_TRUNC | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)
    try:
        fd = os.open(path, flags)
    except (OSError, ValueError):
        return False
    try:
        return os.write(fd, b"1" if bit else b"0") == 1
    except OSError:
        return False
    finally:
        os.close(fd)


async def _relay_orvic_gpio_read(path):
    return await asyncio.get_running_loop().run_in_executor(None, _relay_orvic_read_file, path)


async def _relay_orvic_gpio_write(path, bit):
    return await asyncio.get_running_loop().run_in_executor(None, _relay_orvic_write_file, path,
                                                            bit)


async def _relay_orvic_init_node_state(parts, node, test_mode):
    state = parts.graph.node_state(node.id)
    paths = _relay_orvic_paths(node)
    bits = [await _relay_orvic_gpio_read(path) for path in paths]
    state["relay_orvic_fb"] = list(bits)
    state["relay_orvic_last_set"] = list(bits)
    outputs = dict(state.get("outputs") or {})
    outputs.update(zip(_RELAY_ORVIC_OUTPUTS, bits))
    state["outputs"] = outputs
    state.pop("_last_dispatched_outputs", None)
    state["relay_orvic_fb_initialized"] = True
    _device_log(parts, node, "relay_orvic: начальное состояние%s relay1_fb=%s, relay2_fb=%s ← "
                "%s, %s" % (" (test)" if test_mode else "", bits[0], bits[1], paths[0], paths[1]),
                LogCategory.SYSTEM)


async def _relay_orvic_bootstrap_all(parts):
    test_mode = parts.scheduler.test_mode
    for node in list(parts.graph.project.nodes):
        if str((node.params or {}).get("_builtin", "")).strip() != "relay_orvic":
            continue
        await _relay_orvic_init_node_state(parts, node, test_mode)
        await parts.scheduler.execute_chain(node.id, {}, test_mode, [], 0)


def _relay_orvic_emit_fb_outputs(parts, ctx):
    node, state = ctx.node, ctx.state
    stored = dict(state.get("outputs") or {})
    feedback = state.get("relay_orvic_fb") or []
    for index, name in enumerate(_RELAY_ORVIC_OUTPUTS):
        bit = feedback[index] if index < len(feedback) else None
        if bit is None:
            bit = stored.get(name)
        stored[name] = 0 if bit is None else bit
        ctx.outputs[name] = stored[name]
    state["outputs"] = stored
    names = set(_RELAY_ORVIC_OUTPUTS)
    for name in _RELAY_ORVIC_OUTPUTS:
        parts.router.remember_link_wire_values(node.id, name, stored[name])
    stack = list(ctx.chain_stack) + [node.id]
    for target, payload in parts.router.downstream_schedules(node, stored, names):
        parts.scheduler.ensure_not_stopped()
        parts.scheduler.schedule_chain(target, payload, ctx.test_mode, stack, ctx.chain_steps)
    state["_last_dispatched_outputs"] = dict(stored)


async def _relay_orvic_builtin(parts, ctx):
    parts.scheduler.ensure_not_stopped()
    node, state = ctx.node, ctx.state
    if not state.get("relay_orvic_fb_initialized"):
        await _relay_orvic_init_node_state(parts, node, ctx.test_mode)
    paths = _relay_orvic_paths(node)
    feedback = list(state.get("relay_orvic_fb") or [0, 0])
    last_set = list(state.get("relay_orvic_last_set") or [None, None])
    if logic_enable_on(ctx.inputs.get("enable")):
        for index, port in enumerate(_RELAY_ORVIC_INPUTS):
            bit = _relay_orvic_coerce_relay_bit(ctx.inputs.get(port))
            if bit is None:
                continue
            feedback[index] = bit
            if bit == last_set[index]:
                continue
            path = paths[index]
            if ctx.test_mode:
                _device_log(parts, node, "test: %s=%s → %s" % (port, bit, path),
                            LogCategory.SYSTEM)
            elif await _relay_orvic_gpio_write(path, bit):
                if (node.log_inputs or {}).get(port):
                    _device_log(parts, node, "IN %s = %s → %s" % (port, bit, path),
                                LogCategory.USER_PORTS)
            else:
                _device_log(parts, node, "GPIO write failed: %s" % path, LogCategory.SYSTEM)
            last_set[index] = bit
    state["relay_orvic_fb"] = feedback
    state["relay_orvic_last_set"] = last_set
    flags = node.log_outputs or {}
    for index, name in enumerate(_RELAY_ORVIC_OUTPUTS):
        ctx.outputs[name] = feedback[index]
        if flags.get(name):
            _device_log(parts, node, "OUT %s = %s" % (name, feedback[index]),
                        LogCategory.USER_PORTS)
    _relay_orvic_emit_fb_outputs(parts, ctx)


# ----- infrared board ---------------------------------------------------------------------

def _ir_orvic_coerce(value, default, low, high):
    number = None if isinstance(value, bool) else _device_number(value)
    if number is None:
        return default
    return min(max(int(number), low), high)


def _ir_orvic_coerce_pulse(value, default=2):
    return _ir_orvic_coerce(value, default, 1, 4)


def _ir_orvic_coerce_channel(value, default=1):
    return _ir_orvic_coerce(value, default, 0, 9)


def _ir_orvic_normalize_pronto(value):
    if value is None:
        return None
    if isinstance(value, (bytes, bytearray, memoryview)):
        text = bytes(value).decode("utf-8", "replace")
    else:
        text = text_form(value)
    text = " ".join(text.split())
    return text or None


def _ir_orvic_build_command(pulse, channel, pronto):
    return "sir%d%d %s\r\n" % (pulse, channel, pronto)


async def _ir_orvic_disconnect(parts, state):
    task = state.pop("ir_orvic_connect_task", None)
    client = state.pop("ir_orvic_client", None)
    state.pop("ir_orvic_signature", None)
    state.pop("ir_orvic_connect_started", None)
    if client is not None:
        with best_effort("closing the infrared board's serial line"):
            await asyncio.wait_for(client.disconnect(), 2.0)
    if task is not None and not task.done():
        task.cancel()
        await asyncio.wait({task}, timeout=2.0)


async def _ir_orvic_ensure_com(parts, ctx, port_name, interval):
    node, state = ctx.node, ctx.state
    signature = (port_name, IR_ORVIC_BAUD_RATE) + _IR_ORVIC_LINE + (interval,)
    if state.get("ir_orvic_signature") != signature:
        await _ir_orvic_disconnect(parts, state)
        state["ir_orvic_signature"] = signature
    client = state.get("ir_orvic_client")
    if client is None:
        data_bits, parity, stop_bits = _IR_ORVIC_LINE
        client = orvs_net.SerialClient(port_name, baud_rate=IR_ORVIC_BAUD_RATE,
                                       data_bits=data_bits, parity=parity, stop_bits=stop_bits,
                                       reconnect_interval=interval)
        state["ir_orvic_client"] = client
        if not state.get("ir_orvic_com_logged"):
            state["ir_orvic_com_logged"] = True
            _device_log(parts, node, "ir_orvic: COM %r, 57600 8N1, reconnect=%ss"
                        % (client.device, interval), LogCategory.CONNECTION)
    task = state.get("ir_orvic_connect_task")
    if task is None or task.done():
        client.arm()
        state["ir_orvic_connect_task"] = parts.scheduler.spawn(client.connect(),
                                                        "orvs-ir-" + str(node.id))
        state["ir_orvic_connect_started"] = time.monotonic()
    return client


async def _ir_orvic_wait_open(parts, state, client):
    """Waits while the line is still opening, up to a second after its opening began."""
    started = state.get("ir_orvic_connect_started")
    if started is None:
        return
    deadline = started + _IR_ORVIC_OPEN_WAIT_SEC
    while not client.link_alive and time.monotonic() < deadline:
        task = state.get("ir_orvic_connect_task")
        if task is None or task.done():
            return
        parts.scheduler.ensure_not_stopped()
        await asyncio.sleep(_IR_ORVIC_OPEN_POLL_SEC)


async def _ir_orvic_builtin(parts, ctx):
    parts.scheduler.ensure_not_stopped()
    node, state, inputs = ctx.node, ctx.state, ctx.inputs
    params = node.params or {}
    port_value = params.get("com_port")
    port_name = ("" if port_value is None else text_form(port_value).strip()) or (
        IR_ORVIC_DEFAULT_PORT)
    channel = _ir_orvic_coerce_channel(params.get("ir_channel"))
    interval = max(_device_param_number(node, "interval", 5.0), 0.2)
    if not logic_enable_on(inputs.get("enable")):
        await _ir_orvic_disconnect(parts, state)
        return
    direct = state.get("_direct_input_ports") or ()
    flags = node.log_inputs or {}
    if "pulse" in direct:
        pulse = _ir_orvic_coerce_pulse(inputs.get("pulse"), state.get("ir_orvic_pulse") or 2)
        state["ir_orvic_pulse"] = pulse
        if flags.get("pulse"):
            _device_log(parts, node, "IN pulse = %s (длина импульса, без отправки)" % pulse,
                        LogCategory.USER_PORTS)
    if "rx" not in direct:
        if not ctx.test_mode:
            await _ir_orvic_ensure_com(parts, ctx, port_name, interval)
        return
    pulse = state.get("ir_orvic_pulse") or 2
    pronto = _ir_orvic_normalize_pronto(inputs.get("rx"))
    if pronto is None:
        return
    command = _ir_orvic_build_command(pulse, channel, pronto)
    if flags.get("rx"):
        _device_log(parts, node, "IN rx = %r, pulse=%s, channel=%s" % (pronto, pulse, channel),
                    LogCategory.USER_PORTS)
    if ctx.test_mode:
        _device_log(parts, node, "test: IR → %r" % command, LogCategory.CONNECTION)
        return
    client = await _ir_orvic_ensure_com(parts, ctx, port_name, interval)
    await _ir_orvic_wait_open(parts, state, client)
    # a write that fails finds the line not ready as much as a line that is closed
    if client.link_alive and await client.send(command.encode("utf-8")):
        parts.graph.log_i18n("rt_ir_sent", LogCategory.CONNECTION, title=node.title, cmd=command)
    else:
        _device_log(parts, node, "IR: COM не готов, команда пропущена: %s" % command,
                    LogCategory.CONNECTION)


register_builtin_block("ORV_SWT", _orv_swt_builtin)
register_builtin_block("relay_orvic", _relay_orvic_builtin, reads_enable=True)
register_builtin_block("ir_orvic", _ir_orvic_builtin, reads_enable=True)
register_run_start_hook(_relay_orvic_bootstrap_all)
