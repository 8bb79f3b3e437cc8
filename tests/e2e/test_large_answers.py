"""Answers larger than the socket takes at once: sent whole, the connection
still usable afterwards, and a client that stops reading holds up nobody."""
import os
import shutil
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import AgentTestCase, auth_headers, main  # noqa: E402

UUID, KEY = "large-uuid", "large-key"
SIZE = 32 * 1024 * 1024  # more than the socket buffers of both ends hold


def signed_request(path, keep_alive=True):
    headers = auth_headers(UUID, KEY, path)
    lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1"]
    lines += ["%s: %s" % item for item in headers.items()]
    if not keep_alive:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_answer(sock):
    """(head text, body bytes) of one answer with a Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed inside the head")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = int([line.split(b":", 1)[1] for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:")][0])
    while len(body) < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise AssertionError("connection closed after %d of %d bytes" % (len(body), length))
        body += chunk
    return head.decode(), body


class LargeAnswerTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        # The agent serves /static/ from a folder beside its binary: run a
        # copy that has one.
        folder = os.path.join(self.workdir, "bin")
        os.makedirs(os.path.join(folder, "static"))
        binary = os.path.join(folder, "tolvane-agent")
        shutil.copy2(harness.AGENT_BIN, binary)
        self.content = os.urandom(SIZE)
        with open(os.path.join(folder, "static", "big.bin"), "wb") as f:
            f.write(self.content)
        saved, harness.AGENT_BIN = harness.AGENT_BIN, binary
        try:
            self.agent = self.start_enrolled_agent(UUID, KEY)
        finally:
            harness.AGENT_BIN = saved

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.agent.port), timeout=20)
        self.addCleanup(sock.close)
        return sock

    def test_whole_answer_then_the_connection_goes_on(self):
        sock = self.connect()
        sock.sendall(signed_request("/static/big.bin"))
        head, body = read_answer(sock)
        self.assertTrue(head.startswith("HTTP/1.1 200 OK"), head)
        self.assertEqual(body, self.content)
        sock.sendall(signed_request("/heartbeat"))
        head, body = read_answer(sock)
        self.assertTrue(head.startswith("HTTP/1.1 200 OK"), head)
        self.assertIn(b'"uuid":"large-uuid"', body)

    def test_client_that_stops_reading_holds_up_nobody(self):
        stalled = self.connect()
        stalled.sendall(signed_request("/static/big.bin", keep_alive=False))
        self.wait_until_idle()  # the agent has sent what fits and waits for the rest
        other = self.connect()
        started = time.monotonic()
        other.sendall(signed_request("/heartbeat"))
        head, _ = read_answer(other)
        self.assertTrue(head.startswith("HTTP/1.1 200 OK"), head)
        self.assertLess(time.monotonic() - started, 2.0)
        # The big answer is still under way: its access line comes at the end.
        self.assertNotIn("/static/big.bin", self.agent.stderr)
        head, body = read_answer(stalled)
        self.assertEqual(body, self.content)
        self.assertIn("Connection: close", head)


if __name__ == "__main__":
    main()
