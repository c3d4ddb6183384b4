"""IndexManager against the local service double: loads, queries, refreshes, polling, usage
reports and the manager's lifetime."""

import gc
import os
import signal
import subprocess
import sys
import threading
import time

import pytest
from conftest import UUID4, ServiceDouble, in_forked_child, usage, wait_for
from vorn_core import IndexManager, RefreshResult

DOCS = [
    {"id": "a", "text": "red apples and pears", "metadata": {"kind": "fruit"},
     "embedding": [1.0, 0.0, 0.0]},
    {"id": "b", "text": "green pears", "metadata": {"kind": "fruit"},
     "embedding": [0.0, 1.0, 0.0]},
    {"id": "c", "text": "blue cars", "metadata": {"kind": "car"}, "embedding": [0.0, 0.0, 1.0]},
]
NEW_DOC = {"id": "new", "text": "a brand new document", "metadata": {"kind": "fruit"},
           "embedding": [5.0, 0.0, 0.0]}
def service_calls(service):
    """(method, action or path) of every request other than usage reports."""
    out = []
    for r in service.requests():
        action = (r["json"] or {}).get("action") if r["method"] == "POST" else None
        if action != "reportUsage":
            out.append((r["method"], action or r["path"]))
    return out


def ids(result):
    return [d.id for d in result.docs]


def new_manager(service, **kwargs):
    return IndexManager(service.project_id, service.project_key, base_url=service.base_url,
                        **kwargs)


@pytest.fixture
def manager(service):
    service.add_index("docs", DOCS)
    return new_manager(service)


# The two files of a hosted index download side by side, so they may arrive in either order.
FILES = {("GET", "/files/index/idx-0001-v1.vorn"), ("GET", "/files/docs/idx-0001-v1.json")}


def test_load_downloads_in_order_and_reports_the_load(service):
    hosted = service.add_index("docs", DOCS)
    manager = new_manager(service)
    info = manager.load_index("docs")

    calls = service_calls(service)
    assert calls[:2] == [("POST", "getIndex"), ("POST", "getIndexUrl")]
    assert len(calls) == 4 and set(calls[2:]) == FILES
    assert (info.id, info.doc_count, info.updated_at) == (hosted["id"], 3, hosted["updatedAt"])
    assert manager.has_index("docs") and not manager.has_index("Docs")
    local = manager.get_index_info("docs")
    assert (local.name, local.status, local.doc_count, local.model.version) == (
        "docs", "Ready", 3, "0.7.0")
    [load] = wait_for(lambda: usage(service, "index.load"))
    assert {k: load[k] for k in ("indexName", "autoRefresh", "modelId", "docCount")} == {
        "indexName": "docs", "autoRefresh": False, "modelId": "custom", "docCount": 3}
    assert "refreshIntervalSecs" not in load


@pytest.mark.parametrize("hosted_model, local_model", [
    ("vorn-minilm", "vorn-minilm"),
    ("vorn-mediumlm", "vorn-mediumlm"),
    ("Vorn-MiniLM", "custom"),
    ("someone-elses-model", "custom"),
])
def test_any_hosted_model_id_loads(service, hosted_model, local_model):
    service.add_index("docs", DOCS, model_id=hosted_model)
    manager = new_manager(service)
    manager.load_index("docs", auto_refresh=True)
    assert manager.get_index_info("docs").model.id == local_model
    [load] = wait_for(lambda: usage(service, "index.load"))
    assert (load["modelId"], load["autoRefresh"], load["refreshIntervalSecs"]) == (
        hosted_model, True, 600)


@pytest.mark.parametrize("fault, message", [
    (None, "Cloud error: Index not found: missing"),
    ({"action": "getIndex", "answers": [{"status": 404, "body": "no such index"}]},
     "Cloud error: Index not found: missing (no such index)"),
    ({"action": "getIndexUrl", "answers": [{"status": 500, "body": "oops"}]},
     "Cloud error: Invalid response: HTTP 500 Internal Server Error: oops"),
    ({"path": "/files/index/", "answers": [{"status": 200, "body": "not a container at all"}]},
     "Deserialization error: invalid magic number"),
])
def test_failed_load_leaves_the_name_unloaded(service, fault, message):
    service.add_index("missing" if fault else "other", DOCS)
    manager = new_manager(service)
    if fault:
        manager.load_index("missing")
        service.fail(**fault)
    with pytest.raises(RuntimeError) as raised:
        manager.load_index("missing")
    assert str(raised.value).startswith(message)
    assert not manager.has_index("missing")
    with pytest.raises(RuntimeError, match="^Index not loaded: missing$"):
        manager.query("missing", "pears", [1.0, 0.0, 0.0])
    time.sleep(0.2)
    assert len(usage(service, "index.load")) == (1 if fault else 0)
    assert usage(service, "index.unload") == []


