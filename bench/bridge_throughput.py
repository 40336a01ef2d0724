#!/usr/bin/python3
"""Forwarding benchmark of the wendro daemon against a mosquitto bridge.

Runs by hand only (see bench/README.md). Everything listens on 127.0.0.1 and
free ports; every process started here is stopped by its own pid, and the
temp dir is removed, also on Ctrl-C or an error.
"""

import argparse
import json
import os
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
DEVICE_UUID = "BENCH"
TOKEN = "BENCH-TOKEN"
HOST = "127.0.0.1"
HERE = os.path.dirname(os.path.abspath(__file__))

# The paced ladder: messages/s offered, each for STEP_SECONDS.
LADDER = [2000, 5000, 7500, 10000, 12500, 15000, 20000, 25000, 30000, 40000, 50000, 60000, 80000, 100000,
          130000, 160000, 200000, 250000, 300000, 400000]
STEP_SECONDS = 3
# A step whose publisher fell this far below the asked rate measured the
# publisher, not the path.
PACE_TOLERANCE = 0.95
LATENCY_RATE = 1000
LATENCY_SECONDS = 10
# A path that delivers nothing for this long has lost the rest.
QUIET_MS = 3000
MEMORY_RUN = 1_000_000
IDLE_SECONDS = 10

# Targets.
MIN_RATIO = 0.5
MAX_CPU_RATIO = 2.0
MAX_P99_GAP_MS = 1.0
MAX_OWN_KB = 1536
MAX_RSS_KB = 8 * 1024

# Objects of the MQTT library in a callgrind profile.
PAHO = re.compile(r"libpaho")
CLK_TCK = os.sysconf("SC_CLK_TCK")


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


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        # The command name may hold spaces: fields start after its ')'.
        rest = f.read().rsplit(")", 1)[1].split()
    return int(rest[11]) + int(rest[12])  # utime, stime of every thread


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


