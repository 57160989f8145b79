"""A mosquitto of its own on a free loopback port, and the waits and figures
of the runs that start one: the bridge's tests and bench/bridge_bench.py."""
import socket
import time

# How long a peer has to start: the broker here; the cells and the clients of a test.
START_S = 10.0


def wait_until(predicate, timeout_s, step_s=0.02):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step_s)
    return predicate()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


class Broker:
    """mosquitto on a loopback port, configured by CONF with SETTINGS (the
    lines after the listener's), started through START(argv, log name), which
    returns the process and keeps its log."""

    def __init__(self, mosquitto, conf, settings, start, options=()):
        self.mosquitto = mosquitto
        self.conf = conf
        self.settings = settings
        self.start_process = start
        self.options = list(options)
        self.port = free_port()
        self.write_conf()
        self.process = None
        self.starts = 0
        self.listened = False

    def write_conf(self):
        with open(self.conf, "w") as f:
            f.write("listener %d 127.0.0.1\n%s" % (self.port, self.settings))

    def start(self):
        # A port found free may be taken by another program before the broker
        # binds it: the first start then moves to another; a restart keeps its
        # port, which its clients know.
        for _ in range(5):
            self.starts += 1
            self.process = self.start_process([self.mosquitto, "-c", self.conf] + self.options,
                                              "mosquitto.%d.log" % self.starts)
            # Its own record: the listening socket, or its exit.
            wait_until(lambda: self.listening() or self.process.poll() is not None, START_S, 0.05)
            if self.listening():
                self.listened = True
                return
            if self.listened or self.process.poll() is None:
                break
            self.port = free_port()
            self.write_conf()
        raise RuntimeError("mosquitto did not start")

    def listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def kill(self):
        self.process.kill()
        self.process.wait()

    def url(self):
        return "mqtt://127.0.0.1:%d" % self.port
