#!/usr/bin/python3
"""A stand-in for the central server, for tests and the demo.

Serves HTTPS (HTTP/1.1 with keep-alive, every connection on one event loop) on the
agent's REST paths, answers every POST with a chosen status and records each one in
STATE_DIR/posts.jsonl as one JSON line: {"path", "body", "connection", "status",
"content_type", "time"}.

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
  STATE_DIR/delay         when present, the seconds it waits before it answers a post
                          on a known path, overriding --delay (read on every request)
For a server that is away, end it and start it again with --port of its last run and
the same --state-dir: it keeps its CA and appends to posts.jsonl.

Copy ca.crt (and client.crt and client.key for mutual TLS) into the agent's
client directory, ROOT/zandrel/, to make the agent trust it.

On the same address it serves a page of the job, for a browser:
  GET /                     the page (tools/job_view/static/), which loads
  GET /view/state.json      what the page shows: every task in short and the detail of
                            one (?task=NAME; the task heard from last without it); with
                            &since=VERSION only what changed after that answer (and
                            &graph=VERSION, the version of the wait-for graph held)
  GET /view/timeline.json   the rows of a task's trace timeline (?task=NAME, and
                            &from=RANK&to=RANK, &t0=SECONDS&t1=SECONDS, &buckets=N)
  GET /view/rank.json       everything known of one rank (?task=NAME&rank=RANK)
  GET /view/events          server-sent events: "change" with the version of every task
                            and of the list of tasks, whenever one changed (at most four
                            a second)
With --require-client-cert the page needs the client certificate too: the check is
made by TLS, before any request.

For the debugger's side (job_view/debugging.py):
  GET /view/launch.json     a VS Code launch.json that attaches to chosen ranks
  POST /view/release        lets chosen ranks go; only with --require-client-cert
  POST /view/stacks         takes the stacks of chosen ranks; the same
  GET /view/tree.json       the call tree of a task's ranks (?task=NAME)

The page's answers are made outside the lock that posts take (tools/job_view/model.py),
and it listens with a backlog of LISTEN_BACKLOG, so that the node masters of a large job,
which all connect at once when it starts, are accepted at once.
"""

import argparse
import asyncio
import collections
import concurrent.futures
import email.utils
import fcntl
import http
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
from job_view import timeline  # noqa: E402  (the path above is needed under python3 -I)
from job_view import debugging  # noqa: E402
from job_view.model import JobView, parse_json  # noqa: E402

AGENT_ROOT_URL = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/"
KNOWN_PATHS = {AGENT_ROOT_URL + name + "/": name for name in ("rank_info", "group_info", "deadlock")}
IDLE_CONNECTION_SECONDS = 120
CERT_DAYS = "3650"
VIEW_FILES = {"/": ("index.html", "text/html; charset=utf-8"),
              "/view/view.js": ("view.js", "text/javascript; charset=utf-8"),
              "/view/attach.js": ("attach.js", "text/javascript; charset=utf-8"),
              "/view/call_tree.js": ("call_tree.js", "text/javascript; charset=utf-8"),
              "/view/view.css": ("view.css", "text/css; charset=utf-8")}
# The page loads nothing but its own files and data; the browser is told so too.
VIEW_POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
               "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
EVENT_KEEPALIVE_SECONDS = 15
EVENT_MIN_GAP_SECONDS = 0.25
# Connections waiting to be accepted: the kernel caps it at net.core.somaxconn (4096 on
# current kernels). Python's default of 5 drops the connections of a job's hundreds of node
# masters starting together, which then retry for longer than the agent's 5-second wait.
LISTEN_BACKLOG = 4096
MAX_HEADERS = 100
# Threads that make the view's answers (a large job's take a few tenths of a second).
READER_THREADS = 4
REASONS = {status.value: status.phrase for status in http.HTTPStatus}


class BadQuery(ValueError):
    pass


