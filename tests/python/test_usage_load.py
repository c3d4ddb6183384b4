"""Usage reports under a tight loop of queries: the memory, descriptors and threads of an
IndexManager or a SessionIndex stay flat whatever the report endpoint does, and collecting the
owner stays bounded. The queue's limits and drop counts are tested in C++
(tests/cpp/telemetry_test.cpp)."""

import gc
import os
import socket
import threading
import time

import pytest
from conftest import RESIDENT_MEMORY_TELLS, resident_bytes
from vorn_core import DocumentInfo, IndexManager, SessionIndex

QUERIES = 50_000
DOCS = [
    {"id": "a", "text": "red apples and pears", "metadata": {}, "embedding": [1.0, 0.0, 0.0]},
    {"id": "b", "text": "green pears", "metadata": {}, "embedding": [0.0, 1.0, 0.0]},
    {"id": "c", "text": "blue cars", "metadata": {}, "embedding": [0.0, 0.0, 1.0]},
]


def descriptors_and_threads():
    return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))


class SilentEndpoint:
    """A report endpoint on 127.0.0.1 that accepts connections and never reads nor answers."""

    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}/v1/manage"
        self._held = []
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            self._held.append(connection)

    def close(self):
        self._listener.shutdown(socket.SHUT_RDWR)
        self._listener.close()
        self._thread.join()
        for connection in self._held:
            connection.close()


def closed_port_url():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}/v1/manage"


@pytest.fixture(params=["closed port", "never answers"])
def report_url(request, monkeypatch):
    """Usage reports of owners created from here on go to a dead or a silent endpoint."""
    silent = SilentEndpoint() if request.param == "never answers" else None
    monkeypatch.setenv("VORN_CLOUD_API_MANAGE_URL", silent.url if silent else closed_port_url())
    yield
    if silent:
        silent.close()


def manager_querying(service):
    service.add_index("docs", DOCS)
    manager = IndexManager(service.project_id, service.project_key, base_url=service.base_url)
    manager.load_index("docs")
    return manager, lambda: manager.query("docs", "pears", [1.0, 0.0, 0.0], top_k=2)


def session_querying(service):
    session = SessionIndex("draft", "custom", service.project_id, service.project_key)
    session.add_docs([DocumentInfo(d["id"], d["text"], d["metadata"]) for d in DOCS],
                     [d["embedding"] for d in DOCS])
    return session, lambda: session.query("pears", 2, [1.0, 0.0, 0.0])


@pytest.mark.parametrize("make_owner", [manager_querying, session_querying],
                         ids=["IndexManager", "SessionIndex"])
def test_tight_query_loop_keeps_the_process_flat(service, report_url, make_owner):
    owner, query = make_owner(service)
    for _ in range(2_000):  # the worker pool and the senders start
        query()
    files_before, threads_before = descriptors_and_threads()
    rss_before = resident_bytes()

    for _ in range(QUERIES):
        query()

    files_after, threads_after = descriptors_and_threads()
    # Each of a few senders holds one connection at most (the silent endpoint's side included).
    assert files_after <= files_before + 16, (files_before, files_after)
    assert threads_after <= threads_before + 2, (threads_before, threads_after)
    if RESIDENT_MEMORY_TELLS:
        assert resident_bytes() - rss_before < 50 << 20, (rss_before, resident_bytes())

    started = time.monotonic()
    del owner, query
    gc.collect()
    assert time.monotonic() - started < 15
