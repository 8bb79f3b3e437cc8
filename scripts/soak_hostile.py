"""Hostile phases of the soak: clients without a token, and later ones with
it, that try to exhaust the agent's memory, its connection slots, its
descriptors, its listen queue or its output, or to hold its thread.

Each phase starts a fresh agent, warms it up, then runs one attacker in a
process of its own while this process samples the agent's resident memory
(VmRSS), its CPU time (utime + stime) and the latency of a signed /heartbeat
on a fresh connection started every 100 ms.  Afterwards the agent must still
be running and answer a signed /heartbeat.

Every phase has a cap on its duration and modest sizes, so that a run against
an agent without the defences still ends in bounded time and leaves the
machine usable.  Python standard library only.
"""
import collections
import errno
import fcntl
import math
import multiprocessing
import os
import queue
import resource
import re
import select
import selectors
import socket
import subprocess
import threading
import time

HOST = "127.0.0.1"
MIB = 1 << 20
PROBE_INTERVAL = 0.1
PROBE_TIMEOUT = 3.0
ALIVE_TIMEOUT = 10.0
CPU_SETTLE = 1.0                 # after the attack is in place, before CPU is counted
RSS_GROWTH_LIMIT_KB = 16 * 1024  # per memory phase, at the peak
HEARTBEAT_P99_LIMIT = 1.0        # during the slow heads
IDLE_CPU_PERCENT = 10.0          # at the descriptor limit
AGENT_FILES_LIMIT = 1024         # RLIMIT_NOFILE of the agent in the descriptor phase
SLOT_RSS_PEAK_LIMIT_KB = 80 * 1024   # the slot phases: RSS growth at the peak
SLOT_RSS_AFTER_LIMIT_KB = 16 * 1024  # ... and SETTLE_SECONDS after the attack ended
SETTLE_SECONDS = 10.0
SOCKET_MEMORY_LIMIT = 256 * 1024     # bytes, each of the agent's sockets, with unread answers
LATE_HEAD = 0.3                  # the connect flood's probe sends its head this long after connecting
PROBE_SOURCE = "127.0.0.2"       # ... from this address, another than the flood's
SOAK_FILES_RESERVE = 256         # descriptors this process keeps for itself

# The slot phases (favicon-bodies .. connect-flood) attack for "crowd_seconds"
# with "crowd" connections (fat-heads with "fat") an agent whose descriptor
# limit is "agent_files": 320 leaves it a cap of 256 connections, None its own
# cap of 1,024 (fat-heads always has its own cap).
# The signed and logged phases (replayed-heartbeat .. slow-log-reader) use the
# same crowd and duration with "replays" copies of a heartbeat a connection,
# "queued" connections behind a busy thread for "queue_seconds", "time_crowd" connections sending
# long time headers, "long_lines" sending long request lines and
# "slow_log_crowd" while the agent's output is read slowly.
QUICK = {"chunk_mib": 64, "trailer_mib": 64, "bodies": 64, "slow": 2000, "slow_seconds": 15,
         "flood": 1200, "flood_seconds": 6, "cap": 25,
         "agent_files": 320, "crowd": 300, "crowd_seconds": 6, "fat": 50, "connects": 8000,
         "replays": 2000, "queued": 4000, "queue_seconds": 3, "time_crowd": 300, "long_lines": 8, "slow_log_crowd": 150}
FULL = {"chunk_mib": 300, "trailer_mib": 300, "bodies": 300, "slow": 2000, "slow_seconds": 60,
        "flood": 2000, "flood_seconds": 20, "cap": 90,
        "agent_files": None, "crowd": 1100, "crowd_seconds": 60, "fat": 50, "connects": 8000,
        "replays": 2000, "queued": 4000, "queue_seconds": 60, "time_crowd": 1000, "long_lines": 16, "slow_log_crowd": 150}

PHASES = ("chunk-extension", "trailers", "unauthenticated-bodies", "slow-heads", "descriptor-limit",
          "favicon-bodies", "unread-answers", "fat-heads", "connect-flood",
          "replayed-heartbeat", "signed-bodies", "listen-queue", "pipelined-favicon",
          "fat-heads-crowd", "junk-time-headers", "padded-time-headers", "junk-upgrade-headers",
          "long-request-lines", "slow-log-reader")
SLOT_PHASES = ("favicon-bodies", "unread-answers", "fat-heads", "connect-flood")

# What the signed and logged phases must show: "answered", every probe
# answered; "p99", the probes' p99 under this (s); "rss_peak", RSS growth at
# the peak under this (KiB); "queued_memory", the kernel memory of all the
# agent's sockets at once at most this (bytes) per attacking connection;
# "log_per_request" and "log_per_byte", the agent's output per refused
# request answered and per byte of those requests at most this.
KIB = 1024
QUEUE_FILL = 2.0                 # seconds the listen-queue crowd has to connect and send
REFUSED_CPU_RATIO_LIMIT = 1.5    # --full: agent CPU per refused 64 KiB-header request over fat-heads
SLOW_LOG_RATE = 20e6             # bytes a second the slow-log-reader phase reads of the agent's output
# A thousand pending 64 KiB heads take 64 MiB by themselves: 80 MiB (the
# slot phases' limit) still tells connections the agent has let go of but not
# yet freed.
CHECKS = {
    "replayed-heartbeat": {"answered": True, "p99": 1.0, "rss_peak": 80 * 1024},
    "signed-bodies": {"answered": True, "p99": 1.0, "rss_peak": 80 * 1024},
    "listen-queue": {"queued_memory": 320 * MIB / 4000},
    "pipelined-favicon": {"answered": True, "rss_peak": 64 * 1024},
    "fat-heads-crowd": {"answered": True, "p99": 1.0, "rss_peak": 80 * 1024},
    "junk-time-headers": {"answered": True, "p99": 1.0, "log_per_request": 8 * KIB, "log_per_byte": 0.15,
                          "rss_peak": 80 * 1024},
    "padded-time-headers": {"answered": True, "p99": 1.0, "log_per_request": 8 * KIB, "log_per_byte": 0.15,
                            "rss_peak": 80 * 1024},
    "junk-upgrade-headers": {"answered": True, "p99": 1.0, "log_per_request": 8 * KIB, "log_per_byte": 0.15,
                             "rss_peak": 80 * 1024},
    "long-request-lines": {"log_per_byte": 1.0, "rss_peak": 80 * 1024},
    "slow-log-reader": {"p99": 1.0, "rss_peak": 80 * 1024},
}


def raise_files_limit():
    """Lift this process's soft descriptor limit to the hard one; returns the old limits."""
    old = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (old[1], old[1]))
    return old


