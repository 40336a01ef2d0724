#!/usr/bin/python3
"""status/get latency on the management bus while something the daemon asked
for is held: a slow tool on PATH, or a server that takes the connection and
never answers. Run by hand from the top of the repository:

    /usr/bin/python3 bench/held_waits.py [path/to/wendro] [--seconds S]

Every cause runs against a fresh copy of the daemon, on 127.0.0.1 and free
ports, in a temp dir removed afterwards; every process is stopped by its pid.
"""

import argparse
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_throughput import (  # noqa: E402
    BASE_TOPIC,
    DEVICE_UUID,
    HOST,
    BenchError,
    Broker,
    Processes,
    free_port,
    start_daemon,
    wait_until,
    write_daemon_files,
)

HERE = os.path.dirname(os.path.abspath(__file__))
HOLD_SECONDS = 30  # what a held tool sleeps
PERIOD = 0.2  # between two status/get requests
ANSWER_LIMIT = 10.0  # a request not answered by then counts as lost
NAME_GIVE_UP = 20  # seconds until the resolver gives up on a silent name server


# ---------------------------------------------------------------------------
# The few MQTT 3.1.1 packets the probe needs (QoS 0 only).


def _encode_length(n):
    out = bytearray()
    while True:
        byte = n % 128
        n //= 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def _text(s):
    b = s.encode()
    return struct.pack("!H", len(b)) + b


class Probe:
    """A management-bus client: publishes requests, hands every message
    received to `on_message(topic, payload)` on its reader thread."""

    def __init__(self, port, client_id, on_message=None):
        self.sock = socket.create_connection((HOST, port), timeout=5)
        self.on_message = on_message
        self.lock = threading.Lock()
        body = _text("MQTT") + bytes([4, 2]) + struct.pack("!H", 60) + _text(client_id)
        self._send(0x10, body)
        if self._read_packet()[0] >> 4 != 2:
            raise BenchError("probe not accepted")
        self.sock.settimeout(None)
        self.reader = threading.Thread(target=self._read_loop, daemon=True)
        self.reader.start()

    def _send(self, header, body):
        with self.lock:
            self.sock.sendall(bytes([header]) + _encode_length(len(body)) + body)

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _read_packet(self):
        header = self._read_exact(1)[0]
        length, shift = 0, 0
        while True:
            byte = self._read_exact(1)[0]
            length |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        return header, self._read_exact(length)

    def _read_loop(self):
        try:
            while True:
                header, body = self._read_packet()
                if header >> 4 == 3 and self.on_message:
                    n = struct.unpack("!H", body[:2])[0]
                    self.on_message(body[2 : 2 + n].decode(), body[2 + n :])
        except (EOFError, OSError):
            pass

    def subscribe(self, topic):
        self._send(0x82, struct.pack("!H", 1) + _text(topic) + bytes([0]))

    def publish(self, topic, payload, retain=False):
        self._send(0x30 | (1 if retain else 0), _text(topic) + payload)

    def close(self):
        try:
            self._send(0xE0, b"")
            self.sock.close()
        except OSError:
            pass


