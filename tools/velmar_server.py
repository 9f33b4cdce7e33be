#!/usr/bin/env python3
"""A stand-in for the central server, for tests and the demo.

Serves HTTPS (HTTP/1.1 with keep-alive) on the agent's REST paths, answers every
POST with a chosen status and records each one in STATE_DIR/posts.jsonl as one
JSON line: {"path", "body", "connection", "status", "content_type", "time"}.

It makes its own certificates with the openssl command line tool:
  ca.crt, ca.key          a CA (kept in --ca-dir when given, else in STATE_DIR),
                          reused when present
  server.crt, server.key  the server's certificate, signed by the CA, with
                          --cert-host as its subject alternative name
  client.crt, client.key  a client certificate signed by the CA, for mutual TLS

Files it writes for its callers:
  STATE_DIR/port          the port it listens on, written once it listens
  STATE_DIR/posts.jsonl   the posts, one line each, flushed at once
Files it reads:
  STATE_DIR/status        when present, a number that overrides --status (read
                          on every request, so the answer can change at run time)

Copy ca.crt (and client.crt and client.key for mutual TLS) into the agent's
client directory, ROOT/zandrel/, to make the agent trust it.

On the same address it serves a page of the job, for a browser:
  GET /                   the page (tools/job_view/static/), which loads
  GET /view/state.json    what the page shows: every task in short and the detail of
                          one (?task=NAME; the task heard from last without it)
  GET /view/events        server-sent events: "change" with a new version number
                          whenever a post arrived (at most four a second)
With --require-client-cert the page needs the client certificate too: the check is
made by TLS, before any request.

For the debugger's side (job_view/debugging.py):
  GET /view/launch.json   a VS Code launch.json that attaches to chosen ranks
  POST /view/release      lets chosen ranks go; only with --require-client-cert
"""

import argparse
import fcntl
import http.server
import ipaddress
import itertools
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from job_view import debugging  # noqa: E402
from job_view.model import JobView  # noqa: E402  (the path above is needed under python3 -I)

AGENT_ROOT_URL = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/"
KNOWN_PATHS = {AGENT_ROOT_URL + name + "/": name for name in ("rank_info", "group_info", "deadlock")}
IDLE_CONNECTION_SECONDS = 120
CERT_DAYS = "3650"
VIEW_FILES = {"/": ("index.html", "text/html; charset=utf-8"),
              "/view/view.js": ("view.js", "text/javascript; charset=utf-8"),
              "/view/attach.js": ("attach.js", "text/javascript; charset=utf-8"),
              "/view/view.css": ("view.css", "text/css; charset=utf-8")}
# The page loads nothing but its own files and data; the browser is told so too.
VIEW_POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
               "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
EVENT_KEEPALIVE_SECONDS = 15
EVENT_MIN_GAP_SECONDS = 0.25


