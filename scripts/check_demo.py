#!/usr/bin/env python3
"""scripts/demo.sh as a user runs it at a terminal: arguments in any order, and
Ctrl-C (SIGINT to its whole process group, as a terminal sends it) either ends
the page's wait as usual or stops the cycle, leaving nothing running.

usage: check_demo.py PATH_TO_DEMO_SH
"""
import os
import re
import signal
import socket
import subprocess
import sys
import threading

TIMEOUT_S = 600  # the first run builds the tools


def open_page(url):
    """The page's event stream, held open as a browser's is, so that demo.sh --serve goes on to its cycle."""
    host, rest = url.split("//", 1)[1].split("/", 1)
    token = rest.split("token=", 1)[1]
    page = socket.create_connection((host.split(":")[0], int(host.split(":")[1])), timeout=5)
    # A stream needs the token, as the page has it.
    page.sendall(("GET /api/events HTTP/1.1\r\nHost: %s\r\nX-Quelvo-Token: %s\r\n\r\n" % (host, token)).encode())
    return page


def run(demo, args, interrupt_after=None):
    """Runs demo.sh; after a line containing interrupt_after, sends SIGINT to its group. A URL it prints is
    opened as a page."""
    proc = subprocess.Popen(["bash", demo] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True, text=True,
                            # As at a terminal, whatever this check inherited: a shell that starts
                            # a job in the background without job control ignores SIGINT in it.
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    timer = threading.Timer(TIMEOUT_S, lambda: os.killpg(proc.pid, signal.SIGKILL))
    timer.start()
    lines = []
    sent = False
    pages = []
    for line in proc.stdout:
        lines.append(line)
        if line.startswith("open this URL in a browser: "):
            pages.append(open_page(line.split(": ", 1)[1].strip()))
        if interrupt_after and not sent and interrupt_after in line:
            os.killpg(proc.pid, signal.SIGINT)
            sent = True
    code = proc.wait()
    timer.cancel()
    for page in pages:
        page.close()
    return code, "".join(lines)


def plcsim_port(output):
    m = re.search(r"plcsim \w+ serving 127\.0\.0\.1:(\d+)", output)
    return int(m.group(1)) if m else None


def still_listening(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def main():
    demo = sys.argv[1]
    failures = []

    def expect(ok, what, output):
        if not ok:
            failures.append(what)
            sys.stdout.write("FAILED: %s\n%s\n" % (what, output[-3000:]))

    # The kind before --serve; Ctrl-C while the page is up ends the demo as usual.
    code, out = run(demo, ["siemens", "--serve"], interrupt_after="until Ctrl-C")
    expect(code == 0, "siemens --serve, Ctrl-C at the page: exit 0 (got %d)" % code, out)
    expect("open this URL in a browser:" in out, "siemens --serve: the page was served", out)
    expect("a page is open" in out, "siemens --serve: the cycle waited for the page", out)
    expect("plcsim siemens stopped" in out and "== done" in out, "siemens --serve: plcsim stopped, demo done", out)
    expect("No such process" not in out and "kill:" not in out, "siemens --serve: no kill errors", out)
    port = plcsim_port(out)
    expect(port is not None and not still_listening(port), "siemens --serve: plcsim gone", out)

    # Ctrl-C in the middle of the cycle: everything started is stopped, exit 130.
    code, out = run(demo, ["fx"], interrupt_after="b-forward")
    expect(code == 130, "fx, Ctrl-C in the cycle: exit 130 (got %d)" % code, out)
    expect("== interrupted" in out, "fx, Ctrl-C in the cycle: says so", out)
    expect("No such process" not in out and "kill:" not in out, "fx, Ctrl-C in the cycle: no kill errors", out)
    port = plcsim_port(out)
    expect(port is not None and not still_listening(port), "fx, Ctrl-C in the cycle: plcsim gone", out)

    for args in (["--serve", "plc5"], ["fx", "siemens"], ["--frobnicate"]):
        code, out = run(demo, args)
        expect(code == 2 and "usage: scripts/demo.sh" in out, "%s: usage, exit 2 (got %d)" % (" ".join(args), code),
               out)

    if failures:
        sys.exit(1)
    print("demo.sh: arguments in any order, Ctrl-C ends it cleanly")


if __name__ == "__main__":
    main()