def test_reload_unloads_for_the_whole_download(manager, service):
    manager.load_index("docs")
    service.fail({"delay": 1.0}, action="getIndex")
    reload = threading.Thread(target=manager.load_index, args=("docs",))
    reload.start()
    wait_for(lambda: sum(1 for c in service_calls(service) if c[1] == "getIndex") == 2)
    assert not manager.has_index("docs")
    with pytest.raises(RuntimeError, match="^Index not loaded: docs$"):
        manager.query("docs", "pears", [1.0, 0.0, 0.0])
    reload.join()
    assert manager.has_index("docs")
    time.sleep(0.2)
    assert len(usage(service, "index.load")) == 2 and usage(service, "index.unload") == []


def test_query_with_and_without_filter(manager, service):
    manager.load_index("docs")
    result = manager.query("docs", "pears", [1.0, 0.0, 0.0], top_k=2)
    assert ids(result) == ["a", "b"] and result.index_name == "docs"
    assert ids(manager.query("docs", "pears", (0.0, 0.0, 1.0), 
                               filter={"field": "kind", "condition": {"$eq": "car"}})) == ["c"]
    assert ids(manager.query(index_name="docs", query="cars", query_embedding=[0.0, 0.0, 1.0],
                             top_k=1, alpha=0.0)) == ["c"]
    with pytest.raises(RuntimeError, match="^Query error: "):
        manager.query("docs", "pears", [1.0, 0.0])
    with pytest.raises(TypeError):
        manager.query("docs", "pears", "not a vector")

    queries = wait_for(lambda: len(usage(service, "index.query")) == 3 and
                       usage(service, "index.query"))
    time.sleep(0.2)
    assert len(usage(service, "index.query")) == 3  # the failed query reported nothing
    assert {(q["indexName"], q["modelId"]) for q in queries} == {("docs", "custom")}
    assert all(isinstance(q["latencyMs"], int) for q in queries)


def test_unload_reports_once_and_then_fails(manager, service):
    manager.load_index("docs")
    assert manager.unload_index("docs") is None
    assert not manager.has_index("docs")
    for call in (lambda: manager.unload_index("docs"), lambda: manager.get_index_info("docs"),
                 lambda: manager.refresh_index("docs")):
        with pytest.raises(RuntimeError, match="^Index not loaded: docs$"):
            call()
    [unload] = wait_for(lambda: usage(service, "index.unload"))
    assert (unload["indexName"], unload["modelId"]) == ("docs", "custom")
    time.sleep(0.2)
    assert len(usage(service, "index.unload")) == 1
    assert set(service_calls(service)[-2:]) == FILES


def test_refresh_downloads_even_when_unchanged(manager, service):
    manager.load_index("docs")
    before = len(service_calls(service))
    result = manager.refresh_index("docs")
    assert isinstance(result, RefreshResult) and result.was_updated
    assert result.index_name == "docs"
    assert result.previous_updated_at == result.new_updated_at
    calls = service_calls(service)[before:]
    assert [c[1] for c in calls[:2]] == ["getIndex", "getIndexUrl"]
    assert len(calls) == 4 and set(calls[2:]) == FILES

    service.add_index("docs", DOCS + [NEW_DOC])
    changed = manager.refresh_index("docs")
    assert changed.new_updated_at > changed.previous_updated_at
    assert ids(manager.query("docs", "new", [1.0, 0.0, 0.0], top_k=1)) == ["new"]
    with pytest.raises(AttributeError):
        changed.was_updated = False


