"""Shared fixtures: the local service double (tests/service/server.py) run as a child process."""

import base64
import json
import os
import pathlib
import re
import select
import signal
import subprocess
import sys
import threading
import time
import traceback
import urllib.error
import urllib.request

import pytest

SERVER = pathlib.Path(__file__).resolve().parents[1] / "service" / "server.py"


OWN_KEY = object()  # manage(): send the double's own project key
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

# Under AddressSanitizer freed memory waits in its quarantine, so resident memory tells nothing of
# leaks there; the memory checks stand aside (threads and descriptors still count).
RESIDENT_MEMORY_TELLS = "libclang_rt.asan" not in os.environ.get("LD_PRELOAD", "")


def resident_bytes():
    """The resident memory of this process (VmRSS)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS in /proc/self/status")


def wait_for(predicate, timeout=15.0):
    """The first true value of predicate(), polled until the time-out; else its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return predicate()


def usage(service, event=None):
    """Bodies of the usage reports, in arrival order."""
    bodies = [r["json"] for r in service.requests()
              if r["json"] and r["json"].get("action") == "reportUsage"]
    return [b for b in bodies if event is None or b["eventType"] == event]


def in_forked_child(body, timeout=60.0):
    """Runs body() in a forked child process; its exit code: 0 when body returns, 1 when it
    raises (the traceback goes to stderr). A child still running after the time-out is killed
    and fails the test."""
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            body()
        except BaseException:  # noqa: BLE001  (reported through the exit code)
            traceback.print_exc()
            code = 1
        os._exit(code)
    return wait_child(pid, timeout)


def wait_child(pid, timeout=60.0):
    """The exit code of the child process `pid`; a child still running after the time-out is
    killed and fails the test."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail("the forked child hung")


def call_on_another_thread(call):
    """Runs call() on a new thread and raises here what it raised there (it must raise)."""
    caught = []

    def run():
        try:
            call()
        except BaseException as error:  # noqa: B036 - the thread error derives from BaseException
            caught.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    [error] = caught
    raise error


class ServiceDouble:
    """A running service double and its control API."""

    def __init__(self, *args, start_timeout=10.0):
        options = dict(zip(args[::2], args[1::2]))
        self.project_id = options.get("--project-id", "test-project")
        self.project_key = options.get("--project-key", "test-key")
        # stdin stays open as a lifeline: the double exits when it closes.
        self._proc = subprocess.Popen([sys.executable, str(SERVER), *args],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready, _, _ = select.select([self._proc.stdout], [], [], start_timeout)
        line = self._proc.stdout.readline().decode() if ready else ""
        if not line.startswith("PORT "):
            self.close()
            raise RuntimeError(f"service double did not start (first line {line!r})")
        self.port = int(line.split()[1])
        scheme = "https" if "--tls-cert" in args else "http"
        self.origin = f"{scheme}://127.0.0.1:{self.port}"
        self.base_url = f"{self.origin}/v1/manage"

    def close(self):
        self._proc.stdin.close()
        self._proc.terminate()
        try:
            self._proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        self._proc.stdout.close()

    def http(self, method, path, body=None, headers=None, timeout=10):
        """One request to the double: (status, raw body bytes, headers)."""
        data = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
        request = urllib.request.Request(self.origin + path, data=data, method=method,
                                         headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return reply.status, reply.read(), reply.headers
        except urllib.error.HTTPError as err:
            with err:
                return err.code, err.read(), err.headers

    def control(self, method, path, body=None):
        status, data, _ = self.http(method, "/_control/" + path, body,
                                    {"Content-Type": "application/json"})
        value = json.loads(data)
        if status != 200:
            raise RuntimeError(f"control {path} answered {status}: {value}")
        return value

    def manage(self, action, key=OWN_KEY, project_id=None, **data):
        """Post an envelope like the module does (key None: no key header):
        (status, decoded JSON or raw text)."""
        body = {"action": action, "projectId": project_id or self.project_id,
                "sdkVersion": "0.7.0", **data}
        headers = {"Content-Type": "application/json"}
        if key is not None:
            headers["X-Project-Key"] = self.project_key if key is OWN_KEY else key
        status, raw, _ = self.http("POST", "/v1/manage", body, headers)
        try:
            return status, json.loads(raw)
        except ValueError:
            return status, raw.decode(errors="replace")

    def reset(self):
        self.control("POST", "reset")

    def configure(self, **settings):
        """jobSeconds (float or None), jobPolls (int or None), jobError (str or None)."""
        self.control("POST", "config", settings)

    def add_index(self, name, documents, model_id="custom", dimension=None):
        """Create a ready hosted index; returns its IndexInfo JSON."""
        body = {"name": name, "modelId": model_id, "documents": documents}
        if dimension is not None:
            body["dimension"] = dimension
        return self.control("POST", "index", body)

    def fail(self, answers, *, action=None, path=None, repeat=False):
        """Script the answers to requests of an action or under a path prefix."""
        answers = [answers] if isinstance(answers, dict) else list(answers)
        body = {"answers": answers, "repeat": repeat}
        body.update({"action": action} if action is not None else {"path": path})
        self.control("POST", "fail", body)

    def requests(self):
        """Recorded requests in order; "body" as bytes, "json" when the body is JSON."""
        out = []
        for entry in self.control("GET", "requests"):
            entry["body"] = base64.b64decode(entry["body"])
            try:
                entry["json"] = json.loads(entry["body"])
            except ValueError:
                entry["json"] = None
            out.append(entry)
        return out


@pytest.fixture(scope="session")
def _service_process():
    double = ServiceDouble()
    yield double
    double.close()


@pytest.fixture
def service(_service_process):
    """The service double with fresh state for this test."""
    _service_process.reset()
    return _service_process
