"""/check_ssl through the real binary against a TLS server on loopback."""
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AgentTestCase, main  # noqa: E402

UUID, KEY = "ssl-uuid", "ssl-key"


def make_certificate(directory, days):
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", str(days), "-subj", "/CN=localhost"],
                   check=True, capture_output=True)
    return cert, key


def serve_tls(cert, key):
    """A TLS server on loopback that completes handshakes until the test ends."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)

    def loop():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            try:
                with context.wrap_socket(conn, server_side=True) as tls:
                    tls.settimeout(5)
                    tls.recv(1024)
            except (OSError, ssl.SSLError):
                pass

    threading.Thread(target=loop, daemon=True).start()
    return listener


class CheckSslTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.agent = self.start_enrolled_agent(UUID, KEY)

    def check(self, query):
        status, _, body = self.agent.request("GET", "/check_ssl" + query, UUID, KEY)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_days_left_of_a_live_certificate(self):
        cert, key = make_certificate(self.workdir, 31)
        listener = serve_tls(cert, key)
        self.addCleanup(listener.close)
        port = listener.getsockname()[1]
        result = self.check("?domain=localhost&port=%d" % port)
        # 31 days from the certificate's making: 31 within the same second, 30 after.
        self.assertIn(result.pop("expired_days"), ("30", "31"))
        self.assertEqual(result, {"domain": "localhost", "port": str(port), "exec_status": 0})

    def test_without_query_port_is_the_number_443(self):
        result = self.check("")
        self.assertEqual(result["domain"], "")
        self.assertEqual(result["port"], 443)
        self.assertIsNone(result["expired_days"])
        self.assertEqual(result["exec_status"], 1)

    def test_no_certificate_gives_null_days_and_status_one(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = s.getsockname()[1]
        status, _, body = self.agent.request("GET", "/check_ssl?domain=127.0.0.1&port=%d" % closed, UUID, KEY)
        self.assertEqual(status, 200, body)
        self.assertEqual(body, b'{"domain":"127.0.0.1","exec_status":1,"expired_days":null,"port":"%d"}\n' % closed)

    def test_injection_runs_nothing(self):
        marker = os.path.join(self.workdir, "pwned")
        for domain in ["x'; touch %s; '" % marker, "$(touch %s)" % marker, "`touch %s`" % marker,
                       "a\ntouch %s" % marker]:
            with self.subTest(domain=domain):
                result = self.check("?" + urllib.parse.urlencode({"domain": domain, "port": "1;touch " + marker}))
                self.assertEqual(result["domain"], domain)
                self.assertFalse(os.path.exists(marker))


if __name__ == "__main__":
    main()
