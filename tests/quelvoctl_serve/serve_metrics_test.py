#!/usr/bin/env python3
"""GET /metrics of quelvoctl serve, checked by Debian's prometheus package:
promtool accepts the text, and a Prometheus server started here on a free
loopback port scrapes serve and answers a query for the status reads.

  serve_metrics_test.py --bin BUILD/bin --labels cell_labels.json --out DIR
                        [--quelvoctl quelvoctl.exe --launcher /usr/lib/wine/wine]
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from serve_run import Processes, Served, check, failures, start_plcsim, start_serve

SCRAPE_TIMEOUT_S = 40.0


def get(url, headers=None, data=None):
    request = urllib.request.Request(url, data=data, headers=headers or {})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return answer.status, answer.headers.get("Content-Type", ""), answer.read().decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def series(text, name):
    """The value of one series line, "name{labels} value", or None."""
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[-1])
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--labels", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--quelvoctl")
    parser.add_argument("--launcher")
    args = parser.parse_args()
    served = Served(args.bin, args.quelvoctl, args.launcher)
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="serve_metrics_")
    procs = Processes(work)
    try:
        _, address = start_plcsim(procs, args.bin, "fx5u", "plcsim")
        url = start_serve(procs, served, address, args.labels, "serve")
        origin = url.split("/?", 1)[0]
        token = url.split("token=", 1)[1]
        status, _, _ = get(origin + "/api/command", {"X-Quelvo-Token": token, "Content-Type": "application/json"},
                           json.dumps({"command": "open-door"}).encode())
        check("a command is sent", status == 200, str(status))

        status, kind, text = get(origin + "/metrics")
        check("GET /metrics answers in the Prometheus text format", status == 200 and kind.startswith("text/plain"),
              "%d %s" % (status, kind))
        with open(os.path.join(args.out, "metrics.txt"), "w") as f:
            f.write(text)
        lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                              timeout=30)
        check("promtool check metrics accepts it", lint.returncode == 0, lint.stdout + lint.stderr)
        check("it counts the status reads by result", (series(text, 'quelvo_status_reads_total{result="PLC_OK"}')
                                                        or 0) >= 1, text)
        check("... the commands by result", series(text, 'quelvo_commands_total{result="PLC_OK"}') == 1, text)
        check("... the commands refused because the queue was full",
              series(text, 'quelvo_commands_refused_total{reason="queue_full"}') == 0, text)
        check("... a histogram of the status read's round trip",
              series(text, 'quelvo_status_read_round_trip_seconds_bucket{le="+Inf"}') ==
              series(text, "quelvo_status_read_round_trip_seconds_count") is not None, text)
        check("... the reopens and the link's state", series(text, "quelvo_link_reopened_total") == 0 and
              series(text, "quelvo_link_answering") == 1 and series(text, "quelvo_link_open") == 1, text)
        check("... the open streams and connections", series(text, "quelvo_serve_event_streams") == 0 and
              (series(text, "quelvo_serve_connections") or 0) >= 1, text)

        # A real Prometheus scrapes it, every second.
        prom_port = free_port()
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: quelvo\n    static_configs:\n"
                    "      - targets: ['%s']\n" % origin[len("http://"):])
        procs.start(["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(work, "tsdb"),
                     "--web.listen-address=127.0.0.1:%d" % prom_port, "--log.level=warn"], "prometheus.log")
        query = "http://127.0.0.1:%d/api/v1/query?%s" % (
            prom_port, urllib.parse.urlencode({"query": 'quelvo_status_reads_total{result="PLC_OK"}'}))
        answer, value = None, 0.0
        deadline = time.monotonic() + SCRAPE_TIMEOUT_S
        while time.monotonic() < deadline:
            try:
                answer = json.loads(get(query)[2])
                result = answer["data"]["result"]
                if result and float(result[0]["value"][1]) > 0:
                    value = float(result[0]["value"][1])
                    break
            except (OSError, ValueError, KeyError):
                pass
            time.sleep(0.2)
        check("a Prometheus server scrapes serve and answers a query for the status reads", value > 0, str(answer))
        print("     (Prometheus holds %g good status reads of serve)" % value)
    finally:
        unclean = procs.stop_all()
        check("serve, plcsim and prometheus stop with exit code 0", not unclean, str(unclean))
        for name in os.listdir(work):
            if name.endswith(".log"):
                shutil.copy(os.path.join(work, name), os.path.join(args.out, name))
        shutil.rmtree(work, ignore_errors=True)
    print("serve_metrics_test: %d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
