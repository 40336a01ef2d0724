#!/usr/bin/python3
"""Forwarding benchmark of the wendro daemon against a mosquitto bridge.

Runs by hand only (see bench/README.md). Everything listens on 127.0.0.1 and
free ports; every process started here is stopped by its own pid, and the
temp dir is removed, also on Ctrl-C or an error.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DEVICE_TOPIC = "bench/data"
TELEMETRY_TOPIC = "v1/devices/me/telemetry"
BASE_TOPIC = "tuvik/device"
DEVICE_UUID = "BENCH"
TOKEN = "BENCH-TOKEN"
HOST = "127.0.0.1"
HERE = os.path.dirname(os.path.abspath(__file__))

# The paced ladder: messages/s offered, each for STEP_SECONDS, REPEATS times.
LADDER = [2000, 5000, 7500, 10000, 12500, 15000, 17500, 20000, 25000, 30000, 40000, 50000,
          75000, 100000, 150000, 200000, 300000, 400000]
STEP_SECONDS = 10
REPEATS = 3
# A step whose publisher fell this far below the asked rate measured the
# publisher, not the path.
PACE_TOLERANCE = 0.95
CPU_RATES = [2000, 5000, 20000]
SYSCALL_RATE = 2000
LATENCY_RATE = 1000
LATENCY_SECONDS = 10
# A path that delivers nothing for this long has lost the rest.
QUIET_MS = 3000
# Every measured step is preceded by this long of {"v": 0} every 10 ms: after
# a second without a packet the MQTT library's receive thread sleeps 100 ms,
# and a load starting then would reach the daemon as one burst (the silence
# part measures that).
WAKE_MS = 150
SILENCE_RATE = 5000
SILENCE_SECONDS = 2
# Silences from 1.0 to 2.1 s: the receive thread's cycle when idle is a 1 s
# wait and a 100 ms sleep, so a step starts at a random point of it.
SILENCE_GAP = (1.0, 2.1)
# A first message held this long waited for the library's receive thread
# (later ones can also be held by stalls of the machine, the bridge's too).
SILENCE_DELAYED_MS = 20
MEMORY_RUN = 1_000_000
IDLE_SECONDS = 10
# A fresh daemon is left alone this long before anything is measured.
START_SETTLE_SECONDS = 7
STARTUP_RUNS = 20
SILENCE_RUNS = 20
STALL_SECONDS = 60
CALLGRIND_MESSAGES = 2000

# What the daemon publishes for one message of the load: {"value":T}, T of 16
# digits (mqtt_load.c adds 10^15 to its send times).
FORWARDED_BYTES = len('{"value":%d}' % 10**15)
# The daemon's line for a message its full queue dropped.
QUEUE_DROP = "Failed to store message in queue"

# Targets.
MIN_LOSSLESS = 15000
MAX_CPU_RATIO = 3.0
MAX_INSTRUCTIONS = 100000
MAX_OWN_GROWTH_KB = 300
MAX_P99_GAP_MS = 1.0
MAX_STARTUP_MS = 300

# Objects of the MQTT library in a callgrind profile.
PAHO = re.compile(r"libpaho")
CLK_TCK = os.sysconf("SC_CLK_TCK")
PARTS = ["stalls", "ladder", "cpu", "syscalls", "latency", "memory", "silence", "startup", "callgrind"]
# Not in the default run: fresh daemons measured with and without settling.
EXTRA_PARTS = ["first-step"]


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
        self.children = []  # (name, Popen)

    def add(self, name, proc):
        self.children.append((name, proc))
        return proc

    def stop(self, proc, sig=signal.SIGTERM, wait=30):
        if proc.poll() is None:
            os.kill(proc.pid, sig)
            try:
                proc.wait(wait)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait(5)

    def stop_all(self):
        for name, proc in reversed(self.children):
            try:
                self.stop(proc, wait=5)
            except (ProcessLookupError, ChildProcessError):
                pass
            except Exception as e:  # keep stopping the others
                print("warning: could not stop %s: %s" % (name, e), file=sys.stderr)
        self.children = []


def server_acl(root):
    """Settings that keep the ThingsBoard stand-in from routing the daemon's
    own attribute publishes back to it, as ThingsBoard does not. A plain
    broker does (the daemon subscribes to that topic for the server's shared
    attributes), and the daemon then handled its own attributes as settings
    from the server on every connection. The daemon may publish anywhere
    (this broker drops the connection of a client that publishes where it may
    not) and reads only the server's answers."""
    path = os.path.join(root, "server.acl")
    with open(path, "w") as f:
        f.write(
            # Anonymous clients: the load tool's counter.
            "topic read %s\n"
            "user %s\n"
            "topic write #\n"
            "topic read v1/devices/me/attributes/response/#\n"
            "topic read v1/devices/me/rpc/#\n"
            "topic read v2/#\n" % (TELEMETRY_TOPIC, TOKEN))
    # Read by the broker after it has dropped root: the temp dir may be
    # passed through, not listed.
    os.chmod(path, 0o644)
    os.chmod(root, 0o711)
    return "acl_file %s\n" % path


class Broker:
    def __init__(self, procs, root, name, extra=""):
        self.name = name
        self.port = free_port()
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir)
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


def write_daemon_files(root, binary, device_port, tb_port, rows=1):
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
        # The one row the load matches, then rows of other topics.
        "data": [["telemetry", "value", DEVICE_TOPIC, "v"]]
        + [["telemetry", "k%d" % i, "bench/other/%d" % i, "v"] for i in range(1, rows)],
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