def query_number(query, name, kind, default=None):
    """The number `name` of a parsed query string, `default` when it is absent."""
    values = query.get(name)
    if not values:
        return default
    try:
        value = kind(values[0])
    except ValueError:
        raise BadQuery("%s must be a number" % name) from None
    if isinstance(value, float) and value != value or value in (float("inf"), float("-inf")):
        raise BadQuery("%s must be a finite number" % name)
    return value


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


# The groups for the key exchange, the first that this Python takes. Left to itself the
# server context agreed on P-384 with Python's clients, at 1.6 ms of processor time a
# handshake instead of 0.17 ms over X25519: the hundreds of node masters of a large job
# connecting at once then held up every post for a second. X25519 is what every client
# here offers first (the agent's libcurl, Python, Chromium); Debian's Python 3.11.2 cannot
# name it ("[EC: UNKNOWN_GROUP]") and takes P-256 (prime256v1), which every client offers
# too, at about the same cost.
KEY_EXCHANGE_GROUPS = ("X25519", "prime256v1")


def agree_on_key_exchange(context):
    """Sets the first of KEY_EXCHANGE_GROUPS that `context` takes; returns its name."""
    for group in KEY_EXCHANGE_GROUPS:
        try:
            context.set_ecdh_curve(group)
            return group
        except (ValueError, ssl.SSLError):
            continue
    return None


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


class Filer:
    """Files the posts into the job view after they were answered, in the order they came.

    The node masters of a large job post by the hundred a second, and each agent waits for
    its answer; the page can wait a little. So a post is recorded (posts.jsonl), answered and
    queued here, and the filing task runs on the same event loop as the connections, one
    post at a time between their turns. A read of the view (on a reader thread) first waits
    until every post queued before it is filed: a page, or a test, never misses a post that
    was answered."""

    def __init__(self, view):
        self._view = view
        self._queue = collections.deque()  # add_post's arguments
        self._changed = threading.Condition()  # guards the counts, for the reader threads
        self._queued = 0
        self._filed = 0
        self._wake = asyncio.Event()
        self.filed = asyncio.Event()  # set at the next post filed (and then made anew), for the events streams

    def put(self, *post):
        """Called on the event loop."""
        self._queue.append(post)
        with self._changed:
            self._queued += 1
        self._wake.set()

    def wait_filed(self):
        """Called on a reader thread."""
        with self._changed:
            queued = self._queued
            self._changed.wait_for(lambda: self._filed >= queued)

    async def run(self):
        while True:
            await self._wake.wait()
            self._wake.clear()
            while self._queue:
                post = self._queue.popleft()
                try:
                    self._view.add_post(*post)
                except Exception as error:  # the page may miss a post; the agent's answer may not
                    print("job view: post on connection %d not shown: %r" % (post[2], error), flush=True)
                with self._changed:
                    self._filed += 1
                    self._changed.notify_all()
                self.filed.set()
                self.filed = asyncio.Event()
                await asyncio.sleep(0)  # the connections' turn


def describe(name, body, data, error):
    """A short readable line for one post, whose body parsed into `data` (see
    job_view.model.parse_json; `error` says why it did not)."""
    if error is not None:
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


class NumberedTLS(ssl.SSLObject):
    """The TLS side of a connection: it numbers the connection as its handshake starts, and
    says why a handshake failed (the event loop would drop the reason)."""

    numbers = itertools.count(1)

    def do_handshake(self):
        if not hasattr(self, "number"):
            self.number = next(NumberedTLS.numbers)
        try:
            return super().do_handshake()
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            raise
        except (ssl.SSLError, OSError) as error:
            print("connection %d: TLS handshake failed: %s" % (self.number, error), flush=True)
            raise


class BadRequest(Exception):
    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status


class Request:
    """The request line and head of one HTTP/1.1 request."""

    def __init__(self, method, target, version, headers):
        self.method = method
        # A target starting with // would be taken for an address elsewhere.
        self.target = "/" + target.lstrip("/") if target.startswith("//") else target
        self.version = version
        self.headers = headers  # lower-case name -> value

    def keeps_alive(self):
        connection = self.headers.get("connection", "").lower()
        return connection == "keep-alive" if self.version == "HTTP/1.0" else connection != "close"


