#!/usr/bin/python3
"""Forwarding benchmark of the wendro daemon against a mosquitto bridge.

Runs by hand only (see bench/README.md). Everything listens on 127.0.0.1 and
free ports; every process started here is stopped by its own pid, and the
temp dir is removed, also on Ctrl-C or an error.
"""

import argparse
import json
import multiprocessing
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

DEVICE_TOPIC = "bench/data"
TELEMETRY_TOPIC = "v1/devices/me/telemetry"
DEVICE_UUID = "BENCH"
TOKEN = "BENCH-TOKEN"
HOST = "127.0.0.1"
LATENCY_RATE = 1000  # messages/s
LATENCY_SECONDS = 10
IDLE_SECONDS = 10
# A path that delivers nothing for this long after the last send has lost the rest.
STALL_SECONDS = 15
# Page-granular noise in VmRSS readings that is not a leak.
GROWTH_TOLERANCE_KB = 64

# Targets.
MIN_RATIO = 0.5
MAX_ADDED_P99_MS = 1.0
MAX_RSS_KB = 8 * 1024
MAX_IDLE_CPU_PCT = 0.5


class BenchError(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_until(check, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(step)
    return check()


class Processes:
    """Every child started here, stopped by its own pid."""

    def __init__(self):
        self.children = []  # (name, Popen or multiprocessing.Process)

    def add(self, name, proc):
        self.children.append((name, proc))
        return proc

    def stop_all(self):
        for name, proc in reversed(self.children):
            try:
                if isinstance(proc, multiprocessing.Process):
                    if proc.is_alive():
                        os.kill(proc.pid, signal.SIGTERM)
                        proc.join(5)
                        if proc.is_alive():
                            os.kill(proc.pid, signal.SIGKILL)
                            proc.join(5)
                elif proc.poll() is None:
                    os.kill(proc.pid, signal.SIGTERM)
                    try:
                        proc.wait(5)
                    except subprocess.TimeoutExpired:
                        os.kill(proc.pid, signal.SIGKILL)
                        proc.wait(5)
            except (ProcessLookupError, ChildProcessError):
                pass
            except Exception as e:  # keep stopping the others
                print("warning: could not stop %s: %s" % (name, e), file=sys.stderr)
        self.children = []


class Broker:
    def __init__(self, procs, root, name, extra=""):
        self.name = name
        self.port = free_port()
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir)
        self.log = os.path.join(self.dir, "mosquitto.log")
        conf = os.path.join(self.dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(
                "listener %d %s\n"
                "allow_anonymous true\n"
                "persistence false\n"
                # No queue limit, so neither path drops on the broker side.
                "max_queued_messages 0\n"
                # Small messages go out at once, as a device's would.
                "set_tcp_nodelay true\n"
                "log_dest stderr\n"
                "log_type error\nlog_type warning\n" % (self.port, HOST)
            )
            f.write(extra)
        out = open(os.path.join(self.dir, "stdout.log"), "w")
        self.proc = procs.add(
            name,
            subprocess.Popen(
                ["mosquitto", "-c", conf], stdout=out, stderr=subprocess.STDOUT, cwd=self.dir
            ),
        )
        out.close()
        if not wait_until(self._accepting, 10):
            raise BenchError("broker %s did not start" % name)

    def _accepting(self):
        if self.proc.poll() is not None:
            raise BenchError("broker %s exited (code %s)" % (self.name, self.proc.returncode))
        try:
            with socket.create_connection((HOST, self.port), timeout=0.2):
                return True
        except OSError:
            return False


def connect_client(port, client_id):
    client = mqtt.Client(client_id=client_id, clean_session=True)
    connected = threading.Event()
    client.on_connect = lambda c, u, f, rc: connected.set() if rc == 0 else None
    client.connect(HOST, port, keepalive=60)
    client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return client, connected


class Counter:
    """The server-side subscriber: counts arrivals and keeps their times."""

    def __init__(self, port, topic, name):
        self.lock = threading.Lock()
        self.count = 0
        self.first = None
        self.last = None
        self.latencies = None  # list of ns when recording
        self.since_us = 0  # stragglers of an earlier phase carry smaller values
        self.values = None  # set of received values while probing
        self.client, connected = connect_client(port, "bench-sub-" + name)
        subscribed = threading.Event()
        self.client.on_subscribe = lambda c, u, m, q: subscribed.set()
        self.client.on_message = self._on_message
        self.client.loop_start()
        if not connected.wait(10):
            raise BenchError("subscriber %s could not connect" % name)
        self.client.subscribe(topic, 0)
        if not subscribed.wait(10):
            raise BenchError("subscriber %s could not subscribe" % name)

    def _on_message(self, client, userdata, msg):
        now = time.monotonic_ns()
        with self.lock:
            self.count += 1
            if self.first is None:
                self.first = now
            self.last = now
            if self.latencies is None and self.values is None:
                return
        try:
            doc = json.loads(msg.payload)
            value = doc.get("value", doc.get("v"))
        except (ValueError, AttributeError):
            return
        with self.lock:
            if self.values is not None:
                self.values.add(value)
            if self.latencies is not None and isinstance(value, int) and value >= self.since_us:
                self.latencies.append(now - value * 1000)

    def reset(self, record_latency=False, probe=False):
        with self.lock:
            self.since_us = time.monotonic_ns() // 1000
            self.count = 0
            self.first = self.last = None
            self.latencies = [] if record_latency else None
            self.values = set() if probe else None

    def drain(self, quiet=2.0, limit=120.0):
        """Waits until nothing has arrived for `quiet` seconds; False past `limit`."""
        deadline = time.monotonic() + limit
        last, since = self.snapshot()[0], time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.05)
            count = self.snapshot()[0]
            if count != last:
                last, since = count, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return True
        return False

    def snapshot(self):
        with self.lock:
            return self.count, self.first, self.last

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


def publisher(port, count, rate, start_value, results):
    """Child process: sends {"v": ...} on the device topic.

    rate 0 sends as fast as possible with v = start_value + i; otherwise paced,
    with v the send time in microseconds of the monotonic clock.
    """
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    client, connected = connect_client(port, "bench-pub-%d" % os.getpid())
    deadline = time.monotonic() + 10
    while not connected.is_set() and time.monotonic() < deadline:
        client.loop(0.05)
    if not connected.is_set():
        results.put(("error", "publisher could not connect"))
        return
    t0 = time.monotonic_ns()
    info = None
    if rate == 0:
        for i in range(count):
            # publish() writes straight to the socket when no loop thread runs.
            info = client.publish(DEVICE_TOPIC, '{"v": %d}' % (start_value + i), 0)
            if i % 1000 == 999:
                client.loop(0)
    else:
        period = 1_000_000_000 // rate
        last_us = 0
        for i in range(count):
            due = t0 + i * period
            while True:
                now = time.monotonic_ns()
                if now >= due:
                    break
                if due - now > 200_000:
                    time.sleep((due - now - 100_000) / 1e9)
            us = time.monotonic_ns() // 1000
            if us <= last_us:  # on-change needs every value to differ
                us = last_us + 1
            last_us = us
            info = client.publish(DEVICE_TOPIC, '{"v": %d}' % us, 0)
            client.loop(0)
    deadline = time.monotonic() + 30
    while info is not None and not info.is_published() and time.monotonic() < deadline:
        client.loop(0.01)
    t1 = time.monotonic_ns()
    client.disconnect()
    results.put(("done", t0, t1))


def run_publisher(procs, port, count, rate, start_value):
    results = multiprocessing.Queue()
    proc = multiprocessing.Process(
        target=publisher, args=(port, count, rate, start_value, results), daemon=True
    )
    procs.add("publisher", proc)
    proc.start()
    return proc, results


def await_path(procs, pub_port, counter, first_value):
    """Publishes probe values until one crosses to the server side."""
    counter.reset(probe=True)
    client, connected = connect_client(pub_port, "bench-probe")
    client.loop_start()
    try:
        if not connected.wait(10):
            raise BenchError("probe could not connect")
        value = first_value
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            client.publish(DEVICE_TOPIC, '{"v": %d}' % value, 0)
            sent = value
            value -= 1
            if wait_until(lambda: sent in counter.values, 0.5):
                return
        raise BenchError("nothing crossed from port %d within 30 s" % pub_port)
    finally:
        client.loop_stop()
        client.disconnect()


def rss_kb(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(rest.split()[0])
    return fields


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        # The command name may hold spaces: fields start after its ')'.
        rest = f.read().rsplit(")", 1)[1].split()
    return int(rest[11]) + int(rest[12])  # utime, stime


def throughput(procs, pub_port, counter, n, start_value, on_progress=None):
    counter.reset()
    proc, results = run_publisher(procs, pub_port, n, 0, start_value)
    last_count, last_change = 0, time.monotonic()
    give_up = time.monotonic() + 120 + n / 1000.0
    while time.monotonic() < give_up:
        count, first, last = counter.snapshot()
        if on_progress:
            on_progress(count)
        if count >= n:
            break
        if count != last_count:
            last_count, last_change = count, time.monotonic()
        elif time.monotonic() - last_change > STALL_SECONDS and not proc.is_alive():
            break  # the rest is lost
        time.sleep(0.02)
    proc.join(30)
    msg = results.get(timeout=5)
    if msg[0] != "done":
        raise BenchError(msg[1])
    t0 = msg[1]
    count, first, last = counter.snapshot()
    # Whatever still trickles in must not leak into the next phase.
    if not counter.drain():
        print("warning: arrivals still going on 120 s after the throughput run", file=sys.stderr)
    seconds = (last - t0) / 1e9 if last else float("inf")
    return {"received": count, "lost": n - count, "rate": count / seconds if count else 0.0}


def latency(procs, pub_port, counter):
    n = LATENCY_RATE * LATENCY_SECONDS
    counter.reset(record_latency=True)
    proc, results = run_publisher(procs, pub_port, n, LATENCY_RATE, 0)
    proc.join(LATENCY_SECONDS + 60)
    msg = results.get(timeout=5)
    if msg[0] != "done":
        raise BenchError(msg[1])
    wait_until(lambda: len(counter.latencies) >= n, 5)
    with counter.lock:
        samples = sorted(counter.latencies)
        counter.latencies = None
    if not samples:
        raise BenchError("no latency samples arrived")

    def pct(p):
        return samples[min(len(samples) - 1, int(p / 100.0 * len(samples)))] / 1e6

    return {
        "samples": len(samples),
        "lost": n - len(samples),
        "p50": pct(50),
        "p90": pct(90),
        "p99": pct(99),
        "max": samples[-1] / 1e6,
    }


def write_daemon_files(root, binary, device_port, tb_port):
    bindir = os.path.join(root, "bin")
    os.makedirs(bindir)
    copy = os.path.join(bindir, "wendro")
    shutil.copy2(binary, copy)
    os.chmod(copy, 0o755)
    with open(os.path.join(bindir, ".token-%s-%s" % (DEVICE_UUID, HOST)), "w") as f:
        f.write(TOKEN)
    # Stand-ins for the tools that would act on the machine itself.
    fakes = os.path.join(root, "fakes")
    os.makedirs(fakes)
    for tool in ("reboot", "shutdown", "poweroff", "hwclock", "killall"):
        path = os.path.join(fakes, tool)
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(path, 0o755)
    for d in ("storage", "staging", "home"):
        os.makedirs(os.path.join(root, d))
    storage = os.path.join(root, "storage")
    staging = os.path.join(root, "staging")
    profile_path = os.path.join(root, "profile.json")
    profile = {
        "name": "bench",
        "deviceKey": "bench-key",
        "deviceSecret": "bench-secret",
        "updatePolicy": "on-change",
        "updateIntervalSec": 3600,
        "data": [["telemetry", "value", DEVICE_TOPIC, "v"]],
    }
    device_url = "tcp://%s:%d" % (HOST, device_port)
    config = {
        "mqtt": {
            "url": device_url,
            "username": "",
            "password": "",
            "base": "tuvik/device",
            "keepAliveSec": 60,
        },
        "device": {"url": device_url, "username": "", "password": "", "deviceUuid": DEVICE_UUID},
        "thingsboard": {
            "url": "tcp://%s:%d" % (HOST, tb_port),
            "storage": storage,
            "profile": profile_path,
            "txDelayMaxSec": 0,
            "mqttReconnectDelayMaxSec": 0,
            "rebootAfterDisconnectSec": 0,
        },
        "update": {
            "storage": storage,
            "staging": staging,
            "ftpUrl": "",
            "ftpMode": "auto",
            "ftpIntervalSec": 1800,
            "ftpTimeoutSec": 300,
            "allowDowngrade": False,
            "installOnDownload": False,
            "rebootAfterUpdate": False,
            "downloadIntervalMin": 0,
            "downloadMaxRetries": 0,
        },
        "inspector": {
            "storage": storage,
            "staging": staging,
            "statsUpdateIntervalSec": 60,
            "netstatUpdateIntervalSec": 60,
            "ntpUpdateIntervalSec": 0,
            "logUploadIntervalHours": 1,
            "logUploadSplitHours": 1,
            "logUploadLevel": 7,
            "logUploadUrl": "",
            "logFtpMode": "auto",
        },
        "clock": {"syncSec": 0},
    }
    with open(profile_path, "w") as f:
        json.dump(profile, f, indent=4)
    conf = os.path.join(root, "wendro.conf")
    with open(conf, "w") as f:
        json.dump(config, f, indent=4)
    return copy, conf, fakes


def start_daemon(procs, root, copy, conf, fakes, extra):
    env = dict(os.environ)
    env["HOME"] = os.path.join(root, "home")
    env["PATH"] = fakes + ":" + env.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
    cmd = [copy, "-f", conf] + extra
    if os.geteuid() == 0 and shutil.which("setpriv"):
        # setpriv execs in place, so the pid stays the daemon's.
        caps = "-sys_time,-sys_boot,-sys_rawio"
        cmd = ["setpriv", "--bounding-set=" + caps, "--inh-caps=" + caps] + cmd
    log = open(os.path.join(root, "wendro.log"), "w")
    proc = procs.add(
        "wendro",
        subprocess.Popen(
            cmd, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=root, env=env
        ),
    )
    log.close()
    return proc


def daemon_log_tail(root):
    try:
        with open(os.path.join(root, "wendro.log")) as f:
            return "".join(f.readlines()[-20:])
    except OSError:
        return ""


def fmt_rate(r):
    return "%.0f msg/s" % r


def report(res, n):
    d, b = res["daemon_tp"], res["bridge_tp"]
    dl, bl = res["daemon_lat"], res["bridge_lat"]
    mem = res["mem"]
    ratio = d["rate"] / b["rate"] if b["rate"] else 0.0
    added = {p: dl[p] - bl[p] for p in ("p50", "p90", "p99", "max")}
    grew = mem["final"]["VmRSS"] - mem["half"]["VmRSS"]
    idle = res["idle_cpu"]

    print()
    print("Forwarding throughput, %d messages of QoS 0 each:" % n)
    print(
        "  wendro   %12s  lost %d" % (fmt_rate(d["rate"]), d["lost"])
    )
    print(
        "  bridge   %12s  lost %d" % (fmt_rate(b["rate"]), b["lost"])
    )
    print("  ratio wendro/bridge  %.2f" % ratio)
    print()
    print(
        "End-to-end latency at %d msg/s for %d s (ms):" % (LATENCY_RATE, LATENCY_SECONDS)
    )
    print("  %-8s %8s %8s %8s %8s  %s" % ("", "p50", "p90", "p99", "max", "lost"))
    print(
        "  %-8s %8.3f %8.3f %8.3f %8.3f  %d"
        % ("wendro", dl["p50"], dl["p90"], dl["p99"], dl["max"], dl["lost"])
    )
    print(
        "  %-8s %8.3f %8.3f %8.3f %8.3f  %d"
        % ("bridge", bl["p50"], bl["p90"], bl["p99"], bl["max"], bl["lost"])
    )
    print(
        "  %-8s %8.3f %8.3f %8.3f %8.3f"
        % ("added", added["p50"], added["p90"], added["p99"], added["max"])
    )
    print()
    print("wendro resident memory (VmRSS):")
    print("  before load          %6d kB" % mem["before"]["VmRSS"])
    print("  after %7d msgs    %6d kB" % (mem["half_at"], mem["half"]["VmRSS"]))
    print("  after %7d msgs    %6d kB  (peak VmHWM %d kB)" % (
        mem["final_at"], mem["final"]["VmRSS"], mem["final"]["VmHWM"]))
    print("  growth second half   %+6d kB" % grew)
    print()
    print("wendro idle CPU over %d s after the load: %.3f%% of one core" % (IDLE_SECONDS, idle))
    print()

    rows = [
        (
            "throughput",
            ">= %.0f%% of bridge" % (MIN_RATIO * 100),
            "%.0f%% (%s vs %s)" % (ratio * 100, fmt_rate(d["rate"]), fmt_rate(b["rate"])),
            ratio >= MIN_RATIO and d["lost"] == 0,
        ),
        (
            "added p99 latency",
            "< %.1f ms at %d msg/s" % (MAX_ADDED_P99_MS, LATENCY_RATE),
            "%.3f ms" % added["p99"],
            added["p99"] < MAX_ADDED_P99_MS,
        ),
        (
            "resident memory",
            "< %d MB, no growth" % (MAX_RSS_KB // 1024),
            "%.1f MB, %+d kB" % (mem["final"]["VmRSS"] / 1024.0, grew),
            mem["final"]["VmRSS"] < MAX_RSS_KB and grew <= GROWTH_TOLERANCE_KB,
        ),
        (
            "idle CPU",
            "< %.1f%% of a core" % MAX_IDLE_CPU_PCT,
            "%.3f%%" % idle,
            idle < MAX_IDLE_CPU_PCT,
        ),
    ]
    w = [max(len(r[i]) for r in rows + [("measure", "target", "measured")]) for i in range(3)]
    line = "  %%-%ds  %%-%ds  %%-%ds  %%s" % tuple(w)
    print(line % ("measure", "target", "measured", "reached"))
    print(line % ("-" * w[0], "-" * w[1], "-" * w[2], "-------"))
    for name, target, measured, ok in rows:
        print(line % (name, target, measured, "yes" if ok else "NO"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "binary",
        nargs="?",
        default="build-release/src/app/wendro",
        help="a built wendro binary (default: build-release/src/app/wendro)",
    )
    parser.add_argument(
        "--messages", type=int, default=1_000_000, help="messages per throughput run"
    )
    parser.add_argument(
        "--quick", action="store_true", help="a fast check with 50,000 messages"
    )
    parser.add_argument(
        "--daemon-arg",
        action="append",
        default=[],
        help="an extra argument for the daemon, e.g. --daemon-arg=-v (repeatable)",
    )
    parser.add_argument(
        "--keep", action="store_true", help="keep the temp dir (logs) afterwards"
    )
    args = parser.parse_args()
    n = 50_000 if args.quick else args.messages
    if n < 2:
        parser.error("--messages must be at least 2")
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        parser.error("no executable wendro at %s (build it first, see bench/README.md)" % binary)
    if not shutil.which("mosquitto"):
        parser.error("mosquitto is not on PATH")

    # Ctrl-C and SIGTERM both unwind through the cleanup below.
    def on_term(signum, frame):
        raise KeyboardInterrupt()

    signal.signal(signal.SIGTERM, on_term)
    multiprocessing.set_start_method("fork")

    root = tempfile.mkdtemp(prefix="wendro-bench-")
    procs = Processes()
    counters = []
    status = 1
    try:
        print("temp dir %s, %d messages per throughput run" % (root, n))
        device = Broker(procs, root, "device")
        server = Broker(procs, root, "server")
        target = Broker(procs, root, "bridge-target")
        bridge = Broker(
            procs,
            root,
            "bridge",
            "\nconnection bench-bridge\n"
            "address %s:%d\n"
            "topic bench/# out 0\n"
            "cleansession true\n"
            "bridge_protocol_version mqttv311\n" % (HOST, target.port),
        )

        copy, conf, fakes = write_daemon_files(root, binary, device.port, server.port)
        daemon_counter = Counter(server.port, TELEMETRY_TOPIC, "server")
        bridge_counter = Counter(target.port, DEVICE_TOPIC, "target")
        counters += [daemon_counter, bridge_counter]
        daemon = start_daemon(procs, root, copy, conf, fakes, args.daemon_arg)
        pid = daemon.pid
        try:
            await_path(procs, device.port, daemon_counter, -1)
        except BenchError:
            raise BenchError(
                "the daemon did not forward a probe; its log:\n" + daemon_log_tail(root)
            )
        await_path(procs, bridge.port, bridge_counter, -1)
        print("both paths forward; measuring")

        res = {}
        mem = {"before": rss_kb(pid)}

        # Sampled along the run: the half-way reading is taken afterwards at
        # half of what actually arrived, which is below N when the daemon drops.
        samples = []
        last_sample = [0.0]

        def sample(count):
            if time.monotonic() - last_sample[0] >= 0.2:
                last_sample[0] = time.monotonic()
                samples.append((count, rss_kb(pid)))

        res["daemon_tp"] = throughput(procs, device.port, daemon_counter, n, 1, sample)
        if daemon.poll() is not None:
            raise BenchError("the daemon exited under load:\n" + daemon_log_tail(root))
        mem["final"] = rss_kb(pid)
        mem["final_at"] = res["daemon_tp"]["received"]
        for count, rss in samples:
            if count >= mem["final_at"] // 2:
                mem["half"], mem["half_at"] = rss, count
                break
        else:
            mem["half"], mem["half_at"] = mem["final"], mem["final_at"]
        res["mem"] = mem
        print("wendro: %s" % fmt_rate(res["daemon_tp"]["rate"]))
        res["bridge_tp"] = throughput(procs, bridge.port, bridge_counter, n, 1)
        print("bridge: %s" % fmt_rate(res["bridge_tp"]["rate"]))

        print("latency at %d msg/s for %d s, each path" % (LATENCY_RATE, LATENCY_SECONDS))
        res["daemon_lat"] = latency(procs, device.port, daemon_counter)
        res["bridge_lat"] = latency(procs, bridge.port, bridge_counter)
        daemon_counter.drain()

        print("idle CPU over %d s" % IDLE_SECONDS)
        t0, c0 = time.monotonic(), cpu_ticks(pid)
        time.sleep(IDLE_SECONDS)
        t1, c1 = time.monotonic(), cpu_ticks(pid)
        res["idle_cpu"] = 100.0 * (c1 - c0) / os.sysconf("SC_CLK_TCK") / (t1 - t0)
        if daemon.poll() is not None:
            raise BenchError("the daemon exited:\n" + daemon_log_tail(root))

        report(res, n)
        status = 0
    except KeyboardInterrupt:
        print("\ninterrupted", file=sys.stderr)
        status = 130
    except BenchError as e:
        print("bench failed: %s" % e, file=sys.stderr)
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        for c in counters:
            try:
                c.stop()
            except Exception:
                pass
        procs.stop_all()
        if args.keep:
            print("kept %s" % root)
        else:
            shutil.rmtree(root, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
