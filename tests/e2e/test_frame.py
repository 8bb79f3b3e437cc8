"""The web frame through the real binary: routing order, HEAD/OPTIONS,
framework pages, server-level answers, /stop, the interrupt, access lines."""
import json
import os
import re
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AgentTestCase, auth_headers, main  # noqa: E402

UUID, KEY = "frame-uuid", "frame-key"


class FrameTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.agent = self.start_enrolled_agent(UUID, KEY)

    def call(self, method, path, signed=True, **kwargs):
        return self.agent.request(method, path, UUID if signed else None, KEY, **kwargs)

    def raw(self, data, read_until_close=True):
        with socket.create_connection(("127.0.0.1", self.agent.port), timeout=10) as s:
            s.sendall(data)
            chunks = []
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
                if not read_until_close:
                    break
            return b"".join(chunks)

    def test_authentication_before_routing(self):
        cases = [("GET", "/nowhere", 404), ("POST", "/heartbeat", 405), ("GET", "/set_token", 405),
                 ("OPTIONS", "/heartbeat", 200), ("GET", "/static/app.js", 404)]
        for method, path, status in cases:
            with self.subTest(method=method, path=path):
                self.assertEqual(self.call(method, path, signed=False)[0], 401)
                self.assertEqual(self.call(method, path)[0], status)

    def test_refusal_and_pages_are_exact(self):
        status, headers, body = self.call("GET", "/heartbeat", signed=False)
        self.assertEqual((status, body), (401, b'{"code":0,"error":"Unauthorized"}\n'))
        self.assertEqual(headers["content-type"], "application/json")
        self.assertIn("date", headers)
        status, headers, body = self.call("POST", "/heartbeat")
        self.assertEqual(headers["allow"], "GET, HEAD, OPTIONS")
        self.assertEqual(body.decode().splitlines()[1:3], ["<title>405 Method Not Allowed</title>",
                                                           "<h1>Method Not Allowed</h1>"])
        status, _, body = self.call("GET", "/favicon.ico", signed=False)
        self.assertEqual(status, 404)

    def test_bad_time_header_gives_error_page_and_record(self):
        status, _, body = self.call("GET", "/heartbeat", signed=False, headers={"QZ-AUTH-TIME": "12.5"})
        self.assertEqual(status, 500)
        self.assertIn(b"<h1>Internal Server Error</h1>", body)
        time.sleep(0.2)
        self.assertIn("ERROR in app: Exception on /heartbeat [GET]", self.agent.stderr)

    def test_head_has_no_body_and_options_runs_nothing(self):
        status, headers, body = self.call("HEAD", "/heartbeat")
        self.assertEqual((status, body), (200, b""))
        self.assertGreater(int(headers["content-length"]), 0)
        status, headers, body = self.call("OPTIONS", "/stop")
        self.assertEqual((status, body, headers["allow"]), (200, b"", "GET, HEAD, OPTIONS"))
        self.assertIsNone(self.agent.proc.poll())

    def test_hello_world_prints_forwarded_for(self):
        for headers, expected in (({"X-Forwarded-For": "10.0.0.1, 10.0.0.2"}, "10.0.0.1, 10.0.0.2"),
                                  ({"X-Forwarded-For": ""}, ""), ({}, "127.0.0.1")):
            with self.subTest(headers=headers):
                status, _, body = self.call("GET", "/", headers=headers)
                self.assertEqual(body, b'{"code":1,"data":"Hello World"}\n')
        time.sleep(0.2)
        lines = self.agent.stdout.splitlines()
        self.assertEqual(lines[-3:], ["10.0.0.1, 10.0.0.2", "", "127.0.0.1"])

    def test_heartbeat_times_increase(self):
        first = json.loads(self.call("GET", "/heartbeat")[2])
        second = json.loads(self.call("GET", "/heartbeat")[2])
        self.assertLess(first["data"]["time"], second["data"]["time"])
        self.assertEqual(first["data"]["uuid"], UUID)

    def test_keep_alive_serves_several_requests(self):
        headers = auth_headers(UUID, KEY, "/heartbeat")
        request = ("GET /heartbeat HTTP/1.1\r\nHost: x\r\nQZ-AUTH-TIME: %s\r\nQZ-AUTH-TOKEN: %s\r\n\r\n"
                   % (headers["QZ-AUTH-TIME"], headers["QZ-AUTH-TOKEN"])).encode()
        with socket.create_connection(("127.0.0.1", self.agent.port), timeout=10) as s:
            for _ in range(3):
                s.sendall(request)
                data = s.recv(65536)
                self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"), data)

    def test_head_after_get_on_one_connection_has_no_body(self):
        # The connection's answer texts are reused from one request to the next.
        def signed(method):
            headers = auth_headers(UUID, KEY, "/heartbeat")
            return ("%s /heartbeat HTTP/1.1\r\nQZ-AUTH-TIME: %s\r\nQZ-AUTH-TOKEN: %s\r\n\r\n"
                    % (method, headers["QZ-AUTH-TIME"], headers["QZ-AUTH-TOKEN"])).encode()

        with socket.create_connection(("127.0.0.1", self.agent.port), timeout=10) as s:
            s.sendall(signed("GET") + signed("HEAD") + signed("GET") + signed("HEAD"))
            s.shutdown(socket.SHUT_WR)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        answers = re.split(b"(?=HTTP/1.1 )", data)[1:]
        self.assertEqual([a.split(b"\r\n", 1)[0] for a in answers], [b"HTTP/1.1 200 OK"] * 4, data)
        for index, answer in enumerate(answers):
            head, body = answer.split(b"\r\n\r\n", 1)
            length = int(re.search(rb"(?i)content-length: (\d+)", head).group(1))
            self.assertGreater(length, 0)
            self.assertEqual(len(body), 0 if index % 2 else length, answer)

    def raw_within(self, data, seconds):
        """The answer to `data` and the seconds it took, the socket left open by us."""
        with socket.create_connection(("127.0.0.1", self.agent.port), timeout=seconds) as s:
            started = time.monotonic()
            s.sendall(data)
            try:
                answer = s.recv(65536)
            except socket.timeout:
                answer = b""
            return answer, time.monotonic() - started

    def test_server_level_answers(self):
        def line(length):
            return b"GET /" + b"a" * (length - 14) + b" HTTP/1.1"

        def head_of(total):
            start, end = b"GET /heartbeat HTTP/1.1\r\nConnection: close\r\nX: ", b"\r\n\r\n"
            return start + b"x" * (total - len(start) - len(end)) + end
        te = b"POST /heartbeat HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: %s\r\n\r\n0\r\n\r\n"
        cases = [
            (line(8192) + b"\r\nHost: x\r\n\r\n", b"HTTP/1.1 414 Request URI Too Long\r\n"),
            (line(8191) + b"\r\nConnection: close\r\n\r\n", b"HTTP/1.1 401 Unauthorized\r\n"),
            (b"GET /" + b"a" * 100000 + b" HTTP/1.1\r\n\r\n", b"HTTP/1.1 414 Request URI Too Long\r\n"),
            (b"BLAH\x00 / HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
            (te % b"chunked, gzip", b"HTTP/1.1 400 Bad Request\r\n"),
            (te % b"gzip", b"HTTP/1.1 400 Bad Request\r\n"),
            (te % b"xchunked", b"HTTP/1.1 400 Bad Request\r\n"),
            # A head is decided at its limit: 65,536 bytes in all are taken, one more is not.
            (head_of(65536), b"HTTP/1.1 401 Unauthorized\r\n"),
            (head_of(65537), b"HTTP/1.1 400 Bad Request\r\n"),
        ]
        for data, status_line in cases:
            with self.subTest(request=data[:40], size=len(data)):
                self.assertTrue(self.raw(data).startswith(status_line))
        self.assertEqual(self.call("GET", "/heartbeat")[0], 200)

    def test_unended_request_line_is_answered_at_once(self):
        answer, seconds = self.raw_within(b"GET /" + b"a" * 8200, 5)
        self.assertTrue(answer.startswith(b"HTTP/1.1 414 Request URI Too Long\r\n"), answer)
        self.assertLess(seconds, 2)
        answer, seconds = self.raw_within(b"GET /" + b"a" * 8186, 0.5)
        self.assertEqual(answer, b"")
        time.sleep(0.2)
        self.assertEqual(self.agent.stderr.count('" 414 0 '), 1, self.agent.stderr)

    def test_too_large_headers_or_body_are_bad_requests_logged_with_their_line(self):
        big_headers = b"GET /heartbeat HTTP/1.1\r\nX-Filler: " + b"a" * 66000 + b"\r\n\r\n"
        self.assertTrue(self.raw(big_headers).startswith(b"HTTP/1.1 400 Bad Request\r\n"))
        big_body = b"POST /set_token HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n{}"
        self.assertTrue(self.raw(big_body).startswith(b"HTTP/1.1 400 Bad Request\r\n"))
        time.sleep(0.2)
        self.assertIn('"GET /heartbeat HTTP/1.1" 400 0', self.agent.stderr)
        self.assertIn('"POST /set_token HTTP/1.1" 400 0', self.agent.stderr)
        self.assertNotIn("aaaa", self.agent.stderr)

    def test_body_limit_is_one_mebibyte(self):
        headers = auth_headers(UUID, KEY, "/heartbeat")
        for size, status_line in ((1048576, b"HTTP/1.1 405 Method Not Allowed\r\n"),
                                  (1048577, b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n")):
            with self.subTest(size=size):
                head = ("POST /heartbeat HTTP/1.1\r\nQZ-AUTH-TIME: %s\r\nQZ-AUTH-TOKEN: %s\r\n"
                        "Connection: close\r\nContent-Length: %d\r\n\r\n"
                        % (headers["QZ-AUTH-TIME"], headers["QZ-AUTH-TOKEN"], size)).encode()
                self.assertTrue(self.raw(head + b"b" * size).startswith(status_line))

    def test_header_and_trailer_fields_are_at_most_one_hundred(self):
        bare_400 = b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-length: 0\r\n\r\n"

        def signed(method, path, fields):
            headers = dict(auth_headers(UUID, KEY, path), Connection="close")
            lines = ["%s %s HTTP/1.1" % (method, path)] + ["%s: %s" % item for item in headers.items()] + fields
            return ("\r\n".join(lines) + "\r\n\r\n").encode()

        def with_fields(count):  # the head's own three fields included
            return signed("GET", "/heartbeat", ["X-F%d: f" % i for i in range(count - 3)])

        def with_trailers(count):
            head = signed("POST", "/set_token", ["Content-Type: application/json", "Transfer-Encoding: chunked"])
            body = b'{"uuid": "wrong"}'
            trailers = "".join("X-T%d: t\r\n" % i for i in range(count)).encode()
            return head + b"%x\r\n%s\r\n0\r\n%s\r\n" % (len(body), body, trailers)

        cases = [(with_fields(100), b"HTTP/1.1 200 OK\r\n"), (with_fields(101), bare_400),
                 (with_trailers(100), b"HTTP/1.1 500 Internal Server Error\r\n"), (with_trailers(101), bare_400)]
        for data, expected in cases:
            with self.subTest(request=data[:30], size=len(data)):
                answer = self.raw(data)
                self.assertTrue(answer.startswith(expected), answer[:100])

    def test_access_line_form(self):
        self.call("GET", "/heartbeat?x=1")
        time.sleep(0.2)
        pattern = r'127\.0\.0\.1 - - \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] "GET /heartbeat\?x=1 HTTP/1\.1" 200 \d+ \d+\.\d{6}'
        self.assertRegex(self.agent.stderr, pattern)

    def test_stop_answers_bare_500_and_exits_one(self):
        status, headers, body = self.call("GET", "/stop")
        self.assertEqual((status, body), (500, b"Internal Server Error"))
        self.assertEqual(headers["content-type"], "text/plain")
        self.assertEqual(self.agent.wait_exit(), 1)
        self.assertIn('"GET /stop HTTP/1.1" 500 21', self.agent.stderr)

    def test_head_stop_also_exits_without_a_body(self):
        headers = auth_headers(UUID, KEY, "/stop")
        answer = self.raw(("HEAD /stop HTTP/1.1\r\nQZ-AUTH-TIME: %s\r\nQZ-AUTH-TOKEN: %s\r\n\r\n"
                           % (headers["QZ-AUTH-TIME"], headers["QZ-AUTH-TOKEN"])).encode())
        self.assertTrue(answer.startswith(b"HTTP/1.1 500 Internal Server Error\r\n"), answer)
        self.assertIn(b"Content-Length: 21\r\n", answer)
        self.assertTrue(answer.endswith(b"\r\n\r\n"), answer)
        self.assertEqual(self.agent.wait_exit(), 1)

    def test_interrupt_exits_zero(self):
        self.agent.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.agent.wait_exit(), 0)
        self.assertIn("Ctrl+C pressed. Shutting down.", self.agent.stdout)

    def test_idle_connections_do_not_block_others(self):
        idle = [socket.create_connection(("127.0.0.1", self.agent.port)) for _ in range(20)]
        try:
            for s in idle:
                s.sendall(b"GET /heartbeat HTTP/1.1\r\nHost:")
            self.assertEqual(self.call("GET", "/heartbeat", timeout=5)[0], 200)
        finally:
            for s in idle:
                s.close()

    def test_port_in_use_exits_one(self):
        code = None
        other = self.start_agent(None, env={"TOLVANE_API_DOMAIN": self.gw.url}, port=self.agent.port, wait=False)
        code = other.wait_exit()
        self.assertEqual(code, 1, other.stdout + other.stderr)
        self.assertIn("server start on tcp %d" % self.agent.port, other.stdout)


if __name__ == "__main__":
    main()
