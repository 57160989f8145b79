#!/usr/bin/env python3
"""quelvoctl bridge against Debian's mosquitto, with a password file and an
ACL, watched and commanded by an independent client (python3-paho-mqtt), with
plcsim as the cells' PLCs.

  bridge_test.py --bin BUILD/bin --mosquitto /usr/sbin/mosquitto --acl docs/mosquitto.acl
                 --case CASE --out DIR
                 [--quelvoctl quelvoctl.exe --launcher /usr/lib/wine/wine]

Each case starts its own broker on a free loopback port. Prints one line per
check and exits non-zero when one fails; the logs stay in DIR.
"""
import argparse
import json
import os
import pwd
import signal
import subprocess
import sys
import threading
import time
import urllib.request

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

import mosquitto_run
from mosquitto_run import START_S, free_port, percentile, wait_until

PREFIX = "quelvo"
INTERVAL_MS = 200
# A flag change reaches the subscriber within the poll interval and this.
CHANGE_MARGIN_MS = 150
# The cell model's flags on the fx5u, as this test knows them: M bit of each.
FX5U_FLAG_BITS = {"status1": 39, "status15": 63}
FX5U_WRITES = ("05", "0F")  # Modbus: write single coil, write coils
USERS = {"bridge": "bridge-secret-1", "scada": "scada-secret-2", "viewer": "viewer-secret-3"}

failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail), flush=True)
    if not ok:
        failures.append(name)


class Run:
    """The children of a case, their logs, and how the bridge is started."""

    def __init__(self, args):
        self.args = args
        self.out = args.out
        os.makedirs(self.out, exist_ok=True)
        self.children = []
        self.closers = []  # called before the children stop, the last first

    def path(self, name):
        return os.path.join(self.out, name)

    def program_path(self, path):
        # Wine sees the Linux root as drive Z.
        return "Z:" + path if self.args.launcher else path

    def start(self, argv, log_name, stdin=subprocess.DEVNULL):
        log = open(self.path(log_name), "w")
        child = subprocess.Popen(argv, stdin=stdin, stdout=log, stderr=subprocess.STDOUT, text=True)
        self.children.append(child)
        return child

    def quelvoctl(self, arguments):
        program = self.args.quelvoctl or os.path.join(self.args.bin, "quelvoctl")
        return ([self.args.launcher] if self.args.launcher else []) + [program] + arguments

    def stop(self, child, sig=None):
        if child.poll() is None:
            # Windows has no SIGTERM: Wine hands SIGINT to a program as Ctrl-C.
            child.send_signal(sig or (signal.SIGINT if self.args.launcher else signal.SIGTERM))
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()

    def on_stop(self, close):
        self.closers.append(close)

    def stop_all(self):
        for close in reversed(self.closers):
            close()
        for child in reversed(self.children):
            self.stop(child)

    def checked(self, body, name="the case ran"):
        """Runs BODY(self) and exits with its checks' verdict: a peer that never
        started is a failure too, with the logs kept."""
        try:
            body(self)
        except Exception as error:
            check(name, False, repr(error) + " " + str(error)[:500])
        finally:
            self.stop_all()
        if failures:
            print("logs in " + self.out)
        sys.exit(1 if failures else 0)


class Broker(mosquitto_run.Broker):
    """mosquitto on a loopback port with the users of USERS and the docs' ACL."""

    def __init__(self, run):
        passwords = run.path("passwords")
        open(passwords, "w").close()
        for user, password in USERS.items():
            subprocess.run(["mosquitto_passwd", "-b", passwords, user, password], check=True)
        os.chmod(passwords, 0o600)
        # Started as root, mosquitto becomes the user named last, who must read those files.
        settings = ("allow_anonymous false\npassword_file %s\nacl_file %s\npersistence false\nmax_keepalive 600\n"
                    "user %s\n" % (passwords, run.args.acl, pwd.getpwuid(os.getuid()).pw_name))
        super().__init__(run.args.mosquitto, run.path("mosquitto.conf"), settings, run.start, ["-v"])


def password_file(run, user):
    path = run.path(user + ".password")
    if not os.path.exists(path):
        with open(path + ".new", "w") as f:
            f.write(USERS[user] + "\n")
        os.rename(path + ".new", path)
    return path


