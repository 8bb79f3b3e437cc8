#!/usr/bin/python3
"""A throw-away certificate authority for tests, made with the openssl command.

Command line
------------
    python3 testca.py [OUTDIR] [--host NAME ...]

Creates in OUTDIR (default: a new temporary directory) the CA certificate
ca.pem and its key ca.key, and for each --host NAME (default 127.0.0.1) a
server certificate NAME.pem with its key NAME.key, signed by the CA and valid
for NAME only (an IP address entry when NAME is an IP address, a DNS name
entry otherwise).  Certificates are EC P-256 and valid for three days.
Prints one JSON object on standard output:

    {"dir": OUTDIR, "ca": ".../ca.pem",
     "certs": {"127.0.0.1": {"cert": ".../127.0.0.1.pem", "key": ".../127.0.0.1.key"}}}

A server presenting the certificate of one name to a client that asked for
another (say "wrong.invalid" for 127.0.0.1) tests host-name verification.

Module use
----------
    from testca import TestCA
    ca = TestCA(directory)           # directory=None: a new temporary one
    cert, key = ca.issue("localhost")
    ca.ca_cert                       # path of the CA certificate (PEM)
"""

import argparse
import ipaddress
import json
import os
import re
import secrets
import subprocess
import sys
import tempfile

_CA_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Tolvane Test CA
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
"""

_SERVER_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = {name}
"""

_SERVER_EXTENSIONS = """\
[v3_server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = {san}
"""

_EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def _openssl(*args):
    result = subprocess.run(["openssl", *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], result.stderr.strip()))


def _write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class TestCA:
    __test__ = False  # not a test class, whatever a runner thinks

    def __init__(self, directory=None):
        self.dir = directory or tempfile.mkdtemp(prefix="tolvane-ca-")
        os.makedirs(self.dir, exist_ok=True)
        self.ca_cert = os.path.join(self.dir, "ca.pem")
        self.ca_key = os.path.join(self.dir, "ca.key")
        config = os.path.join(self.dir, "ca.cnf")
        _write(config, _CA_CONFIG)
        _openssl("req", "-x509", "-config", config, "-extensions", "v3_ca", *_EC,
                 "-keyout", self.ca_key, "-out", self.ca_cert, "-days", "3")

    def issue(self, name):
        """Makes a certificate and key for host NAME; returns their paths."""
        stem = os.path.join(self.dir, re.sub(r"[^A-Za-z0-9.-]", "_", name))
        try:
            ipaddress.ip_address(name)
            san = "IP:" + name
        except ValueError:
            san = "DNS:" + name
        config, extensions = stem + ".cnf", stem + ".ext"
        _write(config, _SERVER_CONFIG.format(name=name))
        _write(extensions, _SERVER_EXTENSIONS.format(san=san))
        cert, key, csr = stem + ".pem", stem + ".key", stem + ".csr"
        _openssl("req", "-new", "-config", config, *_EC, "-keyout", key, "-out", csr)
        _openssl("x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", self.ca_key,
                 "-set_serial", str(secrets.randbits(63)), "-days", "3",
                 "-extfile", extensions, "-extensions", "v3_server", "-out", cert)
        return cert, key


def main(argv=None):
    p = argparse.ArgumentParser(description="Make a test CA and server certificates")
    p.add_argument("outdir", nargs="?")
    p.add_argument("--host", action="append", dest="hosts")
    args = p.parse_args(sys.argv[1:] if argv is None else argv)
    try:
        ca = TestCA(args.outdir)
        certs = {}
        for name in args.hosts or ["127.0.0.1"]:
            cert, key = ca.issue(name)
            certs[name] = {"cert": cert, "key": key}
    except (RuntimeError, OSError) as e:
        print("testca: %s" % e, file=sys.stderr)
        return 1
    print(json.dumps({"dir": ca.dir, "ca": ca.ca_cert, "certs": certs}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