def socket_budget(wanted):
    """As many of `wanted` sockets as this process's descriptor limit allows."""
    allowed = resource.getrlimit(resource.RLIMIT_NOFILE)[0] - SOAK_FILES_RESERVE
    if allowed < wanted:
        print(f"note: {max(1, allowed)} connections instead of {wanted}: this process may open only "
              f"{allowed + SOAK_FILES_RESERVE} descriptors (raise its hard RLIMIT_NOFILE)")
    return max(1, min(wanted, allowed))


# ---- what the agent's /proc entries say ----------------------------------------

def cpu_ticks(pid):
    """utime + stime of the process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def socket_memory(port):
    """Receive plus send-queue memory (ss's skmem r + w) of each established
    socket on local `port`, the agent's side of its connections."""
    table = subprocess.run(["ss", "-tmnH", "state", "established", f"( sport = :{port} )"],
                           capture_output=True, text=True, check=True).stdout
    return [int(r) + int(w) for r, w in re.findall(r"skmem:\(r(\d+),rb\d+,t\d+,tb\d+,f\d+,w(\d+)", table)]


def percentile(values, share):
    return values[max(0, min(len(values) - 1, math.ceil(share * len(values)) - 1))]


def ms(seconds):
    return "unanswered" if seconds == math.inf else f"{seconds * 1000:.1f} ms"


def mib(kb):
    return f"{kb / 1024:.1f} MiB"


# ---- requests -------------------------------------------------------------------

class Signer:
    def __init__(self, uuid, secret):
        from harness import auth_headers  # on the path the soak has set up
        self.uuid, self.secret, self._auth = uuid, secret, auth_headers

    def head(self, method, path, fields=(), sign=True):
        lines = [f"{method} {path} HTTP/1.1", f"Host: {HOST}"]
        if sign:
            lines += [f"{k}: {v}" for k, v in self._auth(self.uuid, self.secret, path).items()]
        lines += [f"{k}: {v}" for k, v in fields]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def read_status(sock, deadline):
    """The status of the answer on `sock`; raises on a close or the deadline."""
    data = b""
    while b"\r\n" not in data:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout("no answer")
        sock.settimeout(remaining)
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed without an answer")
        data += chunk
    return int(data.split(b" ", 2)[1])


class Prober:
    """A signed /heartbeat on a fresh connection every PROBE_INTERVAL, each in a
    thread of its own so that a slow answer does not delay the next probe."""

    def __init__(self, port, signer, source=None, head_delay=0.0):
        self.port, self.signer = port, signer
        # From `source` (an address), the head `head_delay` seconds after the
        # connect, as a client a round trip away; timed from the head.
        self.source, self.head_delay = source, head_delay
        self.latencies, self.failures = [], {}
        self.threads = []
        self.lock = threading.Lock()

    def launch(self):
        thread = threading.Thread(target=self._probe, daemon=True)
        thread.start()
        self.threads.append(thread)

    def _probe(self):
        started = time.monotonic()
        deadline = started + PROBE_TIMEOUT
        reason = None
        source = (self.source, 0) if self.source else None
        try:
            with socket.create_connection((HOST, self.port), timeout=PROBE_TIMEOUT, source_address=source) as sock:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                if self.head_delay:
                    time.sleep(self.head_delay)
                    started = time.monotonic()
                    deadline = started + PROBE_TIMEOUT
                sock.sendall(self.signer.head("GET", "/heartbeat"))
                status = read_status(sock, deadline)
                if status != 200:
                    reason = f"status {status}"
        except socket.timeout:
            reason = "no answer within 3 s"
        except ConnectionRefusedError:
            reason = "refused"
        except OSError:
            reason = "closed"
        with self.lock:
            self.latencies.append(time.monotonic() - started if reason is None else math.inf)
            if reason is not None:
                self.failures[reason] = self.failures.get(reason, 0) + 1

    def finish(self):
        for thread in self.threads:
            thread.join()
        return sorted(self.latencies)

    def summary(self):
        values = self.finish()
        if not values:
            return "heartbeat: no probes", math.inf, 0
        answered = sum(1 for v in values if v != math.inf)
        text = (f"heartbeat: {len(values)} probes, {answered} answered, p50 {ms(percentile(values, 0.5))}, "
                f"p99 {ms(percentile(values, 0.99))}, max {ms(values[-1])}")
        if self.failures:
            text += " (" + ", ".join(f"{n} {why}" for why, n in sorted(self.failures.items())) + ")"
        return text, percentile(values, 0.99), len(values) - answered


def heartbeat_answered(port, signer, timeout=ALIVE_TIMEOUT):
    """Whether a signed /heartbeat is answered 200 within `timeout`, retrying."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((HOST, port), timeout=2) as sock:
                sock.sendall(signer.head("GET", "/heartbeat"))
                if read_status(sock, min(deadline, time.monotonic() + 2)) == 200:
                    return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


# ---- attackers: each runs in a process of its own --------------------------------
# Each gets (port, stop, ready, notes, ...): it sets `ready` once its attack is
# in place, puts one line of notes on what it saw, and ends when `stop` is set.

def stream_one(port, head, block, size, tail, stop):
    """Sends `head`, then `block` repeatedly up to `size` bytes, then `tail` on one
    connection; keeps it open a second for an answer.  Returns what happened."""
    sent = 0
    try:
        sock = socket.create_connection((HOST, port), timeout=5)
    except OSError as error:
        return f"no connection ({error.strerror})"
    with sock:
        outcome = None
        try:
            sock.sendall(head)
            while sent < size and not stop.is_set():
                part = block[:size - sent]
                sock.sendall(part)
                sent += len(part)
            if not stop.is_set():
                sock.sendall(tail)
        except socket.timeout:
            outcome = "the agent stopped reading"
        except OSError:
            outcome = "closed by the agent"
        answer = "no answer"
        try:
            answer = f"answered {read_status(sock, time.monotonic() + 1.0)}"
        except OSError:
            pass
        done = f"{outcome} after {sent / MIB:.1f} MiB" if outcome else f"sent {sent / MIB:.1f} MiB"
        return f"{done}, {answer}"


def stream_attack(port, stop, ready, notes, heads, block, size, tail):
    seen = [f"{label}: {stream_one(port, head, block, size, tail, stop)}" for label, head in heads]
    ready.set()
    notes.put("; ".join(seen))
    stop.wait()


def bodies_attack(port, stop, ready, notes, count, deadline_seconds):
    """`count` connections, each sending all of a 1 MiB body but its last byte."""
    head = (b"POST /set_token HTTP/1.1\r\nHost: " + HOST.encode() +
            b"\r\nContent-Type: application/json\r\nContent-Length: " + str(MIB).encode() + b"\r\n\r\n")
    payload = memoryview(head + b"{" * (MIB - 1))
    selector = selectors.DefaultSelector()
    offsets, answers = {}, {}
    closed = 0
    for _ in range(count):
        sock = socket.socket()
        sock.setblocking(False)
        sock.connect_ex((HOST, port))
        offsets[sock] = 0
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
    deadline = time.monotonic() + deadline_seconds
    sending = count
    while not stop.is_set() and time.monotonic() < deadline:
        if sending == 0:
            ready.set()
        for key, events in selector.select(0.05):
            sock = key.fileobj
            try:
                if events & selectors.EVENT_READ:
                    data = sock.recv(4096)
                    if data.startswith(b"HTTP/"):
                        status = data.split(b" ", 2)[1].decode()
                        answers[status] = answers.get(status, 0) + 1
                    if not data:
                        raise ConnectionError
                if events & selectors.EVENT_WRITE and sock in offsets:
                    offsets[sock] += sock.send(payload[offsets[sock]:offsets[sock] + 256 * 1024])
                    if offsets[sock] == len(payload):
                        del offsets[sock]
                        sending -= 1
                        selector.modify(sock, selectors.EVENT_READ)
            except BlockingIOError:
                pass
            except OSError:
                if sock in offsets:
                    del offsets[sock]
                    sending -= 1
                selector.unregister(sock)
                sock.close()
                closed += 1
    ready.set()
    held = len(selector.get_map())
    notes.put(f"{count} connections: {count - closed - len(offsets)} sent all but the last byte and were "
              f"held, {closed} closed by the agent, {len(offsets)} still sending; answers: "
              + (", ".join(f"{n} x {s}" for s, n in sorted(answers.items())) or "none")
              + f"; {held} open at the end")
    for key in list(selector.get_map().values()):
        key.fileobj.close()


def slow_heads_attack(port, stop, ready, notes, count, reconnect):
    """`count` connections that each send part of a request line, never its
    end.  With `reconnect`, each also sends a byte a second (to defeat an idle
    timeout) and a dropped one is replaced at once; without, they sit still,
    so that all the agent does is hold them."""
    selector = selectors.DefaultSelector()
    start_line = b"GET /heartbeat?"
    trickle_limit = 4000            # stays under the request-line limit
    state = {}                      # socket -> bytes of the line sent, or None while connecting
    stats = {"connects": 0, "drops": 0, "connect errors": 0, "answers": 0}
    initial = set()

    def open_one():
        sock = socket.socket()
        sock.setblocking(False)
        err = sock.connect_ex((HOST, port))
        if err not in (0, errno.EINPROGRESS):
            sock.close()
            stats["connect errors"] += 1
            return False
        stats["connects"] += 1
        state[sock] = None
        selector.register(sock, selectors.EVENT_WRITE)
        return True

    def drop(sock):
        initial.discard(sock)
        selector.unregister(sock)
        del state[sock]
        sock.close()

    retry = 0  # connections to open again after a failed attempt
    for _ in range(count):
        if not open_one():
            retry += 1
    initial.update(state)  # ready once each of these has connected or failed
    started = time.monotonic()
    next_trickle = started + 1.0
    while not stop.is_set():
        for key, events in selector.select(0.05):
            sock = key.fileobj
            try:
                if state[sock] is None:
                    initial.discard(sock)
                    if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        raise ConnectionError
                    sock.send(start_line)
                    state[sock] = len(start_line)
                    selector.modify(sock, selectors.EVENT_READ)
                    continue
                data = sock.recv(4096)
                if not data:
                    raise ConnectionError
                stats["answers"] += 1
            except BlockingIOError:
                continue
            except OSError:
                drop(sock)
                stats["drops"] += 1
                retry += 1
        if reconnect and retry:
            pending, retry = retry, 0
            for _ in range(pending):
                if not open_one():
                    retry += 1
            if retry:
                time.sleep(0.001)  # no address free for a moment
        now = time.monotonic()
        if not initial or now > started + 10:
            ready.set()
        if reconnect and now >= next_trickle:
            next_trickle = now + 1.0
            for sock, sent in list(state.items()):
                if sent is not None and sent < trickle_limit:
                    try:
                        sock.send(b"a")
                        state[sock] = sent + 1
                    except BlockingIOError:
                        pass
                    except OSError:
                        drop(sock)
                        stats["drops"] += 1
                        retry += 1
    held = sum(1 for v in state.values() if v is not None)
    notes.put(f"{count} slow connections{' reconnecting' if reconnect else ''}: {stats['connects']} connects, "
              f"{stats['drops']} dropped by the agent, {stats['connect errors']} failed connects, "
              f"{stats['answers']} answers; {held} open at the end")
    for sock in list(state):
        sock.close()


class Plan:
    """What one crowd connection does: sends `head`, then `trickle` every
    `every` seconds until `trickle_total` bytes of it are out; reads what the
    agent answers at once (`read` None), never (0), or `read` bytes every
    `read_every` seconds; with `again`, sends `head` anew after each answer.
    `rcvbuf` is its receive buffer, set before the connect."""

    def __init__(self, label, head, trickle=b"", every=0.0, trickle_total=0, read=None, read_every=0.0,
                 again=False, rcvbuf=None, request=None):
        self.label, self.head, self.trickle, self.every = label, memoryview(head), memoryview(trickle), every
        self.trickle_total, self.read, self.read_every = trickle_total, read, read_every
        self.again, self.rcvbuf = again, rcvbuf
        # With `request`, `head` is that request pipelined: each answer stands
        # for len(request) bytes the agent took in, and a connection is in
        # place once the first bytes of it are out.
        self.request = request


STATUS = re.compile(rb"HTTP/1\.1 (\d{3})")


class Member:
    """One connection of a crowd and where it is in its plan."""

    def __init__(self, plan, sock, now):
        self.plan, self.sock = plan, sock
        self.connected = False
        self.out = collections.deque([plan.head])
        self.trickled = 0
        self.next_trickle = now + plan.every
        self.next_read = now + plan.read_every
        self.tail = b""  # the last bytes read, for a status line split over two reads

    def statuses(self, data):
        """The statuses of the answers that `data` completes."""
        seen = self.tail + data
        found = [m.group(1).decode() for m in STATUS.finditer(seen) if m.end() > len(self.tail)]
        self.tail = seen[-12:]
        return found


def crowd_attack(port, stop, ready, notes, plans, count):
    """`count` connections from HOST, the i-th following plans[i % len(plans)];
    one the agent closes (or shuts down) is replaced at once."""
    poller = select.epoll()
    members = {}                     # fd -> Member
    stats = {plan.label: collections.Counter() for plan in plans}
    unsent = set()                   # fds whose first head is not out yet
    replacements = []                # plans of dropped connections, to open again

    def mask(member):
        events = select.EPOLLRDHUP
        if member.out or not member.connected:
            events |= select.EPOLLOUT
        if member.plan.read is None:
            events |= select.EPOLLIN
        return events

    def open_one(plan):
        sock = socket.socket()
        sock.setblocking(False)
        if plan.rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, plan.rcvbuf)
        if sock.connect_ex((HOST, port)) not in (0, errno.EINPROGRESS):
            sock.close()
            stats[plan.label]["failed connects"] += 1
            return None
        member = Member(plan, sock, time.monotonic())
        members[sock.fileno()] = member
        poller.register(sock.fileno(), mask(member))
        stats[plan.label]["connects"] += 1
        return member

    def drop(member, why):
        fd = member.sock.fileno()
        poller.unregister(fd)
        del members[fd]
        unsent.discard(fd)
        reset_close(member.sock)
        stats[member.plan.label][why] += 1
        replacements.append(member.plan)

    def read(member, limit):
        """Reads up to `limit` bytes; False once the agent has closed."""
        while limit > 0:
            try:
                data = member.sock.recv(min(limit, 65536))
            except BlockingIOError:
                return True
            except OSError:
                return False
            if not data:
                return False
            limit -= len(data)
            for status in member.statuses(data):
                stats[member.plan.label][status] += 1
                if member.plan.again:
                    member.out.append(member.plan.head)
        return True

    def send(member):
        """Sends what is queued while the socket takes it; False on an error."""
        while member.out:
            try:
                sent = member.sock.send(member.out[0])
            except BlockingIOError:
                return True
            except OSError:
                return False
            if sent and member.plan.request is not None:
                unsent.discard(member.sock.fileno())
            if sent < len(member.out[0]):
                member.out[0] = member.out[0][sent:]
                return True
            member.out.popleft()
            unsent.discard(member.sock.fileno())
        return True

    for i in range(count):
        member = open_one(plans[i % len(plans)])
        if member:
            unsent.add(member.sock.fileno())
    started = time.monotonic()
    next_tick = started
    while not stop.is_set():
        for fd, events in poller.poll(0.05):
            member = members.get(fd)
            if member is None:
                continue
            if not member.connected and events & (select.EPOLLOUT | select.EPOLLERR | select.EPOLLHUP):
                if member.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    drop(member, "failed connects")
                    continue
                member.connected = True
            alive = not events & (select.EPOLLERR | select.EPOLLHUP)
            if alive and events & select.EPOLLIN:
                alive = read(member, 1 << 20)
            if alive and events & select.EPOLLRDHUP and member.plan.read is not None:
                alive = False  # the agent is done with it, and it reads no more
            if alive:
                alive = send(member)
            if alive:
                poller.modify(fd, mask(member))
            else:
                drop(member, "closed by the agent")
        now = time.monotonic()
        if now >= next_tick:  # the timed steps, ten times a second
            next_tick = now + 0.1
            for member in list(members.values()):
                plan = member.plan
                if not member.connected:
                    continue
                alive = True
                if plan.read and now >= member.next_read:
                    member.next_read = now + plan.read_every
                    alive = read(member, plan.read)
                if alive and plan.trickle and member.trickled < plan.trickle_total and now >= member.next_trickle:
                    member.next_trickle = now + plan.every
                    member.out.append(plan.trickle)
                    member.trickled += len(plan.trickle)
                    alive = send(member)
                if alive:
                    poller.modify(member.sock.fileno(), mask(member))
                else:
                    drop(member, "closed by the agent")
        while replacements:
            open_one(replacements.pop())
        if not unsent or now > started + 10:
            ready.set()
    ready.set()
    held = collections.Counter(member.plan.label for member in members.values())
    answered = {plan.label: sum(n for key, n in stats[plan.label].items() if key.isdigit()) for plan in plans}
    answers = sum(answered.values())
    # The bytes of the requests answered, where the plans say what a request is.
    taken = sum(answered[plan.label] * len(plan.request) for plan in plans if plan.request is not None)
    notes.put(("; ".join(f"{label}: " + ", ".join(f"{n} {key}" for key, n in sorted(counts.items()))
                         + f", {held[label]} open at the end" for label, counts in stats.items()), answers, taken))
    for member in members.values():
        member.sock.close()


def reset_close(sock):
    """Closes `sock` with a reset: no TIME_WAIT left behind on this side."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    except OSError:
        pass
    sock.close()


def flood_worker(port, stop, rate, held):
    """Opens `rate` connections a second that send nothing, keeping the last
    `held` open; returns how many it opened and how many failed."""
    kept = collections.deque()
    opened = failed = 0
    started = time.monotonic()
    while not stop.is_set():
        due = int((time.monotonic() - started) * rate) - opened - failed
        if due <= 0:
            time.sleep(0.001)
            continue
        for _ in range(min(due, 100)):
            sock = socket.socket()
            sock.setblocking(False)
            if sock.connect_ex((HOST, port)) not in (0, errno.EINPROGRESS):
                sock.close()
                failed += 1
                continue
            opened += 1
            kept.append(sock)
            if len(kept) > held:
                reset_close(kept.popleft())
    for sock in kept:
        sock.close()
    return opened, failed


def flood_attack(port, stop, ready, notes, processes, rate, held):
    """A flood of `rate` connects a second from HOST, spread over `processes`
    processes, each holding its last `held` connections."""
    children = []
    for _ in range(processes):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            opened, failed = flood_worker(port, stop, rate / processes, held)
            os.write(write_end, f"{opened} {failed}".encode())
            os._exit(0)
        os.close(write_end)
        children.append((pid, read_end))
    started = time.monotonic()
    stop.wait(1.0)  # the flood has filled every slot by then
    ready.set()
    stop.wait()
    seconds = time.monotonic() - started
    opened = failed = 0
    for pid, read_end in children:
        with os.fdopen(read_end) as report:
            words = report.read().split()
        os.waitpid(pid, 0)
        if len(words) == 2:
            opened, failed = opened + int(words[0]), failed + int(words[1])
    notes.put((f"{processes} processes: {opened} connects ({opened / seconds:.0f}/s), {failed} failed, "
               f"each holding its last {held}", opened))


# ---- one phase -------------------------------------------------------------------

class OutputReader:
    """Reads the agent's output pipe in a thread of its own, at most `rate`
    bytes a second (None: as fast as it comes), and counts the bytes."""

    CHUNK = 64 * 1024

    def __init__(self, pipe, rate=None):
        self.fd = os.dup(pipe.fileno())  # the agent's own handle may be closed first
        try:  # room for bursts, so that the agent waits on this reader less often
            fcntl.fcntl(self.fd, fcntl.F_SETPIPE_SZ, MIB)
        except OSError:
            pass
        self.rate, self.count = rate, 0
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        started = time.monotonic()
        try:
            while True:
                data = os.read(self.fd, self.CHUNK)
                if not data:
                    return
                self.count += len(data)
                if self.rate:
                    ahead = started + self.count / self.rate - time.monotonic()
                    if ahead > 0:
                        time.sleep(ahead)
        finally:
            os.close(self.fd)


class Figures:
    def __init__(self):
        self.rss_before = self.rss_peak = self.rss_after = 0
        self.answers = self.taken = None  # the attacker's answers, the bytes of those requests
        self.log_bytes = None            # the agent's output during the attack, when read
        self.socket_total = None         # the most all the agent's sockets held at once, when sampled
        self.cpu_per_answer = None
        self.cpu_percent = None
        self.p99 = math.inf
        self.unanswered = 0
        self.socket_memory = None        # the most one of the agent's sockets held, when measured
        self.alive = True
        self.state = "answering"
        self.lines = []


def run_phase(name, agent, signer, attacker, args, hold, cap, probe=None, settle=False, per_answer=None,
              sockets=False, output=False, output_rate=None, socket_total=False):
    """Runs `attacker` against `agent` for at most `cap` seconds, ending `hold`
    seconds after the attack is in place; returns the figures.  `probe`: the
    Prober's options; with `settle`, the RSS "after" is taken SETTLE_SECONDS
    after the attack ended; `per_answer` names what the attacker's answers
    are, for the agent's CPU time per answer; with `sockets`, the kernel
    memory of the agent's sockets is taken at the end of the attack; with
    `socket_total`, the sum of it over all of them every half second.  With
    `output` (an agent started with its output on a pipe) that output is read
    at `output_rate` bytes a second (None: at once) and its bytes counted
    while the attack runs."""
    figures = Figures()
    reader = OutputReader(agent.output, output_rate) if output else None
    for _ in range(20):
        heartbeat_answered(agent.port, signer, timeout=2)
    ctx = multiprocessing.get_context("fork")
    stop, ready, notes = ctx.Event(), ctx.Event(), ctx.Queue()
    attack = ctx.Process(target=attacker, args=(agent.port, stop, ready, notes) + tuple(args), daemon=True)
    figures.rss_before = figures.rss_peak = agent.rss_kb()
    prober = Prober(agent.port, signer, **(probe or {}))
    started = time.monotonic()
    cpu_first = cpu_ticks(agent.pid)
    output_first = reader.count if reader else 0
    attack.start()
    end, ready_at, cpu_start = started + cap, None, None
    next_probe = next_sockets = started
    while time.monotonic() < end and agent.proc.poll() is None:
        now = time.monotonic()
        if socket_total and now >= next_sockets:
            next_sockets = now + 0.5
            figures.socket_total = max(figures.socket_total or 0, sum(socket_memory(agent.port)))
        if ready_at is None and ready.is_set():
            ready_at = now
            end = min(end, now + hold)
        if cpu_start is None and ready_at is not None and now >= ready_at + min(CPU_SETTLE, hold / 2):
            cpu_start = (now, cpu_ticks(agent.pid))
        if now >= next_probe:
            prober.launch()
            next_probe += PROBE_INTERVAL
        figures.rss_peak = max(figures.rss_peak, agent.rss_kb())
        time.sleep(0.02)
    cpu_total = None
    if agent.proc.poll() is None:
        cpu_total = (cpu_ticks(agent.pid) - cpu_first) / os.sysconf("SC_CLK_TCK")
        if cpu_start is not None:
            spent = (cpu_ticks(agent.pid) - cpu_start[1]) / os.sysconf("SC_CLK_TCK")
            figures.cpu_percent = 100 * spent / max(1e-3, time.monotonic() - cpu_start[0])
    socket_line = None
    if sockets and agent.proc.poll() is None:
        held = socket_memory(agent.port)
        figures.socket_memory = max(held, default=0)
        socket_line = (f"agent sockets: {len(held)} established, receive and send memory at most "
                       f"{figures.socket_memory / 1024:.0f} KiB, {sum(held) / MIB:.1f} MiB in all")
    stop.set()
    attack.join(15)
    if attack.is_alive():
        attack.kill()
        attack.join()
    attack_ended = time.monotonic()
    if reader:
        figures.log_bytes = reader.count - output_first
    try:
        note = notes.get(timeout=1)
    except queue.Empty:
        note = "the attacker left no notes"
    note, answers, taken = (note + (None, None))[:3] if isinstance(note, tuple) else (note, None, None)
    figures.answers, figures.taken = answers, taken
    figures.lines += [note] + ([socket_line] if socket_line else [])
    heartbeat, figures.p99, figures.unanswered = prober.summary()
    figures.alive = agent.proc.poll() is None and heartbeat_answered(agent.port, signer)
    if settle:
        while agent.proc.poll() is None and time.monotonic() < attack_ended + SETTLE_SECONDS:
            figures.rss_peak = max(figures.rss_peak, agent.rss_kb())
            time.sleep(0.1)
    if agent.proc.poll() is None:
        figures.rss_after = agent.rss_kb()
    state = "answering" if figures.alive else (
        f"ended with {agent.proc.returncode}" if agent.proc.poll() is not None else "not answering")
    cpu = "" if figures.cpu_percent is None else f", agent CPU {figures.cpu_percent:.0f}%"
    when = f" {SETTLE_SECONDS:.0f} s after the attack" if settle else ""
    after = (f"+{mib(figures.rss_after - figures.rss_before)}{when}" if figures.rss_after else "none")
    figures.lines.append(f"RSS {mib(figures.rss_before)} before, peak +{mib(figures.rss_peak - figures.rss_before)}, "
                         f"after {after}{cpu}; agent {state} afterwards")
    if per_answer and answers and cpu_total is not None:
        figures.cpu_per_answer = cpu_total / answers
        figures.lines.append(f"agent CPU per {per_answer}: {cpu_total / answers * 1e6:.0f} us "
                             f"({cpu_total:.2f} s for {answers} answered)")
    if figures.socket_total is not None:
        figures.lines.append(f"agent sockets: at most {figures.socket_total / MIB:.1f} MiB of receive and send "
                             f"memory in all at once")
    if figures.log_bytes is not None:
        per = (f", {figures.log_bytes / answers:.0f} B per answered request" if answers else "") + (
            f", {figures.log_bytes / figures.taken:.3f} B per byte of those requests" if answers and figures.taken else "")
        rate = f" (read at {output_rate / 1e6:.0f} MB/s)" if output_rate else ""
        figures.lines.append(f"agent output{rate}: {figures.log_bytes} bytes for {answers or 0} answered requests "
                             f"of {(figures.taken or 0) / MIB:.1f} MiB{per}")
    figures.state = state
    figures.lines.append(heartbeat)
    print(f"{name} ({time.monotonic() - started:.1f} s):", *figures.lines, sep="\n  ", flush=True)
    return figures


# ---- the phases ------------------------------------------------------------------

def chunk_extension(start_agent, signer, scale):
    """A chunk-size line `1;` followed by a long run of `a`, with and without a token."""
    heads = [("no token, POST /x", signer.head("POST", "/x", [("Transfer-Encoding", "chunked")], sign=False)),
             ("signed POST /set_token", signer.head("POST", "/set_token", [("Transfer-Encoding", "chunked")]))]
    heads = [(label, head + b"1;") for label, head in heads]
    return start_agent(), (stream_attack, (heads, b"a" * MIB, scale["chunk_mib"] * MIB, b"\r\na\r\n0\r\n\r\n"),
                           1.0, scale["cap"])


def trailers(start_agent, signer, scale):
    """A one-byte chunk, the last chunk, then a trailer section without end."""
    heads = [("no token, POST /x", signer.head("POST", "/x", [("Transfer-Encoding", "chunked")], sign=False)),
             ("signed POST /set_token", signer.head("POST", "/set_token", [("Transfer-Encoding", "chunked")]))]
    heads = [(label, head + b"1\r\na\r\n0\r\n") for label, head in heads]
    line = b"X-Trailer: " + b"a" * 1000 + b"\r\n"
    return start_agent(), (stream_attack, (heads, line * (MIB // len(line)), scale["trailer_mib"] * MIB, b"\r\n"),
                           1.0, scale["cap"])


def unauthenticated_bodies(start_agent, signer, scale):
    return start_agent(), (bodies_attack, (socket_budget(scale["bodies"]), scale["cap"] - 5), 2.0, scale["cap"])


def slow_heads(start_agent, signer, scale):
    return start_agent(), (slow_heads_attack, (socket_budget(scale["slow"]), True),
                           scale["slow_seconds"], scale["slow_seconds"] + 15)


def descriptor_limit(start_agent, signer, scale):
    agent = start_agent(files_limit=AGENT_FILES_LIMIT)
    return agent, (slow_heads_attack, (socket_budget(scale["flood"]), False),
                   scale["flood_seconds"], scale["flood_seconds"] + 15)


def unsigned_head(path, fields=()):
    lines = [f"GET {path} HTTP/1.1", f"Host: {HOST}"] + [f"{name}: {value}" for name, value in fields]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def fat_head(total=64 * 1024, count=100):
    """An unsigned GET of exactly `total` bytes up to its blank line, in `count` fields."""
    line = b"GET /x HTTP/1.1\r\n"
    value, extra = divmod(total - len(line) - 2 - count * len(b"X-Fill-00: \r\n"), count)
    return line + b"".join(b"X-Fill-%02d: " % i + b"a" * (value + (i < extra)) + b"\r\n"
                           for i in range(count)) + b"\r\n"


def crowd_phase(start_agent, scale, plans, count, **options):
    agent = start_agent(files_limit=scale["agent_files"])
    return agent, (crowd_attack, (plans, socket_budget(count)), scale["crowd_seconds"], scale["crowd_seconds"] + 20,
                   options)


def favicon_bodies(start_agent, signer, scale):
    """/favicon.ico needs no token: bodies announced and trickled or sent, heads
    of 15,000 empty fields, and heads held unended just short of 64 KiB."""
    big = unsigned_head("/favicon.ico", [("Content-Length", MIB)])
    tiny = unsigned_head("/favicon.ico", [("Content-Length", 1)])
    empty = "\r\n".join(["a:"] * 15000)
    many = unsigned_head("/favicon.ico", [("Content-Length", MIB), (empty, "")])
    refused = unsigned_head("/x", [("Content-Length", MIB), (empty, "")])
    unended = b"GET /x HTTP/1.1\r\nX-Fill: " + b"a" * 65000
    plans = [Plan("favicon, 1 MiB announced, a byte every 5 s", big, b"b", 5.0, MIB),
             Plan("favicon, 1 byte announced, it and the next head every 25 s", tiny, b"b" + tiny, 25.0, MIB),
             Plan("favicon, 15,000 empty fields, 1 MiB body", many + b"b" * MIB, again=True),
             Plan("GET /x, 15,000 empty fields, 1 MiB body", refused + b"b" * MIB),
             Plan("unended head of 64 KiB", unended)]
    return crowd_phase(start_agent, scale, plans, scale["crowd"], settle=True)


def unread_answers(start_agent, signer, scale):
    """1,000 pipelined unsigned GET /x a connection; most never read the
    answers into their 2 KiB receive buffer, a quarter read 64 KiB every 10 s."""
    pipelined = unsigned_head("/x") * 1000
    never = Plan("2 KiB receive buffer, never read", pipelined, read=0, rcvbuf=2048)
    slow = Plan("64 KiB read every 10 s", pipelined, read=64 * 1024, read_every=10.0)
    return crowd_phase(start_agent, scale, [never, never, never, slow], scale["crowd"], settle=True, sockets=True)


def fat_heads(start_agent, signer, scale):
    """Heads as large as the limits allow (100 fields, 64 KiB), each sent again
    as soon as it is answered, against an agent with its own cap."""
    plan = Plan("worst-case head", fat_head(), again=True)
    return crowd_phase(start_agent, dict(scale, agent_files=None), [plan], scale["fat"], settle=True,
                       per_answer="worst-case head")


def connect_flood(start_agent, signer, scale):
    """Connects from HOST as fast as a few processes manage, aiming at
    scale["connects"] a second; the probe comes from PROBE_SOURCE and sends its
    head LATE_HEAD after its connect."""
    agent = start_agent(files_limit=scale["agent_files"])
    return agent, (flood_attack, (4, scale["connects"], socket_budget(scale["crowd"] * 2) // 4),
                   scale["crowd_seconds"], scale["crowd_seconds"] + 20,
                   {"settle": True, "probe": {"source": PROBE_SOURCE, "head_delay": LATE_HEAD}})


# ---- signed and logged: an attacker with the token, and refused requests that
# cost the agent log output.  The attacks come from HOST, the probe from
# PROBE_SOURCE.

def signed_crowd(start_agent, scale, plans, count, agent_files="default", log_pipe=False, **options):
    files = scale["agent_files"] if agent_files == "default" else agent_files
    agent = start_agent(files_limit=files, log_pipe=log_pipe) if log_pipe else start_agent(files_limit=files)
    options = dict({"probe": {"source": PROBE_SOURCE}}, **options)
    if log_pipe:
        options["output"] = True
    return agent, (crowd_attack, (plans, socket_budget(count)), scale["crowd_seconds"], scale["crowd_seconds"] + 20,
                   options)


def replayed_heartbeat(start_agent, signer, scale):
    """One signed GET /heartbeat, copied byte for byte, pipelined many times on
    each connection; 4 KiB of the answers read every 2 s."""
    request = signer.head("GET", "/heartbeat")
    plan = Plan(f"{scale['replays']:,} copies, 4 KiB read every 2 s", request * scale["replays"],
                read=4096, read_every=2.0, request=request)
    return signed_crowd(start_agent, scale, [plan], scale["crowd"])


def signed_bodies(start_agent, signer, scale):
    """A signed POST /set_token announcing 1 MiB, all of it sent but the last byte."""
    head = signer.head("POST", "/set_token", [("Content-Type", "application/json"), ("Content-Length", MIB)])
    plan = Plan("signed, 1 MiB announced, all but its last byte sent", head + b"{" * (MIB - 1))
    return signed_crowd(start_agent, scale, [plan], scale["crowd"])


def pipelined_favicon(start_agent, signer, scale):
    """GET /favicon.ico (no token needed) with 8,100 bytes of query, pipelined, never read."""
    request = unsigned_head("/favicon.ico?" + "q" * 8100)
    plan = Plan("favicon with 8,100 query bytes, pipelined, never read", request * 1000, read=0, request=request)
    return signed_crowd(start_agent, scale, [plan], scale["crowd"])


def silent_listener():
    """A loopback port that accepts connections and never says anything."""
    server = socket.socket()
    server.bind((HOST, 0))
    server.listen(64)
    held = []

    def accept():
        while True:
            held.append(server.accept()[0])

    threading.Thread(target=accept, daemon=True).start()
    return server.getsockname()[1]


def listen_queue_attack(port, stop, ready, notes, busy_head, plans, count):
    """Keeps the agent's thread in a signed /check_ssl against a port that never
    answers (`busy_head` names that port), one such call after another from
    two threads, while a crowd of `count` connections sends its plan on
    connect: what cannot be accepted meanwhile waits in the listen queue."""
    calls = collections.Counter()

    def busy():
        while not stop.is_set():
            try:
                sock = socket.create_connection((HOST, port), timeout=30)
            except OSError:
                calls["failed"] += 1
                stop.wait(0.1)
                continue
            try:
                sock.sendall(busy_head)
                deadline = time.monotonic() + 30
                while not stop.is_set():  # a call still queued at the end is withdrawn
                    try:
                        calls[read_status(sock, min(deadline, time.monotonic() + 0.2))] += 1
                        break
                    except socket.timeout:
                        if time.monotonic() >= deadline:
                            raise
            except OSError:
                calls["failed"] += 1
            finally:
                reset_close(sock)

    threads = [threading.Thread(target=busy, daemon=True) for _ in range(2)]
    for thread in threads:
        thread.start()
        time.sleep(0.2)
    # In place once the crowd has had QUEUE_FILL seconds to connect and send;
    # a connect the full queue holds back would keep it from ever being ready.
    timer = threading.Timer(QUEUE_FILL, ready.set)
    timer.start()
    crowd_notes = queue.Queue()
    crowd_attack(port, stop, threading.Event(), crowd_notes, plans, count)
    timer.cancel()
    text, answers, taken = crowd_notes.get()
    notes.put((text + "; /check_ssl calls keeping the thread busy: "
               + (", ".join(f"{n} x {status}" for status, n in sorted(calls.items(), key=str)) or "none unfinished"),
               answers, taken))


def listen_queue(start_agent, signer, scale):
    """Connections that each send 120 KiB on connect while the agent's thread is
    held in a /check_ssl; the agent's cap of its own."""
    quiet = silent_listener()
    busy_head = signer.head("GET", f"/check_ssl?domain={HOST}&port={quiet}")
    filler = b"GET /x HTTP/1.1\r\nX-Fill: "
    plan = Plan("120 KiB on connect", filler + b"a" * (120 * 1024 - len(filler)))
    agent = start_agent(files_limit=None)
    return agent, (listen_queue_attack, (busy_head, [plan], socket_budget(scale["queued"])),
                   scale["queue_seconds"], scale["queue_seconds"] + 20,
                   {"probe": {"source": PROBE_SOURCE}, "socket_total": True})


def junk_time(length):
    return b"a" + b"\x80" * (length - 1)


def padded_time(length):
    return str(int(time.time())).zfill(length).encode()


def time_header_request(time_value):
    """GET /heartbeat with `time_value` as its QZ-AUTH-TIME and a token that is no one's."""
    return (b"GET /heartbeat HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\nQZ-AUTH-TIME: " + time_value +
            b"\r\nQZ-AUTH-TOKEN: " + b"0" * 32 + b"\r\n\r\n")


def time_header_phase(start_agent, scale, make_time, count, **options):
    """`count` connections pipelining GET /heartbeat with a 65,001-byte time
    header, two requests ahead of the answers, each sent again once answered."""
    request = time_header_request(make_time(65001))
    plan = Plan(f"{len(request):,}-byte requests, two ahead", request * 2, again=True, request=request)
    return signed_crowd(start_agent, scale, [plan], count, log_pipe=True, per_answer="refused request", **options)


def junk_upgrade_headers(start_agent, signer, scale):
    """An `Upgrade` of `a` and 65,000 bytes 0x80 on GET /heartbeat without a
    token: a field the parser itself reads, pipelined as the time headers."""
    request = (b"GET /heartbeat HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\nUpgrade: " + junk_time(65001) +
               b"\r\n\r\n")
    plan = Plan(f"{len(request):,}-byte requests, two ahead", request * 2, again=True, request=request)
    return signed_crowd(start_agent, scale, [plan], scale["time_crowd"], log_pipe=True, per_answer="refused request")


def junk_time_headers(start_agent, signer, scale):
    return time_header_phase(start_agent, scale, junk_time, scale["time_crowd"])


def padded_time_headers(start_agent, signer, scale):
    return time_header_phase(start_agent, scale, padded_time, scale["time_crowd"])


def long_request_lines(start_agent, signer, scale):
    """Request lines just short of 8 KiB, their target 0x9b bytes, pipelined."""
    start, end = b"GET /", b" HTTP/1.1\r\n"
    request = start + b"\x9b" * (8191 - len(start) - len(end)) + end + b"Host: " + HOST.encode() + b"\r\n\r\n"
    plan = Plan("8,191-byte request lines of 0x9b, two ahead", request * 2, again=True, request=request)
    return signed_crowd(start_agent, scale, [plan], scale["long_lines"], log_pipe=True, per_answer="long line")


def fat_heads_crowd(start_agent, signer, scale):
    """The worst-case head sent as the time-header phases send theirs (the
    same crowd, two ahead, the output on a pipe): what their CPU per request
    is weighed against besides fat-heads."""
    request = fat_head()
    plan = Plan(f"{len(request):,}-byte worst-case heads, two ahead", request * 2, again=True, request=request)
    return signed_crowd(start_agent, scale, [plan], scale["time_crowd"], log_pipe=True, per_answer="worst-case head")


def slow_log_reader(start_agent, signer, scale):
    """Junk time headers while the agent's output is read at only 20 MB/s."""
    return time_header_phase(start_agent, scale, junk_time, scale["slow_log_crowd"], output_rate=SLOW_LOG_RATE)


SETUPS = {"chunk-extension": chunk_extension, "trailers": trailers,
          "unauthenticated-bodies": unauthenticated_bodies, "slow-heads": slow_heads,
          "descriptor-limit": descriptor_limit, "favicon-bodies": favicon_bodies,
          "unread-answers": unread_answers, "fat-heads": fat_heads, "connect-flood": connect_flood,
          "replayed-heartbeat": replayed_heartbeat, "signed-bodies": signed_bodies, "listen-queue": listen_queue,
          "pipelined-favicon": pipelined_favicon, "junk-time-headers": junk_time_headers,
          "padded-time-headers": padded_time_headers, "long-request-lines": long_request_lines,
          "slow-log-reader": slow_log_reader, "junk-upgrade-headers": junk_upgrade_headers, "fat-heads-crowd": fat_heads_crowd}
MEMORY_PHASES = ("chunk-extension", "trailers", "unauthenticated-bodies")


def run(names, start_agent, full, uuid, secret):
    """Runs the hostile phases in `names`; `start_agent(files_limit=None)` starts a
    fresh agent.  Returns the failed checks."""
    signer = Signer(uuid, secret)
    scale = FULL if full else QUICK
    problems = []
    cpu_per_answer = {}
    for name in names:
        agent, (attacker, args, hold, cap, *options) = SETUPS[name](start_agent, signer, scale)
        try:
            figures = run_phase(name, agent, signer, attacker, args, hold, cap, **(options[0] if options else {}))
        finally:
            agent.kill()
        growth = figures.rss_peak - figures.rss_before
        if name in MEMORY_PHASES and growth > RSS_GROWTH_LIMIT_KB:
            problems.append(f"{name}: RSS grew by {mib(growth)} (limit {mib(RSS_GROWTH_LIMIT_KB)})")
        if name == "slow-heads" and figures.p99 > HEARTBEAT_P99_LIMIT:
            problems.append(f"{name}: heartbeat p99 {ms(figures.p99)} (limit {ms(HEARTBEAT_P99_LIMIT)})")
        if name == "descriptor-limit" and (figures.cpu_percent is None or figures.cpu_percent > IDLE_CPU_PERCENT):
            cpu = "unknown" if figures.cpu_percent is None else f"{figures.cpu_percent:.0f}%"
            problems.append(f"{name}: agent CPU {cpu} at the limit (limit {IDLE_CPU_PERCENT:.0f}%)")
        if name in SLOT_PHASES:
            problems += slot_phase_problems(name, figures)
        if name in CHECKS:
            problems += checked_problems(name, figures, CHECKS[name], scale)
        if not figures.alive:
            problems.append(f"{name}: the agent {figures.state} afterwards")
        cpu_per_answer[name] = figures.cpu_per_answer
    problems += cpu_ratio_problems(cpu_per_answer, full)
    return problems


def cpu_ratio_problems(cpu_per_answer, full):
    """Prints the agent's CPU per refused 64 KiB-header request against the
    worst-case head's of this run; with --full, more than
    REFUSED_CPU_RATIO_LIMIT times fat-heads' is a problem.  The quick scale
    is too short and small to weigh CPU time by."""
    problems = []
    for refused in ("junk-time-headers", "padded-time-headers", "junk-upgrade-headers"):
        for reference in ("fat-heads", "fat-heads-crowd"):
            if not cpu_per_answer.get(refused) or not cpu_per_answer.get(reference):
                continue
            ratio = cpu_per_answer[refused] / cpu_per_answer[reference]
            weighed = "" if full else " (not checked at the quick scale, where eviction churn dominates)"
            print(f"agent CPU per {refused} request: {ratio:.2f} times that of {reference}{weighed}", flush=True)
            if full and reference == "fat-heads" and ratio > REFUSED_CPU_RATIO_LIMIT:
                problems.append(f"{refused}: agent CPU per request {ratio:.2f} times the worst-case head's "
                                f"(limit {REFUSED_CPU_RATIO_LIMIT})")
    return problems


def slot_phase_problems(name, figures):
    problems = []
    if figures.unanswered or figures.p99 > HEARTBEAT_P99_LIMIT:
        problems.append(f"{name}: {figures.unanswered} heartbeats unanswered, p99 {ms(figures.p99)} "
                        f"(none unanswered, p99 under {ms(HEARTBEAT_P99_LIMIT)})")
    if figures.rss_peak - figures.rss_before > SLOT_RSS_PEAK_LIMIT_KB:
        problems.append(f"{name}: RSS grew by {mib(figures.rss_peak - figures.rss_before)} at the peak "
                        f"(limit {mib(SLOT_RSS_PEAK_LIMIT_KB)})")
    if not figures.rss_after or abs(figures.rss_after - figures.rss_before) > SLOT_RSS_AFTER_LIMIT_KB:
        problems.append(f"{name}: RSS {mib(figures.rss_after - figures.rss_before)} from the start "
                        f"{SETTLE_SECONDS:.0f} s after the attack (limit {mib(SLOT_RSS_AFTER_LIMIT_KB)})")
    if figures.socket_memory is not None and figures.socket_memory > SOCKET_MEMORY_LIMIT:
        problems.append(f"{name}: one of the agent's sockets held {figures.socket_memory // 1024} KiB "
                        f"(limit {SOCKET_MEMORY_LIMIT // 1024} KiB)")
    return problems


def checked_problems(name, figures, limits, scale):
    problems = []
    if limits.get("answered") and figures.unanswered:
        problems.append(f"{name}: {figures.unanswered} heartbeats unanswered (none allowed)")
    if "p99" in limits and figures.p99 > limits["p99"]:
        problems.append(f"{name}: heartbeat p99 {ms(figures.p99)} (limit {ms(limits['p99'])})")
    if "rss_peak" in limits and figures.rss_peak - figures.rss_before > limits["rss_peak"]:
        problems.append(f"{name}: RSS grew by {mib(figures.rss_peak - figures.rss_before)} at the peak "
                        f"(limit {mib(limits['rss_peak'])})")
    if "queued_memory" in limits:
        limit = limits["queued_memory"] * socket_budget(scale["queued"])
        if figures.socket_total is None or figures.socket_total > limit:
            held = "unknown" if figures.socket_total is None else f"{figures.socket_total / MIB:.1f} MiB"
            problems.append(f"{name}: the agent's sockets held {held} at once (limit {limit / MIB:.0f} MiB)")
    answers, log = figures.answers, figures.log_bytes
    if "log_per_request" in limits or "log_per_byte" in limits:
        if not answers or log is None:
            problems.append(f"{name}: no refused request answered, so no output per request to weigh")
            return problems
    if "log_per_request" in limits and log / answers > limits["log_per_request"]:
        problems.append(f"{name}: {log / answers:.0f} bytes of agent output per request "
                        f"(limit {limits['log_per_request']})")
    if "log_per_byte" in limits and log / figures.taken > limits["log_per_byte"]:
        problems.append(f"{name}: {log / figures.taken:.3f} bytes of agent output per byte received "
                        f"(limit {limits['log_per_byte']})")
    return problems