class Client:
    """An independent MQTT 5 client that keeps every message it receives, with its time."""

    def __init__(self, broker, user, name, topics=()):
        self.lock = threading.Lock()
        self.messages = []  # (monotonic time, topic, payload bytes, properties)
        self.client = mqtt.Client(client_id=name, protocol=mqtt.MQTTv5)
        self.client.username_pw_set(user, USERS[user])
        self.connected = threading.Event()
        self.client.on_connect = lambda c, u, f, rc, p=None: self.connected.set()
        self.client.on_message = self.on_message
        self.client.connect("127.0.0.1", broker.port, keepalive=30)
        self.client.loop_start()
        if not self.connected.wait(START_S):
            raise RuntimeError(name + " did not connect")
        for topic in topics:
            self.client.subscribe(topic, qos=1)

    def on_message(self, client, userdata, message):
        with self.lock:
            self.messages.append((time.monotonic(), message.topic, message.payload, message.properties))

    def seen(self, topic=None, since=0.0):
        with self.lock:
            return [(t, top, p, props) for (t, top, p, props) in self.messages
                    if t >= since and (topic is None or top == topic)]

    def latest(self, topic):
        found = self.seen(topic)
        return json.loads(found[-1][2]) if found else None

    def publish(self, topic, payload, properties=None):
        info = self.client.publish(topic, payload, qos=1, properties=properties)
        info.wait_for_publish(START_S)
        return info

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class Cell:
    """A plcsim fx5u with its cell model, controlled on its standard input."""

    def __init__(self, run, name, quiet=True, port=0):
        self.run = run
        self.name = name
        self.log = "plcsim.%s.log" % name
        self.port_file = run.path("plcsim.%s.port" % name)
        self.start(quiet, port)

    def start(self, quiet=True, port=0):
        if os.path.exists(self.port_file):
            os.unlink(self.port_file)
        argv = [os.path.join(self.run.args.bin, "plcsim"), "fx5u", "--port", str(port), "--port-file",
                self.port_file] + (["--quiet"] if quiet else [])
        self.process = self.run.start(argv, self.log, stdin=subprocess.PIPE)
        if not wait_until(lambda: os.path.exists(self.port_file) and os.path.getsize(self.port_file) > 0, START_S):
            raise RuntimeError("plcsim did not start")
        with open(self.port_file) as f:
            self.port = int(f.read().strip())
        self.address = "127.0.0.1:%d" % self.port

    def set_m(self, bit, value):
        self.process.stdin.write("set-m %d %d\n" % (bit, value))
        self.process.stdin.flush()

    def writes(self):
        """The write requests plcsim logged (it logs them unless --quiet)."""
        with open(self.run.path(self.log)) as f:
            requests = [line.split("<- ", 1)[1].strip() for line in f if "<- " in line]
        return [r for r in requests if r[14:16] in FX5U_WRITES]

    def requests(self):
        with open(self.run.path(self.log)) as f:
            return [line for line in f if "<- " in line]

    def status_topic(self):
        return "%s/%s/status" % (PREFIX, self.name)

    def link_topic(self):
        return "%s/%s/link" % (PREFIX, self.name)


def broker_options(run, broker, user="bridge"):
    return ["--broker", broker.url(), "--user", user, "--password-file", run.program_path(password_file(run, user))]


def start_line_bridge(run, broker, cells, extra=()):
    path = run.path("cells.json")
    with open(path, "w") as f:
        json.dump([{"name": c.name, "type": "fx5u", "address": c.address} for c in cells], f)
    argv = run.quelvoctl(["bridge", "--cells", run.program_path(path), "--interval", str(INTERVAL_MS)] +
                         broker_options(run, broker) + list(extra))
    return run.start(argv, "bridge.log")


def start_cell_bridge(run, broker, cell, extra=()):
    argv = run.quelvoctl(["--type", "fx5u", "--address", cell.address, "bridge", "--cell", cell.name,
                          "--interval", str(INTERVAL_MS)] + broker_options(run, broker) + list(extra))
    return run.start(argv, "bridge.%s.log" % cell.name)


def flag_of(payload, flag):
    return payload["flags"][flag] if payload else None