def start_daemon(procs, root, copy, conf, fakes, extra, wrap=()):
    env = dict(os.environ)
    env["HOME"] = os.path.join(root, "home")
    env["PATH"] = fakes + ":" + env.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
    cmd = list(wrap) + [copy, "-f", conf] + extra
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


def build_tool(root):
    """The C publisher and counter, built with the bench."""
    out = os.path.join(root, "mqtt_load")
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        raise BenchError("no C compiler on PATH")
    subprocess.run(
        [cc, "-O2", "-o", out, os.path.join(HERE, "mqtt_load.c")], check=True
    )
    return out


def stat_ticks(path):
    """The command name and CPU ticks (utime + stime) of a /proc stat file."""
    with open(path) as f:
        text = f.read()
    # The command name may hold spaces and parentheses: fields start after its last ')'.
    head, rest = text.rsplit(")", 1)
    fields = rest.split()
    return head.split("(", 1)[1], int(fields[11]) + int(fields[12])


def cpu_ticks(pid):
    """CPU ticks of every thread of a process, ended ones included."""
    return stat_ticks("/proc/%d/stat" % pid)[1]


# The daemon's threads by name: the Manager runs on the main thread, the MQTT
# library serves every connection from one receive and one send thread.
THREAD_NAMES = {"wendro": "Manager and other threads of ours",
                "MQTTAsync_rcv": "library receive thread (with the device side's parsing)",
                "MQTTAsync_send": "library send thread"}


def thread_ticks(pid):
    """CPU ticks of a process's threads, summed by thread name."""
    ticks = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return ticks
    for tid in tids:
        try:
            name, n = stat_ticks("/proc/%d/task/%s/stat" % (pid, tid))
        except OSError:
            continue
        ticks[name] = ticks.get(name, 0) + n
    return ticks


def memory(pid):
    """The daemon's own pages (anonymous, private) and the shared ones, in kB."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                out[key] = int(rest.split()[0])
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Private_Clean", "Private_Dirty", "Shared_Clean", "Shared_Dirty"):
                out[key] = int(rest.split()[0])
    out["Private"] = out["Private_Clean"] + out["Private_Dirty"]
    out["Shared"] = out["Shared_Clean"] + out["Shared_Dirty"]
    return out


class Path:
    """One forwarding path: where the load goes in, where it is counted, and
    the process whose CPU it costs."""

    def __init__(self, name, pub_port, sub_port, sub_topic, pid):
        self.name, self.pub_port, self.sub_port = name, pub_port, sub_port
        self.sub_topic, self.pid = sub_topic, pid


class DaemonCounts:
    """Where the daemon's losses happen: the Manager's queue drops (its error
    lines, the daemon runs with -e) and what the MQTT library took (the bytes
    sent today, from the daemon's "stats/thingsboard/get" on the management
    bus; refused publishes are not counted)."""

    def __init__(self, tool, mgmt_port, log):
        self.tool, self.port, self.log, self.req = tool, mgmt_port, log, 0

    def drops(self):
        with open(self.log, errors="replace") as f:
            return f.read().count(QUEUE_DROP)

    def tx_bytes(self):
        self.req += 1
        command = "%s/stats/thingsboard/get/%%s/%d" % (BASE_TOPIC, self.req)
        r = subprocess.run([self.tool, "req", str(self.port), command % "request",
                            command % "response", "10000"],
                           stdout=subprocess.PIPE, text=True, timeout=30)
        if r.returncode != 0:
            raise BenchError("the daemon did not answer stats/thingsboard/get")
        return int(json.loads(r.stdout)["data"]["txBytes"])

    def snapshot(self):
        return self.drops(), self.tx_bytes()


def run_step(procs, tool, path, count, rate, quiet_ms=QUIET_MS, counts=None, wake_ms=WAKE_MS):
    """Sends `count` messages at `rate` and counts what arrives; for the
    daemon with `counts`, also where the lost ones went."""
    before = counts.snapshot() if counts else None
    sub = procs.add(
        "counter",
        subprocess.Popen(
            [tool, "sub", str(path.sub_port), path.sub_topic, str(count), str(quiet_ms)],
            stdout=subprocess.PIPE,
            text=True,
        ),
    )
    if sub.stdout.readline().strip() != "ready":
        raise BenchError("counter on port %d did not subscribe" % path.sub_port)
    c0, t0 = cpu_ticks(path.pid), thread_ticks(path.pid)
    pub = subprocess.run(
        [tool, "pub", str(path.pub_port), DEVICE_TOPIC, str(count), str(rate), str(wake_ms)],
        stdout=subprocess.PIPE,
        text=True,
        timeout=count / max(rate, 1000) + 120,
    )
    sent = pub.stdout.split()
    if pub.returncode != 0 or len(sent) != 4:
        raise BenchError("publisher failed: %r" % pub.stdout)
    try:
        out, _ = sub.communicate(timeout=count / max(rate, 1000) + 120)
    except subprocess.TimeoutExpired:
        procs.stop(sub)
        out, _ = sub.communicate()
    c1, t1 = cpu_ticks(path.pid), thread_ticks(path.pid)
    got = out.split()
    if len(got) != 8:
        raise BenchError("counter failed: %r" % out)
    n_sent, first_sent, last_sent = int(sent[1]), int(sent[2]), int(sent[3])
    received, first, last = int(got[1]), int(got[2]), int(got[3])
    lat = [int(x) / 1000.0 for x in got[4:8]]
    offered = (n_sent - 1) / ((last_sent - first_sent) / 1e6) if last_sent > first_sent else 0
    r = {
        "path": path.name,
        "rate": rate,
        "sent": n_sent,
        "offered": offered,
        "paced": offered >= PACE_TOLERANCE * rate,
        "received": received,
        "lost": n_sent - received,
        "forwarded_rate": received / ((last - first_sent) / 1e6) if received > 1 else 0.0,
        "cpu_us": (c1 - c0) * 1e6 / CLK_TCK / max(received, 1),
        # Threads that ended during the step are missing here, not in cpu_us.
        "threads_us": {name: (t1[name] - t0.get(name, 0)) * 1e6 / CLK_TCK / max(received, 1)
                       for name in t1},
        "p50": lat[0], "p90": lat[1], "p99": lat[2], "max": lat[3],
        # How long the path held its first message (counter and publisher
        # share CLOCK_MONOTONIC).
        "first_ms": (first - first_sent) / 1000.0 if received else None,
    }
    if counts:
        after = counts.snapshot()
        drops = after[0] - before[0]
        # Besides the load the daemon sends its network counters once a
        # minute: a few dozen bytes, so `taken` may be one or two high.
        taken = int(round((after[1] - before[1]) / FORWARDED_BYTES))
        r["queue_drops"] = drops
        r["refused"] = max(n_sent - drops - taken, 0)
        r["elsewhere"] = r["lost"] - drops - r["refused"]
    return r


def step_text(r):
    text = "%-6s %7d msg/s asked, %8.0f offered%s, lost %6d (%5.2f%%)" % (
        r["path"], r["rate"], r["offered"], "" if r["paced"] else " (the load tool's limit)",
        r["lost"], 100.0 * r["lost"] / max(r["sent"], 1))
    if "queue_drops" in r and r["lost"]:
        text += " [queue %d, library %d, elsewhere %d]" % (
            r["queue_drops"], r["refused"], r["elsewhere"])
    return text + ", %6.1f us CPU/msg" % r["cpu_us"]


def await_path(procs, tool, path, limit=60):
    """Publishes single messages until one crosses."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        sub = procs.add(
            "probe",
            subprocess.Popen(
                [tool, "sub", str(path.sub_port), path.sub_topic, "1", "100"],
                stdout=subprocess.PIPE,
                text=True,
            ),
        )
        if sub.stdout.readline().strip() != "ready":
            raise BenchError("probe counter did not subscribe")
        subprocess.run([tool, "pub", str(path.pub_port), DEVICE_TOPIC, "1", "0"],
                       stdout=subprocess.DEVNULL, check=True)
        try:
            out, _ = sub.communicate(timeout=2)
            if out.split()[1:2] == ["1"]:
                return
        except subprocess.TimeoutExpired:
            procs.stop(sub)
            sub.communicate()
    raise BenchError("nothing crossed %s within %d s" % (path.name, limit))