def run_step(procs, tool, path, count, rate, quiet_ms=QUIET_MS):
    """Sends `count` messages at `rate` and counts what arrives."""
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
    c0 = cpu_ticks(path.pid)
    pub = subprocess.run(
        [tool, "pub", str(path.pub_port), DEVICE_TOPIC, str(count), str(rate)],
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
    c1 = cpu_ticks(path.pid)
    got = out.split()
    if len(got) != 8:
        raise BenchError("counter failed: %r" % out)
    n_sent, first_sent, last_sent = int(sent[1]), int(sent[2]), int(sent[3])
    received, first, last = int(got[1]), int(got[2]), int(got[3])
    lat = [int(x) / 1000.0 for x in got[4:8]]
    offered = (n_sent - 1) / ((last_sent - first_sent) / 1e6) if last_sent > first_sent else 0
    return {
        "rate": rate,
        "sent": n_sent,
        "offered": offered,
        "received": received,
        "lost": n_sent - received,
        "forwarded_rate": received / ((last - first_sent) / 1e6) if received > 1 else 0.0,
        "cpu_us": (c1 - c0) * 1e6 / CLK_TCK / max(received, 1),
        "p50": lat[0], "p90": lat[1], "p99": lat[2], "max": lat[3],
    }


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


def ladder(procs, tool, paths):
    """Each rate offered to every path in turn; two lossy rates in a row end a path's climb."""
    steps = {p.name: [] for p in paths}
    lossy = {p.name: 0 for p in paths}
    for rate in LADDER:
        for p in paths:
            if lossy[p.name] >= 2:
                continue
            r = run_step(procs, tool, p, max(rate * STEP_SECONDS, 10000), rate)
            steps[p.name].append(r)
            lossy[p.name] = lossy[p.name] + 1 if r["lost"] else 0
            print("  %-6s %7d msg/s asked, %8.0f offered, lost %6d (%5.1f%%), %6.1f us CPU/msg"
                  % (p.name, rate, r["offered"], r["lost"], 100.0 * r["lost"] / r["sent"],
                     r["cpu_us"]), flush=True)
        if all(v >= 2 for v in lossy.values()):
            break
    return steps


def best_lossless(steps):
    ok = [s for s in steps if s["lost"] == 0 and s["offered"] >= PACE_TOLERANCE * s["rate"]]
    return max(ok, key=lambda s: s["rate"]) if ok else None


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


def profile_callgrind(procs, tool, root, copy, conf, fakes, args, device, server):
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
    r = run_step(procs, tool, path, args.callgrind, 300)
    subprocess.run(["callgrind_control", "-d", str(daemon.pid)], check=True,
                   stdout=subprocess.DEVNULL)
    dumps = sorted((f for f in os.listdir(root) if re.match(r"callgrind\.out\.\d+$", f)),
                   key=lambda f: int(f.rsplit(".", 1)[1]))
    total, share = callgrind_split(
        os.path.join(root, dumps[-1]),
        lambda obj: os.path.basename(obj) == "wendro",
        lambda obj: PAHO.search(obj) is not None,
    )
    n = max(r["received"], 1)
    print("\ncallgrind, %d messages forwarded (%d lost), instructions per message:" % (
        r["received"], r["lost"]))
    print("  total %.0f: ours %.0f, MQTT library %.0f (each with the C/C++ runtime it calls),"
          " rest %.0f" % (total / n, share["ours"] / n, share["library"] / n,
                          (total - share["ours"] - share["library"]) / n))
    print("  (callgrind_annotate %s for the functions)" % dumps[-1])
    procs.stop(daemon)


def strace_count(procs, pid, out):
    tids = ",".join(os.listdir("/proc/%d/task" % pid))
    return procs.add("strace", subprocess.Popen(
        ["strace", "-f", "-c", "-o", out, "-p", tids], stderr=subprocess.DEVNULL))


def strace_total(out):
    with open(out) as f:
        for line in f:
            if line.rstrip().endswith("total"):
                parts = line.split()
                # % time, seconds, usecs/call, calls, [errors], "total"
                return int(parts[3]), (int(parts[4]) if len(parts) == 6 else 0)
    return 0, 0


def profile_strace(procs, tool, root, paths, n):
    if not shutil.which("strace"):
        raise BenchError("strace is not installed (apt-get install strace)")
    print("\nsyscalls per forwarded message (strace -c, %d messages at 2,000 msg/s):" % n)
    for p in paths:
        out = os.path.join(root, "strace-%s.txt" % p.name)
        tracer = strace_count(procs, p.pid, out)
        time.sleep(1)
        r = run_step(procs, tool, p, n, 2000)
        procs.stop(tracer, signal.SIGINT)
        calls, errors = strace_total(out)
        print("  %-6s %6.1f syscalls/msg (%d calls, %d failed; %d forwarded, %d lost); see %s"
              % (p.name, calls / max(r["received"], 1), calls, errors, r["received"], r["lost"],
                 os.path.basename(out)))
        with open(out) as f:
            for line in f.readlines()[2:12]:
                print("         " + line.rstrip())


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
    for key, values in times.items():
        values.sort()
        print("  %-10s min %6.1f  median %6.1f  max %6.1f  (%d of %d within 100 ms)" % (
            key, values[0], values[len(values) // 2], values[-1],
            sum(1 for v in values if v <= 100), len(values)))


# ---------------------------------------------------------------------------


def fmt_mem(m):
    return "RssAnon %5d kB, Private %5d kB, Shared %5d kB, VmRSS %5d kB" % (
        m["RssAnon"], m["Private"], m["Shared"], m["VmRSS"])


def measure(procs, tool, root, args, daemon, paths):
    res = {"mem_rest": memory(daemon.pid)}
    print("at rest: " + fmt_mem(res["mem_rest"]))

    print("\npaced ladder, %d s per rate:" % STEP_SECONDS, flush=True)
    res["ladder"] = ladder(procs, tool, paths)
    best = {p.name: best_lossless(res["ladder"][p.name]) for p in paths}
    res["best"] = best

    # CPU per message at one rate both paths carry without loss.
    common = min(b["rate"] for b in best.values() if b) if all(best.values()) else 10000
    cpu_rate = min(common, 20000)
    res["cpu"] = {}
    for p in paths:
        r = run_step(procs, tool, p, cpu_rate * 10, cpu_rate)
        res["cpu"][p.name] = r
    print("\nCPU per message at %d msg/s, %d messages:" % (cpu_rate, cpu_rate * 10))
    for p in paths:
        r = res["cpu"][p.name]
        print("  %-6s %6.1f us (lost %d)" % (p.name, r["cpu_us"], r["lost"]))

    print("\nlatency at %d msg/s for %d s (ms):" % (LATENCY_RATE, LATENCY_SECONDS))
    print("  %-6s %8s %8s %8s %8s  %s" % ("", "p50", "p90", "p99", "max", "lost"))
    res["latency"] = {}
    for p in paths:
        r = run_step(procs, tool, p, LATENCY_RATE * LATENCY_SECONDS, LATENCY_RATE)
        res["latency"][p.name] = r
        print("  %-6s %8.3f %8.3f %8.3f %8.3f  %d" % (
            p.name, r["p50"], r["p90"], r["p99"], r["max"], r["lost"]))

    # Below the lossless rate where the daemon has one, yet fast enough to
    # finish in a minute or so; what a slower daemon drops is reported.
    mem_rate = max(min(int(0.8 * best["wendro"]["rate"]) if best["wendro"] else 0, 50000), 20000)
    print("\nmemory over %d messages at %d msg/s:" % (args.memory, mem_rate), flush=True)
    half = run_step(procs, tool, paths[0], args.memory // 2, mem_rate)
    res["mem_half"] = memory(daemon.pid)
    rest = run_step(procs, tool, paths[0], args.memory - args.memory // 2, mem_rate)
    res["mem_full"] = memory(daemon.pid)
    res["mem_lost"] = half["lost"] + rest["lost"]
    print("  after %7d: %s" % (args.memory // 2, fmt_mem(res["mem_half"])))
    print("  after %7d: %s (lost %d)" % (args.memory, fmt_mem(res["mem_full"]), res["mem_lost"]))

    print("\nidle CPU over %d s" % IDLE_SECONDS)
    t0, c0 = time.monotonic(), cpu_ticks(daemon.pid)
    time.sleep(IDLE_SECONDS)
    t1, c1 = time.monotonic(), cpu_ticks(daemon.pid)
    res["idle_cpu"] = 100.0 * (c1 - c0) / CLK_TCK / (t1 - t0)
    if daemon.poll() is not None:
        raise BenchError("the daemon exited:\n" + daemon_log_tail(root))
    return res


def report(res):
    best, cpu, lat = res["best"], res["cpu"], res["latency"]
    bw, bb = best["wendro"], best["bridge"]
    ratio = bw["rate"] / bb["rate"] if bw and bb else 0.0
    cpu_ratio = cpu["wendro"]["cpu_us"] / cpu["bridge"]["cpu_us"] if cpu["bridge"]["cpu_us"] else 0
    gap = lat["wendro"]["p99"] - lat["bridge"]["p99"]
    own = res["mem_full"]["RssAnon"]
    grew = res["mem_full"]["RssAnon"] - res["mem_half"]["RssAnon"]
    print()
    rows = [
        ("lossless rate", ">= %.1f x bridge" % MIN_RATIO,
         "%s vs %s msg/s (%.2f)" % (bw["rate"] if bw else 0, bb["rate"] if bb else 0, ratio),
         ratio >= MIN_RATIO),
        ("CPU per message", "<= %.0f x bridge" % MAX_CPU_RATIO,
         "%.1f vs %.1f us (%.2f)" % (cpu["wendro"]["cpu_us"], cpu["bridge"]["cpu_us"], cpu_ratio),
         cpu_ratio <= MAX_CPU_RATIO),
        ("p99 at %d msg/s" % LATENCY_RATE, "within %.0f ms of bridge" % MAX_P99_GAP_MS,
         "%.3f vs %.3f ms" % (lat["wendro"]["p99"], lat["bridge"]["p99"]),
         gap <= MAX_P99_GAP_MS),
        ("own memory", "< %.1f MB, flat" % (MAX_OWN_KB / 1024.0),
         "RssAnon %d kB, %+d kB over the 2nd half" % (own, grew),
         own < MAX_OWN_KB and grew <= 64),
        ("resident", "< %d MB" % (MAX_RSS_KB // 1024),
         "%.1f MB" % (res["mem_full"]["VmRSS"] / 1024.0), res["mem_full"]["VmRSS"] < MAX_RSS_KB),
        ("idle CPU", "report", "%.3f%% of a core" % res["idle_cpu"], True),
    ]
    w = [max(len(r[i]) for r in rows + [("measure", "target", "measured")]) for i in range(3)]
    line = "  %%-%ds  %%-%ds  %%-%ds  %%s" % tuple(w)
    print(line % ("measure", "target", "measured", "reached"))
    print(line % ("-" * w[0], "-" * w[1], "-" * w[2], "-------"))
    for name, target, measured, ok in rows:
        print(line % (name, target, measured, "yes" if ok else "NO"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", nargs="?", default="build-release/src/app/wendro",
                        help="a built wendro binary (default: build-release/src/app/wendro)")
    parser.add_argument("--memory", type=int, default=MEMORY_RUN,
                        help="messages for the memory reading (default 1,000,000)")
    parser.add_argument("--callgrind", type=int, default=0, metavar="N",
                        help="only profile the daemon under callgrind over N messages")
    parser.add_argument("--strace", type=int, default=0, metavar="N",
                        help="only count the syscalls of both paths over N messages")
    parser.add_argument("--startup", type=int, default=0, metavar="N",
                        help="only time N start-ups to the connection of both buses")
    parser.add_argument("--rows", type=int, default=1,
                        help="profile rows: the one the load matches and ROWS-1 of other topics")
    parser.add_argument("--daemon-arg", action="append", default=[],
                        help="an extra argument for the daemon, e.g. --daemon-arg=-v")
    parser.add_argument("--keep", action="store_true", help="keep the temp dir afterwards")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        parser.error("no executable wendro at %s (build it first, see bench/README.md)" % binary)
    if not shutil.which("mosquitto"):
        parser.error("mosquitto is not on PATH")

    def on_term(signum, frame):
        raise KeyboardInterrupt()

    signal.signal(signal.SIGTERM, on_term)
    root = tempfile.mkdtemp(prefix="wendro-bench-")
    procs = Processes()
    status = 1
    try:
        tool = build_tool(root)
        device = Broker(procs, root, "device")
        server = Broker(procs, root, "server")
        target = Broker(procs, root, "bridge-target")
        bridge = Broker(procs, root, "bridge",
                        "\nconnection bench-bridge\n"
                        "address %s:%d\n"
                        "topic bench/# out 0\n"
                        "cleansession true\n"
                        "bridge_protocol_version mqttv311\n" % (HOST, target.port))
        copy, conf, fakes = write_daemon_files(root, binary, device.port, server.port, args.rows)
        if args.callgrind:
            profile_callgrind(procs, tool, root, copy, conf, fakes, args, device, server)
            status = 0
            return status
        if args.startup:
            startup(procs, root, copy, conf, fakes, args.startup)
            status = 0
            return status
        daemon = start_daemon(procs, root, copy, conf, fakes, args.daemon_arg)
        paths = [Path("wendro", device.port, server.port, TELEMETRY_TOPIC, daemon.pid),
                 Path("bridge", bridge.port, target.port, DEVICE_TOPIC, bridge.proc.pid)]
        try:
            await_path(procs, tool, paths[0])
        except BenchError:
            raise BenchError("the daemon did not forward a probe; its log:\n"
                             + daemon_log_tail(root))
        await_path(procs, tool, paths[1])
        print("temp dir %s; both paths forward" % root, flush=True)
        if args.strace:
            profile_strace(procs, tool, root, paths, args.strace)
        else:
            report(measure(procs, tool, root, args, daemon, paths))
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