def measure_changes(watcher, cells, rounds):
    """Toggles status15 of every cell at once, rounds times: the delays from plcsim's change to the subscriber."""
    delays = []
    missing = 0
    for r in range(rounds):
        value = 1 if r % 2 == 0 else 0
        sent = {}
        for cell in cells:
            sent[cell.name] = time.monotonic()
            cell.set_m(FX5U_FLAG_BITS["status15"], value)

        def arrived(cell):
            for t, _, payload, _ in watcher.seen(cell.status_topic(), sent[cell.name]):
                if json.loads(payload)["flags"]["status15"] == value:
                    return t
            return None

        wait_until(lambda: all(arrived(c) is not None for c in cells), 5.0)
        for cell in cells:
            t = arrived(cell)
            if t is None:
                missing += 1
            else:
                delays.append((t - sent[cell.name]) * 1000.0)
    return delays, missing


def line_case(run, single_bridges):
    count = 50
    broker = Broker(run)
    broker.start()
    cells = [Cell(run, "cell%02d" % i) for i in range(count)]
    watcher = Client(broker, "viewer", "watcher", ["%s/+/status" % PREFIX, "%s/+/link" % PREFIX])
    started = time.monotonic()
    if single_bridges:
        for cell in cells:
            start_cell_bridge(run, broker, cell)
    else:
        start_line_bridge(run, broker, cells)
    every = wait_until(lambda: all(watcher.latest(c.status_topic()) for c in cells), 5.0)
    took = time.monotonic() - started
    seen = sum(1 for c in cells if watcher.latest(c.status_topic()))
    check("the subscriber sees all %d statuses within 5 s of the start" % count, every,
          "%d of them after %.1f s" % (seen, took))
    links = all((watcher.latest(c.link_topic()) or {}).get("state") == "online" for c in cells)
    check("every cell's link is online", links)
    # A late subscriber gets them retained.
    late = Client(broker, "viewer", "late", ["%s/+/status" % PREFIX])
    retained = wait_until(lambda: all(late.latest(c.status_topic()) for c in cells), 5.0)
    check("a subscriber that comes later gets every status retained", retained)
    late.close()
    delays, missing = measure_changes(watcher, cells, 4)
    p99 = percentile(delays, 99) if delays else float("inf")
    check("every flag change arrives (%d changes)" % len(delays), missing == 0, "%d missing" % missing)
    check("p99 of a change to the subscriber within %d + %d ms" % (INTERVAL_MS, CHANGE_MARGIN_MS),
          p99 <= INTERVAL_MS + CHANGE_MARGIN_MS, "p99 %.0f ms" % p99)
    print("     p50 %.0f ms, p99 %.0f ms over %d changes" % (percentile(delays, 50), p99, len(delays)))
    watcher.close()