async def read_request(reader):
    """The next request of a connection, or None once the client closed it."""
    try:
        line = await reader.readline()
        if not line.endswith(b"\n"):
            return None
        words = line.decode("latin-1").split()
        if len(words) != 3:
            raise BadRequest(400, "Bad request syntax")
        if words[2] not in ("HTTP/1.0", "HTTP/1.1"):
            raise BadRequest(505, "HTTP version not supported")
        headers = {}
        for _ in range(MAX_HEADERS + 1):
            line = await reader.readline()
            if line in (b"\r\n", b"\n"):
                return Request(words[0], words[1], words[2], headers)
            if not line.endswith(b"\n"):
                return None
            name, colon, value = line.decode("latin-1").partition(":")
            if not colon or not name.strip():
                raise BadRequest(400, "Bad header line")
            headers[name.strip().lower()] = value.strip()
        raise BadRequest(431, "Too many headers")
    except ValueError:  # a line longer than the reader's limit
        raise BadRequest(431, "Line too long") from None


class Standin:
    """The stand-in's HTTPS side: the agent's paths and the job view's, every connection
    on one event loop; the view's answers are made on reader threads."""

    def __init__(self, state_dir, default_status, default_delay, client_certified):
        self.state_dir = state_dir
        self.default_status = default_status
        self.default_delay = default_delay
        # Every client's certificate is verified by TLS (--require-client-cert).
        self.client_certified = client_certified
        self.posts = PostLog(os.path.join(state_dir, "posts.jsonl"))
        self.view = JobView()
        self.filer = Filer(self.view)
        self.readers = concurrent.futures.ThreadPoolExecutor(max_workers=READER_THREADS, thread_name_prefix="reader")
        # Letting ranks go and taking their stacks wait for their servers: not on a reader.
        self.releasers = concurrent.futures.ThreadPoolExecutor(max_workers=2, thread_name_prefix="release")
        static = os.path.join(os.path.dirname(os.path.abspath(__file__)), "job_view", "static")
        self.view_files = {}
        for name, _ in VIEW_FILES.values():
            with open(os.path.join(static, name), "rb") as source:
                self.view_files[name] = source.read()

    async def connection(self, reader, writer):
        number = writer.get_extra_info("ssl_object").number
        host = writer.get_extra_info("peername")[0]
        try:
            while True:
                try:
                    async with asyncio.timeout(IDLE_CONNECTION_SECONDS):
                        request = await read_request(reader)
                except BadRequest as error:
                    self.reply(writer, error.status, "text/plain; charset=utf-8", (str(error) + "\n").encode(), close=True)
                    break
                if request is None:
                    break
                if request.headers.get("expect", "").lower() == "100-continue":
                    writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                if request.method == "POST":
                    keep = await self.post(request, reader, writer, number, host)
                elif request.method == "GET":
                    keep = await self.get(request, writer)
                else:
                    self.reply(writer, 501, "text/plain; charset=utf-8", b"not implemented\n", close=True)
                    keep = False
                await writer.drain()
                if not (keep and request.keeps_alive()):
                    break
        except (TimeoutError, ConnectionError, asyncio.IncompleteReadError):
            pass  # an idle connection, or a client that went away: ordinary here
        except Exception as error:
            print("connection from %s: %r" % (host, error), flush=True)
        finally:
            writer.close()

    def answer_status(self):
        try:
            with open(os.path.join(self.state_dir, "status")) as source:
                return int(source.read().strip())
        except (OSError, ValueError):
            return self.default_status

    def answer_delay(self):
        try:
            with open(os.path.join(self.state_dir, "delay")) as source:
                return max(0.0, float(source.read().strip()))
        except (OSError, ValueError):
            return self.default_delay

    async def post(self, request, reader, writer, number, host):
        length = request.headers.get("content-length", "")
        if not length.isdigit():
            self.reply(writer, 411, "text/plain; charset=utf-8", b"a post needs a Content-Length\n", close=True)
            return False
        if request.target in ("/view/release", "/view/stacks"):
            return await self.act(request, reader, writer, int(length))
        async with asyncio.timeout(IDLE_CONNECTION_SECONDS):
            body = (await reader.readexactly(int(length))).decode("utf-8", errors="replace")
        path = request.target
        name = KNOWN_PATHS.get(path)
        status = self.answer_status() if name is not None else 404
        self.posts.record({
            "path": path,
            "body": body,
            "connection": number,
            "status": status,
            "content_type": request.headers.get("content-type", ""),
            "time": time.time(),
        })
        # Parsed once, for the line printed and for the page.
        parsed = parse_json(body) if name else (None, None)
        print(describe(name, body, *parsed) if name else "POST %s  unknown path" % path, " -> %d" % status,
              flush=True)
        delay = self.answer_delay() if name is not None else 0
        if delay > 0:
            await asyncio.sleep(delay)  # a slow server: the body has arrived, the answer comes late
        # Answered first, filed into the job view after (see Filer).
        if status in (204, 304) or status < 200:
            self.reply(writer, status, None, b"")  # these answers carry no body
        else:
            answer = json.dumps({"code": status, "message": "ok" if 200 <= status < 300 else "refused"}).encode()
            self.reply(writer, status, "application/json", answer)
        self.filer.put(name, body, number, host, path, parsed)
        return True

    async def get(self, request, writer):
        path, _, query = request.target.partition("?")
        if path in VIEW_FILES:
            name, content_type = VIEW_FILES[path]
            self.reply(writer, 200, content_type, self.view_files[name], page=True)
        elif path == "/view/events":
            await self.send_events(writer)
            return False
        elif path == "/view/launch.json":
            loop = asyncio.get_running_loop()
            status, content_type, data, headers = await loop.run_in_executor(self.readers, self.launch_json, query)
            self.reply(writer, status, content_type, data, page=True, headers=headers)
        elif path in ("/view/state.json", "/view/timeline.json", "/view/rank.json", "/view/tree.json"):
            loop = asyncio.get_running_loop()
            status, data = await loop.run_in_executor(self.readers, self.read_view, path,
                                                      urllib.parse.parse_qs(query))
            self.reply(writer, status, "application/json" if status != 400 else "text/plain; charset=utf-8",
                       data, page=True)
        else:
            self.reply(writer, 404, "text/plain; charset=utf-8", b"not found\n", page=True)
        return True

    def read_view(self, path, query):
        """(status, answer) of one of the view's JSON paths; on a reader thread."""
        task = query.get("task", [None])[0]
        view = self.view
        try:
            self.filer.wait_filed()
            if path == "/view/state.json":
                value = view.snapshot(task, query_number(query, "since", int), query_number(query, "graph", int))
            elif path == "/view/timeline.json":
                first, last = query_number(query, "from", int), query_number(query, "to", int)
                start, end = query_number(query, "t0", float), query_number(query, "t1", float)
                value = view.timeline(task, None if first is None or last is None else (first, last),
                                      None if start is None or end is None else (start, end),
                                      query_number(query, "buckets", int, timeline.DEFAULT_BUCKETS))
            elif path == "/view/tree.json":
                value = view.call_tree(task)
            else:
                value = view.rank(task, query.get("rank", [""])[0])
        except BadQuery as error:
            return 400, (str(error) + "\n").encode()
        if value is None:  # a task or rank not known
            return 404, b"null"
        return 200, json.dumps(value, separators=(",", ":")).encode()

    # --- the debugger's side (job_view/debugging.py) ---

    def launch_json(self, query):
        self.filer.wait_filed()
        return debugging.launch_json(self.view, query)

    async def act(self, request, reader, writer, length):
        """POST /view/release and /view/stacks: they wait for the ranks' servers."""
        if length > debugging.MAX_RELEASE_BODY:
            self.reply(writer, 413, "text/plain; charset=utf-8", b"too long\n", close=True)
            return False
        async with asyncio.timeout(IDLE_CONNECTION_SECONDS):
            body = await reader.readexactly(length)
        certified = self.client_certified and bool(writer.get_extra_info("ssl_object").getpeercert())
        headers = request.headers

        route = debugging.release if request.target == "/view/release" else debugging.stacks

        def act():
            self.filer.wait_filed()
            return route(self.view, body, headers.get("content-type"), headers.get("origin"), headers.get("host"),
                         certified)
        status, content_type, data, extra = await asyncio.get_running_loop().run_in_executor(self.releasers, act)
        self.reply(writer, status, content_type, data, page=True, headers=extra)
        return True

    def reply(self, writer, status, content_type, data, page=False, close=False, length=True, headers=()):
        """Writes an answer: `page` adds the headers of the job view's answers, `close` says
        the connection ends after it, `length` False leaves the length open (a stream),
        `headers` are more (name, value) pairs."""
        head = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "")), "Server: velmar-standin/1",
                "Date: " + email.utils.formatdate(usegmt=True)]
        if content_type is not None:
            head.append("Content-Type: " + content_type)
        head += ["%s: %s" % header for header in headers]
        if length:
            head.append("Content-Length: %d" % len(data))
        if page:
            head += ["Cache-Control: no-store", "Content-Security-Policy: " + VIEW_POLICY,
                     "X-Content-Type-Options: nosniff"]
        if close:
            head.append("Connection: close")
        writer.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + data)

    async def send_events(self, writer):
        """Tells the page of every change until it goes away: one event with the current
        versions at once, then one for each change, bursts of posts coalesced."""
        self.reply(writer, 200, "text/event-stream", b"", close=True, length=False)
        sent = None
        while not writer.is_closing():
            current = self.view.versions()
            if current != sent:
                writer.write(b"event: change\ndata: %s\n\n" % json.dumps(current).encode())
                sent = current
                await writer.drain()
                await asyncio.sleep(EVENT_MIN_GAP_SECONDS)
                continue
            filed = self.filer.filed  # taken with no await since the versions were read: no post slips between
            try:
                async with asyncio.timeout(EVENT_KEEPALIVE_SECONDS):
                    await filed.wait()
            except TimeoutError:
                writer.write(b": waiting\n\n")
                await writer.drain()


