"""Start-up: config.ini, enrolment with the gateway, the decision table."""
import json
import os
import signal
import stat
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AgentTestCase, main  # noqa: E402
from fake_gateway import FakeGateway  # noqa: E402
from testca import TestCA  # noqa: E402


class StartupTest(AgentTestCase):
    def gateway(self, answer=None, **kwargs):
        gw = FakeGateway(answer=answer, **kwargs).start()
        self.addCleanup(gw.stop)
        return gw

    def env_for(self, gw, ca=None):
        env = {"TOLVANE_API_DOMAIN": gw.url, "TOLVANE_API_DOMAIN_DEV": gw.url + "?dev"}
        if ca:
            env["TOLVANE_CA_BUNDLE"] = ca
        return env

    def run_to_exit(self, config_text, env=None):
        agent = self.start_agent(config_text, env=env, wait=False)
        return agent.wait_exit(), agent

    def read_config(self):
        with open(os.path.join(self.workdir, "config.ini"), encoding="utf-8") as f:
            return f.read()

    def test_missing_config_exits_zero_with_message(self):
        code, agent = self.run_to_exit(None)
        self.assertEqual(code, 0)
        self.assertEqual(agent.stdout.splitlines(), [os.path.realpath(self.workdir), "config.ini file not exist"])

    def test_missing_uuid_exits_before_port_is_parsed(self):
        code, agent = self.run_to_exit("[server]\nport = nonsense\n")
        self.assertEqual(code, 0)
        self.assertIn("uuid is empty", agent.stdout)

    def test_unparsable_config_and_bad_port_exit_one_untouched(self):
        for text in ("[server]\nuuid = a\nuuid = b\n", "no header line\n", "[server]\nuuid = a\nport = 10x\n"):
            with self.subTest(text=text):
                gw = self.gateway()
                code, agent = self.run_to_exit(text, env=self.env_for(gw))
                self.assertEqual(code, 1, agent.stderr)
                self.assertIn("Traceback", agent.stderr)
                self.assertEqual(self.read_config(), text)

    def test_refusals_exit_zero_with_record_and_leave_config(self):
        cases = [
            {"code": 0, "data": "x"},
            {"code": 1, "data": "false"},
            {"code": "1", "data": "k"},
            {"body": "not json at all"},
            {"status": 500},
            {"drop": True},
        ]
        text = "[server]\nuuid = u1\nsecretkey = old\nport = {port}\n"
        for answer in cases:
            with self.subTest(answer=answer):
                gw = self.gateway(answer)
                code, agent = self.run_to_exit(text, env=self.env_for(gw))
                self.assertEqual(code, 0, agent.stderr)
                self.assertRegex(agent.stderr, r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] ERROR in app: remote check auth error")
                self.assertNotIn("server start", agent.stdout)

    def test_unreachable_gateway_is_a_refusal(self):
        code, agent = self.run_to_exit("[server]\nuuid = u1\n", env={"TOLVANE_API_DOMAIN": "http://127.0.0.1:1/api/servers/check_client"})
        self.assertEqual(code, 0)
        self.assertIn("remote check auth error", agent.stderr)

    def test_malformed_accepted_answers_exit_one(self):
        for answer in ({"json": [1, 2]}, {"json": {"data": "k"}}, {"json": {"code": 1}}, {"code": 1, "data": 5},
                       {"code": 1, "data": "bad%key"}):
            with self.subTest(answer=answer):
                text = "[server]\nuuid = u1\nport = {port}\n"
                gw = self.gateway(answer)
                code, agent = self.run_to_exit(text, env=self.env_for(gw))
                self.assertEqual(code, 1, agent.stderr)
                self.assertNotIn("secretkey", self.read_config())

    def test_replies_beyond_standard_json_are_read_as_is_json_reads_them(self):
        text = "[server]\nuuid = u1\nsecretkey = old\nport = {port}\n"
        stored = [
            '{"code": 1, "data": "NEW", "x": Infinity}',
            '{"code": 1.0, "x": [NaN, -Infinity, "\\ud800"], "data": "NEW"}',
        ]
        for body in stored:
            with self.subTest(body=body):
                gw = self.gateway({"body": body})
                agent = self.start_agent(text, env=self.env_for(gw))
                self.assertEqual(agent.request("GET", "/heartbeat", "u1", "NEW")[0], 200)
                self.assertIn("secretkey = NEW\n", self.read_config())
                agent.stop()
        text = "[server]\nuuid = u1\nsecretkey = old\n"
        refused = ['{"code": NaN, "data": "k"}', '{"code": Infinity, "data": "k"}']
        for body in refused:
            with self.subTest(body=body):
                gw = self.gateway({"body": body})
                code, agent = self.run_to_exit(text, env=self.env_for(gw))
                self.assertEqual(code, 0, agent.stderr)
                self.assertIn("remote check auth error", agent.stderr)
                self.assertNotIn("Traceback", agent.stderr)
                self.assertEqual(self.read_config(), text)
        # A key with a lone surrogate is no text that can be stored.
        gw = self.gateway({"body": '{"code": 1, "data": "\\ud800"}'})
        code, agent = self.run_to_exit(text, env=self.env_for(gw))
        self.assertEqual(code, 1, agent.stderr)
        self.assertIn("Traceback", agent.stderr)
        self.assertEqual(self.read_config(), text)

    def start_with_sigint(self, disposition, text, env):
        """The agent started with SIGINT set to `disposition`, whatever this
        test process was started with."""
        previous = signal.signal(signal.SIGINT, disposition)
        try:
            return self.start_agent(text, env=env, wait=False)
        finally:
            signal.signal(signal.SIGINT, previous)

    def wait_for_request(self, gw, timeout=10):
        deadline = time.time() + timeout
        while not gw.requests and time.time() < deadline:
            time.sleep(0.02)
        self.assertTrue(gw.requests, "the agent never called the gateway")

    def test_interrupt_during_enrolment_is_a_start_up_failure(self):
        gw = self.gateway({"delay": 60, "code": 1, "data": "k"})
        text = "[server]\nuuid = u1\nsecretkey = old\n"
        agent = self.start_with_sigint(signal.SIG_DFL, text, self.env_for(gw))
        self.wait_for_request(gw)
        agent.proc.send_signal(signal.SIGINT)
        self.assertEqual(agent.wait_exit(timeout=10), 1)
        self.assertEqual(agent.stderr, "Traceback (most recent call last):\nKeyboardInterrupt\n")
        self.assertEqual(self.read_config(), text)

    def test_interrupt_ignored_at_launch_stays_ignored_during_start_up(self):
        gw = self.gateway({"delay": 60, "code": 1, "data": "k"})
        agent = self.start_with_sigint(signal.SIG_IGN, "[server]\nuuid = u1\n", self.env_for(gw))
        self.wait_for_request(gw)
        agent.proc.send_signal(signal.SIGINT)
        time.sleep(0.3)
        self.assertIsNone(agent.proc.poll(), agent.stderr)

    def test_success_keeps_stored_key_and_file(self):
        gw = self.gateway({"code": 1, "data": "success"})
        text = "# comment kept\n[server]\nuuid = u1\nsecretkey = stored\nport = {port}\n"
        agent = self.start_agent(text, env=self.env_for(gw))
        status, _, body = agent.request("GET", "/heartbeat", "u1", "stored")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["data"]["uuid"], "u1")
        self.assertIn("# comment kept", self.read_config())
        sent = gw.requests[0]
        self.assertEqual(json.loads(sent["body"]), {"uuid": "u1", "hostname": os.uname().nodename, "secretkey": "stored"})
        self.assertTrue(sent["body"].startswith('{"uuid": "u1", "hostname": '))

    def test_success_without_stored_key_becomes_the_key(self):
        gw = self.gateway({"code": 1.0, "data": "success"})
        agent = self.start_agent("[server]\nuuid = u1\nport = {port}\n", env=self.env_for(gw))
        self.assertEqual(agent.request("GET", "/heartbeat", "u1", "success")[0], 200)
        self.assertIn("secretkey = success\n", self.read_config())

    def test_new_key_is_written_atomically_keeping_the_rest(self):
        gw = self.gateway({"code": True, "data": "fresh-key"})
        text = "[DEFAULT]\nshared = 1\n\n[server]\nUUID = u1\n; note\nsecretkey = old\nport = {port}\ntoken = t:1\n\n[other]\nx = y\n"
        path = os.path.join(self.workdir, "config.ini")
        agent = self.start_agent(text, env=self.env_for(gw))
        self.assertEqual(agent.request("GET", "/heartbeat", "u1", "fresh-key")[0], 200)
        self.assertEqual(agent.request("GET", "/heartbeat", "u1", "old")[0], 401)
        self.assertEqual(
            self.read_config(),
            "[DEFAULT]\nshared = 1\n\n[server]\nuuid = u1\nsecretkey = fresh-key\nport = %d\ntoken = t:1\n\n[other]\nx = y\n\n"
            % agent.port)
        self.assertNotIn("fresh-key", agent.stderr + agent.stdout)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644 & ~self.umask())

    def test_new_key_never_makes_a_config_larger_than_is_read(self):
        limit = 1 << 20  # the largest config.ini the agent reads
        text = "[server]\nuuid = u1\nport = {port}\n"
        frame = len("[server]\nuuid = u1\nport = 12345\nsecretkey = \n\n")  # every port has five digits
        for size in (limit, limit + 1):
            with self.subTest(size=size):
                key = "k" * (size - frame)
                gw = self.gateway({"code": 1, "data": key})
                if size == limit:
                    agent = self.start_agent(text, env=self.env_for(gw))
                    self.assertEqual(agent.request("GET", "/heartbeat", "u1", key)[0], 200)
                    self.assertEqual(os.path.getsize(os.path.join(self.workdir, "config.ini")), size)
                    agent.stop()
                    # Read back at the next start: the stored key is sent.
                    refusing = self.gateway({"code": 0})
                    code, again = self.run_to_exit(None, env=self.env_for(refusing))
                    self.assertEqual(code, 0, again.stderr)
                    self.assertEqual(json.loads(refusing.requests[0]["body"])["secretkey"], key)
                else:
                    code, agent = self.run_to_exit(text, env=self.env_for(gw))
                    self.assertEqual(code, 1, agent.stderr)
                    self.assertIn("Traceback", agent.stderr)
                    self.assertNotIn("secretkey", self.read_config())

    def test_empty_key_is_stored_with_trailing_blank(self):
        gw = self.gateway({"code": 1, "data": ""})
        agent = self.start_agent("[server]\nuuid = \nport = {port}\n", env=self.env_for(gw))
        self.assertEqual(agent.request("GET", "/heartbeat", "", "")[0], 200)
        self.assertIn("secretkey = \n", self.read_config())

    def test_missing_section_enrols_empty_and_cannot_store(self):
        gw = self.gateway({"code": 1, "data": "k"})
        code, agent = self.run_to_exit("[Server]\nuuid = u1\n", env=self.env_for(gw))
        self.assertIn("config.ini section error", agent.stdout)
        self.assertEqual(json.loads(gw.requests[0]["body"])["uuid"], "")
        self.assertEqual(code, 1)

    def test_debug_true_uses_development_endpoint(self):
        gw = self.gateway({"code": 1, "data": "success"})
        env = {"TOLVANE_API_DOMAIN": "http://127.0.0.1:1/api/servers/check_client", "TOLVANE_API_DOMAIN_DEV": gw.url}
        agent = self.start_agent("[server]\nuuid = u1\nsecretkey = k\ndebug = true\nport = {port}\n", env=env)
        self.assertIn("URL:" + gw.url, agent.stdout)
        code, agent2 = self.run_to_exit("[server]\nuuid = u1\nsecretkey = k\ndebug = True\nport = 10002\n", env=env)
        self.assertEqual(code, 0)
        self.assertNotIn("URL:", agent2.stdout)

    def test_port_range_is_checked_after_enrolment(self):
        for port, accepted in ((10000, False), (61225, False), (80, False)):
            with self.subTest(port=port):
                gw = self.gateway({"code": 1, "data": "new"})
                code, agent = self.run_to_exit("[server]\nuuid = u1\nport = %d\n" % port, env=self.env_for(gw))
                self.assertEqual(code, 0)
                self.assertIn("server start on %d port fail.port range 10001-61224" % port, agent.stdout)
                self.assertIn("secretkey = new", self.read_config())

    def test_https_gateway_verified_against_given_bundle(self):
        ca = TestCA(os.path.join(self.workdir, "ca"))
        cert, key = ca.issue("127.0.0.1")
        gw = self.gateway({"code": 1, "data": "success"}, tls_cert=cert, tls_key=key)
        agent = self.start_agent("[server]\nuuid = u1\nsecretkey = k\nport = {port}\n", env=self.env_for(gw, ca.ca_cert))
        self.assertEqual(agent.request("GET", "/heartbeat", "u1", "k")[0], 200)
        self.assertTrue(gw.requests[0]["tls"])

    def test_https_gateway_with_wrong_host_name_is_refused(self):
        ca = TestCA(os.path.join(self.workdir, "ca"))
        cert, key = ca.issue("wrong.invalid")
        gw = self.gateway({"code": 1, "data": "success"}, tls_cert=cert, tls_key=key)
        code, agent = self.run_to_exit("[server]\nuuid = u1\nsecretkey = k\n", env=self.env_for(gw, ca.ca_cert))
        self.assertEqual(code, 0)
        self.assertIn("remote check auth error", agent.stderr)

    @staticmethod
    def umask():
        mask = os.umask(0)
        os.umask(mask)
        return mask


if __name__ == "__main__":
    main()
