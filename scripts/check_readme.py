#!/usr/bin/env python3
"""Runs every code block of README.md as a user would, against the packages of dist/.

    scripts/check_readme.py DIST_DIR [README]

Each block runs in one scratch folder, in the README's order, with the tools of
the .debs (libquelvo0, libquelvo-dev, quelvo, extracted together) on PATH, a virtual environment's python3 and pip, and
`dist` beside it. Before a block runs, plcsim's address replaces the PLC's:
192.168.0.10:502 and 127.0.0.1:5020 (or localhost:5020) are an FX5U, 192.168.0.20:2000
a Siemens cell, COM3:9600 an FX on a pseudo-terminal. A block that starts plcsim
itself gets a free port for 5020 instead. Also replaced: <quelvo repository> (this
clone), VERSION in file names, /opt/quelvo (a scratch prefix), 127.0.0.1:8080 (a
free port) and the MQTT port 1883 (a free port, for the block's own mosquitto).

An HTML comment on the line before a block tells how to take it:
    <!-- check: file NAME -->          the block is the file NAME, written, not run
    <!-- check: in-clone -->           run in the clone the quick start made
    <!-- check: expect "TEXT" -->      its output must hold TEXT
    <!-- check: interrupt N -->        it runs until Ctrl-C: SIGINT after N s
    <!-- check: windows-only ARCH -->  not run here; the files it names must be in
                                       the ARCH (win32, win64) ZIP
(several may be given, separated by commas). A block in a language this script
cannot run, and not marked, fails: nothing in the README goes unchecked. Blocks
without a language are output samples and are left alone.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHELL_LANGUAGES = {"sh", "bash", "console", "shell"}
DEBIAN_PACKAGES = ("libquelvo0", "libquelvo-dev", "quelvo")
BLOCK_TIMEOUT_S = 900  # the quick start builds the library and its tools
DIRECTIVE = re.compile(r"^<!--\s*check:\s*(.*?)\s*-->\s*$")
FENCE = re.compile(r"^```(\S*)\s*$")
# A file a Windows-only block names: what the ZIP must hold.
FILE_NAME = re.compile(r"[\w<>./\\-]+\.(?:dll|lib|def|a|h|exe|pc|cmake|json|txt)\b")


class Block:
    def __init__(self, line, language, text, directives):
        self.line = line
        self.language = language
        self.text = text
        self.directives = directives

    def option(self, name):
        for d in self.directives:
            if d == name or d.startswith(name + " "):
                return d[len(name):].strip()
        return None


def parse_directives(text):
    # 'expect "a, b", interrupt 3': commas inside quotes belong to the text.
    parts, current, quoted = [], "", False
    for c in text:
        if c == '"':
            quoted = not quoted
        if c == "," and not quoted:
            parts.append(current.strip())
            current = ""
        else:
            current += c
    if current.strip():
        parts.append(current.strip())
    return parts


def read_blocks(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    blocks, i = [], 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            i += 1
            continue
        start, body = i + 1, []
        i += 1
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        directive = DIRECTIVE.match(lines[start - 2]) if start >= 2 else None
        directives = parse_directives(directive.group(1)) if directive else []
        blocks.append(Block(start, fence.group(1), "\n".join(body) + "\n", directives))
        i += 1
    return blocks


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def version():
    text = open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8").read()
    return re.search(r"project\(quelvo VERSION ([0-9.]+)", text).group(1)


class Simulators:
    """One plcsim of each kind the blocks need, from the installed package,
    started for the first block that names its address and kept for the rest:
    a file written by one block may name the PLC that a later one talks to."""

    def __init__(self, plcsim, folder):
        self.plcsim, self.folder, self.running, self.addresses = plcsim, folder, [], {}

    def address(self, kind):
        if kind not in self.addresses:
            self.addresses[kind] = self.start(kind)
        return self.addresses[kind]

    def start(self, kind):
        port_file = os.path.join(self.folder, "plcsim-%s.port" % kind)
        link = ["--pty"] if kind == "fx" else ["--port", "0"]
        log = open(port_file + ".log", "w")
        process = subprocess.Popen([self.plcsim, kind] + link + ["--port-file", port_file, "--quiet"],
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.running.append(process)
        deadline = time.time() + 10
        while time.time() < deadline and process.poll() is None:
            if os.path.exists(port_file) and open(port_file).read().strip():
                where = open(port_file).read().strip()
                return where + ":9600" if kind == "fx" else "127.0.0.1:" + where
            time.sleep(0.02)
        raise RuntimeError("plcsim %s did not start: %s" % (kind, open(port_file + ".log").read()))

    def stop(self):
        for process in self.running:
            process.terminate()
        for process in self.running:
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
        self.running, self.addresses = [], {}


FX5U_ADDRESS = re.compile(r"(?:192\.168\.0\.10:502|(?:127\.0\.0\.1|localhost):5020)\b")
SIEMENS_ADDRESS = re.compile(r"192\.168\.0\.20:2000\b")
FX_ADDRESS = re.compile(r"\bCOM3:9600\b")
STARTS_PLCSIM = re.compile(r"(?:^|[\s/;&|(])plcsim\s+(?:fx5u|fx|siemens)\b", re.M)


def substitute(block, text, sims, scratch):
    text = text.replace("<quelvo repository>", ROOT)
    text = re.sub(r"(?<=[-_.])VERSION(?=[-_./])", version(), text)
    text = text.replace("/opt/quelvo", os.path.join(scratch, "opt", "quelvo"))
    text = text.replace("127.0.0.1:8080", "127.0.0.1:%d" % free_port())
    if block.language not in SHELL_LANGUAGES or not STARTS_PLCSIM.search(text):
        for pattern, kind in ((FX5U_ADDRESS, "fx5u"), (SIEMENS_ADDRESS, "siemens"), (FX_ADDRESS, "fx")):
            if pattern.search(text):
                address = sims.address(kind)
                # The host name stays a host name: localhost:5020 becomes localhost:PORT.
                text = pattern.sub(lambda m, a=address: ("localhost:" + a.split(":")[-1])
                                   if m.group(0).startswith("localhost") else a, text)
    text = re.sub(r"\b5020\b", str(free_port()), text)
    text = re.sub(r"\b1883\b", str(free_port()), text)
    return text


def zip_names(dist, arch):
    path = os.path.join(dist, "quelvo-%s-%s.zip" % (version(), arch))
    with zipfile.ZipFile(path) as z:
        # Below the ZIP's one top folder.
        return {n.split("/", 1)[1] for n in z.namelist() if "/" in n and not n.endswith("/")}


def check_windows_block(block, dist):
    arch = block.option("windows-only")
    if arch not in ("win32", "win64"):
        return "windows-only needs win32 or win64, not '%s'" % arch
    names = zip_names(dist, arch)
    missing = []
    for token in FILE_NAME.findall(block.text):
        path = token.replace("\\", "/")
        path = re.sub(r"^.*<zip>/", "", path)
        if os.path.basename(path).startswith("my_"):
            continue  # the host's own files
        if "/" in path:
            found = path in names
        else:
            found = any(os.path.basename(n) == path for n in names)
        if not found:
            missing.append(token)
    if missing:
        return "not in the %s ZIP: %s" % (arch, ", ".join(missing))
    return None


def run_block(block, text, cwd, env, folder):
    if block.language in SHELL_LANGUAGES:
        command = ["bash", "-e", "-o", "pipefail", "-c", text]
    elif block.language == "python":
        script = os.path.join(folder, "readme-block-%d.py" % block.line)
        open(script, "w").write(text)
        command = ["python3", script]
    else:
        return None, "a %s block that is neither run nor marked" % (block.language or "plain")
    interrupt = block.option("interrupt")
    # Output to a file: what the block leaves running (plcsim &) holds a pipe open.
    log_path = os.path.join(folder, "readme-block-%d.out" % block.line)
    with open(log_path, "wb") as log:
        process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True)
    problem, interrupted = None, False
    try:
        process.wait(timeout=float(interrupt) if interrupt else BLOCK_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        if interrupt:
            interrupted = True
            os.killpg(process.pid, signal.SIGINT)  # Ctrl-C, as the README says
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                problem = "did not stop within 15 s of Ctrl-C"
        else:
            problem = "still running after %d s" % BLOCK_TIMEOUT_S
    # Whatever the block left running.
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    process.wait()
    output = open(log_path, encoding="utf-8", errors="replace").read()
    if problem is None and not interrupted and process.returncode != 0:
        problem = "exit status %d" % process.returncode
    return output, problem


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    sys.stdout.reconfigure(line_buffering=True)
    dist = os.path.realpath(sys.argv[1])
    readme = sys.argv[2] if len(sys.argv) == 3 else os.path.join(ROOT, "README.md")
    scratch = tempfile.mkdtemp(prefix="quelvo-readme-")
    work = os.path.join(scratch, "work")
    os.makedirs(work)
    os.makedirs(os.path.join(scratch, "home"))
    os.symlink(dist, os.path.join(work, "dist"))
    # quelvoctl and plcsim of the quelvo package find libquelvo.so.0 of libquelvo0 beside them.
    for package in DEBIAN_PACKAGES:
        deb = os.path.join(dist, "%s_%s_amd64.deb" % (package, version()))
        subprocess.run(["dpkg-deb", "-x", deb, os.path.join(scratch, "deb")], check=True)
    subprocess.run([sys.executable, "-m", "venv", os.path.join(scratch, "venv")], check=True)
    env = dict(os.environ)
    for name in ("QUELVO_LIBRARY", "LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "PYTHONPATH", "MONO_PATH"):
        env.pop(name, None)
    env.update({
        "HOME": os.path.join(scratch, "home"),
        "PATH": os.pathsep.join([os.path.join(scratch, "venv", "bin"), os.path.join(scratch, "deb", "usr", "bin"),
                                 env.get("PATH", "")]),
        "PIP_NO_INDEX": "1",
        "PIP_DISABLE_PIP_VERSION_CHECK": "1",
    })
    sims = Simulators(os.path.join(scratch, "deb", "usr", "bin", "plcsim"), scratch)
    failures, ran, checked = [], 0, 0
    for block in read_blocks(readme):
        if not block.language:
            continue
        where = "%s:%d (%s)" % (os.path.basename(readme), block.line, block.language)
        started = time.time()
        output, problem = "", None
        try:
            if block.option("windows-only") is not None:
                problem = check_windows_block(block, dist)
                checked += 1
            else:
                text = substitute(block, block.text, sims, scratch)
                name = block.option("file")
                if name:
                    open(os.path.join(work, name), "w").write(text)
                    print("   %s: written as %s" % (where, name))
                    continue
                cwd = os.path.join(work, "quelvo") if block.option("in-clone") is not None else work
                output, problem = run_block(block, text, cwd, env, scratch)
                ran += 1
                expected = block.option("expect")
                if problem is None and expected and expected.strip('"') not in output:
                    problem = "its output lacks %s" % expected
        except Exception as error:  # a block that cannot even be set up fails as any other
            problem = str(error)
        if problem:
            failures.append(where)
            print("FAILED %s: %s (%.1f s)" % (where, problem, time.time() - started))
            print("   block:\n" + "".join("     " + l + "\n" for l in block.text.splitlines()))
            if output:
                print("   output:\n" + "".join("     " + l + "\n" for l in output.splitlines()[-30:]))
        else:
            print("   %s: passed (%.1f s)" % (where, time.time() - started))
    sims.stop()
    print("README blocks: %d run, %d checked for the files they name, %d failed" % (ran, checked, len(failures)))
    subprocess.run(["rm", "-rf", scratch])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