def commands_case(run):
    broker = Broker(run)
    broker.start()
    cells = [Cell(run, "cmd%d" % i, quiet=False) for i in range(3)]
    watcher = Client(broker, "viewer", "watcher", ["%s/+/status" % PREFIX, "%s/+/result" % PREFIX])
    scada = Client(broker, "scada", "scada", ["scada/replies/#"])
    # The cells file may name a PLC by its host name, as --address does.
    cells[0].address = "localhost:%d" % cells[0].port
    start_line_bridge(run, broker, cells)
    check("the cells' statuses arrive, the first one's PLC named by its host name", wait_until(lambda: all(watcher.latest(c.status_topic()) for c in cells),
                                                   START_S))

    def result_of(cell, request_id, topic=None):
        for _, _, payload, props in watcher.seen(topic or "%s/%s/result" % (PREFIX, cell.name)):
            result = json.loads(payload)
            if result.get("id") == request_id:
                return result, props
        return None, None

    # The SCADA user opens the door of exactly one cell.
    target, other, third = cells
    scada.publish("%s/%s/command" % (PREFIX, target.name), json.dumps({"command": "open-door", "id": "a-1"}))
    wait_until(lambda: result_of(target, "a-1")[0] is not None, START_S)
    result, _ = result_of(target, "a-1")
    check("the SCADA's open-door gets its result",
          result == {"id": "a-1", "command": "open-door", "result": "PLC_OK", "code": 0,
                     "roundTripMs": (result or {}).get("roundTripMs")}, str(result))
    opened = wait_until(lambda: flag_of(watcher.latest(target.status_topic()), "status1") == 1, START_S)
    check("that cell's door opens, as its status shows", opened)
    check("the PLC of that cell received one write", len(target.writes()) == 1, str(target.writes()))

    # A user the ACL lets read only: the broker drops the command.
    viewer = Client(broker, "viewer", "intruder")
    viewer.publish("%s/%s/command" % (PREFIX, other.name), json.dumps({"command": "open-door", "id": "x-1"}))
    # The broker took that publish before the SCADA's, which the bridge answers after it.
    scada.publish("%s/%s/command" % (PREFIX, other.name), json.dumps({"command": "get-d", "register": 0, "id": "a-2"}))
    wait_until(lambda: result_of(other, "a-2")[0] is not None, START_S)
    check("the SCADA's later command to that cell is answered", result_of(other, "a-2")[0] is not None)
    check("a command from a user the ACL forbids never reaches the PLC",
          other.writes() == [] and result_of(other, "x-1")[0] is None, str(other.writes()))
    check("and that cell's door stays shut", flag_of(watcher.latest(other.status_topic()), "status1") == 0)
    viewer.close()

    # Malformed payloads: a result that says why, nothing to the PLC.
    bad = [("not json", None), (json.dumps({"command": "no-such", "id": "b-1"}), "b-1"),
           (json.dumps({"command": "set-m", "bit": "x", "value": 1, "id": "b-2"}), "b-2"),
           (json.dumps({"command": "open-door", "id": {"nested": 1}}), None),
           (json.dumps({"command": "open-door", "id": "b-3", "extra": 1}), "b-3")]
    before = len(watcher.seen("%s/%s/result" % (PREFIX, third.name)))
    for payload, _ in bad:
        scada.publish("%s/%s/command" % (PREFIX, third.name), payload)
    wait_until(lambda: len(watcher.seen("%s/%s/result" % (PREFIX, third.name))) >= before + len(bad), START_S)
    results = [json.loads(p) for _, _, p, _ in watcher.seen("%s/%s/result" % (PREFIX, third.name))][before:]
    check("each malformed payload gets a result that says why",
          len(results) == len(bad) and all(r["result"] == "NOT_SENT" and r["error"] for r in results),
          str(results))
    check("the ids of malformed payloads that had one come back",
          [r["id"] for r in results] == [i for _, i in bad], str([r.get("id") for r in results]))
    check("nothing of them reached the PLC", third.writes() == [], str(third.writes()))

    # MQTT 5: the reply goes to the request's response topic with its correlation data.
    props = Properties(PacketTypes.PUBLISH)
    props.ResponseTopic = "scada/replies/line1"
    props.CorrelationData = b"\x00corr-7"
    scada.publish("%s/%s/command" % (PREFIX, third.name), json.dumps({"command": "close-door", "id": 7}), props)
    def reply():
        for _, _, payload, props in scada.seen("scada/replies/line1"):
            return json.loads(payload), props
        return None, None

    wait_until(lambda: reply()[0] is not None, START_S)
    result, reply_props = reply()
    check("a request's response topic gets its result", result is not None and result["result"] == "PLC_OK",
          str(result))
    check("with the request's correlation data",
          reply_props is not None and getattr(reply_props, "CorrelationData", None) == b"\x00corr-7")
    scada.close()
    watcher.close()


def commanded_cell(run, name):
    """A case's broker, one cell whose PLC logs its requests, a viewer that
    watches the statuses and results, and the SCADA user that commands."""
    broker = Broker(run)
    broker.start()
    cell = Cell(run, name, quiet=False)
    watcher = Client(broker, "viewer", "watcher", ["%s/+/status" % PREFIX, "%s/+/result" % PREFIX])
    scada = Client(broker, "scada", "scada")
    return broker, cell, watcher, scada


