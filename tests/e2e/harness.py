"""Shared helpers for the end-to-end tests: start the real agent binary in a
temporary working directory, sign requests, talk HTTP on loopback."""
import hashlib
import http.client
import os
import random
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
    """A TCP port that is free on loopback right now (from the ephemeral range)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


AGENT_PORT_MIN, AGENT_PORT_MAX = 10001, 61224


def ephemeral_range():
    """The kernel's range for ports bound to 0 and for outgoing connections."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
            low, high = (int(word) for word in f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999  # the kernel's default


def port_is_free(port):
    """True when a listening socket could take `port` on every address now,
    with the same address reuse the agent asks for."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
        return True


def agent_port():
    """A free port inside the agent's accepted range 10001-61224 and outside
    the ephemeral range: a port taken from the ephemeral range and released
    can be handed to any other server that binds port 0 before the agent
    starts, and the agent would then be looking at that server."""
    low, high = ephemeral_range()
    ranges = [(first, last) for first, last in ((AGENT_PORT_MIN, min(AGENT_PORT_MAX, low - 1)),
                                                (max(AGENT_PORT_MIN, high + 1), AGENT_PORT_MAX))
              if first <= last]
    if not ranges:
        raise RuntimeError("the ephemeral range %d-%d covers every port the agent accepts" % (low, high))
    weights = [last - first + 1 for first, last in ranges]
    pick = random.SystemRandom()
    for _ in range(200):
        first, last = pick.choices(ranges, weights)[0]
        port = pick.randint(first, last)
        if port_is_free(port):
            return port
    raise RuntimeError("no free port outside the ephemeral range")


def listening_socket_inodes(pid, port):
    """Inodes of the sockets listening on TCP `port` in the network namespace
    of process `pid`."""
    inodes = set()
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table), encoding="ascii") as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, state, inode = fields[1], fields[3], fields[9]
            if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                inodes.add(inode)
    return inodes


def socket_inodes(pid):
    """Inodes of the sockets process `pid` holds open."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fd_dir)
    except OSError:
        return inodes
    for name in names:
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue
        if target.startswith("socket:[") and target.endswith("]"):
            inodes.add(target[len("socket:["):-1])
    return inodes


_sanitized = None


def agent_is_sanitized():
    """True for an agent built with a sanitizer, whose allocator keeps freed
    memory in quarantine: its resident memory says nothing of the agent's."""
    global _sanitized
    if _sanitized is None:
        with open(AGENT_BIN, "rb") as f:
            image = f.read()
        _sanitized = b"__asan_init" in image or b"__tsan_init" in image
    return _sanitized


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


class AgentExited(AssertionError):
    def __init__(self, agent):
        super().__init__(f"agent exited {agent.proc.returncode}\nstdout:\n{agent.stdout}\nstderr:\n{agent.stderr}")
        self.agent = agent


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

    def wait_listening(self, timeout=30):
        """Returns once the agent has printed its start line for its port and
        its own process holds a socket listening there; raises AgentExited
        when it ends first."""
        start_line = "server start on tcp %d\n" % self.port
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                self.wait_exit()
                raise AgentExited(self)
            if start_line in self._out and self.holds_listening_socket():
                return self
            time.sleep(0.02)
        raise AssertionError("agent did not start listening on %d\nstdout:\n%s\nstderr:\n%s"
                             % (self.port, self.stdout, self.stderr))

    def holds_listening_socket(self):
        pid = self.proc.pid
        return bool(listening_socket_inodes(pid, self.port) & socket_inodes(pid))

    def lost_its_port(self):
        """True when the agent ended because another socket had its port."""
        return (self.proc.returncode == 1 and ("server start on tcp %d\n" % self.port) in self._out
                and "Address already in use" in self.stderr)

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

    def cpu_seconds(self):
        """The CPU time (user and system) of `self.agent` so far."""
        with open("/proc/%d/stat" % self.agent.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def wait_until_idle(self, timeout=15):
        """Returns once `self.agent` spends under a tenth of its time on the CPU."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            before = self.cpu_seconds()
            time.sleep(0.2)
            if self.cpu_seconds() - before < 0.02:
                return
        self.fail("the agent stayed busy")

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
        """Starts the agent with `config_text` ("{port}" replaced by its port)
        written to config.ini.  Without a given port, one is chosen; should
        another socket take it before the agent binds it, the agent is started
        again with a fresh config on a new port."""
        retry = port is None and wait and config_text is not None and "{port}" in config_text
        for attempt in range(5 if retry else 1):
            chosen = port if port is not None else agent_port()
            if config_text is not None:
                write_config(self.workdir, config_text.replace("{port}", str(chosen)))
            agent = Agent(self.workdir, env=env, port=chosen, preexec_fn=preexec_fn)
            self.agents.append(agent)
            if not wait:
                return agent
            try:
                return agent.wait_listening()
            except AgentExited:
                if not (retry and agent.lost_its_port()) or attempt == 4:
                    raise
                sys.stderr.write("port %d was taken; starting the agent again\n" % chosen)
        raise AssertionError("unreachable")


def main():
    unittest.main(verbosity=2)
