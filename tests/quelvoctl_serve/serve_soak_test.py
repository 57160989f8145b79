#!/usr/bin/env python3
"""A soak of quelvoctl serve through PLC outages: four pages (event streams)
open and a client posting a command a second, while plcsim is stopped and
started again on the same address every 20 s (10 s up, 10 s down).

  serve_soak_test.py --bin BUILD/bin --labels cell_labels.json --out DIR [--seconds 60]
                     [--quelvoctl quelvoctl.exe --launcher /usr/lib/wine/wine]

Checks: each return of the PLC is read again within 6 s; serve's resident
memory and descriptors after the last cycle are those after the first (within
1 MB and 2 descriptors); every answer is a result, or 503 during an outage;
the four streams stay open throughout.
"""
import argparse
import http.client
import json
import os
import random
import shutil
import socket
import sys
import tempfile
import threading
import time

from serve_run import Processes, Served, check, failures, start_plcsim, start_serve

UP_S = 10.0
DOWN_S = 10.0
READ_AGAIN_S = 6.0
PAGES = 4


def unallocated_port():
    """A free port below the range the system hands out to outgoing connections and to port 0: plcsim gives its
    port up at each outage, and there no other program's connection takes it meanwhile."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        lowest = int(f.read().split()[0])
    for _ in range(50):
        port = random.randrange(max(1024, lowest - 12000), lowest)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port below %d" % lowest)


def first_request_at(log_path, timeout_s):
    """When plcsim logged its first request (its own record of serve's read), or None."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        with open(log_path, errors="replace") as f:
            if "<- " in f.read():
                return time.monotonic()
        time.sleep(0.02)
    return None


def footprint(pid):
    """serve's resident memory in kB and its open descriptors."""
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return rss, len(os.listdir("/proc/%d/fd" % pid))


class Page(threading.Thread):
    """One open page's event stream, read until the soak ends."""

    def __init__(self, port, token, stop):
        super().__init__(daemon=True)
        self.port, self.token, self.stop, self.events, self.ended = port, token, stop, 0, False

    def run(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        # A stream needs the token, as the page has it.
        connection.request("GET", "/api/events", headers={"X-Quelvo-Token": self.token})
        answer = connection.getresponse()
        while not self.stop.is_set():
            try:
                line = answer.fp.readline()
            except OSError:
                continue  # no event within the time-out: the keep-alive comes every 2 s
            if not line:
                self.ended = not self.stop.is_set()
                return
            if line.startswith(b"event: "):
                self.events += 1
        connection.close()


class Poster(threading.Thread):
    """A command a second; each answer kept with its time."""

    def __init__(self, port, token, stop):
        super().__init__(daemon=True)
        self.port, self.token, self.stop, self.answers = port, token, stop, []

    def run(self):
        commands = ("open-door", "close-door")
        n = 0
        while not self.stop.wait(1.0):
            sent = time.monotonic()
            try:
                connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                connection.request("POST", "/api/command", json.dumps({"command": commands[n % 2]}),
                                   {"X-Quelvo-Token": self.token, "Content-Type": "application/json"})
                answer = connection.getresponse()
                self.answers.append((sent, answer.status, answer.read().decode(errors="replace")))
                connection.close()
            except OSError as e:
                self.answers.append((sent, 0, str(e)))
            n += 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--labels", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--quelvoctl")
    parser.add_argument("--launcher")
    args = parser.parse_args()
    served = Served(args.bin, args.quelvoctl, args.launcher)
    # AddressSanitizer holds freed memory back (its quarantine) by design: it
    # would grow the resident memory of a build under it with no leak at all.
    os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="serve_soak_")
    procs = Processes(work)
    stop = threading.Event()
    cycles = max(2, int(round(args.seconds / (UP_S + DOWN_S))))
    try:
        port = unallocated_port()
        sim, address = start_plcsim(procs, args.bin, "fx5u", "plcsim_0", port)
        url = start_serve(procs, served, address, args.labels, "serve")
        serve = procs.children[-1][0]
        http_port = int(url.split("/?", 1)[0].rsplit(":", 1)[1])
        token = url.split("token=", 1)[1]
        pages = [Page(http_port, token, stop) for _ in range(PAGES)]
        poster = Poster(http_port, token, stop)
        for t in pages + [poster]:
            t.start()
        outages = []  # (stopped at, read again at)
        footprints = []
        for cycle in range(cycles):
            time.sleep(UP_S)
            # A command sent as plcsim goes may meet the loss (502 PLC_DISCONNECTED): the outage starts there.
            down = time.monotonic() - 0.5
            procs.stop(sim)
            time.sleep(DOWN_S)
            name = "plcsim_%d" % (cycle + 1)
            sim, _ = start_plcsim(procs, args.bin, "fx5u", name, port)
            back = time.monotonic()
            read = first_request_at(os.path.join(work, name + ".log"), 15.0)
            outages.append((down, read))
            took = (read - back) if read else None
            check("cycle %d: the PLC back on its address is read again within %g s" % (cycle + 1, READ_AGAIN_S),
                  took is not None and took < READ_AGAIN_S, str(took))
            # The next second's traffic goes through the link that is back before the figures are taken.
            time.sleep(1.0)
            footprints.append(footprint(serve.pid))
            print("     cycle %d: read again %.2f s after the return; serve %d kB resident, %d descriptors"
                  % (cycle + 1, took or -1, footprints[-1][0], footprints[-1][1]), flush=True)
        stop.set()
        poster.join(15)
        (rss0, fd0), (rss1, fd1) = footprints[0], footprints[-1]
        # Growth is what a leak shows; a machine short of memory may take pages back.
        check("resident memory after the last cycle is that after the first, within 1 MB",
              rss1 - rss0 <= 1024, "%d kB -> %d kB" % (rss0, rss1))
        check("descriptors after the last cycle are those after the first, within 2", abs(fd1 - fd0) <= 2,
              "%d -> %d" % (fd0, fd1))

        def in_outage(t):
            return any(down <= t <= (read or down + DOWN_S + READ_AGAIN_S) + 1.0 for down, read in outages)
        wrong = [(round(t, 1), status, body[:80]) for t, status, body in poster.answers
                 if not (status == 200 or (status in (502, 503) and in_outage(t)))]
        refused = sum(1 for _, status, _ in poster.answers if status == 503)
        check("every answer is a result, or 503 during an outage", poster.answers and not wrong, str(wrong[:5]))
        check("a command during an outage is answered 503 'the PLC link is down; reconnecting'",
              any("the PLC link is down; reconnecting" in body for _, status, body in poster.answers
                  if status == 503), str(poster.answers[:3]))
        check("the four pages' streams stay open and get events", all(not p.ended and p.events > 0 for p in pages),
              str([(p.ended, p.events) for p in pages]))
        print("     %d commands, %d refused during outages; %d cycles" % (len(poster.answers), refused, cycles))
    finally:
        stop.set()
        unclean = procs.stop_all()
        check("serve and plcsim stop with exit code 0", not unclean, str(unclean))
        for name in os.listdir(work):
            if name.endswith(".log"):
                shutil.copy(os.path.join(work, name), os.path.join(args.out, name))
        shutil.rmtree(work, ignore_errors=True)
    print("serve_soak_test: %d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
