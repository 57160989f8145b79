"""What the serve suites in Python share: their checks, and plcsim and
quelvoctl serve as child processes (this build's quelvoctl, or quelvoctl.exe
under Wine), stopped as a user stops them."""
import os
import signal
import subprocess
import time

START_TIMEOUT_S = 10.0

failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail), flush=True)
    if not ok:
        failures.append(name)


def wait_for_file(path, timeout_s=START_TIMEOUT_S, log_path=None):
    """The file's text, once a started program has written it; the program's log when it never does."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            with open(path) as f:
                return f.read().strip()
        time.sleep(0.05)
    said = ""
    if log_path and os.path.exists(log_path):
        with open(log_path, errors="replace") as f:
            said = "; its log says:\n" + f.read()[-4000:]
    raise RuntimeError("timed out waiting for " + path + said)


class Processes:
    def __init__(self, work):
        self.work = work
        self.children = []
        self.wine_pids = set()

    def start(self, args, log_name, stdin=subprocess.DEVNULL):
        log = open(os.path.join(self.work, log_name), "w")
        child = subprocess.Popen(args, stdin=stdin, stdout=log, stderr=subprocess.STDOUT, text=True)
        self.children.append((child, log))
        return child

    def stop(self, child):
        if child.poll() is None:
            # Windows has no SIGTERM: Wine hands SIGINT to a program as Ctrl-C.
            if self.wine_pids and child.pid in self.wine_pids:
                child.send_signal(signal.SIGINT)
            else:
                child.terminate()
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        return child.returncode

    def stop_all(self):
        """Stops every child; the names of those that did not exit with 0."""
        unclean = []
        for child, log in reversed(self.children):
            if self.stop(child) != 0:
                unclean.append(os.path.basename(child.args[0]) + " " + str(child.returncode))
            log.close()
        return unclean


class Served:
    """The quelvoctl that serves: this build's, or another under a launcher (Wine)."""

    def __init__(self, bin_dir, program=None, launcher=None):
        self.command = [launcher, program] if launcher else [program or os.path.join(bin_dir, "quelvoctl")]
        self.wine = bool(launcher)

    def path(self, path):
        """A path as the program names it: Wine sees the Linux root as drive Z."""
        return "Z:" + path if self.wine else path


def start_serve(procs, served, address, labels, name, extra=(), kind="fx5u"):
    url_file = os.path.join(procs.work, name + ".url")
    if os.path.exists(url_file):
        os.remove(url_file)
    procs.start([*served.command, "--type", kind, "--address", address, "serve",
                 "--listen", "127.0.0.1:0", "--interval", "200", "--labels", served.path(labels),
                 "--url-file", served.path(url_file), *extra], name + ".log")
    if served.wine:
        procs.wine_pids.add(procs.children[-1][0].pid)
    # Wine's first start in a prefix takes seconds on a busy machine.
    return wait_for_file(url_file, 60.0 if served.wine else START_TIMEOUT_S, os.path.join(procs.work, name + ".log"))


def start_plcsim(procs, bin_dir, kind, name, port=0):
    port_file = os.path.join(procs.work, name + ".port")
    if os.path.exists(port_file):
        os.remove(port_file)
    sim = procs.start([os.path.join(bin_dir, "plcsim"), kind, "--port", str(port), "--port-file", port_file,
                       "--delay", "150"], name + ".log", stdin=subprocess.PIPE)
    return sim, "127.0.0.1:" + wait_for_file(port_file, log_path=os.path.join(procs.work, name + ".log"))


