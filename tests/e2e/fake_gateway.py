#!/usr/bin/python3
"""Local development gateway for the Tolvane agent.

Serves the client-check endpoint (POST /api/servers/check_client) on a
loopback address, over plain HTTP or HTTPS, answers with a scripted reply and
records every request it receives.  Python standard library only; usable as a
command and as a module.

Command line
------------
    python3 fake_gateway.py [options]

    --host ADDR          loopback address to listen on: 127.0.0.1 (default),
                         ::1 or localhost (listens on 127.0.0.1, URLs say
                         "localhost")
    --port N             port to listen on (default 0: a free port)
    --tls-cert FILE      serve HTTPS with this PEM certificate (chain) ...
    --tls-key FILE       ... and this PEM private key
    --record FILE        append one JSON line per request received (below)
    --script FILE        JSON answer script, read again for every request, so
                         a test can change the answer while the gateway runs;
                         it overrides the answer options below
    --code N             answer member "code" (default 1)
    --data TEXT          answer member "data" (default: a new random key,
                         32 hexadecimal digits, fixed for this gateway's life)
    --status N           HTTP status (default 200; 302 with --redirect)
    --delay SECONDS      wait this long before answering
    --redirect URL       answer with a redirect to URL (absolute or relative)
    --raw-body TEXT      answer exactly this text (UTF-8) instead of the JSON
    --content-type TYPE  Content-Type of the answer (default application/json)
    --encoding CODING    compress the answer body: gzip or deflate
    --verbose            log each request on standard error

With no answer options the gateway issues a new key: it answers every
client-check request with status 200 and {"code": 1, "data": "<key>"}.

Once it listens, the gateway prints exactly one line on standard output, the
endpoint URL, for example
    http://127.0.0.1:43561/api/servers/check_client
and then serves until SIGINT or SIGTERM, ending with status 0.

Answer script
-------------
A JSON object that is either one answer (for the client-check path) or
{"routes": {"/path": answer, ...}} naming the answer of each path; a path
without an answer gets 404.  Every method (GET, POST, PUT, DELETE, HEAD) is
served, so a redirected request that became a GET finds its answer.  The
members of an answer, all optional:

    status        HTTP status (default 200, or 302 with "redirect")
    code, data    the body {"code": code, "data": data} (defaults as above)
    json          any JSON value, written as the body instead
    body          the body as text (UTF-8)
    body_hex      the body as bytes in hexadecimal (wins over "body")
    content_type  Content-Type (default application/json; null: none sent)
    encoding      "gzip" or "deflate": compress the body, send Content-Encoding
    delay         seconds to wait before answering
    redirect      Location of a redirect
    headers       further fields, a list of [name, value] pairs
    drop          true: close the connection without any answer

Request records
---------------
Each line of the --record file (and each item of FakeGateway.requests) is a
JSON object: "method", "target" (path and query as sent), "path", "version",
"headers" (list of [name, value] in the order received, names as sent),
"body" (the body bytes, decoded as ISO-8859-1 so every byte is kept),
"client" (address) and "tls" (true over HTTPS).

Module use
----------
    from fake_gateway import FakeGateway
    with FakeGateway(answer={"code": 1, "data": "success"}) as gw:
        ... gw.url ...          # the endpoint URL
        gw.set_answer({...})    # change the answer (or routes=...)
        gw.requests             # records received so far
"""

import argparse
import gzip
import http.server
import ipaddress
import json
import os
import secrets
import signal
import socket
import ssl
import sys
import threading
import time
import zlib

CHECK_PATH = "/api/servers/check_client"


