"""Clients without a token that try to make the agent hold memory,
descriptors, connection slots or time, through the real binary."""
import collections
import concurrent.futures
import multiprocessing
import os
import re
import resource
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AgentTestCase, agent_is_sanitized, auth_headers, main  # noqa: E402

UUID, KEY = "hostile-uuid", "hostile-key"
SLOW_HEAD = b"GET /heartbeat HTTP/1.1\r\nHost:"
# Answers to these fill more than the largest send buffer the kernel gives a socket by itself.
PIPELINED = b"GET /x HTTP/1.1\r\nHost: x\r\n\r\n" * 30000
RESET = b"\x01\x00\x00\x00\x00\x00\x00\x00"  # SO_LINGER on, zero seconds: close with a reset


def open_file_limit(count):
    """A preexec_fn giving the agent `count` descriptors, soft and hard."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))


def signed_head(method, path, fields=""):
    headers = auth_headers(UUID, KEY, path)
    return ("%s %s HTTP/1.1\r\nQZ-AUTH-TIME: %s\r\nQZ-AUTH-TOKEN: %s\r\n%s\r\n"
            % (method, path, headers["QZ-AUTH-TIME"], headers["QZ-AUTH-TOKEN"], fields)).encode()


def set_token_body():
    return ('{"uuid": "%s", "len": 3, "token": "abc"}' % UUID).encode()


def read_to_end(s):
    """Everything the agent sends until it closes (a reset ends it too)."""
    chunks = []
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    except ConnectionResetError:
        pass
    return b"".join(chunks)


def send_what_fits(s, data):
    """Sends as much of `data` as the socket takes without waiting."""
    s.setblocking(False)
    try:
        while data:
            data = data[s.send(data):]
    except BlockingIOError:
        pass


def flood(port, stop, held, rate):
    """Connects from 127.0.0.1 `rate` times a second, sending nothing and
    holding the last `held` connections, until `stop` is set."""
    kept = collections.deque()
    while not stop.wait(0.01):
        for _ in range(rate // 100):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            kept.append(s)
            if len(kept) > held:
                old = kept.popleft()
                old.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
                old.close()
    for s in kept:
        s.close()


class HostileClientsTest(AgentTestCase):
    def start(self, open_files=None):
        limit = open_file_limit(open_files) if open_files else None
        self.agent = self.start_enrolled_agent(UUID, KEY, preexec_fn=limit)
        return self.agent

    def connect(self, timeout=10):
        return socket.create_connection(("127.0.0.1", self.agent.port), timeout=timeout)

    def rss_kib(self):
        with open("/proc/%d/status" % self.agent.proc.pid) as f:
            return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])

    def signed_heartbeat_seconds(self):
        started = time.monotonic()
        status = self.agent.request("GET", "/heartbeat", UUID, KEY, timeout=5)[0]
        self.assertEqual(status, 200)
        return time.monotonic() - started

    def send_until_refused(self, head, filler, total):
        """`head`, then `filler` up to `total` bytes or until the agent stops
        reading; what the agent answered."""
        with self.connect() as s:
            s.sendall(head)
            piece = filler * (65536 // len(filler))
            try:
                for _ in range(total // len(piece)):
                    s.sendall(piece)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return read_to_end(s)

    def test_memory_stays_bounded(self):
        self.start()
        rss_before = self.rss_kib()
        post = b"POST /set_token HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
        cases = [
            ("chunk extension", signed_head("POST", "/set_token", "Transfer-Encoding: chunked\r\n") + b"1;", b"a",
             b"HTTP/1.1 400 Bad Request\r\n"),
            ("trailer section", signed_head("POST", "/set_token", "Transfer-Encoding: chunked\r\n") +
             b"1\r\na\r\n0\r\nX-T: ", b"t", b"HTTP/1.1 400 Bad Request\r\n"),
            ("header fields", b"GET /heartbeat HTTP/1.1\r\n", b"X-F: f\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
            ("unsigned body", post + b"\r\n100000\r\n", b"b", b"HTTP/1.1 401 Unauthorized\r\n"),
            ("unsigned long body", b"POST /set_token HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n", b"b",
             b"HTTP/1.1 401 Unauthorized\r\n"),
        ]
        for name, head, filler, status_line in cases:
            with self.subTest(name):
                answer = self.send_until_refused(head, filler, 8 << 20)
                self.assertTrue(answer.startswith(status_line), answer[:200])
                self.assertIn(b"\r\nConnection: close\r\n", answer)
        self.assertLess(self.rss_kib() - rss_before, 8 * 1024)
        self.assertLess(self.signed_heartbeat_seconds(), 1)

    def test_refused_request_body_is_not_waited_for(self):
        # Clients that send their whole body before they read, as most do:
        # the agent answers 401 without waiting for the body, and the close
        # must not reset the connection under them while they still send.
        self.start()
        head = b"POST /set_token HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n"

        def refused_client(_):
            with self.connect(timeout=5) as s:
                try:
                    s.sendall(head + b"{" * 1048576)
                except OSError as error:
                    return repr(error).encode()
                return read_to_end(s)[:40]

        with concurrent.futures.ThreadPoolExecutor(50) as pool:
            answers = list(pool.map(refused_client, range(100)))
        self.assertEqual([a for a in answers if not a.startswith(b"HTTP/1.1 401 Unauthorized\r\n")], [])

    def test_descriptor_limit_costs_no_cpu(self):
        # 64: the connection cap keeps descriptors free; 16: the agent's own
        # take the rest, so accept fails for want of descriptors.
        for open_files in (64, 16):
            with self.subTest(open_files=open_files):
                self.start(open_files)
                flood = []
                try:
                    for _ in range(3 * open_files):
                        s = self.connect()
                        s.sendall(SLOW_HEAD)
                        flood.append(s)
                    time.sleep(0.3)
                    cpu_before = self.cpu_seconds()
                    time.sleep(1.5)
                    self.assertLess(self.cpu_seconds() - cpu_before, 0.2)
                finally:
                    for s in flood:
                        s.close()
                self.assertLess(self.signed_heartbeat_seconds(), 1)
                self.agent.stop()

    def test_slow_heads_give_way_to_a_signed_body_on_its_way(self):
        self.start(open_files=128)  # room for 64 connections
        body = set_token_body()
        body_on_its_way = self.connect()
        body_on_its_way.sendall(signed_head("POST", "/set_token", "Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n"
                                            % len(body)) + body[:10])
        time.sleep(0.1)
        slow = []
        try:
            for round_ in range(5):
                for _ in range(60):
                    s = self.connect()
                    s.sendall(SLOW_HEAD)
                    slow.append(s)
                with self.subTest(round=round_):
                    self.assertLess(self.signed_heartbeat_seconds(), 1)
            slow[0].settimeout(2)
            self.assertEqual(read_to_end(slow[0]), b"")
            body_on_its_way.sendall(body[10:])
            answer = read_to_end(body_on_its_way)
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
            self.assertIn(b'"success"', answer)
        finally:
            body_on_its_way.close()
            for s in slow:
                s.close()

    def unread_answers(self, pipelined=PIPELINED):
        """A connection with a 2 KiB receive buffer that has sent many
        pipelined requests and reads none of the answers."""
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, len(pipelined))  # all of them on their way
        s.connect(("127.0.0.1", self.agent.port))
        send_what_fits(s, pipelined)
        return s

    def sent(self, data):
        s = self.connect()
        s.sendall(data)
        return s

    def test_slots_not_worked_for_give_way_to_signed_requests(self):
        # A slot is kept for sure only while the agent works for a signed
        # request; every other state of a connection gives way.
        self.start(open_files=128)  # room for 64 connections
        favicon_body = b"GET /favicon.ico HTTP/1.1\r\nContent-Length: 1048576\r\n\r\nb"
        refused_body = b"POST /x HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + b"b" * 1000
        favicons = b"GET /favicon.ico HTTP/1.1\r\n\r\n" * 30000
        replayed = signed_head("GET", "/heartbeat")  # one capture, copied byte for byte
        signed_then_body = signed_head("GET", "/heartbeat", "Content-Length: 1048576\r\n") + b"b" * 1000
        # (state, one attacker, whether it lasts only the 2 s linger)
        states = [("waiting for its head", lambda: self.sent(SLOW_HEAD), False),
                  ("favicon body trickled", lambda: self.sent(favicon_body), False),
                  ("answers never read", self.unread_answers, False),
                  ("favicon answers never read", lambda: self.unread_answers(favicons), False),
                  ("replayed signed answers never read",
                   lambda: self.unread_answers(replayed * (len(PIPELINED) // len(replayed))), False),
                  ("idle after a signed answer", lambda: self.sent(replayed), False),
                  ("lingering after a refused body", lambda: self.sent(refused_body), True),
                  ("lingering after a signed answer", lambda: self.sent(signed_then_body), True)]
        for state, attacker, lingering in states:
            with self.subTest(state):
                attackers = []
                try:
                    for _ in range(70):
                        attackers.append(attacker())
                    if lingering:
                        time.sleep(0.3)  # well within the linger
                    else:
                        self.wait_until_idle()  # every attacker in its state
                    self.assertLess(self.signed_heartbeat_seconds(), 1)
                finally:
                    for s in attackers:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
                        s.close()
                time.sleep(0.2)

    def test_signed_bodies_read_at_once_are_bounded(self):
        # Each body announces 1 MiB and sends all but its last byte; only a
        # few from one address are read at once, the rest wait evictable.
        self.start()
        rss_before = self.rss_kib()
        head = signed_head("POST", "/set_token", "Content-Length: 1048576\r\n")
        body = b"b" * (1048576 - 1)
        senders = []

        def send(s):
            try:
                s.sendall(head + body)
            except OSError:
                pass

        with concurrent.futures.ThreadPoolExecutor(100) as pool:
            senders = [self.connect() for _ in range(100)]
            try:
                for s in senders:
                    pool.submit(send, s)
                time.sleep(1)
                self.wait_until_idle()
                if not agent_is_sanitized():  # its shadow memory grows with what is read
                    self.assertLess(self.rss_kib() - rss_before, 16 * 1024)
                self.assertLess(self.signed_heartbeat_seconds(), 1)
            finally:
                for s in senders:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
                    s.close()

    def test_body_read_has_its_own_time(self):
        # The head comes at once, the body 11 s later: past the head's
        # 10 s, within the body's 30 s.
        self.start()
        body = set_token_body()
        with self.connect(timeout=20) as s:
            s.sendall(signed_head("POST", "/set_token", "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)) + body[:5])
            time.sleep(5)
            s.sendall(body[5:10])
            time.sleep(6)
            s.sendall(body[10:])
            answer = s.recv(65536)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)

    def test_linger_ends_after_two_seconds(self):
        # The answer and the end of sending come at once; the agent then
        # drops what still arrives for 2 s and closes, after which what the
        # client sends is refused.
        self.start()
        with self.connect() as s:
            s.sendall(b"POST /x HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n")
            answer = read_to_end(s)
            answered = time.monotonic()
            self.assertTrue(answer.startswith(b"HTTP/1.1 401 "), answer)
            closed = None
            while closed is None and time.monotonic() - answered < 6:
                try:
                    s.send(b"b")
                    time.sleep(0.05)
                except OSError:
                    closed = time.monotonic()
        self.assertIsNotNone(closed)
        self.assertGreater(closed - answered, 1.5)
        self.assertLess(closed - answered, 3)

    def test_memory_is_given_back_after_a_burst(self):
        if agent_is_sanitized():
            self.skipTest("a sanitizer's allocator keeps freed memory")
        self.start()
        self.wait_until_idle()
        rss_before = self.rss_kib()
        burst = []
        try:
            for _ in range(600):
                burst.append(self.sent(b"GET /heartbeat HTTP/1.1\r\nX: " + b"x" * 60000))
            self.wait_until_idle()
            peak = self.rss_kib()
        finally:
            for s in burst:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
                s.close()
        self.assertGreater(peak - rss_before, 16 * 1024)  # the burst did cost memory
        time.sleep(4.5)  # freed memory is handed back every 2 s
        self.assertLess(self.rss_kib() - rss_before, 4 * 1024)

    def test_connections_waiting_for_their_answers_hold_little(self):
        # Each has pipelined /favicon.ico with 8,100-byte queries and reads nothing.
        self.start()
        self.wait_until_idle()
        rss_before = self.rss_kib()
        favicons = (b"GET /favicon.ico?" + b"q" * 8100 + b" HTTP/1.1\r\n\r\n") * 400
        attackers = []
        try:
            for _ in range(100 if agent_is_sanitized() else 300):  # a sanitized agent is slower
                attackers.append(self.unread_answers(favicons))
            self.wait_until_idle()
            grown = self.rss_kib() - rss_before
            self.assertLess(self.signed_heartbeat_seconds(), 1)
        finally:
            for s in attackers:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
                s.close()
        if not agent_is_sanitized():  # its allocator keeps freed memory
            # Held while waiting: the answers and little else.  The heap also
            # keeps what the reads took before (8 to 16 KiB a connection, more
            # on a busy machine); the previous design held 72 KiB each, 21 MiB.
            self.assertLess(grown, 16 * 1024)

    def test_only_set_token_reads_a_body(self):
        # Any other request with a body announced is answered at once, its
        # body unread, and the connection closes after a short linger.
        self.start()
        cases = [
            ("favicon, length", b"GET /favicon.ico HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n", b"404"),
            ("favicon, chunked", b"GET /favicon.ico HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", b"404"),
            ("signed GET /heartbeat", signed_head("GET", "/heartbeat", "Content-Length: 10\r\n"), b"200"),
            ("signed POST /heartbeat", signed_head("POST", "/heartbeat", "Content-Length: 10\r\n"), b"405"),
        ]
        for name, head, status in cases:
            with self.subTest(name):
                with self.connect(timeout=5) as s:
                    started = time.monotonic()
                    s.sendall(head)
                    answer = read_to_end(s)
                    self.assertLess(time.monotonic() - started, 4)
                self.assertTrue(answer.startswith(b"HTTP/1.1 " + status + b" "), answer[:100])
                self.assertIn(b"\r\nConnection: close\r\n", answer)

    def test_late_head_from_another_address_keeps_its_slot(self):
        # A flood of connects from one address must not take the slot of a
        # client elsewhere whose head comes a round trip after its connect.
        self.start(open_files=128)
        context = multiprocessing.get_context("fork")
        stop = context.Event()
        # 2,000 a second take a slot every 32 ms from the connections waiting
        # for their heads, yet leave a sanitized agent the time to keep up.
        flooder = context.Process(target=flood, args=(self.agent.port, stop, 200, 2000))
        flooder.start()
        try:
            time.sleep(0.5)
            for attempt in range(5):
                with self.subTest(attempt=attempt):
                    with socket.create_connection(("127.0.0.1", self.agent.port), timeout=3,
                                                  source_address=("127.0.0.2", 0)) as s:
                        time.sleep(0.3)
                        s.sendall(signed_head("GET", "/heartbeat", "Connection: close\r\n"))
                        answer = read_to_end(s)
                    self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        finally:
            stop.set()
            flooder.join()

    def test_sockets_of_unread_answers_hold_little_kernel_memory(self):
        self.start()
        attackers = [self.unread_answers() for _ in range(20)]
        try:
            time.sleep(1)
            table = subprocess.run(["ss", "-tmnH", "state", "established", "( sport = :%d )" % self.agent.port],
                                   capture_output=True, text=True, check=True).stdout
        finally:
            for s in attackers:
                s.close()
        # Received and queued to send: r and w (t counts only what is in flight).
        memory = [int(r) + int(w) for r, w in re.findall(r"skmem:\(r(\d+),rb\d+,t\d+,tb\d+,f\d+,w(\d+)", table)]
        self.assertGreaterEqual(len(memory), 20, table)
        self.assertLessEqual(max(memory), 256 * 1024, table)

    def test_head_must_be_complete_within_ten_seconds(self):
        self.start()
        trickling, idle = self.connect(timeout=20), self.connect(timeout=20)
        started = time.monotonic()
        trickling.sendall(b"GET /heartbeat HTTP/1.1\r\n")
        closed = {}
        while len(closed) < 2 and time.monotonic() - started < 20:
            for name, s in (("trickling", trickling), ("idle", idle)):
                if name in closed:
                    continue
                s.settimeout(0.05)
                try:
                    if s.recv(1) == b"":
                        closed[name] = time.monotonic() - started
                except socket.timeout:
                    pass
                except ConnectionResetError:
                    closed[name] = time.monotonic() - started
            if "trickling" not in closed:
                try:
                    trickling.sendall(b"X: y\r\n")
                except OSError:
                    pass
            time.sleep(0.5)
        trickling.close()
        idle.close()
        # The idle one is handed to the agent about a second after its
        # connect, when the kernel stops waiting for its first bytes.
        for name, most in (("trickling", 12), ("idle", 13)):
            self.assertGreater(closed.get(name, 99), 9, name)
            self.assertLess(closed.get(name, 99), most, name)


if __name__ == "__main__":
    main()
