#!/usr/bin/python3
"""scripts/demo run twice in a row in one demo directory: each run serves the
signed call it prints, and Ctrl+C (SIGINT to its process group, as a
terminal sends it) leaves none of its processes behind."""
import http.client
import os
import queue
import shlex
import signal
import subprocess
import tempfile
import threading
import time
import urllib.parse

from harness import AGENT_BIN, REPO, agent_port, main
import unittest

START_TIMEOUT = 60
STOP_TIMEOUT = 15


def group_members(pgid):
    """Processes of process group `pgid` that have not ended: pid -> command line."""
    members = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", encoding="utf-8", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{name}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            members[int(name)] = command
    return members


def still_running(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class DemoRun:
    """scripts/demo in a session of its own, its output read line by line."""

    def __init__(self, demo_dir, port):
        env = dict(os.environ, TOLVANE_DEMO_DIR=demo_dir, TOLVANE_DEMO_PORT=str(port),
                   TOLVANE_AGENT_BIN=AGENT_BIN)
        self.proc = subprocess.Popen([os.path.join(REPO, "scripts", "demo")], cwd=REPO, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.lines, self.output = queue.Queue(), []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in iter(self.proc.stdout.readline, b""):
            text = line.decode("utf-8", "replace")
            self.output.append(text)
            self.lines.put(text)
        self.proc.stdout.close()
        self.lines.put(None)

    def wait_for(self, prefix):
        """The first line of output starting with `prefix`."""
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                raise AssertionError(f"the demo ended with {self.proc.wait()} before printing "
                                     f"{prefix!r}:\n{''.join(self.output)}")
            if line.startswith(prefix):
                return line.strip()
        raise AssertionError(f"the demo printed no {prefix!r} line:\n{''.join(self.output)}")

    def interrupt(self):
        """SIGINT to the whole process group; returns the demo's exit status."""
        os.killpg(self.proc.pid, signal.SIGINT)
        try:
            return self.proc.wait(timeout=STOP_TIMEOUT)
        finally:
            if self.proc.poll() is None:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def curl_request(command):
    """Method, headers and URL of the curl command the demo prints."""
    words = shlex.split(command)
    method, headers, url = "GET", {}, None
    i = 1
    while i < len(words):
        if words[i] == "-X":
            method, i = words[i + 1], i + 2
        elif words[i] == "-H":
            name, _, value = words[i + 1].partition(":")
            headers[name.strip()] = value.strip()
            i += 2
        elif words[i].startswith("-"):
            i += 1
        else:
            url, i = words[i], i + 1
    return method, headers, url


def perform(command):
    method, headers, url = curl_request(command)
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    try:
        conn.request(method, parts.path + (f"?{parts.query}" if parts.query else ""), headers=headers)
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


class DemoTest(unittest.TestCase):
    def test_runs_again_and_stops_on_interrupt(self):
        with tempfile.TemporaryDirectory(prefix="tolvane-demo-") as demo_dir:
            port = agent_port()
            gateways = []
            for run_number in (1, 2):
                with self.subTest(run=run_number):
                    run = DemoRun(demo_dir, port)
                    try:
                        gateway = run.wait_for("development gateway: ").partition(": ")[2]
                        call = run.wait_for("curl ")
                        status, body = perform(call)
                        self.assertEqual(status, 200, body)
                        self.assertIn(b'"code":1', body.replace(b" ", b""))
                        members = group_members(run.proc.pid)
                    finally:
                        code = run.interrupt()
                    commands = " | ".join(members.values())
                    self.assertIn("fake_gateway.py", commands)
                    self.assertIn(os.path.basename(AGENT_BIN), commands)
                    self.assertEqual(code, 130, "".join(run.output))
                    self.assertEqual(group_members(run.proc.pid), {}, "still running after Ctrl+C")
                    self.assertEqual([pid for pid in members if still_running(pid)], [],
                                     f"of the demo's processes {members}")
                    gateways.append(gateway)
            self.assertNotEqual(gateways[0], gateways[1], "the second run used the first run's gateway")
            self.assertFalse([name for name in os.listdir(demo_dir) if name.startswith(".gateway.url.")])


if __name__ == "__main__":
    main()