def ladder(procs, tool, paths, counts, seconds, repeats):
    """Every rate offered REPEATS times to each path, the paths taking turns
    step by step. A path stops climbing at its first lossy rate, or once the
    load tool could not offer the rate asked (the tool's limit, not the
    path's)."""
    steps = {p.name: [] for p in paths}
    stopped = {p.name: None for p in paths}
    for rate in LADDER:
        for _ in range(repeats):
            for p in paths:
                if stopped[p.name]:
                    continue
                r = run_step(procs, tool, p, rate * seconds, rate,
                             counts=counts if p.name == "wendro" else None)
                steps[p.name].append(r)
                print("  " + step_text(r), flush=True)
                if r["lost"]:
                    stopped[p.name] = "lossy"
                elif not r["paced"]:
                    stopped[p.name] = "tool"
        if all(stopped.values()):
            break
    return steps, stopped


def lossless(steps, stopped):
    """The highest rate that this and every lower rate carried without loss in
    every repeat; `at_least` when the load tool stopped the climb."""
    bad = {s["rate"] for s in steps if s["lost"] or not s["paced"]}
    good = sorted({s["rate"] for s in steps} - bad)
    best = 0
    for rate in good:
        if any(b < rate for b in bad):
            break
        best = rate
    offered = [s["offered"] for s in steps if not s["paced"]]
    return {"rate": best, "at_least": stopped in ("tool", None), "top": stopped is None,
            "tool_offered": max(offered) if offered else None,
            "tool_asked": max((s["rate"] for s in steps if not s["paced"]), default=None)}


def lossless_text(b):
    if not b["at_least"]:
        return "%d msg/s" % b["rate"]
    if b["top"]:
        return "at least %d msg/s, the top of the ladder" % b["rate"]
    return "at least %d msg/s, the load tool's limit (asked %d, it offered %.0f)" % (
        b["rate"], b["tool_asked"], b["tool_offered"])


# ---------------------------------------------------------------------------
# Profiles