async def serve(args, context, state_dir, ca_dir, group):
    standin = Standin(state_dir, args.status, args.delay, args.require_client_cert)
    filing = asyncio.create_task(standin.filer.run())
    server = await asyncio.start_server(
        standin.connection, args.host, args.port, ssl=context, backlog=LISTEN_BACKLOG,
        ssl_handshake_timeout=IDLE_CONNECTION_SECONDS,
        family=socket.AF_INET6 if ":" in args.host else socket.AF_INET)
    port = server.sockets[0].getsockname()[1]
    write_atomically(os.path.join(state_dir, "port"), "%d\n" % port)
    address = "[%s]" % args.host if ":" in args.host else args.host
    print("velmar stand-in listening on https://%s:%d (CA %s, key exchange over %s)"
          % (address, port, os.path.join(ca_dir, "ca.crt"), group or "OpenSSL's default groups"), flush=True)
    print("job view: https://%s:%d/" % (address, port), flush=True)
    async with server:
        await asyncio.gather(server.serve_forever(), filing)


def main():
    parser = argparse.ArgumentParser(description="Stand-in central server for the agent.")
    parser.add_argument("--state-dir", required=True, help="where certificates, port and posts are kept")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=0, help="port to listen on; 0 picks a free one")
    parser.add_argument("--status", type=int, default=200, help="HTTP status of every answer")
    parser.add_argument("--delay", type=float, default=0, help="seconds to wait before answering each post")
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
    group = agree_on_key_exchange(context)
    if args.require_client_cert:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(os.path.join(ca_dir, "ca.crt"))

    context.sslobject_class = NumberedTLS
    try:
        asyncio.run(serve(args, context, state_dir, ca_dir, group))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
