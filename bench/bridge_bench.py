#!/usr/bin/env python3
"""quelvoctl bridge under a line's load: N plcsim cells through one
`bridge --cells` process and one mosquitto, each cell polled every 200 ms.

  bridge_bench.py --bin BUILD/bin [--mosquitto /usr/sbin/mosquitto] [--cells 50,500] [--seconds 20]

For each line size: the time from a PLC's change (plcsim told on its standard
input) to an independent subscriber (python3-paho-mqtt), p50 and p99; the
bridge's CPU per cell (share of one core) and its resident memory per cell.
Every cell changes once per round, the changes spread evenly over the round.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "quelvoctl_bridge"))
from mosquitto_run import Broker, percentile, wait_until  # noqa: E402  (the bridge tests' broker)

INTERVAL_MS = 200
MARGIN_MS = 150
ROUND_S = 2.0
STATUS15_BIT = 63  # the fx5u's M bit of status15, as plcsim's cell model has it


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


class Subscriber:
    def __init__(self, port, count):
        self.lock = threading.Lock()
        self.flags = {}  # cell -> [(time, status15)]
        self.client = mqtt.Client(client_id="bench-watcher", protocol=mqtt.MQTTv5)
        self.client.on_message = self.on_message
        self.client.connect("127.0.0.1", port)
        self.client.subscribe("quelvo/+/status", qos=1)
        self.client.loop_start()

    def on_message(self, client, userdata, message):
        now = time.monotonic()
        cell = message.topic.split("/")[1]
        value = json.loads(message.payload)["flags"]["status15"]
        with self.lock:
            self.flags.setdefault(cell, []).append((now, value))

    def cells_seen(self):
        with self.lock:
            return len(self.flags)

    def arrival(self, cell, value, since):
        with self.lock:
            for t, v in self.flags.get(cell, []):
                if t >= since and v == value:
                    return t
        return None

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def run_line(args, count, work):
    children = []

    def start(argv, log, stdin=subprocess.DEVNULL):
        child = subprocess.Popen(argv, stdin=stdin, stdout=open(os.path.join(work, log), "w"),
                                 stderr=subprocess.STDOUT, text=True)
        children.append(child)
        return child

    try:
        broker = Broker(args.mosquitto, os.path.join(work, "mosquitto.conf"),
                        "allow_anonymous true\npersistence false\nmax_connections -1\n", start)
        broker.start()
        sims = []
        for i in range(count):
            port_file = os.path.join(work, "sim%d.port" % i)
            sims.append((start([os.path.join(args.bin, "plcsim"), "fx5u", "--quiet", "--port-file", port_file],
                               "sim%d.log" % i, stdin=subprocess.PIPE), port_file))
        if not wait_until(lambda: all(os.path.exists(p) and os.path.getsize(p) > 0 for _, p in sims), 60):
            raise RuntimeError("plcsim did not start")
        cells = []
        for i, (sim, port_file) in enumerate(sims):
            with open(port_file) as f:
                cells.append(("c%03d" % i, sim, "127.0.0.1:" + f.read().strip()))
        with open(os.path.join(work, "cells.json"), "w") as f:
            json.dump([{"name": n, "type": "fx5u", "address": a} for n, _, a in cells], f)
        watcher = Subscriber(broker.port, count)
        started = time.monotonic()
        bridge = start([os.path.join(args.bin, "quelvoctl"), "bridge", "--cells", os.path.join(work, "cells.json"),
                        "--broker", broker.url(), "--interval", str(INTERVAL_MS)], "bridge.log")
        if not wait_until(lambda: watcher.cells_seen() == count, 60):
            with open(os.path.join(work, "bridge.log"), errors="replace") as f:
                said = f.read()[-2000:]
            raise RuntimeError("only %d of %d statuses arrived; the bridge said:\n%s" % (watcher.cells_seen(), count,
                                                                                        said))
        first_all = time.monotonic() - started
        # Settle, then measure over whole rounds.
        time.sleep(1.0)
        cpu0, wall0 = cpu_seconds(bridge.pid), time.monotonic()
        sent = []  # (cell, value, time)
        rounds = max(1, int(args.seconds / ROUND_S))
        for r in range(rounds):
            value = 1 if r % 2 == 0 else 0
            round_start = time.monotonic()
            for i, (name, sim, _) in enumerate(cells):
                at = round_start + ROUND_S * i / count
                pause = at - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                t = time.monotonic()
                sim.stdin.write("set-m %d %d\n" % (STATUS15_BIT, value))
                sim.stdin.flush()
                sent.append((name, value, t))
            pause = round_start + ROUND_S - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        wait_until(lambda: watcher.arrival(sent[-1][0], sent[-1][1], sent[-1][2]) is not None, 3.0)
        cpu1, wall1 = cpu_seconds(bridge.pid), time.monotonic()
        rss = resident_kb(bridge.pid)
        thread_count = threads(bridge.pid)
        delays, missing = [], 0
        for name, value, t in sent:
            arrived = watcher.arrival(name, value, t)
            if arrived is None:
                missing += 1
            else:
                delays.append((arrived - t) * 1000.0)
        watcher.close()
        cpu_share = (cpu1 - cpu0) / (wall1 - wall0)
        return {
            "cells": count,
            "first_all_s": first_all,
            "changes": len(sent),
            "missing": missing,
            "p50_ms": percentile(delays, 50) if delays else float("nan"),
            "p99_ms": percentile(delays, 99) if delays else float("nan"),
            "cpu_per_cell_pct": 100.0 * cpu_share / count,
            "rss_per_cell_kb": rss / count,
            "rss_mb": rss / 1024.0,
            "threads": thread_count,
        }
    finally:
        for child in reversed(children):
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
        for child in reversed(children):
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--mosquitto", default=shutil.which("mosquitto") or "/usr/sbin/mosquitto")
    parser.add_argument("--cells", default="50,500")
    parser.add_argument("--seconds", type=float, default=20.0)
    args = parser.parse_args()
    results = []
    for count in [int(c) for c in args.cells.split(",")]:
        work = tempfile.mkdtemp(prefix="quelvo-bridge-bench-")
        try:
            results.append(run_line(args, count, work))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print("bridge: one `bridge --cells` process, one mosquitto, every cell polled every %d ms" % INTERVAL_MS)
    print("%6s %8s %8s %8s %8s %10s %12s %9s %8s" % ("cells", "changes", "missing", "p50 ms", "p99 ms",
                                                      "CPU/cell", "RSS/cell kB", "RSS MB", "threads"))
    for r in results:
        print("%6d %8d %8d %8.0f %8.0f %9.3f%% %12.0f %9.1f %8d" % (
            r["cells"], r["changes"], r["missing"], r["p50_ms"], r["p99_ms"], r["cpu_per_cell_pct"],
            r["rss_per_cell_kb"], r["rss_mb"], r["threads"]))
    goal = INTERVAL_MS + MARGIN_MS
    largest = results[-1]
    print("goal: p99 within %d ms at %d cells: %s (%.0f ms)" % (
        goal, largest["cells"], "met" if largest["p99_ms"] <= goal and largest["missing"] == 0 else "NOT met",
        largest["p99_ms"]))
    if len(results) > 1:
        first = results[0]
        print("per-cell cost from %d to %d cells: CPU x%.2f, memory x%.2f (flat is 1)" % (
            first["cells"], largest["cells"], largest["cpu_per_cell_pct"] / max(first["cpu_per_cell_pct"], 1e-9),
            largest["rss_per_cell_kb"] / max(first["rss_per_cell_kb"], 1e-9)))
        added_kb = (largest["rss_mb"] - first["rss_mb"]) * 1024.0 / (largest["cells"] - first["cells"])
        print("memory of each cell beyond the first %d: %.0f kB" % (first["cells"], added_kb))


if __name__ == "__main__":
    main()
