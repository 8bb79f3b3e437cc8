#!/usr/bin/python3
"""A stand-in for a public-address echo service, on loopback.

    bench/echo_server.py ADDRESS TEXT

Listens on ADDRESS (127.0.0.1 or ::1) at a free port, prints that port on one
line, then answers every GET with status 200 and TEXT as text/plain until
SIGTERM.  Runs as a process of its own so that the measuring client does not
share an interpreter with it.
"""
import http.server
import signal
import socket
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = self.server.text
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    address, text = sys.argv[1], sys.argv[2]
    Server.address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
    server = Server((address, 0), Handler)
    server.text = text.encode()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
