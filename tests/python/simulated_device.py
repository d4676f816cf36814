#!/usr/bin/python3
"""A controller's discovery side, simulated: run inside a device's network namespace.

It answers the discovery datagram "WHO ARE YOU ORV" on UDP port 7888 with the replies a test
scripts, and optionally listens on TCP port 7889 like a device's reachability listener.

    simulated_device.py --script FILE [--udp-port 7888] [--tcp-port 7889] [--record FILE]
                        [--lifetime SECONDS]

The script is a JSON object:
    {"replies": [reply, ...], "tcp": true}
each reply one datagram sent back to the sender of the discovery datagram:
    {"delay": seconds after the request, and one of
     "json": a value written as JSON, "text": a text sent as UTF-8, "hex": raw bytes,
     "deep": n (an object nested n levels deep), "big": n (a reply object of exactly n bytes),
     "many": n (n reply objects with distinct MACs, "spacing" seconds apart, their IP addresses
     in 10.9.0.0/16 or, with "ip_prefix" "A.B", in A.B.0.0/16),
     "flood": seconds (as many replies with distinct MACs as can be sent for that long, every
     other one padded with a text and every other with a list of "size" bytes)}
With "tcp" false (the default) nothing listens on TCP. Every datagram received is appended to
the record file as one JSON line {"hex": ..., "from": [ip, port]}. Prints "ready" once both
sockets are open and ends by itself after the lifetime (default 120 s) or on SIGTERM.
"""
import argparse
import json
import select
import signal
import socket
import sys
import threading
import time

PAYLOAD = b"WHO ARE YOU ORV"


def big_reply(size):
    """A reply object with nested members, an IP given as a number and a NUL in a text, padded
    to exactly ``size`` bytes."""
    reply = {"mac": "02:00:00:00:0b:19", "ip": 167772167,
             "nested": {"list": [1, 2, {"x": None}]}, "device_name": "nul\u0000inside",
             "pad": ""}
    base = len(json.dumps(reply).encode())
    reply["pad"] = "p" * (size - base)
    data = json.dumps(reply).encode()
    assert len(data) == size
    return data


def datagrams(reply):
    """The datagrams of one scripted reply, each with its delay after the request."""
    delay = float(reply.get("delay", 0.0))
    if "json" in reply:
        return [(delay, json.dumps(reply["json"]).encode())]
    if "text" in reply:
        return [(delay, reply["text"].encode())]
    if "hex" in reply:
        return [(delay, bytes.fromhex(reply["hex"]))]
    if "deep" in reply:
        depth = int(reply["deep"])
        body = '{"mac": "02:00:00:00:de:ep", "d": ' + "[" * depth + "]" * depth + "}"
        return [(delay, body.encode())]
    if "big" in reply:
        return [(delay, big_reply(int(reply["big"])))]
    if "many" in reply:
        spacing = float(reply.get("spacing", 0.002))
        prefix = reply.get("ip_prefix", "10.9")
        return [(delay + i * spacing,
                 json.dumps({"mac": "02:00:%02x:%02x:00:00" % (i // 256, i % 256),
                             "ip": "%s.%d.%d" % (prefix, i // 256, i % 256)}).encode())
                for i in range(int(reply["many"]))]
    raise ValueError("unknown reply: %r" % (reply,))


def flood(sock, sender, start, reply):
    """Sends replies without a pause from the reply's delay on until its seconds have passed."""
    size = int(reply.get("size", 1000))
    pads = (json.dumps("p" * size).encode(), json.dumps([0] * (size // 2)).encode())
    # the delay the script gives
    time.sleep(max(0.0, start + float(reply.get("delay", 0.0)) - time.monotonic()))
    end = time.monotonic() + float(reply["flood"])
    i = 0
    while time.monotonic() < end:
        for _ in range(100):
            head = '{"mac": "02:f1:%02x:%02x:%02x:00", "ip": "127.1.%d.%d", "pad": ' % (
                i >> 16 & 255, i >> 8 & 255, i & 255, i >> 8 & 255, i & 255)
            try:
                sock.sendto(head.encode() + pads[i % 2] + b"}", sender)
            except OSError:
                pass  # the receiver's buffer is full: the flood goes on
            i += 1


def answer(sock, sender, script):
    start = time.monotonic()
    replies = script.get("replies", [])
    for reply in replies:
        if "flood" in reply:
            threading.Thread(target=flood, args=(sock, sender, start, reply), daemon=True).start()
    planned = sorted((d for r in replies if "flood" not in r for d in datagrams(r)),
                     key=lambda item: item[0])
    for delay, data in planned:
        wait = start + delay - time.monotonic()
        if wait > 0:
            time.sleep(wait)  # the delay the script gives
        try:
            sock.sendto(data, sender)
        except OSError as error:
            print("send failed: %s" % error, file=sys.stderr, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--udp-port", type=int, default=7888)
    parser.add_argument("--tcp-port", type=int, default=7889)
    parser.add_argument("--record")
    parser.add_argument("--lifetime", type=float, default=120.0)
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as handle:
        script = json.load(handle)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.bind(("0.0.0.0", args.udp_port))
    listener = None
    if script.get("tcp", False):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("0.0.0.0", args.tcp_port))
        listener.listen(64)
    print("ready", flush=True)

    deadline = time.monotonic() + args.lifetime
    watched = [udp] + ([listener] if listener else [])
    while time.monotonic() < deadline:
        readable, _, _ = select.select(watched, [], [], 0.2)
        for sock in readable:
            if sock is listener:
                conn, _ = listener.accept()
                conn.close()
                continue
            data, sender = udp.recvfrom(65535)
            if args.record:
                with open(args.record, "a", encoding="utf-8") as record:
                    record.write(json.dumps({"hex": data.hex(), "from": list(sender)}) + "\n")
            if data == PAYLOAD:
                threading.Thread(target=answer, args=(udp, sender, script), daemon=True).start()


if __name__ == "__main__":
    main()