def test_refresh_result_value_class():
    result = RefreshResult("docs", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z", False)
    assert (result.index_name, result.previous_updated_at, result.new_updated_at,
            result.was_updated) == ("docs", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z", False)
    with pytest.raises(TypeError):
        RefreshResult("docs", "a", "b")
    with pytest.raises(AttributeError):
        result.index_name = "other"


def test_auto_refresh_swaps_in_a_change(manager, service):
    """Polling in real time; its schedule, swaps under queries, failures and the unload are
    tested in C++ (tests/cpp/index_manager_test.cpp) on a clock moved by hand."""
    manager.load_index("docs", auto_refresh=True, polling_interval_in_seconds=1)
    assert ids(manager.query("docs", "new", [1.0, 0.0, 0.0], top_k=1)) == ["a"]
    service.add_index("docs", DOCS + [NEW_DOC])
    assert wait_for(lambda: ids(manager.query("docs", "new", [1.0, 0.0, 0.0], top_k=1)) == ["new"])
    changed = lambda: [e["changed"] for e in usage(service, "index.auto_refresh")]  # noqa: E731
    assert wait_for(lambda: True in changed())


def test_usage_reports_share_one_client_id(service):
    service.add_index("docs", DOCS)
    first = new_manager(service, client_id="client-42")
    first.load_index("docs")
    first.query("docs", "pears", [1.0, 0.0, 0.0])
    reports = [r for r in wait_for(lambda: len(usage(service)) >= 2 and service.requests())
               if r["json"] and r["json"]["action"] == "reportUsage"]
    for report in reports:
        assert list(report["json"]) == sorted(report["json"])
        assert b'": ' not in report["body"] and b', "' not in report["body"]  # compact
        assert report["headers"]["x-project-key"] == service.project_key
        assert report["headers"]["Content-Type"] == "application/json"
        assert (report["json"]["sessionId"], report["json"]["clientId"]) == ("client-42",) * 2
        assert report["json"]["projectId"] == service.project_id
        assert report["json"]["sdkVersion"] == "0.7.0"
    assert {r["json"]["clientId"] for r in service.requests()
            if r["json"] and r["json"]["action"] == "getIndex"} == {"client-42"}

    service.reset()
    service.add_index("docs", DOCS)
    for _ in range(2):
        new_manager(service).load_index("docs")
    loads = wait_for(lambda: len(usage(service, "index.load")) == 2 and usage(service, "index.load"))
    assert loads[0]["sessionId"] != loads[1]["sessionId"]
    assert all(UUID4.match(load["sessionId"]) for load in loads)


def test_environment_redirects_reports_only(service, monkeypatch):
    reports = ServiceDouble()
    try:
        monkeypatch.setenv("VORN_CLOUD_API_MANAGE_URL", reports.base_url)
        service.add_index("docs", DOCS)
        manager = new_manager(service)
        manager.load_index("docs")
        assert wait_for(lambda: usage(reports, "index.load"))
        assert usage(service) == [] and len(service_calls(service)) == 4
        assert service_calls(reports) == []
    finally:
        reports.close()


def test_counters_flush_after_a_query_and_on_drop(service):
    """The counter flush in real time (one 5-second period); its periods, idle managers and
    drops without counts are tested in C++ (tests/cpp/index_manager_test.cpp) on a clock moved
    by hand."""
    service.add_index("docs", DOCS)
    manager = new_manager(service, client_id="querying")
    manager.load_index("docs")
    manager.query("docs", "pears", [1.0, 0.0, 0.0])

    [periodic] = wait_for(lambda: usage(service, "index.usage.periodic_flush"), 10)
    assert (periodic["clientId"], periodic["queryCount"], periodic["docsEmbedded"],
            periodic["tokensEstimated"]) == ("querying", 1, 0, 0)
    assert "indexName" not in periodic

    manager.query("docs", "pears", [1.0, 0.0, 0.0])
    manager.query("docs", "cars", [0.0, 0.0, 1.0])
    del manager
    [final] = usage(service, "index.usage.final_flush")
    assert (final["clientId"], final["queryCount"]) == ("querying", 2)
    assert [u["clientId"] for u in usage(service, "index.unload")] == ["querying"]


def test_drop_waits_at_most_about_one_post_time_out(service, monkeypatch):
    reports = ServiceDouble()
    try:
        monkeypatch.setenv("VORN_CLOUD_API_MANAGE_URL", reports.base_url)
        reports.fail({"delay": 8}, action="reportUsage", repeat=True)
        service.add_index("docs", DOCS)
        service.add_index("more", DOCS)
        manager = new_manager(service)
        manager.load_index("docs")
        manager.load_index("more")
        manager.query("docs", "pears", [1.0, 0.0, 0.0])
        started = time.monotonic()
        del manager
        # Two unload events and the final flush, posted side by side and each cut off by the
        # 5-second time-out.
        assert time.monotonic() - started < 10
    finally:
        reports.close()


def _threads_and_files():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


def test_collected_managers_leave_no_threads_or_sockets(manager, service):
    def use_one():
        m = new_manager(service)
        m.load_index("docs", auto_refresh=True, polling_interval_in_seconds=1)
        m.query("docs", "pears", [1.0, 0.0, 0.0])
        del m
        gc.collect()

    use_one()  # process-wide pools start on first use
    before = _threads_and_files()
    for _ in range(5):
        use_one()
    assert wait_for(lambda: _threads_and_files() == before, 5), (before, _threads_and_files())


def test_queries_run_in_parallel_with_refreshes(manager, service):
    manager.load_index("docs")
    errors, counts = [], [0, 0]

    def reader(slot):
        for _ in range(300):
            try:
                assert ids(manager.query("docs", "pears", [1.0, 0.0, 0.0], top_k=1)) == ["a"]
                counts[slot] += 1
            except Exception as error:  # noqa: BLE001
                errors.append(error)

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for _ in range(3):
        assert manager.refresh_index("docs").was_updated
    for t in threads:
        t.join()
    assert errors == [] and counts == [300, 300]


@pytest.mark.parametrize("polling", [False, True])
def test_forked_child_queries_but_cannot_load(manager, polling):
    manager.load_index("docs", auto_refresh=polling, polling_interval_in_seconds=1)
    def child():
        assert ids(manager.query("docs", "pears", [1.0, 0.0, 0.0], top_k=1)) == ["a"]
        with pytest.raises(RuntimeError, match="forked"):
            manager.load_index("docs")

    assert in_forked_child(child) == 0
    assert manager.has_index("docs")


# Loads an index while the service sends nothing; on SIGINT the load stops, then loads again.
INTERRUPTED_LOAD = """
import sys
import vorn_core
manager = vorn_core.IndexManager("test-project", "test-key", base_url=sys.argv[1])
print("loading", flush=True)
try:
    manager.load_index("docs")
except KeyboardInterrupt:
    print("interrupted", flush=True)
manager.load_index("docs")
print("loaded", manager.has_index("docs"), flush=True)
"""


def test_ctrl_c_stops_a_load_that_waits_on_a_silent_service(service):
    service.add_index("docs", DOCS)
    service.fail({"hang": True}, action="getIndex")
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_LOAD, service.base_url],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert wait_for(lambda: ("POST", "getIndex") in service_calls(service))
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, out.decode().split()) == (0, ["loading", "interrupted", "loaded",
                                                            "True"]), err.decode()


@pytest.mark.parametrize("answer", [{"endless": True},
                                    {"endless": True, "contentLength": 1 << 40}],
                         ids=["without length", "declared length"])
@pytest.mark.parametrize("path, message", [
    ("/files/index/", "Failed to download index binary: error reading response body: "),
    ("/files/docs/", "Failed to parse documents: error reading response body: "),
])
def test_endless_downloads_fail_at_their_limit(manager, service, answer, path, message):
    service.fail(answer, path=path)
    # Three documents: the 64 MiB base and 1 MiB per document.
    with pytest.raises(RuntimeError, match=message + "response body larger than the limit of "
                                           "67 MiB"):
        manager.load_index("docs")
    assert not manager.has_index("docs")


def test_collecting_a_manager_whose_polling_waits_on_a_silent_service(manager, service):
    manager.load_index("docs", auto_refresh=True, polling_interval_in_seconds=1)
    service.fail({"hang": True}, action="getIndex", repeat=True)
    assert wait_for(lambda: service_calls(service).count(("POST", "getIndex")) >= 2)
    holder = [manager]
    del manager
    dropping = threading.Thread(target=lambda: (holder.clear(), gc.collect()))
    dropping.start()
    dropping.join(60)
    assert not dropping.is_alive()
