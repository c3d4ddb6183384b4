"""The module's records in Python's logging: one logger per component under "vorn_core", levels
followed as the program changes logging's configuration, nothing shown without configuration, and
never the project key."""

import logging
import subprocess
import sys
import textwrap

import pytest
from conftest import wait_for
from vorn_core import DocumentInfo, IndexManager, ManageClient

DOCS = [
    {"id": "a", "text": "red apples", "metadata": {}, "embedding": [1.0, 0.0]},
    {"id": "b", "text": "green pears", "metadata": {}, "embedding": [0.0, 1.0]},
]
NEW_DOC = {"id": "n", "text": "new", "metadata": {}, "embedding": [1.0, 1.0]}


def records(caplog, logger):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == logger]


def logged(caplog, logger, level, prefix):
    return any(lv == level and text.startswith(prefix) for lv, text in records(caplog, logger))


@pytest.fixture
def manager(service):
    service.add_index("docs", DOCS)
    return IndexManager(service.project_id, service.project_key, base_url=service.base_url)


def test_polling_failures_swaps_and_requests_reach_their_loggers(manager, service, caplog):
    caplog.set_level(logging.DEBUG, logger="vorn_core")
    manager.load_index("docs", auto_refresh=True, polling_interval_in_seconds=1)
    requests = [text.split(",")[0] for _, text in records(caplog, "vorn_core.cloud")]
    # The two files download side by side.
    assert requests[:2] == ["getIndex: HTTP 200", "getIndexUrl: HTTP 200"]
    assert sorted(requests[2:4]) == ["documents download: HTTP 200", "index file download: HTTP 200"]

    service.fail({"status": 500, "body": "down"}, action="getIndex")
    assert wait_for(lambda: logged(caplog, "vorn_core.manager", "WARNING",
                                   "Auto-refresh error for docs: "))
    assert ("DEBUG", "getIndex: HTTP 500, 4 bytes") in records(caplog, "vorn_core.cloud")
    service.add_index("docs", DOCS + [NEW_DOC])
    assert wait_for(lambda: logged(caplog, "vorn_core.manager", "INFO",
                                   "Auto-refresh swapped in docs updated at "))
    assert all(service.project_key not in r.getMessage() for r in caplog.records)


def test_records_follow_changes_of_the_configured_levels(manager, caplog):
    caplog.set_level(logging.WARNING, logger="vorn_core")
    caplog.handler.setLevel(logging.NOTSET)  # the loggers' levels alone decide
    manager.load_index("docs")
    assert records(caplog, "vorn_core.cloud") == []

    cloud = logging.getLogger("vorn_core.cloud")
    cloud.setLevel(logging.DEBUG)
    try:
        manager.refresh_index("docs")
        seen = len(records(caplog, "vorn_core.cloud"))
        assert records(caplog, "vorn_core.cloud")[0][1].startswith("getIndex: HTTP 200, ")
        logging.disable(logging.CRITICAL)
        try:
            manager.refresh_index("docs")
        finally:
            logging.disable(logging.NOTSET)
        assert len(records(caplog, "vorn_core.cloud")) == seen
    finally:
        cloud.setLevel(logging.NOTSET)


def test_an_upload_retry_is_a_warning(service, caplog):
    caplog.set_level(logging.WARNING, logger="vorn_core")
    service.fail({"status": 503, "body": "busy"}, path="/uploads/")
    client = ManageClient(service.project_id, service.project_key, base_url=service.base_url)
    client.create_index("idx", [DocumentInfo(**doc) for doc in DOCS], "custom")
    [(level, text)] = records(caplog, "vorn_core.cloud")
    assert level == "WARNING"
    assert text.startswith("Upload attempt 1 of 3 failed, retrying: ") and "503" in text


POLLING_SCRIPT = """
import sys, time, logging, vorn_core
if sys.argv[4] == "configured":
    logging.basicConfig()
manager = vorn_core.IndexManager(sys.argv[1], sys.argv[2], base_url=sys.argv[3])
manager.load_index("docs", auto_refresh=True, polling_interval_in_seconds=1)
print("loaded", flush=True)
time.sleep(3.5)
"""


@pytest.mark.parametrize("configured", [False, True])
def test_warnings_show_only_once_logging_is_configured(manager, service, configured):
    """Also: the interpreter exits cleanly with polling still logging."""
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(POLLING_SCRIPT), service.project_id,
         service.project_key, service.base_url, "configured" if configured else "bare"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "loaded\n"
        service.fail({"status": 500, "body": "down"}, action="getIndex", repeat=True)
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    shown = "WARNING:vorn_core.manager:Auto-refresh error for docs: " in err
    assert shown == configured, err
    if not configured:
        assert err == ""
