"""Headless Chromium driven over the DevTools protocol, for tests of pages.

The browser runs in a session of its own with a fresh profile, and talks over a pair of
pipes (--remote-debugging-pipe: it reads commands on its descriptor 3 and writes
answers and events on 4, each message one JSON text ended by a NUL byte), so no port is
opened. `close()` ends it and every process it started (renderers, zygote), found by
its session, and waits until they are gone.

    with Chromium(profile_dir, trusted_spki=[hash]) as browser:
        page = browser.open(url)
        page.wait_until("document.querySelectorAll('tr').length == 4", 30)
        errors = page.console_errors()

`page.record_transfers()` makes the page note every response it loads, with its size
on the wire, in `page.transfers`.
"""

import base64
import fcntl
import json
import os
import queue
import shutil
import signal
import subprocess
import threading
import time

CHROMIUM_NAMES = ("chromium", "chromium-browser", "google-chrome")


def find_chromium():
    for name in CHROMIUM_NAMES:
        path = shutil.which(name)
        if path:
            return path
    return None


def spki_hash(certificate_path):
    """The base64 SHA-256 of a certificate's public key, as --ignore-certificate-errors-spki-list
    takes it: the browser then accepts that one server key and no other."""
    key = subprocess.run(["openssl", "x509", "-in", certificate_path, "-pubkey", "-noout"],
                         check=True, capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=key,
                         check=True, capture_output=True).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der,
                            check=True, capture_output=True).stdout
    return base64.b64encode(digest).decode()


def session_processes(sid):
    """The pids of every live process in session `sid` (a zombie is dead already; its
    parent reaps it)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(int(entry))
    return found


def end_session(sid, seconds=10):
    """SIGKILLs every process of session `sid` until none is left; True when none is."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        pids = session_processes(sid)
        if not pids:
            return True
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
    return not session_processes(sid)


class ProtocolError(RuntimeError):
    pass


