"""The inventory and version routes through the real binary, on the real
host, with echo services on loopback given through the environment."""
import datetime
import http.server
import json
import os
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AgentTestCase, free_port, main  # noqa: E402

UUID, KEY = "hardware-uuid", "hardware-key"
KEYS = ["auth", "cpu_info", "data_time", "disk_info", "host_ipv4", "host_ipv6", "hostname", "mem_info",
        "operating_system", "operating_version", "public_ipv4", "public_ipv6", "version"]


class EchoService:
    """Answers every GET according to `mode`: "address" (the text with a line
    feed), "missing" (a 404 page) or "silent" (accept, never answer)."""

    ADDRESS = "203.0.113.7\n"
    PAGE = "<html><body><h1>Not Found</h1></body></html>"

    def __init__(self):
        self.mode = "address"
        self.held = []
        echo = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if echo.mode == "silent":
                    echo.held.append(self.connection)
                    time.sleep(8)
                    return
                status, body = (200, echo.ADDRESS) if echo.mode == "address" else (404, echo.PAGE)
                data = body.encode("ascii")
                self.send_response(status)
                self.send_header("Content-Type", "text/plain" if status == 200 else "text/html")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class HardwareTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.echo = EchoService()
        self.addCleanup(self.echo.stop)
        closed = free_port()  # nothing listens there
        self.agent = self.start_enrolled_agent(UUID, KEY, env={
            "TOLVANE_PUBLIC_IPV4_URL": self.echo.url,
            "TOLVANE_PUBLIC_IPV6_URL": "http://127.0.0.1:%d" % closed,
            "TOLVANE_IPV4_PROBE_HOST": "127.0.0.1",
            "TOLVANE_IPV6_PROBE_HOST": "127.0.0.1",  # not an IPv6 name: no source address
            "TZ": "UTC-3",
        })

    def call(self, method, path):
        return self.agent.request(method, path, UUID, KEY)

    def test_inventory_of_the_real_host(self):
        status, headers, body = self.call("GET", "/hardware")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertTrue(body.endswith(b"}\n"))
        record = json.loads(body)
        self.assertEqual(sorted(record), KEYS)
        self.assertEqual(list(json.loads(body, object_pairs_hook=lambda pairs: [k for k, _ in pairs])), KEYS)

        self.assertEqual(record["public_ipv4"], EchoService.ADDRESS)  # line feed kept
        self.assertIs(record["public_ipv6"], False)
        self.assertEqual(record["host_ipv4"], "127.0.0.1")
        self.assertIs(record["host_ipv6"], False)

        self.assertEqual(record["version"], "1.1.2")
        self.assertEqual(record["auth"], "token.tolvane.invalid")
        self.assertEqual(record["hostname"], socket.gethostname())
        # Local time of the agent's zone (UTC+3 here), not UTC.
        stamp = datetime.datetime.strptime(record["data_time"], "%Y-%m-%d %H:%M:%S")
        expected = datetime.datetime.utcnow() + datetime.timedelta(hours=3)
        self.assertLess(abs((stamp - expected).total_seconds()), 30)

        cpu = record["cpu_info"]
        self.assertEqual(sorted(cpu), ["cpu_arch", "cpu_count", "cpu_hz", "cpu_name"])
        self.assertEqual(cpu["cpu_count"], os.cpu_count())
        self.assertRegex(cpu["cpu_hz"], r"^\d+\.\d{4} (GHz|MHz|KHz|Hz)$")
        self.assertTrue(cpu["cpu_name"])
        if os.uname().machine == "x86_64":
            self.assertEqual(cpu["cpu_arch"], "X86_64")

        mem = record["mem_info"]
        with open("/proc/meminfo", encoding="ascii") as f:
            total_kib = int(re.search(r"^MemTotal:\s+(\d+) kB", f.read(), re.M).group(1))
        self.assertEqual(mem["mem_total"], total_kib * 1024 // 1048576)
        self.assertLessEqual(mem["mem_used"], mem["mem_total"])
        self.assertLessEqual(mem["mem_available"], mem["mem_total"])

        disk = record["disk_info"]
        self.assertEqual(list(disk["disk_size"]), list(disk["disk_used"]))
        for mount, size in disk["disk_size"].items():
            st = os.statvfs(mount)
            self.assertEqual(size, st.f_blocks * st.f_frsize // 1048576)
            self.assertLessEqual(disk["disk_used"][mount], size)

        self.assertIsInstance(record["operating_system"], str)
        self.assertIsInstance(record["operating_version"], str)
        pretty = self.os_release().get("PRETTY_NAME")
        if pretty:
            self.assertEqual(record["operating_system"], pretty)

    @staticmethod
    def os_release():
        for path in ("/etc/os-release", "/usr/lib/os-release"):
            if os.path.isfile(path):
                values = {}
                with open(path, encoding="utf-8") as f:
                    for line in f:
                        m = re.match(r'^([A-Z_]+)=(?:"(.*)"|(.*))$', line.strip())
                        if m:
                            values[m.group(1)] = m.group(2) if m.group(2) is not None else m.group(3)
                return values
        return {}

    def test_error_page_of_the_echo_service_is_kept_and_head_has_no_body(self):
        self.echo.mode = "missing"
        status, _, body = self.call("GET", "/hardware")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["public_ipv4"], EchoService.PAGE)
        status, headers, body = self.call("HEAD", "/hardware")
        self.assertEqual(status, 200)
        self.assertEqual(body, b"")
        self.assertGreater(int(headers["content-length"]), 0)

    def test_silent_echo_service_gives_the_error_page(self):
        self.echo.mode = "silent"
        started = time.time()
        status, headers, body = self.call("GET", "/hardware")
        took = time.time() - started
        self.assertEqual(status, 500)
        self.assertIn("text/html", headers["content-type"])
        self.assertIn(b"Internal Server Error", body)
        self.assertGreaterEqual(took, 4.9)
        self.assertLess(took, 10)
        deadline = time.time() + 5
        while "Exception on /hardware [GET]" not in self.agent.stderr and time.time() < deadline:
            time.sleep(0.05)
        self.assertIn("ERROR in app: Exception on /hardware [GET]", self.agent.stderr)
        # The agent goes on serving.
        self.echo.mode = "address"
        self.assertEqual(self.call("GET", "/hardware")[0], 200)

    def test_version(self):
        status, headers, body = self.call("GET", "/version")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(body, b'{"code":1,"data":"1.1.2"}\n')


if __name__ == "__main__":
    main()