class Requests:
    """status/get every PERIOD seconds with an RPC id each; the latency of
    each answer, or None for one not answered within ANSWER_LIMIT."""

    def __init__(self, port):
        self.sent = {}
        self.latencies = {}
        self.cond = threading.Condition()
        self.published = False
        self.answers = {}
        self.probe = Probe(port, "held-waits-%d" % os.getpid(), self._message)
        self.probe.subscribe(BASE_TOPIC + "/#")
        self.n = 0

    def _message(self, topic, payload):
        if topic == BASE_TOPIC + "/status":
            with self.cond:
                self.published = True
                self.cond.notify_all()
        if "/response/" not in topic:
            return
        rid = topic.rsplit("/", 1)[1]
        now = time.monotonic()
        with self.cond:
            if rid in self.sent and rid not in self.latencies:
                self.latencies[rid] = now - self.sent[rid]
                self.answers[rid] = payload
                self.cond.notify_all()

    def request(self, command, payload=b""):
        self.n += 1
        rid = "b%d" % self.n
        with self.cond:
            self.sent[rid] = time.monotonic()
        self.probe.publish("%s/%s/request/%s" % (BASE_TOPIC, command, rid), payload)
        return rid

    def wait_thingsboard(self, limit):
        """Until status/get says ThingsBoard is connected."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            rid = self.request("status/get")
            with self.cond:
                self.cond.wait_for(lambda: rid in self.answers, 1.0)
                answer = self.answers.get(rid)
            try:
                if json.loads(answer)["data"]["backend"]["thingsboard"]:
                    return True
            except (TypeError, ValueError, KeyError):
                pass
            time.sleep(0.2)
        return False

    def wait_published(self, limit):
        """The daemon's state documents, published on its connection."""
        with self.cond:
            return self.cond.wait_for(lambda: self.published, limit)

    def measure(self, seconds, command="status/get", answer_limit=ANSWER_LIMIT):
        first = self.n + 1
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.request(command)
            time.sleep(PERIOD)
        last = self.n
        time.sleep(answer_limit)
        with self.cond:
            return [self.latencies.get("b%d" % i) for i in range(first, last + 1)]


class MuteServer:
    """Takes every connection and never says a word."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind((HOST, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.clients = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        try:
            while True:
                self.clients.append(self.sock.accept()[0])
        except OSError:
            pass

    def close(self):
        for c in self.clients:
            c.close()
        self.sock.close()


class SilentNameServer:
    """A name server on UDP port 53 of a loopback address of its own that
    takes every query and answers none, as a resolver whose uplink is down."""

    def __init__(self):
        self.sock = None
        for attempt in range(16):
            n = os.getpid() + attempt * 7919
            address = "127.53.%d.%d" % ((n >> 8) % 256, n % 254 + 1)
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                sock.bind((address, 53))
            except OSError:
                sock.close()
                continue
            self.sock, self.address = sock, address
            break
        if not self.sock:
            raise BenchError("no UDP port 53 on a loopback address (run as root)")
        self.queries = 0
        threading.Thread(target=self._swallow, daemon=True).start()

    def _swallow(self):
        try:
            while True:
                self.sock.recvfrom(1500)
                self.queries += 1
        except OSError:
            pass

    def wrap(self, root, give_up):
        """The command prefix that runs the daemon in a mount namespace of its
        own whose /etc/resolv.conf names only this server (the real /etc is
        never written)."""
        conf = os.path.join(root, "resolv.conf")
        with open(conf, "w") as f:
            f.write("nameserver %s\noptions timeout:%d attempts:1\n" % (self.address, give_up))
        script = 'mount --bind "$0" /etc/resolv.conf && exec "$@"'
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, conf]

    def close(self):
        self.sock.close()


# ---------------------------------------------------------------------------


def slow_tool(fakes, name, output=""):
    """A tool that records each call, then takes HOLD_SECONDS."""
    path = os.path.join(fakes, name)
    with open(path, "w") as f:
        f.write(
            "#!/bin/sh\necho \"$*\" >> %s.calls\nsleep %d\nprintf '%%s' '%s'\n"
            % (path, HOLD_SECONDS, output)
        )
    os.chmod(path, 0o755)
    return path + ".calls"


def calls(record):
    try:
        with open(record) as f:
            return len(f.read().splitlines())
    except OSError:
        return 0


def build_recorder(root):
    """Answers the daemon's clock sets as done and never makes them."""
    out = os.path.join(root, "clock_recorder.so")
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        raise BenchError("no C compiler on PATH")
    src = os.path.join(HERE, "..", "tests", "preload", "clock_recorder.c")
    subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", out, src], check=True)
    return out