class Chromium:
    def __init__(self, profile_dir, trusted_spki=(), width=1280, height=900, executable=None):
        executable = executable or find_chromium()
        if executable is None:
            raise RuntimeError("no chromium found (scripts/install-deps.sh installs Debian's chromium)")
        self.width = width
        self.height = height
        to_browser_read, to_browser_write = os.pipe()
        from_browser_read, from_browser_write = os.pipe()
        # The browser wants the pipe on its descriptors 3 and 4; bash puts them there (dash
        # takes single digits only), from numbers high enough that the renumbering cannot
        # overwrite one with the other.
        child_read = fcntl.fcntl(to_browser_read, fcntl.F_DUPFD_CLOEXEC, 10)
        child_write = fcntl.fcntl(from_browser_write, fcntl.F_DUPFD_CLOEXEC, 10)
        for fd in (to_browser_read, from_browser_write):
            os.close(fd)
        arguments = [executable, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--no-default-browser-check", "--disable-extensions", "--disable-sync",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-default-apps", "--metrics-recording-only", "--mute-audio",
                     "--remote-debugging-pipe", "--user-data-dir=" + profile_dir,
                     "--window-size=%d,%d" % (width, height)]
        if trusted_spki:
            arguments.append("--ignore-certificate-errors-spki-list=" + ",".join(trusted_spki))
        arguments.append("about:blank")
        script = 'exec "$@" 3<&%d 4>&%d %d<&- %d>&-' % (child_read, child_write, child_read, child_write)
        self.process = subprocess.Popen(["bash", "-c", script, "bash", *arguments], pass_fds=(child_read, child_write),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(child_read)
        os.close(child_write)
        self._out = os.fdopen(to_browser_write, "wb", buffering=0)
        self._in = os.fdopen(from_browser_read, "rb", buffering=0)
        self._ids = iter(range(1, 1 << 30))
        self._answers = {}
        self._answered = threading.Condition()
        self.events = queue.Queue()
        self._reader = threading.Thread(target=self._read_messages, daemon=True)
        self._reader.start()

    def _read_messages(self):
        pending = b""
        while True:
            try:
                chunk = self._in.read(65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self._answered:
                    self._answers[None] = "closed"
                    self._answered.notify_all()
                return
            pending += chunk
            while b"\0" in pending:
                text, pending = pending.split(b"\0", 1)
                message = json.loads(text)
                if "id" in message:
                    with self._answered:
                        self._answers[message["id"]] = message
                        self._answered.notify_all()
                else:
                    self.events.put(message)

    def call(self, method, params=None, session=None, timeout=30):
        number = next(self._ids)
        message = {"id": number, "method": method, "params": params or {}}
        if session is not None:
            message["sessionId"] = session
        self._out.write(json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        with self._answered:
            while number not in self._answers:
                if None in self._answers:
                    raise ProtocolError("the browser closed its pipe during " + method)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ProtocolError("no answer to %s in %d s" % (method, timeout))
                self._answered.wait(left)
            answer = self._answers.pop(number)
        if "error" in answer:
            raise ProtocolError("%s: %s" % (method, answer["error"]))
        return answer.get("result", {})

    def open(self, url):
        """A new page at `url`, once its load event has fired."""
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, session)
        for domain in ("Page", "Runtime", "Log"):
            self.call(domain + ".enable", session=session)
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": self.width, "height": self.height, "deviceScaleFactor": 1, "mobile": False},
                  session=session)
        page.navigate(url)
        return page

    def close(self):
        try:
            if self.process.poll() is None:
                self.call("Browser.close", timeout=5)
                self.process.wait(timeout=5)
        except (ProtocolError, OSError, subprocess.TimeoutExpired):
            pass
        end_session(self.process.pid)
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for stream in (self._out, self._in):
            try:
                stream.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Page:
    def __init__(self, browser, session):
        self.browser = browser
        self.session = session
        self.errors = []
        self.loaded = 0
        self.transfers = []  # (url, bytes received) of each response, once record_transfers() ran
        self._urls = {}

    def call(self, method, params=None, timeout=30):
        return self.browser.call(method, params, session=self.session, timeout=timeout)

    def _take_events(self):
        while True:
            try:
                event = self.browser.events.get_nowait()
            except queue.Empty:
                return
            if event.get("sessionId") != self.session:
                continue
            method, params = event.get("method"), event.get("params", {})
            if method == "Page.loadEventFired":
                self.loaded += 1
            elif method == "Runtime.exceptionThrown":
                details = params.get("exceptionDetails", {})
                self.errors.append("exception: " + details.get("exception", {}).get("description", details.get("text", "")))
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                self.errors.append("console.%s: %s" % (params["type"], " ".join(
                    str(arg.get("value", arg.get("description", ""))) for arg in params.get("args", []))))
            elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
                entry = params["entry"]
                self.errors.append("log: %s %s" % (entry.get("text", ""), entry.get("url", "")))
            elif method == "Network.responseReceived":
                self._urls[params["requestId"]] = params["response"]["url"]
            elif method == "Network.loadingFinished":
                self.transfers.append((self._urls.pop(params["requestId"], ""), params.get("encodedDataLength", 0)))

    def navigate(self, url, timeout=30):
        self._take_events()
        before = self.loaded
        answer = self.call("Page.navigate", {"url": url})
        if answer.get("errorText"):
            raise ProtocolError("navigating to %s: %s" % (url, answer["errorText"]))
        deadline = time.monotonic() + timeout
        while self.loaded == before:
            if time.monotonic() > deadline:
                raise ProtocolError("%s did not load in %d s" % (url, timeout))
            time.sleep(0.05)
            self._take_events()

    def record_transfers(self):
        """From now on, notes each response the page loads in `transfers` (as the page's
        events are taken: by evaluate() and the calls that wait on the page)."""
        self.call("Network.enable")

    def evaluate(self, expression):
        """The value of a JavaScript expression (awaited when it is a promise)."""
        answer = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        self._take_events()
        if "exceptionDetails" in answer:
            raise ProtocolError("%s: %s" % (expression, answer["exceptionDetails"].get("exception", {})
                                            .get("description", answer["exceptionDetails"].get("text"))))
        return answer["result"].get("value")

    def wait_until(self, expression, timeout, poll=0.2):
        """Waits until `expression` is truthy in the page; returns its value, or raises."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("after %d s still false in the page: %s" % (timeout, expression))
            time.sleep(poll)

    def console_errors(self):
        self._take_events()
        return list(self.errors)

    def screenshot(self, path):
        """A PNG of the whole page, as tall as its content."""
        metrics = self.call("Page.getLayoutMetrics")
        height = int(metrics.get("cssContentSize", metrics.get("contentSize"))["height"])
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": self.browser.width, "height": max(height, 200), "deviceScaleFactor": 1, "mobile": False})
        time.sleep(0.4)  # the page redraws on a resize, a little after it
        data = self.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": self.browser.width, "height": self.browser.height, "deviceScaleFactor": 1, "mobile": False})