def callgrind_split(path, ours, library):
    """Instructions of a callgrind dump: in total, and spent in the objects for
    which `ours` or `library` holds, each with the C and C++ runtime it calls.

    A group's share is the inclusive cost of the calls into it from outside,
    less that of its calls out to the other group (a callback from the library
    into our code counts as ours, and the other way round)."""
    table = {}
    groups = {"ours": ours, "library": library}
    entries = {g: 0 for g in groups}
    leaving = {g: 0 for g in groups}
    ob = cob = None
    pending = None  # (caller object, callee object) of the last calls= line
    total = 0

    def name(rest):
        m = re.match(r"\((\d+)\)(?: (.*))?", rest)
        if not m:
            return rest
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1), rest)

    def group(obj):
        for g, test in groups.items():
            if obj and test(obj):
                return g
        return None

    with open(path) as f:
        for line in f:
            if line.startswith("ob="):
                ob = name(line[3:].strip())
            elif line.startswith("cob="):
                cob = name(line[4:].strip())
            elif line.startswith("fn="):
                cob = None
            elif line.startswith("calls="):
                pending = (ob, cob if cob is not None else ob)
                cob = None
            elif line[:1].isdigit() or line[:1] in "+-*":
                parts = line.split()
                if len(parts) < 2:
                    continue
                cost = int(parts[1])
                if pending is None:
                    total += cost
                    continue
                caller, callee = group(pending[0]), group(pending[1])
                pending_caller, pending = pending[0] or "", None
                # The loader's call of the program's entry comes back to main
                # through libc: only the inner call counts.
                if caller == callee or "ld-linux" in pending_caller:
                    continue
                if callee:
                    entries[callee] += cost
                if caller and callee:
                    leaving[caller] += cost
    return total, {g: entries[g] - leaving[g] for g in groups}


def profile_callgrind(procs, tool, root, copy, conf, fakes, args, device, server, n):
    vg = shutil.which("valgrind")
    if not vg:
        raise BenchError("valgrind is not installed (apt-get install valgrind)")
    out = os.path.join(root, "callgrind.out")
    daemon = start_daemon(procs, root, copy, conf, fakes, args.daemon_arg,
                          [vg, "--tool=callgrind", "--callgrind-out-file=" + out])
    path = Path("wendro", device.port, server.port, TELEMETRY_TOPIC, daemon.pid)
    await_path(procs, tool, path, limit=120)
    run_step(procs, tool, path, 500, 200)  # warm
    subprocess.run(["callgrind_control", "-z", str(daemon.pid)], check=True,
                   stdout=subprocess.DEVNULL)
    r = run_step(procs, tool, path, n, 300)
    subprocess.run(["callgrind_control", "-d", str(daemon.pid)], check=True,
                   stdout=subprocess.DEVNULL)
    dumps = sorted((f for f in os.listdir(root) if re.match(r"callgrind\.out\.\d+$", f)),
                   key=lambda f: int(f.rsplit(".", 1)[1]))
    total, share = callgrind_split(
        os.path.join(root, dumps[-1]),
        lambda obj: os.path.basename(obj) == "wendro",
        lambda obj: PAHO.search(obj) is not None,
    )
    m = max(r["received"], 1)
    print("\ncallgrind, %d messages forwarded (%d lost), instructions per message:" % (
        r["received"], r["lost"]))
    print("  total %.0f: ours %.0f, MQTT library %.0f (each with the C/C++ runtime it calls),"
          " rest %.0f" % (total / m, share["ours"] / m, share["library"] / m,
                          (total - share["ours"] - share["library"]) / m))
    print("  (callgrind_annotate %s for the functions)" % dumps[-1])
    procs.stop(daemon)
    return {"total": total / m, "ours": share["ours"] / m, "library": share["library"] / m}


def perf_events(out):
    """The counts of a `perf stat -x,` output file, by event name."""
    counts = {}
    with open(out) as f:
        for line in f:
            parts = line.strip().split(",")
            if len(parts) > 2 and parts[0].isdigit():
                counts[parts[2]] = int(parts[0])
    return counts