def run_openssl(*args):
    result = subprocess.run(["openssl", *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit("openssl %s failed: %s" % (args[0], result.stderr.strip()))


def write_atomically(path, text, mode=0o644):
    directory = os.path.dirname(path) or "."
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=".tmp-")
    try:
        with os.fdopen(fd, "w") as out:
            out.write(text)
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def san_entry(host):
    try:
        ipaddress.ip_address(host)
        return "IP:" + host
    except ValueError:
        return "DNS:" + host


def make_certificate(cert, key, subject, extensions, ca_dir=None):
    """Makes a new EC key and its certificate: self-signed without `ca_dir`, else
    signed by the CA there. Both files replace older ones at once."""
    with tempfile.TemporaryDirectory(dir=os.path.dirname(cert)) as scratch:
        config = os.path.join(scratch, "openssl.cnf")
        with open(config, "w") as out:
            # A configuration of its own, so that the system's defaults add nothing.
            out.write("[req]\ndistinguished_name = dn\nprompt = no\n[dn]\n[extensions]\n")
            out.write("\n".join(extensions) + "\n")
        new_key = os.path.join(scratch, "new.key")
        new_cert = os.path.join(scratch, "new.crt")
        # EC keys are made in milliseconds, which keeps the tests' start-up short.
        args = ["req", "-x509", "-config", config, "-extensions", "extensions",
                "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", new_key, "-out", new_cert, "-subj", subject,
                "-days", CERT_DAYS, "-sha256", "-set_serial", str(int.from_bytes(os.urandom(8), "big") >> 1)]
        if ca_dir is not None:
            args += ["-CA", os.path.join(ca_dir, "ca.crt"), "-CAkey", os.path.join(ca_dir, "ca.key")]
        run_openssl(*args)
        os.chmod(new_key, 0o600)
        os.replace(new_key, key)
        os.replace(new_cert, cert)


def ensure_ca(ca_dir):
    """Returns True when the CA was made now, False when it was already there."""
    os.makedirs(ca_dir, exist_ok=True)
    # Servers that share a CA directory may start together: one makes the CA.
    with open(os.path.join(ca_dir, ".ca.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        cert = os.path.join(ca_dir, "ca.crt")
        key = os.path.join(ca_dir, "ca.key")
        if os.path.exists(cert) and os.path.exists(key):
            return False
        make_certificate(cert, key, "/CN=velmar stand-in CA %s" % os.urandom(4).hex(),
                         ["basicConstraints = critical,CA:TRUE",
                          "keyUsage = critical,keyCertSign,cRLSign",
                          "subjectKeyIdentifier = hash"])
        return True


def leaf_extensions(usage):
    return ["basicConstraints = critical,CA:FALSE",
            "keyUsage = critical,digitalSignature,keyEncipherment",
            "extendedKeyUsage = " + usage,
            "subjectKeyIdentifier = hash",
            "authorityKeyIdentifier = keyid:always"]


def ensure_certificates(state_dir, ca_dir, cert_host):
    new_ca = ensure_ca(ca_dir)
    # The server's certificate is made anew on every start, since --cert-host may
    # differ from the last run.
    make_certificate(os.path.join(state_dir, "server.crt"), os.path.join(state_dir, "server.key"),
                     "/CN=" + cert_host,
                     leaf_extensions("serverAuth") + ["subjectAltName = " + san_entry(cert_host)], ca_dir)
    client_cert = os.path.join(state_dir, "client.crt")
    client_key = os.path.join(state_dir, "client.key")
    if new_ca or not (os.path.exists(client_cert) and os.path.exists(client_key)):
        make_certificate(client_cert, client_key, "/CN=agent", leaf_extensions("clientAuth"), ca_dir)


class PostLog:
    """posts.jsonl, written by every connection thread."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8")

    def record(self, entry):
        line = json.dumps(entry) + "\n"
        with self._lock:
            self._file.write(line)
            self._file.flush()


def describe(name, body):
    """A short readable line for one post."""
    try:
        data = json.loads(body)
    except (ValueError, RecursionError):
        return "POST %s  %d bytes, not JSON" % (name, len(body))
    if name == "rank_info" and isinstance(data, dict) and isinstance(data.get("rank_info_list"), list):
        parts = []
        for record in data["rank_info_list"]:
            if isinstance(record, dict):
                parts.append("rank %s port %s status %s%s" % (
                    record.get("rank"), record.get("port"), record.get("status"),
                    "  msg %s" % record["msg"] if record.get("msg") else ""))
        return "POST rank_info  " + ("; ".join(parts) if parts else "no records")
    if name == "group_info" and isinstance(data, dict):
        records = data.get("group_info_list")
        count = len(records) if isinstance(records, list) else 0
        return "POST group_info  task %s, %d records" % (data.get("task_name"), count)
    if name == "deadlock" and isinstance(data, list):
        return "POST deadlock  %d records" % len(data)
    return "POST %s  %d bytes" % (name, len(body))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = IDLE_CONNECTION_SECONDS
    server_version = "velmar-standin/1"

    def setup(self):
        self.connection_id = self.server.next_connection_id()
        self.handshake_failed = False
        try:
            self.request.settimeout(self.timeout)
            self.request.do_handshake()
        except (ssl.SSLError, OSError) as error:
            self.handshake_failed = True
            print("connection %d: TLS handshake failed: %s" % (self.connection_id, error), flush=True)
        super().setup()

    def handle(self):
        if not self.handshake_failed:
            super().handle()

    def answer_status(self):
        try:
            with open(os.path.join(self.server.state_dir, "status")) as source:
                return int(source.read().strip())
        except (OSError, ValueError):
            return self.server.default_status

    def do_POST(self):
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit():
            self.send_error(411)
            return
        if self.path == "/view/release":
            self.release(int(length))
            return
        raw = self.rfile.read(int(length))
        body = raw.decode("utf-8", errors="replace")
        name = KNOWN_PATHS.get(self.path)
        status = self.answer_status() if name is not None else 404
        self.server.posts.record({
            "path": self.path,
            "body": body,
            "connection": self.connection_id,
            "status": status,
            "content_type": self.headers.get("Content-Type", ""),
            "time": time.time(),
        })
        print(describe(name, body) if name else "POST %s  unknown path" % self.path,
              " -> %d" % status, flush=True)
        try:
            self.server.view.add_post(name, body, self.connection_id, self.client_address[0], self.path)
        except Exception as error:  # the page may miss a post; the agent's answer may not
            print("job view: post on connection %d not shown: %r" % (self.connection_id, error), flush=True)
        self.send_response(status)
        # These answers carry no body; one would corrupt the kept-alive connection.
        if status in (204, 304) or status < 200:
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        answer = json.dumps({"code": status, "message": "ok" if 200 <= status < 300 else "refused"}).encode()
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path in VIEW_FILES:
            name, content_type = VIEW_FILES[path]
            self.send_body(200, content_type, self.server.view_files[name])
        elif path == "/view/state.json":
            task = urllib.parse.parse_qs(query).get("task", [None])[0]
            self.send_body(200, "application/json", json.dumps(self.server.view.snapshot(task)).encode())
        elif path == "/view/events":
            self.send_events()
        elif path == "/view/launch.json":
            self.send_body(*debugging.launch_json(self.server.view, query))
        else:
            self.send_body(404, "text/plain; charset=utf-8", b"not found\n")

    # --- the debugger's side (job_view/debugging.py) ---

    def release(self, length):
        if length > debugging.MAX_RELEASE_BODY:
            self.send_body(413, "text/plain; charset=utf-8", b"too long\n")
            self.close_connection = True
            return
        body = self.rfile.read(length)
        # The handshake verified the certificate of every client, or of none.
        certified = self.server.context.verify_mode == ssl.CERT_REQUIRED and bool(self.request.getpeercert())
        self.send_body(*debugging.release(self.server.view, body, self.headers.get("Content-Type"),
                                          self.headers.get("Origin"), self.headers.get("Host"), certified))

    def send_body(self, status, content_type, data, extra_headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in extra_headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Security-Policy", VIEW_POLICY)
        self.send_header("X-Content-Type-Options", "nosniff")
        self.end_headers()
        self.wfile.write(data)

    def send_events(self):
        """Tells the page of every change until it goes away: one event with the
        current version at once, then one per change, bursts of posts coalesced."""
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Connection", "close")
        self.end_headers()
        view = self.server.view
        sent = None
        try:
            while True:
                current = view.version if sent is None else view.wait_for_change(sent, EVENT_KEEPALIVE_SECONDS)
                if current != sent:
                    self.wfile.write(b"event: change\ndata: %d\n\n" % current)
                    sent = current
                    time.sleep(EVENT_MIN_GAP_SECONDS)
                else:
                    self.wfile.write(b": waiting\n\n")
        except OSError:  # the page closed, or the socket timed out (ssl.SSLError is an OSError)
            pass

    def log_message(self, format, *args):
        pass  # one line per post is printed by do_POST


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, host, port, context, state_dir, default_status):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.context = context
        self.state_dir = state_dir
        self.default_status = default_status
        self.posts = PostLog(os.path.join(state_dir, "posts.jsonl"))
        self.view = JobView()
        static = os.path.join(os.path.dirname(os.path.abspath(__file__)), "job_view", "static")
        self.view_files = {}
        for name, _ in VIEW_FILES.values():
            with open(os.path.join(static, name), "rb") as source:
                self.view_files[name] = source.read()
        self._ids = itertools.count(1)
        self._ids_lock = threading.Lock()
        super().__init__((host, port), Handler)

    def handle_error(self, request, client_address):
        # A client that drops its connection is ordinary here; one line, no traceback.
        print("connection from %s: %s" % (client_address[0], sys.exc_info()[1]), flush=True)

    def next_connection_id(self):
        with self._ids_lock:
            return next(self._ids)

    def get_request(self):
        # The handshake runs in the connection's own thread (Handler.setup), so that
        # a client that never completes it cannot hold up the accepting loop.
        connection, address = self.socket.accept()
        return self.context.wrap_socket(connection, server_side=True, do_handshake_on_connect=False), address


def main():
    parser = argparse.ArgumentParser(description="Stand-in central server for the agent.")
    parser.add_argument("--state-dir", required=True, help="where certificates, port and posts are kept")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=0, help="port to listen on; 0 picks a free one")
    parser.add_argument("--status", type=int, default=200, help="HTTP status of every answer")
    parser.add_argument("--require-client-cert", action="store_true",
                        help="refuse clients without a certificate signed by the CA")
    parser.add_argument("--cert-host", default="127.0.0.1",
                        help="IP address or DNS name in the server certificate")
    parser.add_argument("--ca-dir", help="directory of the CA (ca.crt, ca.key) to use or make")
    args = parser.parse_args()

    state_dir = os.path.abspath(args.state_dir)
    os.makedirs(state_dir, exist_ok=True)
    ca_dir = os.path.abspath(args.ca_dir) if args.ca_dir else state_dir
    ensure_certificates(state_dir, ca_dir, args.cert_host)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(os.path.join(state_dir, "server.crt"), os.path.join(state_dir, "server.key"))
    if args.require_client_cert:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(os.path.join(ca_dir, "ca.crt"))

    server = Server(args.host, args.port, context, state_dir, args.status)
    port = server.server_address[1]
    write_atomically(os.path.join(state_dir, "port"), "%d\n" % port)
    print("velmar stand-in listening on https://%s:%d (CA %s)" % (
        "[%s]" % args.host if ":" in args.host else args.host, port, os.path.join(ca_dir, "ca.crt")), flush=True)
    print("job view: https://%s:%d/" % ("[%s]" % args.host if ":" in args.host else args.host, port), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
