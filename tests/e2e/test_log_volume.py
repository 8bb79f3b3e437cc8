"""What a request costs in log, through the real binary: outside text in a
line is cut before it is escaped, so no request writes more than a few KiB
to standard output and error, however large or hostile it is."""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AgentTestCase, main  # noqa: E402

UUID, KEY = "volume-uuid", "volume-key"
MAX_LOG_PER_REQUEST = 8 * 1024


def junk_time_head(path, size):
    return (b"GET " + path + b" HTTP/1.1\r\nQZ-AUTH-TIME: a" + b"\x80" * size
            + b"\r\nQZ-AUTH-TOKEN: x\r\n\r\n")


class LogVolumeTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.agent = self.start_enrolled_agent(UUID, KEY)

    def log_bytes(self):
        return len(self.agent.stdout.encode()) + len(self.agent.stderr.encode())

    def send(self, data):
        """Sends one request and reads the answer's status line; returns the
        bytes of log it caused, once its access line is out."""
        before, lines = self.log_bytes(), self.agent.stderr.count("\n")
        with socket.create_connection(("127.0.0.1", self.agent.port), timeout=10) as s:
            s.sendall(data)
            status = s.recv(64).split(b"\r\n")[0]
        deadline = time.time() + 10
        while self.agent.stderr.count("\n") == lines and time.time() < deadline:
            time.sleep(0.02)
        time.sleep(0.2)  # standard output is read apart
        return status, self.log_bytes() - before

    def test_hostile_requests_cost_little_log(self):
        # (what, request, its status, most log bytes per byte received)
        cases = [
            ("64 KiB junk time header", junk_time_head(b"/heartbeat", 65000), b"500", 0.15),
            ("junk time header and a path of C1 bytes", junk_time_head(b"/" + b"%9b" * 2600, 55000), b"500", 0.15),
            ("8 KiB request line of 0x9b", b"GET /" + b"\x9b" * 8200 + b" HTTP/1.1\r\n\r\n", b"414", 1),
            ("refused token for a request line just under the limit",
             b"GET /" + b"\x9b" * 8100 + b" HTTP/1.1\r\nQZ-AUTH-TIME: %d\r\nQZ-AUTH-TOKEN: x\r\n\r\n" % time.time(),
             b"401", 1),
        ]
        for name, data, status, ratio in cases:
            with self.subTest(name):
                answered, written = self.send(data)
                self.assertIn(status, answered)
                self.assertLessEqual(written, MAX_LOG_PER_REQUEST)
                self.assertLessEqual(written, ratio * len(data), "%d bytes of log for %d received" % (written, len(data)))
        self.assertIn("\\[+", self.agent.stderr)
        # The access line counts every byte of the request line it left out,
        # though the agent keeps only its start while the answer goes out.
        self.assertIn('"GET /%s\\[+%d bytes]" 401 ' % ("\\x9b" * 507, len("GET /") + 8100 + len(" HTTP/1.1") - 512),
                      self.agent.stderr)
        self.assertNotIn("\x9b", self.agent.stderr + self.agent.stdout)


if __name__ == "__main__":
    main()