def _encode(body, coding):
    if coding == "gzip":
        return gzip.compress(body)
    if coding == "deflate":
        return zlib.compress(body)
    if coding:
        raise ValueError("unknown encoding %r" % coding)
    return body


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, handler, gateway, family):
        self.address_family = family
        self.gateway = gateway
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a client
        # that never completes it cannot block the accept loop.
        if self.gateway.tls_context is not None:
            request.settimeout(10)
            try:
                request = self.gateway.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                request.close()
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        if self.gateway.verbose:
            super().handle_error(request, client_address)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30
    server_version = "FakeGateway/1.0"

    def log_message(self, format, *args):
        if self.server.gateway.verbose:
            super().log_message(format, *args)

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def _serve(self):
        gateway = self.server.gateway
        body = self._read_body()
        path = self.path.split("?", 1)[0]
        gateway._record({
            "method": self.command,
            "target": self.path,
            "path": path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
            "client": self.client_address[0],
            "tls": gateway.tls_context is not None,
        })
        answer = gateway._answer_for(path)
        if answer is None:
            self._send(404, [("Content-Type", "text/plain")], b"not found\n")
            return
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        if answer.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        status = int(answer.get("status", 302 if answer.get("redirect") else 200))
        fields = []
        content_type = answer.get("content_type", "application/json")
        if "body_hex" in answer:
            payload = bytes.fromhex(answer["body_hex"])
        elif "body" in answer:
            payload = answer["body"].encode("utf-8")
        elif "json" in answer:
            payload = json.dumps(answer["json"]).encode("utf-8")
        elif answer.get("redirect"):
            payload = b""
        else:
            payload = json.dumps({
                "code": answer.get("code", 1),
                "data": answer.get("data", gateway.new_key),
            }).encode("utf-8")
        if content_type is not None:
            fields.append(("Content-Type", content_type))
        if answer.get("redirect"):
            fields.append(("Location", answer["redirect"]))
        if answer.get("encoding"):
            payload = _encode(payload, answer["encoding"])
            fields.append(("Content-Encoding", answer["encoding"]))
        for name, value in answer.get("headers", []):
            fields.append((name, value))
        self._send(status, fields, payload)

    def _send(self, status, fields, payload):
        self.send_response(status)
        for name, value in fields:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _serve


class FakeGateway:
    """The development gateway; start() serves on a background thread."""

    def __init__(self, answer=None, routes=None, script=None, record=None,
                 host="127.0.0.1", port=0, tls_cert=None, tls_key=None,
                 verbose=False):
        self.url_host = host
        bind = "127.0.0.1" if host == "localhost" else host
        try:
            loopback = ipaddress.ip_address(bind).is_loopback
        except ValueError:
            loopback = False
        if not loopback:
            raise ValueError("the development gateway listens on loopback only, not %r" % host)
        self.bind = bind
        self.family = socket.AF_INET6 if ":" in bind else socket.AF_INET
        self.port = port
        self.script = script
        self.record_path = record
        self.verbose = verbose
        self.new_key = secrets.token_hex(16)
        self.requests = []
        self._lock = threading.Lock()
        self._answer = dict(answer or {})
        self._routes = dict(routes or {})
        self.tls_context = None
        if tls_cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls_cert, tls_key)
            self.tls_context = ctx
        self._server = None
        self._thread = None

    @property
    def base_url(self):
        scheme = "https" if self.tls_context else "http"
        host = "[%s]" % self.url_host if ":" in self.url_host else self.url_host
        return "%s://%s:%d" % (scheme, host, self.port)

    @property
    def url(self):
        return self.base_url + CHECK_PATH

    def set_answer(self, answer=None, routes=None):
        with self._lock:
            self._answer = dict(answer or {})
            self._routes = dict(routes or {})

    def _answer_for(self, path):
        with self._lock:
            answer, routes = self._answer, self._routes
        if self.script:
            with open(self.script, encoding="utf-8") as f:
                script = json.load(f)
            if "routes" in script:
                answer, routes = {}, script["routes"]
            else:
                answer, routes = script, {}
        if path in routes:
            return routes[path]
        if path == CHECK_PATH:
            return answer
        return None

    def _record(self, entry):
        entry["time"] = time.time()
        with self._lock:
            self.requests.append(entry)
            if self.record_path:
                with open(self.record_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    def start(self):
        self._server = _Server((self.bind, self.port), _Handler, self, self.family)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def _parse_args(argv):
    p = argparse.ArgumentParser(description="Tolvane local development gateway")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--record")
    p.add_argument("--script")
    p.add_argument("--code", type=int)
    p.add_argument("--data")
    p.add_argument("--status", type=int)
    p.add_argument("--delay", type=float)
    p.add_argument("--redirect")
    p.add_argument("--raw-body")
    p.add_argument("--content-type")
    p.add_argument("--encoding", choices=["gzip", "deflate"])
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    return args


def main(argv=None):
    args = _parse_args(sys.argv[1:] if argv is None else argv)
    answer = {}
    for name in ("code", "data", "status", "delay", "redirect", "content_type", "encoding"):
        value = getattr(args, name)
        if value is not None:
            answer[name] = value
    if args.raw_body is not None:
        answer["body"] = args.raw_body
    try:
        gateway = FakeGateway(answer=answer, script=args.script, record=args.record,
                              host=args.host, port=args.port, tls_cert=args.tls_cert,
                              tls_key=args.tls_key, verbose=args.verbose)
        gateway.start()
    except (ValueError, OSError, ssl.SSLError) as e:
        print("fake_gateway: %s" % e, file=sys.stderr)
        return 2

    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    print(gateway.url, flush=True)
    while not done.wait(0.2):
        pass
    gateway.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
