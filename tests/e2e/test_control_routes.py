"""The control routes through the real binary: /set_token rewrites config.ini,
/update runs the update script, /reboot restarts the service on a thread."""
import json
import os
import re
import stat
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AgentTestCase, main  # noqa: E402
from fake_gateway import FakeGateway  # noqa: E402

UUID, KEY = "control-uuid", "control-key"
CONFIG = "[server]\nuuid = %s\nSecretKey = %s\nport = {port}\n# a comment\n\n[other]\nx = 1\n" % (UUID, KEY)


class ControlRoutesTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        # The working directory's path holds a blank and a quote.
        self.workdir = os.path.join(self.workdir, "agent's dir")
        os.mkdir(self.workdir)
        self.bin = os.path.join(self.workdir, "..", "bin")
        os.mkdir(self.bin)
        self.service_record = os.path.join(self.workdir, "..", "service-calls")
        self.write_executable(os.path.join(self.bin, "service"),
                              '#!/bin/sh\necho "$@" >> "%s"\n' % self.service_record)
        self.gw = FakeGateway(answer={"code": 1, "data": "success"}).start()
        self.addCleanup(self.gw.stop)

    @staticmethod
    def write_executable(path, text):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def start(self, path_dirs=None):
        path = os.pathsep.join((path_dirs or [self.bin]) + [os.environ.get("PATH", "/usr/bin:/bin")])
        self.agent = self.start_agent(CONFIG, env={"TOLVANE_API_DOMAIN": self.gw.url, "PATH": path})
        self.config_path = os.path.join(self.workdir, "config.ini")
        with open(self.config_path, "rb") as f:
            self.original = f.read()
        return self.agent

    def call(self, method, path, **kwargs):
        return self.agent.request(method, path, UUID, KEY, **kwargs)

    def post_token(self, payload, content_type="application/json"):
        body = payload if isinstance(payload, (bytes, str)) else json.dumps(payload)
        return self.call("POST", "/set_token", body=body, headers={"Content-Type": content_type})

    def config_bytes(self):
        with open(self.config_path, "rb") as f:
            return f.read()

    # ---- /set_token ----------------------------------------------------

    def test_set_token_refusals_in_order_leave_config_alone(self):
        self.start()
        cases = [
            ("{not json", "Forbidden"),
            ({"len": 1, "token": "t"}, "Forbidden UUID"),
            ({"uuid": "wrong"}, "Forbidden UUID"),
            ({"uuid": UUID}, "Params error"),
            ({"uuid": UUID, "len": 0, "token": "t"}, "Params error"),
            ({"uuid": UUID, "len": -5, "token": "t"}, "Params error"),
            ({"uuid": UUID, "len": 1}, "Params errort"),
            ({"uuid": UUID, "len": 1, "token": ""}, "Params errort"),
        ]
        for payload, message in cases:
            with self.subTest(payload=payload):
                status, headers, body = self.post_token(payload)
                self.assertEqual(status, 500)
                self.assertEqual(headers["content-type"], "application/json")
                self.assertEqual(body, b'{"code":0,"message":"%s"}\n' % message.encode())
                self.assertEqual(self.config_bytes(), self.original)

    def test_set_token_failures_give_error_page_and_leave_config_alone(self):
        self.start()
        cases = [
            (json.dumps({"uuid": UUID, "len": 1, "token": "t"}), "text/plain"),
            ("[1, 2]", "application/json"),
            (json.dumps({"uuid": UUID, "len": None, "token": "t"}), "application/json"),
            (json.dumps({"uuid": UUID, "len": 2.5, "token": "abc"}), "application/json"),
            (json.dumps({"uuid": UUID, "len": 1, "token": 7}), "application/json"),
            (json.dumps({"uuid": UUID, "len": 1, "token": "100%"}), "application/json"),
        ]
        for body_text, content_type in cases:
            with self.subTest(body=body_text, content_type=content_type):
                status, _, body = self.post_token(body_text, content_type)
                self.assertEqual(status, 500)
                self.assertIn(b"<h1>Internal Server Error</h1>", body)
                self.assertEqual(self.config_bytes(), self.original)
        time.sleep(0.2)
        self.assertIn("ERROR in app: Exception on /set_token [POST]", self.agent.stderr)
        # A config file that lost its section fails the same way.
        with open(self.config_path, "w", encoding="utf-8") as f:
            f.write("[Server]\nuuid = x\n")
        status, _, _ = self.post_token({"uuid": UUID, "len": 1, "token": "t"})
        self.assertEqual(status, 500)
        with open(self.config_path, encoding="utf-8") as f:
            self.assertEqual(f.read(), "[Server]\nuuid = x\n")

    def test_set_token_with_config_that_cannot_be_read_fails_without_hanging(self):
        self.start()
        payload = {"uuid": UUID, "len": 1, "token": "t"}
        for name, make in (("fifo", os.mkfifo), ("link to /dev/zero", lambda p: os.symlink("/dev/zero", p))):
            with self.subTest(config=name):
                os.remove(self.config_path)
                make(self.config_path)
                status, _, body = self.post_token(payload)
                self.assertEqual(status, 500)
                self.assertIn(b"<h1>Internal Server Error</h1>", body)
                self.assertEqual(self.call("GET", "/heartbeat", timeout=5)[0], 200)

    def test_set_token_stores_shifted_token_and_rewrites_config(self):
        self.start()
        os.chmod(self.config_path, 0o640)
        port = self.agent.port
        for token, length in (("first-Token:1", 3), ("second é:x", 1000000000000000000000003)):
            status, _, body = self.post_token({"uuid": UUID, "len": length, "token": token, "extra": [1]},
                                              "application/json; charset=utf-8")
            self.assertEqual((status, body), (200, b'{"code":1,"message":"success"}\n'))
        # Written out, not computed: tokens already stored must stay readable,
        # so the cipher's alphabet and order cannot change.
        expected = ("[server]\nuuid = %s\nsecretkey = %s\nport = %d\n"
                    "token = rTOI@a é:.:1000000000000000000000003\n\n[other]\nx = 1\n\n" % (UUID, KEY, port))
        self.assertEqual(self.config_bytes().decode("utf-8"), expected)
        self.assertEqual(stat.S_IMODE(os.stat(self.config_path).st_mode), 0o640)
        self.assertEqual(sorted(os.listdir(self.workdir)), ["config.ini"])

    def test_set_token_takes_only_post(self):
        self.start()
        self.assertEqual(self.call("GET", "/set_token")[0], 405)

    # ---- /update -------------------------------------------------------

    def write_script(self, text):
        os.makedirs(os.path.join(self.workdir, "extend"), exist_ok=True)
        path = os.path.join(self.workdir, "extend", "update-agent.sh")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, 0o600)
        return path

    def test_update_answers_script_output(self):
        self.start()
        script = self.write_script('#!/bin/sh\nprintf "arg=%s\\nargs=%s\\nversion=%s\\n" "$1" "$#" '
                                   '"$TOLVANE_AGENT_VERSION"\necho "to stderr" >&2\n')
        status, _, body = self.call("GET", "/update")
        self.assertEqual(status, 200, self.agent.stderr)
        cwd = os.path.realpath(self.workdir)
        self.assertEqual(json.loads(body), {"code": 1, "message": "arg=%s\nargs=1\nversion=1.1.2\n" % cwd})
        self.assertEqual(stat.S_IMODE(os.stat(script).st_mode), 0o744)
        time.sleep(0.2)
        self.assertIn("to stderr", self.agent.stderr)

    def test_update_empty_output_and_head(self):
        self.start()
        self.write_script('#!/bin/sh\ntouch "$1/ran"\n')
        status, _, body = self.call("GET", "/update")
        self.assertEqual((status, body), (200, b'{"code":1,"message":""}\n'))
        os.unlink(os.path.join(self.workdir, "ran"))
        status, _, body = self.call("HEAD", "/update")
        self.assertEqual((status, body), (200, b""))
        self.assertTrue(os.path.exists(os.path.join(self.workdir, "ran")))

    def test_update_failures_give_error_page(self):
        self.start()
        status, _, body = self.call("GET", "/update")  # no script
        self.assertEqual(status, 500)
        self.assertIn(b"<h1>Internal Server Error</h1>", body)
        time.sleep(0.2)
        self.assertIn("chmod", self.agent.stderr)
        for text in ('#!/bin/sh\necho partial\nexit 3\n', "#!/bin/sh\nprintf '\\377'\n"):
            with self.subTest(script=text):
                self.write_script(text)
                status, _, body = self.call("GET", "/update")
                self.assertEqual(status, 500)
                self.assertNotIn(b"partial", body)
        self.assertEqual(self.call("GET", "/heartbeat")[0], 200)

    # ---- /reboot -------------------------------------------------------

    def wait_for(self, predicate, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return True
            time.sleep(0.05)
        return False

    def test_reboot_answers_at_once_and_restarts_the_service(self):
        self.start()
        started = time.time()
        status, _, body = self.call("GET", "/reboot")
        self.assertEqual((status, body), (200, b'{"code":1,"message":"success"}\n'))
        self.assertLess(time.time() - started, 2)
        self.assertTrue(self.wait_for(lambda: os.path.exists(self.service_record)), self.agent.stderr)
        self.assertGreaterEqual(time.time() - started, 2.9)
        with open(self.service_record, encoding="utf-8") as f:
            self.assertEqual(f.read(), "tolvane-agent restart\n")

    def test_failing_restart_is_reported_and_server_goes_on(self):
        empty = os.path.join(self.workdir, "..", "empty")
        os.mkdir(empty)
        # No service program anywhere on PATH.
        self.agent = self.start_agent(CONFIG, env={"TOLVANE_API_DOMAIN": self.gw.url, "PATH": empty})
        self.assertEqual(self.call("GET", "/reboot")[0], 200)
        self.assertEqual(self.call("HEAD", "/reboot")[:1], (200,))
        self.assertTrue(self.wait_for(lambda: self.agent.stderr.count("Exception in thread") >= 2),
                        self.agent.stderr)
        names = re.findall(r"Exception in thread (Thread-\d+):\n", self.agent.stderr)
        self.assertEqual(sorted(names), ["Thread-1", "Thread-2"])
        self.assertEqual(self.call("GET", "/heartbeat")[0], 200)
        self.assertIsNone(self.agent.proc.poll())


if __name__ == "__main__":
    main()