def summary(latencies):
    got = sorted(x for x in latencies if x is not None)
    lost = len(latencies) - len(got)
    if not got:
        return "none answered, %d lost" % lost
    p50 = got[len(got) // 2]
    return "p50 %.1f ms, max %.1f ms, %d of %d lost" % (
        p50 * 1000,
        got[-1] * 1000,
        lost,
        len(latencies),
    )


def edit_config(conf, change):
    with open(conf) as f:
        config = json.load(f)
    change(config)
    with open(conf, "w") as f:
        json.dump(config, f, indent=4)
    return config


def run_cause(binary, name, seconds):
    root = tempfile.mkdtemp(prefix="held-waits-")
    procs = Processes()
    mute = MuteServer()
    silent = None
    try:
        bus = Broker(procs, root, "bus")
        server = Broker(procs, root, "server")  # answers no provisioning, no getTime
        copy, conf, fakes = write_daemon_files(root, binary, bus.port, server.port)
        for tool in ("df", "journalctl"):
            path = os.path.join(fakes, tool)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        token = os.path.join(os.path.dirname(copy), ".token-%s-%s" % (DEVICE_UUID, HOST))
        extra_env = {}
        trigger = None
        command = "status/get"
        held = None  # the calls of the held tool, where there is one
        wrap = ()
        answer_limit = ANSWER_LIMIT

        if name == "hwclock after a GPS time":
            gps = Broker(procs, root, "gps")
            edit_config(
                conf,
                lambda c: c.update(
                    clock={"syncSec": 10, "sources": ["gps://%s:%d/gnss/time" % (HOST, gps.port)]}
                ),
            )
            held = slow_tool(fakes, "hwclock")
            extra_env["LD_PRELOAD"] = build_recorder(root)
            extra_env["WENDRO_CLOCK_RECORD"] = os.path.join(root, "clock-sets")
            # A sanitized build wants its runtime first in the list.
            extra_env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + (
                ":verify_asan_link_order=0"
            )

            def trigger(req):
                p = Probe(gps.port, "gps-receiver")
                stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 600))
                p.publish("gnss/time", json.dumps({"timestamp": stamp}).encode(), retain=True)
                time.sleep(0.2)
                p.close()

        elif name == "provisioning, server silent":
            os.remove(token)
            edit_config(conf, lambda c: c["thingsboard"].update(url=""))

            def trigger(req):
                with open(conf) as f:
                    section = json.load(f)["thingsboard"]
                section["url"] = "tcp://%s:%d" % (HOST, server.port)
                req.request("config/set", json.dumps({"thingsboard": section}).encode())

        elif name == "df at start":
            held = slow_tool(fakes, "df")
        elif name == "shell command ignoring TERM":

            def trigger(req):
                if not req.wait_thingsboard(30):
                    raise BenchError("ThingsBoard stand-in not connected")
                p = Probe(server.port, "rpc-pusher")
                for rid, command in (("1", "trap '' TERM; sleep 30"), ("2", "echo next")):
                    if rid == "2":
                        time.sleep(0.5)  # the first command runs
                    p.publish(
                        "v1/devices/me/rpc/request/" + rid,
                        json.dumps({"method": "sendCommand", "params": {"command": command}})
                        .encode(),
                    )
                p.close()

        elif name == "shell commands in a stream":
            # Each command outlasts the 100 ms that "sendCommand" waits for it.
            def trigger(req):
                if not req.wait_thingsboard(30):
                    raise BenchError("ThingsBoard stand-in not connected")

                def push():
                    p = Probe(server.port, "rpc-stream")
                    end = time.monotonic() + seconds + 5
                    rid = 0
                    while time.monotonic() < end:
                        rid += 1
                        p.publish(
                            "v1/devices/me/rpc/request/s%d" % rid,
                            json.dumps({"method": "sendCommand", "params": {"command": "sleep 1"}})
                            .encode(),
                        )
                        time.sleep(0.15)
                    p.close()

                threading.Thread(target=push, daemon=True).start()

        elif name == "device broker replaced, old one mute":
            edit_config(conf, lambda c: c["device"].update(url="tcp://%s:%d" % (HOST, mute.port)))

            def trigger(req):
                n = len(mute.clients)
                wait_until(lambda: len(mute.clients) > n, 20)
                with open(conf) as f:
                    section = json.load(f)["device"]
                section["url"] = "tcp://%s:%d" % (HOST, bus.port)
                req.request("config/set", json.dumps({"device": section}).encode())

        elif name == "GPS broker replaced, old one mute":
            edit_config(
                conf,
                lambda c: c.update(
                    clock={"syncSec": 10, "sources": ["gps://%s:%d/t" % (HOST, mute.port)]}
                ),
            )

            def trigger(req):
                n = len(mute.clients)
                wait_until(lambda: len(mute.clients) > n, 20)
                clock = {"syncSec": 20, "sources": ["ntp"]}
                req.request("config/set", json.dumps({"clock": clock}).encode())

        elif name.endswith("name, resolver silent"):
            silent = SilentNameServer()
            wrap = silent.wrap(root, NAME_GIVE_UP)
            # Long enough to see how long an answer held by a lookup takes.
            answer_limit = NAME_GIVE_UP + 5.0
            if name.startswith("ThingsBoard"):
                url = "tcp://tb.wendro.test:%d" % server.port
                edit_config(conf, lambda c: c["thingsboard"].update(url=url))
            elif name.startswith("Device"):
                url = "tcp://device.wendro.test:%d" % bus.port
                edit_config(conf, lambda c: c["device"].update(url=url))
            else:
                gps = Broker(procs, root, "gps")
                source = "gps://gps.wendro.test:%d/gnss/time" % gps.port
                edit_config(conf, lambda c: c.update(clock={"syncSec": 10, "sources": [source]}))
        elif name == "identifier command":
            # Prints nothing, as a board without its serial number file.
            held = slow_tool(fakes, "serial-tool")
            edit_config(conf, lambda c: c["device"].update(deviceUuid="$(serial-tool)"))
            command = "info/get"
        else:
            raise BenchError("no such cause: " + name)

        req = Requests(bus.port)
        saved = dict(os.environ)
        os.environ.update(extra_env)
        try:
            started = time.monotonic()
            start_daemon(procs, root, copy, conf, fakes, ["-e", "-v"], wrap)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        # Measured from the daemon's first state documents on the bus (a
        # cause at start may hold them back).
        if not req.wait_published(90):
            raise BenchError("nothing published on the management bus")
        up = time.monotonic() - started
        if trigger:
            trigger(req)
        result = "bus up after %.1f s; %s: %s" % (
            up,
            command,
            summary(req.measure(seconds, command, answer_limit)),
        )
        if held:
            result += "; %s ran %d time(s)" % (os.path.basename(held)[: -len(".calls")], calls(held))
        if silent:
            result += "; %d queries to the name server" % silent.queries
        return result
    finally:
        procs.stop_all()
        mute.close()
        if silent:
            silent.close()
        shutil.rmtree(root, ignore_errors=True)


CAUSES = [
    "hwclock after a GPS time",
    "provisioning, server silent",
    "df at start",
    "shell command ignoring TERM",
    "shell commands in a stream",
    "device broker replaced, old one mute",
    "GPS broker replaced, old one mute",
    "identifier command",
    "ThingsBoard name, resolver silent",
    "Device broker name, resolver silent",
    "GPS source name, resolver silent",
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", nargs="?", default="build-release/src/app/wendro")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--only", default="", help="one cause by its name")
    args = parser.parse_args()
    if not os.path.exists(args.binary):
        raise SystemExit("no daemon at %s: build it first (see bench/README.md)" % args.binary)
    rows = []
    for cause in CAUSES:
        if args.only and args.only != cause:
            continue
        try:
            rows.append((cause, run_cause(args.binary, cause, args.seconds)))
        except BenchError as e:
            rows.append((cause, "error: %s" % e))
        print("%-40s %s" % rows[-1], flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
