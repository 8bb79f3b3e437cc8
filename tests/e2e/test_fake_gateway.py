#!/usr/bin/python3
"""The development gateway and the test CA that the demo and the end-to-end
tests rely on."""

import gzip
import json
import os
import re
import signal
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from fake_gateway import CHECK_PATH, FakeGateway  # noqa: E402
from testca import TestCA  # noqa: E402


def post(url, body, context=None):
    req = urllib.request.Request(url, data=body, method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10, context=context) as reply:
        return reply.status, reply.headers, reply.read()


class CommandLine(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="tolvane-gw-")
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.started = 0

    def start(self, *options):
        self.started += 1
        record = os.path.join(self.tmp, "requests-%d.jsonl" % self.started)
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_gateway.py"),
                                 "--record", record, *options],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        url = proc.stdout.readline().strip()
        return proc, url, record

    def test_default_answer_issues_one_new_key_and_records_requests(self):
        proc, url, record = self.start()
        self.assertRegex(url, r"^http://127\.0\.0\.1:\d+/api/servers/check_client$")
        body = b'{"uuid": "u", "hostname": "h", "secretkey": ""}'
        status, headers, first = post(url, body)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/json")
        answer = json.loads(first)
        self.assertEqual(answer["code"], 1)
        self.assertRegex(answer["data"], r"^[0-9a-f]{32}$")
        self.assertEqual(post(url, body)[2], first)

        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(10), 0)
        with open(record, encoding="utf-8") as f:
            records = [json.loads(line) for line in f]
        self.assertEqual(len(records), 2)
        self.assertEqual(records[0]["method"], "POST")
        self.assertEqual(records[0]["path"], CHECK_PATH)
        self.assertEqual(records[0]["body"], body.decode())
        names = [name for name, _ in records[0]["headers"]]
        self.assertIn("Host", names)
        self.assertIn(["Content-Type", "application/json"], records[0]["headers"])

    def test_answer_options(self):
        _, url, _ = self.start("--status", "500", "--code", "0", "--data", "false")
        with self.assertRaises(urllib.error.HTTPError) as caught:
            post(url, b"{}")
        self.assertEqual(caught.exception.code, 500)
        self.assertEqual(json.loads(caught.exception.read()), {"code": 0, "data": "false"})

    def test_https_with_the_test_ca(self):
        ca = TestCA(os.path.join(self.tmp, "ca"))
        cert, key = ca.issue("127.0.0.1")
        _, url, _ = self.start("--tls-cert", cert, "--tls-key", key, "--data", "k")
        self.assertTrue(url.startswith("https://127.0.0.1:"))
        context = ssl.create_default_context(cafile=ca.ca_cert)
        self.assertEqual(json.loads(post(url, b"{}", context)[2]), {"code": 1, "data": "k"})

        wrong_cert, wrong_key = ca.issue("wrong.invalid")
        _, wrong_url, _ = self.start("--tls-cert", wrong_cert, "--tls-key", wrong_key)
        with self.assertRaises(urllib.error.URLError) as caught:
            post(wrong_url, b"{}", context)
        self.assertIsInstance(caught.exception.reason, ssl.SSLCertVerificationError)

    def test_refuses_addresses_off_loopback(self):
        result = subprocess.run([sys.executable, os.path.join(HERE, "fake_gateway.py"),
                                 "--host", "0.0.0.0"], capture_output=True, text=True, timeout=10)
        self.assertEqual(result.returncode, 2)
        self.assertIn("loopback", result.stderr)


class Module(unittest.TestCase):
    def test_routes_redirect_encoding_and_script_file(self):
        routes = {
            CHECK_PATH: {"redirect": "/next"},
            "/next": {"code": 1, "data": "success", "encoding": "gzip"},
        }
        with FakeGateway(routes=routes) as gw:
            status, headers, body = post(gw.url, b"{}")  # urllib follows the redirect
            self.assertEqual(status, 200)
            self.assertEqual(headers["Content-Encoding"], "gzip")
            self.assertEqual(json.loads(gzip.decompress(body)), {"code": 1, "data": "success"})
            self.assertEqual([r["path"] for r in gw.requests], [CHECK_PATH, "/next"])
            self.assertEqual(gw.requests[1]["method"], "GET")

            with tempfile.TemporaryDirectory() as tmp:
                script = os.path.join(tmp, "answer.json")
                with open(script, "w", encoding="utf-8") as f:
                    json.dump({"status": 200, "body_hex": "e9", "content_type": "text/plain"}, f)
                gw.script = script
                status, headers, body = post(gw.url, b"{}")
                self.assertEqual((status, headers["Content-Type"], body), (200, "text/plain", b"\xe9"))

    def test_unknown_path_is_404(self):
        with FakeGateway() as gw:
            with self.assertRaises(urllib.error.HTTPError) as caught:
                post(gw.base_url + "/elsewhere", b"{}")
            self.assertEqual(caught.exception.code, 404)
            self.assertTrue(re.match(r"^http://127\.0\.0\.1:\d+$", gw.base_url))


if __name__ == "__main__":
    unittest.main()