def read_only_case(run):
    broker, cell, watcher, scada = commanded_cell(run, "ro")
    bridge = start_cell_bridge(run, broker, cell, ["--read-only"])
    wait_until(lambda: watcher.latest(cell.status_topic()) is not None, START_S)
    scada.publish("%s/ro/command" % PREFIX, json.dumps({"command": "open-door", "id": "r"}))
    wait_until(lambda: watcher.latest("%s/ro/result" % PREFIX) is not None, START_S)
    result = watcher.latest("%s/ro/result" % PREFIX) or {}
    check("--read-only answers a command with a result that says so",
          result.get("result") == "NOT_SENT" and "read-only" in result.get("error", ""), str(result))
    check("and sends the PLC nothing", cell.writes() == [], str(cell.writes()))
    links = Client(broker, "viewer", "links", ["%s/+/link" % PREFIX])
    wait_until(lambda: links.latest(cell.link_topic()) is not None, START_S)
    run.stop(bridge)
    check("a bridge stopped as a user stops it exits with 0", bridge.returncode == 0, str(bridge.returncode))
    wait_until(lambda: (links.latest(cell.link_topic()) or {}).get("state") == "offline", START_S)
    link = links.latest(cell.link_topic()) or {}
    check("and leaves its cell offline, with the time it stopped",
          link.get("state") == "offline" and isinstance(link.get("since"), int), str(link))
    links.close()
    scada.close()
    watcher.close()


def broker_restart_case(run):
    broker = Broker(run)
    broker.start()
    cells = [Cell(run, "r%d" % i) for i in range(5)]
    first = Client(broker, "viewer", "first", ["%s/+/status" % PREFIX])
    start_line_bridge(run, broker, cells)
    check("the statuses arrive", wait_until(lambda: all(first.latest(c.status_topic()) for c in cells), START_S))
    first.close()
    broker.kill()
    # The PLC changes while the broker is away.
    cells[2].set_m(FX5U_FLAG_BITS["status15"], 1)
    restarted = time.monotonic()
    broker.start()
    watcher = Client(broker, "viewer", "after", ["%s/+/status" % PREFIX, "%s/+/link" % PREFIX])

    def current():
        statuses = all(watcher.latest(c.status_topic()) for c in cells)
        links = all((watcher.latest(c.link_topic()) or {}).get("state") == "online" for c in cells)
        return statuses and links and flag_of(watcher.latest(cells[2].status_topic()), "status15") == 1

    ok = wait_until(current, 10.0)
    check("a restarted broker has every status and link current within 10 s", ok,
          "after %.1f s" % (time.monotonic() - restarted))
    watcher.close()


def bridge_killed_case(run):
    """SIGKILL closes the bridge's socket: the broker sends the will at once,
    well within 1.5 x the keepalive. A bridge frozen with SIGSTOP keeps its
    socket and says nothing: the broker sends the will once its own keepalive
    check finds it silent, which mosquitto 2.0 does in steps of its own (about
    2.2 x the keepalive here), hence the wider bound."""
    keepalive_s = 5
    broker = Broker(run)
    broker.start()
    killed_cell, frozen_cell = Cell(run, "k"), Cell(run, "f")
    watcher = Client(broker, "viewer", "watcher", ["%s/+/link" % PREFIX])
    bridges = [start_cell_bridge(run, broker, c, ["--keepalive", str(keepalive_s)])
               for c in (killed_cell, frozen_cell)]
    state = lambda cell: (watcher.latest(cell.link_topic()) or {}).get("state")
    online = wait_until(lambda: state(killed_cell) == "online" and state(frozen_cell) == "online", START_S)
    check("the links are online", online)
    for bridge, cell, sig, bound in ((bridges[0], killed_cell, signal.SIGKILL, 1.5),
                                     (bridges[1], frozen_cell, signal.SIGSTOP, 3.0)):
        since = time.monotonic()
        os.kill(bridge.pid, sig)
        offline = wait_until(lambda: state(cell) == "offline", keepalive_s * bound)
        took = time.monotonic() - since
        check("a bridge stopped by %s shows offline within %g x its keepalive" % (signal.Signals(sig).name, bound),
              offline and took <= keepalive_s * bound, "after %.2f s" % took)
        payload = watcher.latest(cell.link_topic()) or {}
        check("by the will's payload", payload == {"state": "offline", "since": None, "result": None}, str(payload))
        os.kill(bridge.pid, signal.SIGKILL)
        bridge.wait()
    watcher.close()


