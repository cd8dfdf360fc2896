#!/usr/bin/env python3
"""Local stand-in of the Wyrlhaven service, its OAuth identity provider and the
GitHub releases API, so the wyrl collector can be exercised end to end without
a network. Standard library only. See README.md beside this file."""

import argparse
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from ds_http import Server  # noqa: E402
from ds_idp import IdpHandler  # noqa: E402
from ds_service import ServiceHandler  # noqa: E402
from ds_state import State  # noqa: E402

OPENSSL_CONFIG = """[req]
distinguished_name = dn
x509_extensions = v3
prompt = no
[dn]
CN = localhost
O = wyrl devservice
[v3]
subjectAltName = DNS:localhost,IP:127.0.0.1,IP:0:0:0:0:0:0:0:1
basicConstraints = critical,CA:TRUE
keyUsage = critical,digitalSignature,keyCertSign
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
"""


class App:
    def __init__(self, args, data_dir):
        self.data_dir = data_dir
        self.verbose = args.verbose
        self.client_id = args.client_id
        self.public_host = args.public_host
        self.state = State({
            "access_token_ttl": args.access_token_ttl,
            "default_email": args.default_email,
            "default_org_name": args.default_org_name,
        })
        self.service_url = ""
        self.idp_domain = ""
        self.cert_path = ""
        self._out = threading.Lock()

    def log(self, msg):
        with self._out:
            print(f"devservice: {msg}", file=sys.stderr, flush=True)

    def debug(self, msg):
        if self.verbose:
            self.log(msg)


def ensure_certificate(data_dir):
    """A self-signed certificate for localhost, made once per data directory."""
    tls = os.path.join(data_dir, "tls")
    os.makedirs(tls, exist_ok=True)
    cert = os.path.join(tls, "idp-cert.pem")
    key = os.path.join(tls, "idp-key.pem")
    if os.path.exists(cert) and os.path.exists(key):
        return cert, key
    conf = os.path.join(tls, "openssl.cnf")
    with open(conf, "w") as f:
        f.write(OPENSSL_CONFIG)
    argv = [
        "openssl", "req", "-x509", "-new", "-nodes",
        "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-keyout", key, "-out", cert, "-days", "825", "-config", conf,
    ]
    try:
        proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise SystemExit(f"devservice: cannot run openssl to make the TLS certificate: {e}")
    if proc.returncode != 0:
        raise SystemExit(f"devservice: openssl failed to make the TLS certificate:\n{proc.stderr}")
    os.chmod(key, 0o600)
    return cert, key


def parse_args(argv):
    p = argparse.ArgumentParser(description="Local stand-in of the Wyrlhaven service for wyrl tests.")
    p.add_argument("--port", type=int, default=4000, help="service port, plain HTTP (0 = any free port)")
    p.add_argument("--idp-port", type=int, default=4001, help="identity provider port, HTTPS (0 = any free port)")
    p.add_argument("--host", default="127.0.0.1", help="address to bind both listeners to")
    p.add_argument("--public-host", default="localhost", help="host name used in the URLs handed out")
    p.add_argument("--data", default=None, help="data directory (default: a new temporary directory)")
    p.add_argument("--client-id", default="wyrl-dev-client", help="OAuth client id the service names")
    p.add_argument("--default-email", default="dev@example.com", help="e-mail of the account logins approve as")
    p.add_argument("--default-org-name", default="Dev Org", help="organization name of the default account")
    p.add_argument("--access-token-ttl", type=int, default=3600, help="access-token lifetime in seconds")
    p.add_argument("--verbose", action="store_true", help="log every request on standard error")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    data_dir = os.path.abspath(args.data) if args.data else tempfile.mkdtemp(prefix="wyrl-devservice-")
    os.makedirs(data_dir, exist_ok=True)
    app = App(args, data_dir)
    cert, key = ensure_certificate(data_dir)
    app.cert_path = cert

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    try:
        service = Server((args.host, args.port), ServiceHandler, app, "service")
        idp = Server((args.host, args.idp_port), IdpHandler, app, "idp", ssl_context=ctx)
    except OSError as e:
        raise SystemExit(f"devservice: cannot listen: {e}")
    service_port = service.server_address[1]
    idp_port = idp.server_address[1]
    app.service_url = f"http://{args.public_host}:{service_port}"
    app.idp_domain = f"{args.public_host}:{idp_port}"

    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
               for s in (service, idp)]
    for t in threads:
        t.start()

    print(f"service: {app.service_url}")
    print(f"idp: https://{app.idp_domain}")
    print(f"github-api: {app.service_url}/github")
    print(f"data: {data_dir}")
    print(f"cert: {cert}")
    print("ready", flush=True)

    while not stop.wait(0.5):
        pass
    for s in (service, idp):
        s.shutdown()
        s.server_close()
    app.log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
