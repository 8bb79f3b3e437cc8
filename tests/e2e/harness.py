"""Shared helpers for the end-to-end tests: start the real agent binary in a
temporary working directory, sign requests, talk HTTP on loopback."""
import hashlib
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.environ.get("TOLVANE_REPO", os.path.abspath(os.path.join(HERE, "..", "..")))
AGENT_BIN = os.environ.get("TOLVANE_AGENT_BIN", os.path.join(REPO, "build", "tolvane-agent"))
PYTHON = "/usr/bin/python3"


def free_port():
    """A TCP port that is free on loopback right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def agent_port():
    """A free port inside the agent's accepted range 10001-61224."""
    for _ in range(200):
        port = free_port()
        if 10001 <= port <= 61224:
            return port
    raise RuntimeError("no free port in range")


def token(uuid, secret, time_text, path):
    action = path.split("?", 1)[0].replace("/", "")
    return hashlib.md5((uuid + secret + time_text + action).encode("utf-8")).hexdigest()


def auth_headers(uuid, secret, path, now=None, time_text=None):
    if time_text is None:
        time_text = str(int(time.time() if now is None else now))
    return {"QZ-AUTH-TIME": time_text, "QZ-AUTH-TOKEN": token(uuid, secret, time_text, path)}


def write_config(directory, text):
    path = os.path.join(directory, "config.ini")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


class Agent:
    """The agent binary running in `workdir`; stdout and stderr are collected."""

    def __init__(self, workdir, env=None, port=None, preexec_fn=None):
        self.workdir = workdir
        self.port = port
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen([AGENT_BIN], cwd=workdir, env=full_env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, preexec_fn=preexec_fn)
        self._out, self._err = [], []
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True)]
        for t in self._threads:
            t.start()

    @staticmethod
    def _pump(stream, sink):
        for line in iter(stream.readline, b""):
            sink.append(line.decode("utf-8", "replace"))

    @property
    def stdout(self):
        return "".join(self._out)

    @property
    def stderr(self):
        return "".join(self._err)

    def wait_listening(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"agent exited {self.proc.returncode}\nstdout:\n{self.stdout}\nstderr:\n{self.stderr}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return self
            except OSError:
                time.sleep(0.02)
        raise AssertionError("agent did not start listening")

    def wait_exit(self, timeout=20):
        code = self.proc.wait(timeout=timeout)
        for t in self._threads:
            t.join(timeout=2)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait_exit()

    def request(self, method, path, uuid=None, secret=None, headers=None, body=None, timeout=30):
        """One request on a fresh connection; returns (status, headers dict, body bytes)."""
        all_headers = {}
        if uuid is not None:
            all_headers.update(auth_headers(uuid, secret, path))
        all_headers.update(headers or {})
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=all_headers)
            reply = conn.getresponse()
            data = reply.read()
            return reply.status, {k.lower(): v for k, v in reply.getheaders()}, data
        finally:
            conn.close()


class AgentTestCase(unittest.TestCase):
    """A temporary working directory per test, cleaned up afterwards."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="tolvane-e2e-")
        self.agents = []
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)

    def tearDown(self):
        for agent in self.agents:
            agent.stop()

    def start_gateway(self, answer=None):
        """The development gateway on loopback, confirming the stored key by default."""
        from fake_gateway import FakeGateway
        gateway = FakeGateway(answer=answer if answer is not None else {"code": 1, "data": "success"}).start()
        self.addCleanup(gateway.stop)
        return gateway

    def start_enrolled_agent(self, uuid, key, env=None, preexec_fn=None):
        """An agent with uuid and key stored, enrolled with a gateway that confirms them."""
        self.gw = self.start_gateway()
        full_env = {"TOLVANE_API_DOMAIN": self.gw.url}
        full_env.update(env or {})
        config = "[server]\nuuid = %s\nsecretkey = %s\nport = {port}\n" % (uuid, key)
        return self.start_agent(config, env=full_env, preexec_fn=preexec_fn)

    def start_agent(self, config_text=None, env=None, wait=True, port=None, preexec_fn=None):
        port = port if port is not None else agent_port()
        if config_text is not None:
            write_config(self.workdir, config_text.replace("{port}", str(port)))
        agent = Agent(self.workdir, env=env, port=port, preexec_fn=preexec_fn)
        self.agents.append(agent)
        if wait:
            agent.wait_listening()
        return agent


def main():
    unittest.main(verbosity=2)