def plc_stopped_case(run):
    broker = Broker(run)
    broker.start()
    cell = Cell(run, "p")
    watcher = Client(broker, "viewer", "watcher", ["%s/+/link" % PREFIX])
    start_cell_bridge(run, broker, cell)
    state = lambda: (watcher.latest(cell.link_topic()) or {}).get("state")
    check("the link is online", wait_until(lambda: state() == "online", START_S))
    run.stop(cell.process)
    failing = wait_until(lambda: state() == "failing", START_S)
    check("a PLC stopped shows failing", failing, str(watcher.latest(cell.link_topic())))
    result = (watcher.latest(cell.link_topic()) or {}).get("result", "")
    check("with the link's result", result.startswith("PLC_") and result != "PLC_OK", result)
    cell.start(port=cell.port)
    check("online again once it is back", wait_until(lambda: state() == "online", 15.0))
    watcher.close()


def serve_case(run):
    """serve --broker --cell: the page and the broker from one process and one link."""
    broker, cell, watcher, scada = commanded_cell(run, "s")
    url_file = run.path("serve.url")
    # A file of an earlier run would name a server long gone.
    if os.path.exists(url_file):
        os.unlink(url_file)
    argv = run.quelvoctl(["--type", "fx5u", "--address", cell.address, "serve", "--listen", "127.0.0.1:0",
                          "--url-file", run.program_path(url_file), "--cell", "s"] + broker_options(run, broker))
    run.start(argv, "serve.log")
    served = wait_until(lambda: os.path.exists(url_file) and os.path.getsize(url_file) > 0, START_S)
    check("serve with --broker serves its page", served)
    check("and puts the cell's status on the broker",
          wait_until(lambda: watcher.latest(cell.status_topic()) is not None, START_S))
    with open(url_file) as f:
        url = f.read().strip()
    page = urllib.request.urlopen(url.split("?")[0] + "api/config", timeout=5)
    check("the page's config answers", json.loads(page.read())["kind"] == "fx5u")
    scada.publish("%s/s/command" % PREFIX, json.dumps({"command": "open-door", "id": "s-1"}))
    wait_until(lambda: (watcher.latest("%s/s/result" % PREFIX) or {}).get("id") == "s-1", START_S)
    result = watcher.latest("%s/s/result" % PREFIX) or {}
    check("a command from the broker runs on serve's link", result.get("result") == "PLC_OK", str(result))
    check("and reaches the PLC once", len(cell.writes()) == 1, str(cell.writes()))
    scada.close()
    watcher.close()


def errors_case(run):
    broker = Broker(run)
    broker.start()
    cell = Cell(run, "e", quiet=False)
    cases = []
    wrong = run.path("wrong.password")
    with open(wrong, "w") as f:
        f.write("not-the-password\n")
    cases.append(("a wrong password", ["--broker", broker.url(), "--user", "bridge", "--password-file",
                                       run.program_path(wrong)], 1, "refused"))
    cases.append(("an unreachable broker", ["--broker", "mqtt://127.0.0.1:%d" % free_port()], 1, "cannot reach"))
    cases.append(("a password on the command line", ["--broker", broker.url(), "--user", "bridge", "--password",
                                                     "x"], 2, "--password-file"))
    for name, options, code, words in cases:
        argv = run.quelvoctl(["--type", "fx5u", "--address", cell.address, "bridge", "--cell", "e"] + options)
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        lines = [l for l in done.stderr.splitlines() if l.strip()]
        check(name + ": exit %d with one clear line" % code,
              done.returncode == code and len(lines) == 1 and words in lines[0],
              "exit %d, %s" % (done.returncode, lines))
        check(name + ": the password never shows", all(p not in done.stderr + done.stdout for p in USERS.values()))
    check("and the PLC received nothing", cell.requests() == [], str(cell.requests()[:3]))


CASES = {
    "line-one-process": lambda run: line_case(run, False),
    "line-single-bridges": lambda run: line_case(run, True),
    "commands": commands_case,
    "read-only": read_only_case,
    "broker-restart": broker_restart_case,
    "bridge-killed": bridge_killed_case,
    "plc-stopped": plc_stopped_case,
    "errors": errors_case,
    "serve": serve_case,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--acl", required=True)
    parser.add_argument("--mosquitto", default="mosquitto")
    parser.add_argument("--out", required=True)
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--quelvoctl")
    parser.add_argument("--launcher")
    args = parser.parse_args()
    Run(args).checked(CASES[args.case])


if __name__ == "__main__":
    main()