def profile_syscalls(procs, tool, root, paths, counts, n):
    perf = shutil.which("perf")
    if not perf:
        raise BenchError("perf is not installed (apt-get install linux-perf)")
    events = "raw_syscalls:sys_enter,syscalls:sys_enter_futex"
    print("\nsyscalls per forwarded message (perf stat -e %s,\n"
          "every thread of the process, %d messages at %d msg/s):" % (events, n, SYSCALL_RATE))
    res = {}
    for p in paths:
        out = os.path.join(root, "perf-%s.txt" % p.name)
        counter = procs.add("perf", subprocess.Popen(
            [perf, "stat", "-x,", "-o", out, "-e", events, "-p", str(p.pid)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1)
        r = run_step(procs, tool, p, n, SYSCALL_RATE)
        procs.stop(counter, signal.SIGINT)
        c = perf_events(out)
        m = max(r["received"], 1)
        calls = c.get("raw_syscalls:sys_enter", 0)
        futex = c.get("syscalls:sys_enter_futex", 0)
        res[p.name] = (calls / m, futex / m)
        print("  %-6s %6.1f syscalls/msg, %5.1f of them futex (%d forwarded, %d lost)"
              % (p.name, calls / m, futex / m, r["received"], r["lost"]))
    return res


def startup(procs, root, copy, conf, fakes, runs):
    """Seconds from the log's opening (the start of main) to each bus's connection."""
    marks = {"management": "Management MQTT Connected",
             "device": "[Device::Client] Connected to MQTT broker"}
    times = {k: [] for k in marks}
    log = os.path.join(root, "wendro.log")
    for _ in range(runs):
        daemon = start_daemon(procs, root, copy, conf, fakes, ["-e", "-vv"])
        found = {}

        def both():
            with open(log) as f:
                for line in f:
                    for key, mark in marks.items():
                        if mark in line and key not in found:
                            found[key] = float(line.split("[", 1)[1].split("]", 1)[0])
            return len(found) == len(marks)

        ok = wait_until(both, 10)
        procs.stop(daemon)
        if not ok:
            raise BenchError("a bus did not connect within 10 s:\n" + daemon_log_tail(root))
        for key in marks:
            times[key].append(found[key] * 1000.0)
    print("\nstart-up, %d runs: ms from the start of main to the connection" % runs)
    res = {}
    for key, values in times.items():
        values.sort()
        res[key] = values[len(values) // 2]
        print("  %-10s min %6.1f  median %6.1f  max %6.1f  (%d of %d within %d ms)" % (
            key, values[0], values[len(values) // 2], values[-1],
            sum(1 for v in values if v <= MAX_STARTUP_MS), len(values), MAX_STARTUP_MS))
    return res


# ---------------------------------------------------------------------------


def fmt_mem(m):
    return "RssAnon %5d kB, Private %5d kB, Shared %5d kB, VmRSS %5d kB" % (
        m["RssAnon"], m["Private"], m["Shared"], m["VmRSS"])


class Setup:
    """The brokers and the daemon's files, shared by the parts of a run."""

    def __init__(self, procs, root, args):
        self.procs, self.root, self.args = procs, root, args
        self.tool = build_tool(root)
        self.device = Broker(procs, root, "device")
        self.server = Broker(procs, root, "server", server_acl(root))
        self.target = Broker(procs, root, "bridge-target")
        self.bridge = Broker(procs, root, "bridge",
                             "\nconnection bench-bridge\n"
                             "address %s:%d\n"
                             "topic bench/# out 0\n"
                             "cleansession true\n"
                             "bridge_protocol_version mqttv311\n" % (HOST, self.target.port))
        self.copy, self.conf, self.fakes = write_daemon_files(
            root, args.binary, self.device.port, self.server.port, args.rows)
        self.daemon = None

    def start(self):
        """A daemon started anew, once a probe crossed it."""
        if self.daemon:
            self.procs.stop(self.daemon)
        self.daemon = start_daemon(self.procs, self.root, self.copy, self.conf, self.fakes,
                                   ["-e"] + self.args.daemon_arg)
        self.daemon_started = time.monotonic()
        self.paths = [Path("wendro", self.device.port, self.server.port, TELEMETRY_TOPIC,
                           self.daemon.pid),
                      Path("bridge", self.bridge.port, self.target.port, DEVICE_TOPIC,
                           self.bridge.proc.pid)]
        self.counts = DaemonCounts(self.tool, self.device.port,
                                   os.path.join(self.root, "wendro.log"))
        try:
            await_path(self.procs, self.tool, self.paths[0])
        except BenchError:
            raise BenchError("the daemon did not forward a probe; its log:\n"
                             + daemon_log_tail(self.root))

    def drop_times(self):
        """Seconds after the daemon's start of its queue-drop lines."""
        with open(os.path.join(self.root, "wendro.log"), errors="replace") as f:
            return [float(line.split("[", 1)[1].split("]", 1)[0])
                    for line in f if QUEUE_DROP in line]

    def fresh_daemon(self):
        """A daemon started anew, settled and warmed up, once both paths
        forward a probe."""
        self.start()
        await_path(self.procs, self.tool, self.paths[1])
        self.settle()
        # The first messages of a fresh daemon are not what the ladder
        # measures, but what they lose is told.
        r = run_step(self.procs, self.tool, self.paths[0], LADDER[0] * 2, LADDER[0],
                     counts=self.counts)
        print("warm-up: " + step_text(r), flush=True)
        return self.daemon

    def settle(self):
        """Waits until the daemon's start-up work is over: the ThingsBoard
        connection's full transmission, the attribute request 5 s after the
        connection and the start-up install timer of 5 s. A ladder started
        before that competed with all of it for the Manager's thread and the
        MQTT library's."""
        began = self.daemon_started
        last = self.counts.tx_bytes()
        stable = time.monotonic()
        while time.monotonic() - began < START_SETTLE_SECONDS or \
                time.monotonic() - stable < 1.0:
            time.sleep(0.5)
            now = self.counts.tx_bytes()
            if now != last:
                last, stable = now, time.monotonic()

    def alive(self):
        if self.daemon.poll() is not None:
            raise BenchError("the daemon exited:\n" + daemon_log_tail(self.root))


def run_stalls(s, res, seconds):
    """How long this machine holds up a thread that does nothing but sleep
    1 ms at a time, before any load: the daemon's queues of 100 bridge a
    stall of 100 / rate seconds, 6.7 ms at 15,000 msg/s."""
    print("\nstalls of an idle thread sleeping 1 ms at a time, %d s:" % seconds, flush=True)
    out = subprocess.run([s.tool, "stalls", str(seconds)], stdout=subprocess.PIPE, text=True,
                         timeout=seconds + 60).stdout.split()
    if len(out) != 5:
        raise BenchError("stall meter failed: %r" % out)
    res["stalls"] = {"seconds": seconds, "max_ms": int(out[1]) / 1000.0,
                     "over10": int(out[2]), "over20": int(out[3]), "over50": int(out[4])}
    r = res["stalls"]
    print("  longest %.1f ms; over 10 ms %d, over 20 ms %d, over 50 ms %d" % (
        r["max_ms"], r["over10"], r["over20"], r["over50"]))


def run_ladders(s, res):
    args = s.args
    s.fresh_daemon()
    res["mem_rest"] = memory(s.daemon.pid)
    print("fresh daemon after the warm-up: " + fmt_mem(res["mem_rest"]))
    for name, paths in (("alone", s.paths[:1]), ("interleaved", s.paths)):
        print("\npaced ladder, %s: %d repeats of %d s per rate%s:" % (
            name, args.repeats, args.step_seconds,
            ", the daemon and the bridge taking turns" if len(paths) > 1 else ", the daemon only"),
            flush=True)
        steps, stopped = ladder(s.procs, s.tool, paths, s.counts, args.step_seconds, args.repeats)
        for p in paths:
            b = lossless(steps[p.name], stopped[p.name])
            res.setdefault("lossless", {})["%s %s" % (p.name, name)] = b
            print("  %s lossless (%s): %s" % (p.name, name, lossless_text(b)))
        s.alive()


def run_first_steps(s, runs):
    """Fresh daemons, each given 10,000 messages at 2,000 msg/s: right after
    the first probe crossed (as the earlier bench did), then after settling."""
    print("\nfirst step of a fresh daemon, %d start-ups each way:" % runs)
    for mode in ("immediate", "settled"):
        lossy = 0
        for i in range(runs):
            s.start()
            if mode == "settled":
                s.settle()
            began = time.monotonic() - s.daemon_started
            r = run_step(s.procs, s.tool, s.paths[0], LADDER[0] * 5, LADDER[0], counts=s.counts)
            drops = s.drop_times()
            lossy += 1 if r["lost"] else 0
            print("  %-9s %2d: step from %.1f s after start, %s%s" % (
                mode, i + 1, began, step_text(r),
                "; drops from %.3f to %.3f s" % (drops[0], drops[-1]) if drops else ""),
                flush=True)
        print("  %s: %d of %d lost messages" % (mode, lossy, runs))


def run_cpu(s, res):
    print("\nCPU per message, %d s per rate, each path in turn:" % s.args.step_seconds)
    res["cpu"] = {}
    for rate in CPU_RATES:
        for p in s.paths:
            r = run_step(s.procs, s.tool, p, rate * s.args.step_seconds, rate,
                         counts=s.counts if p.name == "wendro" else None)
            res["cpu"][(p.name, rate)] = r
            print("  " + step_text(r), flush=True)
    for rate in CPU_RATES:
        w, b = res["cpu"][("wendro", rate)], res["cpu"][("bridge", rate)]
        print("  at %5d msg/s: daemon %6.1f us, bridge %6.1f us, ratio %.1f" % (
            rate, w["cpu_us"], b["cpu_us"], w["cpu_us"] / b["cpu_us"] if b["cpu_us"] else 0))
        print("                 daemon by thread: " + ", ".join(
            "%s %.1f us" % (THREAD_NAMES[n], w["threads_us"].get(n, 0.0)) for n in THREAD_NAMES))


def run_silence(s, res, runs):
    """Steps that start after SILENCE_GAP seconds without any packet to the
    daemon, without and with the wake-up messages before the load."""
    print("\nsteps of %d s at %d msg/s after %.1f to %.1f s of silence, %d each way:" % (
        SILENCE_SECONDS, SILENCE_RATE, SILENCE_GAP[0], SILENCE_GAP[1], runs))
    res["silence"] = {}
    for mode, wake in (("no wake", 0), ("wake", WAKE_MS)):
        lossy = lost = delayed = 0
        for _ in range(runs):
            time.sleep(random.uniform(*SILENCE_GAP))
            r = run_step(s.procs, s.tool, s.paths[0], SILENCE_RATE * SILENCE_SECONDS,
                         SILENCE_RATE, wake_ms=wake)
            lossy += 1 if r["lost"] else 0
            lost += r["lost"]
            held = r["first_ms"] is not None and r["first_ms"] >= SILENCE_DELAYED_MS
            delayed += 1 if held else 0
            if r["lost"] or held:
                print("  %-7s %s, first message held %.1f ms" % (mode, step_text(r),
                                                               r["first_ms"] or 0), flush=True)
        res["silence"][mode] = (lossy, lost, delayed, runs)
        print("  %-7s %d of %d steps lost messages (%d in all), %d held their first %d ms or more"
              % (mode, lossy, runs, lost, delayed, SILENCE_DELAYED_MS), flush=True)
    s.alive()


def run_latency(s, res):
    print("\nlatency at %d msg/s for %d s (ms):" % (LATENCY_RATE, LATENCY_SECONDS))
    print("  %-6s %8s %8s %8s %8s  %s" % ("", "p50", "p90", "p99", "max", "lost"))
    res["latency"] = {}
    for p in s.paths:
        r = run_step(s.procs, s.tool, p, LATENCY_RATE * LATENCY_SECONDS, LATENCY_RATE)
        res["latency"][p.name] = r
        print("  %-6s %8.3f %8.3f %8.3f %8.3f  %d" % (
            p.name, r["p50"], r["p90"], r["p99"], r["max"], r["lost"]))


def run_memory(s, res):
    # At a rate the daemon carried without loss in every repeat (the lower of
    # its two ladders), else 2,000 msg/s.
    rates = [b["rate"] for k, b in res.get("lossless", {}).items() if k.startswith("wendro")]
    rate = min(rates) if rates and min(rates) > 0 else 2000
    n = s.args.memory
    print("\nmemory over %d messages at %d msg/s:" % (n, rate), flush=True)
    res["mem_before"] = memory(s.daemon.pid)
    half = run_step(s.procs, s.tool, s.paths[0], n // 2, rate, counts=s.counts)
    res["mem_half"] = memory(s.daemon.pid)
    rest = run_step(s.procs, s.tool, s.paths[0], n - n // 2, rate, counts=s.counts)
    res["mem_full"] = memory(s.daemon.pid)
    res["mem_lost"] = half["lost"] + rest["lost"]
    res["mem_messages"] = n
    print("  before:       %s" % fmt_mem(res["mem_before"]))
    print("  after %7d: %s" % (n // 2, fmt_mem(res["mem_half"])))
    print("  after %7d: %s (lost %d)" % (n, fmt_mem(res["mem_full"]), res["mem_lost"]))

    print("\nidle CPU over %d s" % IDLE_SECONDS)
    t0, c0 = time.monotonic(), cpu_ticks(s.daemon.pid)
    time.sleep(IDLE_SECONDS)
    t1, c1 = time.monotonic(), cpu_ticks(s.daemon.pid)
    res["idle_cpu"] = 100.0 * (c1 - c0) / CLK_TCK / (t1 - t0)
    print("  %.3f%% of a core" % res["idle_cpu"])
    s.alive()


def report(res):
    rows = []
    if "stalls" in res:
        r = res["stalls"]
        rows.append(("idle thread held up, %d s" % r["seconds"], "report",
                     "longest %.1f ms, %d over 10 ms, %d over 20 ms" % (
                         r["max_ms"], r["over10"], r["over20"]), True))
    for key, b in sorted(res.get("lossless", {}).items()):
        target = ">= %d msg/s" % MIN_LOSSLESS if key.startswith("wendro") else "report"
        rows.append(("lossless rate, " + key, target, lossless_text(b),
                     b["rate"] >= MIN_LOSSLESS or not key.startswith("wendro")))
    if "cpu" in res:
        for rate in CPU_RATES:
            w, b = res["cpu"][("wendro", rate)], res["cpu"][("bridge", rate)]
            ratio = w["cpu_us"] / b["cpu_us"] if b["cpu_us"] else 0
            rows.append(("CPU per message at %d msg/s" % rate,
                         "<= %.0fx bridge" % MAX_CPU_RATIO if rate == 5000 else "report",
                         "%.1f vs %.1f us (%.1fx)" % (w["cpu_us"], b["cpu_us"], ratio),
                         ratio <= MAX_CPU_RATIO or rate != 5000))
            library = sum(w["threads_us"].get(n, 0.0) for n in ("MQTTAsync_rcv", "MQTTAsync_send"))
            # The receive thread also runs the daemon's device side: parsing,
            # the profile's transformation, the hand-over to the Manager.
            rows.append(("  of which the library's receive and send threads", "report", "%.1f us (%.1fx bridge)" % (
                library, library / b["cpu_us"] if b["cpu_us"] else 0), True))
    if "callgrind" in res:
        c = res["callgrind"]
        rows.append(("instructions per message", "<= %d" % MAX_INSTRUCTIONS,
                     "%.0f (ours %.0f, MQTT library %.0f)" % (c["total"], c["ours"], c["library"]),
                     c["total"] <= MAX_INSTRUCTIONS))
    if "syscalls" in res:
        w, b = res["syscalls"]["wendro"], res["syscalls"]["bridge"]
        rows.append(("syscalls (futex) per message", "report",
                     "%.1f (%.1f) vs %.1f (%.1f)" % (w[0], w[1], b[0], b[1]), True))
    if "latency" in res:
        lat = res["latency"]
        rows.append(("p99 at %d msg/s" % LATENCY_RATE, "within %.0f ms of bridge" % MAX_P99_GAP_MS,
                     "%.3f vs %.3f ms" % (lat["wendro"]["p99"], lat["bridge"]["p99"]),
                     lat["wendro"]["p99"] - lat["bridge"]["p99"] <= MAX_P99_GAP_MS))
    if "mem_full" in res:
        grew = res["mem_full"]["RssAnon"] - res["mem_before"]["RssAnon"]
        rows.append(("own memory over %d messages" % res["mem_messages"],
                     "flat within %d kB" % MAX_OWN_GROWTH_KB,
                     "RssAnon %d -> %d kB (%+d), lost %d" % (
                         res["mem_before"]["RssAnon"], res["mem_full"]["RssAnon"], grew,
                         res["mem_lost"]),
                     abs(grew) <= MAX_OWN_GROWTH_KB))
        rows.append(("resident", "report", "%.1f MB at rest, %.1f MB at the end" % (
            res["mem_rest"]["VmRSS"] / 1024.0, res["mem_full"]["VmRSS"] / 1024.0), True))
    if "silence" in res:
        for mode, (lossy, lost, delayed, runs) in res["silence"].items():
            rows.append(("steps after 1-2 s of silence, %s" % mode, "report",
                         "%d of %d lossy (%d lost), first held >= %d ms in %d" % (
                             lossy, runs, lost, SILENCE_DELAYED_MS, delayed),
                         True))
    if "startup" in res:
        d = res["startup"]["device"]
        rows.append(("Device broker connected after start", "median <= %d ms" % MAX_STARTUP_MS,
                     "%.0f ms (management bus %.0f ms)" % (d, res["startup"]["management"]),
                     d <= MAX_STARTUP_MS))
    if not rows:
        return
    w = [max(len(r[i]) for r in rows + [("measure", "target", "measured")]) for i in range(3)]
    line = "  %%-%ds  %%-%ds  %%-%ds  %%s" % tuple(w)
    print()
    print(line % ("measure", "target", "measured", "reached"))
    print(line % ("-" * w[0], "-" * w[1], "-" * w[2], "-------"))
    for name, target, measured, ok in rows:
        print(line % (name, target, measured, "yes" if ok else "NO"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", nargs="?", default="build-release/src/app/wendro",
                        help="a built wendro binary (default: build-release/src/app/wendro)")
    parser.add_argument("--only", default=",".join(PARTS),
                        help="comma-separated parts to run, of: %s (default: all of these)"
                        " and %s" % (", ".join(PARTS), ", ".join(EXTRA_PARTS)))
    parser.add_argument("--first-step", type=int, default=8, metavar="N",
                        help="fresh daemons each way for the first-step part (default 8)")
    parser.add_argument("--step-seconds", type=int, default=STEP_SECONDS,
                        help="seconds per step of the ladders and the CPU rates (default %d)"
                        % STEP_SECONDS)
    parser.add_argument("--repeats", type=int, default=REPEATS,
                        help="repeats of each ladder rate (default %d)" % REPEATS)
    parser.add_argument("--memory", type=int, default=MEMORY_RUN,
                        help="messages for the memory reading (default 1,000,000)")
    parser.add_argument("--syscalls", type=int, default=SYSCALL_RATE * 10, metavar="N",
                        help="messages counted by perf for the syscalls (default %d)"
                        % (SYSCALL_RATE * 10))
    parser.add_argument("--callgrind", type=int, default=CALLGRIND_MESSAGES, metavar="N",
                        help="messages under callgrind (default %d)" % CALLGRIND_MESSAGES)
    parser.add_argument("--stalls", type=int, default=STALL_SECONDS, metavar="S",
                        help="seconds of the idle stall reading (default %d)" % STALL_SECONDS)
    parser.add_argument("--silence", type=int, default=SILENCE_RUNS, metavar="N",
                        help="steps after silence each way (default %d)" % SILENCE_RUNS)
    parser.add_argument("--startup", type=int, default=STARTUP_RUNS, metavar="N",
                        help="start-ups timed (default %d)" % STARTUP_RUNS)
    parser.add_argument("--rows", type=int, default=1,
                        help="profile rows: the one the load matches and ROWS-1 of other topics")
    parser.add_argument("--daemon-arg", action="append", default=[],
                        help="an extra argument for the daemon, e.g. --daemon-arg=-v")
    parser.add_argument("--keep", action="store_true", help="keep the temp dir afterwards")
    args = parser.parse_args()
    parts = [p.strip() for p in args.only.split(",") if p.strip()]
    unknown = [p for p in parts if p not in PARTS + EXTRA_PARTS]
    if unknown:
        parser.error("unknown part(s): %s" % ", ".join(unknown))
    args.binary = os.path.abspath(args.binary)
    if not os.access(args.binary, os.X_OK):
        parser.error("no executable wendro at %s (build it first, see bench/README.md)"
                     % args.binary)
    if not shutil.which("mosquitto"):
        parser.error("mosquitto is not on PATH")

    def on_term(signum, frame):
        raise KeyboardInterrupt()

    signal.signal(signal.SIGTERM, on_term)
    root = tempfile.mkdtemp(prefix="wendro-bench-")
    procs = Processes()
    status = 1
    began = time.monotonic()
    try:
        s = Setup(procs, root, args)
        print("temp dir %s; parts: %s" % (root, ", ".join(parts)), flush=True)
        res = {}
        if "stalls" in parts:
            run_stalls(s, res, args.stalls)
        if "first-step" in parts:
            run_first_steps(s, args.first_step)
        if "ladder" in parts:
            run_ladders(s, res)
        if any(p in parts for p in ("cpu", "syscalls", "latency", "memory", "silence")):
            if "ladder" not in parts:
                s.fresh_daemon()
                res["mem_rest"] = memory(s.daemon.pid)
            if "cpu" in parts:
                run_cpu(s, res)
            if "syscalls" in parts:
                res["syscalls"] = profile_syscalls(procs, s.tool, root, s.paths, s.counts,
                                                   args.syscalls)
            if "latency" in parts:
                run_latency(s, res)
            if "memory" in parts:
                run_memory(s, res)
            if "silence" in parts:
                run_silence(s, res, args.silence)
        if s.daemon:
            procs.stop(s.daemon)
            s.daemon = None
        if "startup" in parts:
            res["startup"] = startup(procs, root, s.copy, s.conf, s.fakes, args.startup)
        if "callgrind" in parts:
            res["callgrind"] = profile_callgrind(procs, s.tool, root, s.copy, s.conf, s.fakes,
                                                 args, s.device, s.server, args.callgrind)
        report(res)
        print("\ntotal time %.0f s" % (time.monotonic() - began))
        status = 0
    except KeyboardInterrupt:
        print("\ninterrupted", file=sys.stderr)
        status = 130
    except (BenchError, subprocess.SubprocessError) as e:
        print("bench failed: %s" % e, file=sys.stderr)
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        procs.stop_all()
        if args.keep:
            print("kept %s" % root)
        else:
            shutil.rmtree(root, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
