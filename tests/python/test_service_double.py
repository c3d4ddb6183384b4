"""The local service double itself, exercised over HTTP with urllib (no module needed)."""

import http.client
import json
import pathlib
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import urllib.error
import urllib.request

import pytest
from conftest import ServiceDouble

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "service"))
from formats import XOR_MASK  # noqa: E402  (the one mask value the container writer uses)

DOCS = [
    {"id": "a", "text": "alpha text", "metadata": {"lang": "en", "kind": "x"},
     "embedding": [0.5, 1.0, -2.0]},
    {"id": "b", "text": "beta", "embedding": [0.25, 0.0, 3.0]},
]


def unscramble(data):
    return bytes(b ^ (i % 255) ^ XOR_MASK for i, b in enumerate(data))


def bulk_payload(docs, dimension):
    items = [{k: d[k] for k in ("id", "metadata", "text") if d.get(k) is not None} for d in docs]
    text = json.dumps(items, separators=(",", ":"), sort_keys=True).encode()
    rows = b"".join(struct.pack(f"<{len(d['embedding'])}f", *d["embedding"])
                    for d in docs if dimension and d.get("embedding"))
    return struct.pack("<4sIIII", b"VORN", 1, len(docs), dimension, len(text)) + text + rows


def poll_job(service, job_id, limit=20):
    seen = []
    for _ in range(limit):
        status, job = service.manage("getJobStatus", jobId=job_id)
        assert status == 200, job
        seen.append(job)
        if job["status"] in ("completed", "failed"):
            return seen
    raise AssertionError(f"job {job_id} did not end: {seen[-1]}")


def docs_of(service, name):
    status, docs = service.manage("getDocs", indexName=name)
    assert status == 200, docs
    return docs


@pytest.mark.parametrize("action,key,project,expected", [
    ("listIndexes", "test-key", None, (200, [])),
    ("listIndexes", "wrong", None, (401, {"error": "Invalid project key"})),
    ("listIndexes", None, None, (401, {"error": "Missing project key"})),
    ("listIndexes", "test-key", "other", (403, None)),
    ("validateCredentials", "test-key", None,
     (200, {"valid": True, "projectName": "Test Project", "projectId": "test-project"})),
    ("validateCredentials", "wrong", None,
     (200, {"valid": False, "projectName": "", "projectId": "test-project"})),
    ("reportUsage", "test-key", None, (200, {"ok": True})),
    ("getIndex", "test-key", None, (404, {"error": "Index 'nope' not found"})),
    ("noSuchAction", "test-key", None, (400, {"error": "Unknown action: noSuchAction"})),
])
def test_credentials_and_status_rules(service, action, key, project, expected):
    status, body = service.manage(action, key=key, project_id=project, indexName="nope")
    assert status == expected[0], body
    if expected[1] is not None:
        assert body == expected[1]


def test_index_download_as_container_and_document_list(service):
    info = service.add_index("films", DOCS, model_id="vorn-minilm")
    assert service.manage("getIndex", indexName="films") == (200, info)
    assert info["status"] == "Ready" and info["docCount"] == 2
    assert info["model"] == {"id": "vorn-minilm", "version": "1.0"}
    assert set(info) == {"id", "name", "version", "status", "docCount", "createdAt",
                         "updatedAt", "model"}

    status, urls = service.manage("getIndexUrl", indexName="films")
    assert status == 200 and urls["indexUrl"].startswith(service.origin + "/files/index/")
    with urllib.request.urlopen(urls["indexUrl"]) as reply:
        blob = reply.read()
    magic, version, count, dim, meta_len = struct.unpack_from("<4sIIII", blob)
    assert (magic, version, count, dim) == (b"VORN", 2, 2, 3)
    meta = json.loads(unscramble(blob[20:20 + meta_len]))
    assert meta == {"name": "films", "version": info["version"],
                    "model": {"id": "vorn-minilm", "version": "1.0"}, "dimension": 3,
                    "docIds": ["a", "b"]}
    assert list(meta) == ["name", "version", "model", "dimension", "docIds"]
    rows = struct.unpack(f"<{2 * dim}f", blob[20 + meta_len:])
    assert list(rows) == DOCS[0]["embedding"] + DOCS[1]["embedding"]

    with urllib.request.urlopen(urls["jsonUrl"]) as reply:
        assert json.loads(reply.read()) == [
            {"id": "a", "metadata": {"kind": "x", "lang": "en"}, "text": "alpha text"},
            {"id": "b", "text": "beta"}]


def test_upload_build_and_job_progress(service):
    service.configure(jobSeconds=None, jobPolls=3)
    status, init = service.manage("initUpload", indexName="new", modelId="custom",
                                  docCount=2, dimension=3)
    assert status == 200 and set(init) == {"jobId", "uploadUrl", "expiresIn"}
    assert service.manage("getIndex", indexName="new")[1]["status"] == "NotStarted"
    put = urllib.request.Request(init["uploadUrl"], data=bulk_payload(DOCS, 3), method="PUT",
                                 headers={"Content-Type": "application/octet-stream"})
    with urllib.request.urlopen(put) as reply:
        assert reply.status == 200
    assert service.manage("startBuild", jobId=init["jobId"]) == (
        200, {"jobId": init["jobId"], "status": "building"})

    seen = poll_job(service, init["jobId"])
    assert [job["status"] for job in seen] == ["building", "building", "completed"]
    assert seen[0]["currentPhase"] is not None and 0 < seen[0]["progress"] < 100
    assert seen[-1]["progress"] == 100 and seen[-1]["completedAt"] is not None
    assert service.manage("getIndex", indexName="new")[1]["status"] == "Ready"
    assert docs_of(service, "new") == [
        {"id": "a", "text": "alpha text", "metadata": {"lang": "en", "kind": "x"},
         "embedding": [0.5, 1.0, -2.0]},
        {"id": "b", "text": "beta", "metadata": None, "embedding": [0.25, 0.0, 3.0]}]


def test_add_delete_and_push_jobs(service):
    before = service.add_index("idx", DOCS)
    _, job = service.manage("addDocs", indexName="idx", options={"upsert": True},
                            docs=[{"id": "c", "text": "gamma", "embedding": [1, 2, 3]}])
    assert poll_job(service, job["jobId"])[-1]["status"] == "completed"
    _, job = service.manage("deleteDocs", indexName="idx", docIds=["a", "missing"])
    assert poll_job(service, job["jobId"])[-1]["status"] == "completed"
    assert [d["id"] for d in docs_of(service, "idx")] == ["b", "c"]
    after = service.manage("getIndex", indexName="idx")[1]
    assert after["updatedAt"] > before["updatedAt"] and after["version"] != before["version"]

    status, pushed = service.manage("pushLocalIndex", indexName="session", docs=[
        {"embedding": [0.5], "id": "s1", "metadata": None, "text": "one"}])
    assert status == 200 and set(pushed) == {"jobId", "status"}
    assert poll_job(service, pushed["jobId"])[-1]["status"] == "completed"
    assert [d["id"] for d in docs_of(service, "session")] == ["s1"]


@pytest.mark.parametrize("setup,error", [
    ({"jobError": "disk full"}, "disk full"),
    ({}, "Inconsistent embedding dimensions: expected 3, got 2 in doc 'c'"),
])
def test_failed_jobs_report_their_error(service, setup, error):
    service.add_index("idx", DOCS)
    service.configure(**setup)
    _, job = service.manage("addDocs", indexName="idx",
                            docs=[{"id": "c", "text": "gamma", "embedding": [1, 2]}])
    last = poll_job(service, job["jobId"])[-1]
    assert (last["status"], last["error"]) == ("failed", error)
    assert len(docs_of(service, "idx")) == 2


def test_failure_scripts_then_normal_answers(service):
    service.fail([{"status": 500, "body": "boom"}, {"status": 404, "body": {"e": 1}},
                  {"pass": True}], action="listIndexes")
    assert service.manage("listIndexes") == (500, "boom")
    assert service.manage("listIndexes") == (404, {"e": 1})
    assert service.manage("listIndexes") == (200, [])
    assert service.manage("listIndexes") == (200, [])
    service.fail({"status": 503}, path="/v1/", repeat=True)
    assert [service.manage("getIndex", indexName="x")[0] for _ in range(3)] == [503] * 3


@pytest.mark.parametrize("answer,error", [
    ({"drop": True}, http.client.RemoteDisconnected),
    ({"truncate": True}, http.client.IncompleteRead),
    ({"delay": 3}, socket.timeout),
    ({"hang": True}, socket.timeout),
    ({"status": 200, "body": "0123456789", "hang": True}, socket.timeout),
])
def test_broken_answers(service, answer, error):
    service.add_index("idx", DOCS)
    _, urls = service.manage("getIndexUrl", indexName="idx")
    service.fail(answer, path="/files/docs/")
    with pytest.raises((error, urllib.error.URLError)) as caught:
        with urllib.request.urlopen(urls["jsonUrl"], timeout=0.5) as reply:
            reply.read()
    if isinstance(caught.value, urllib.error.URLError):
        assert isinstance(caught.value.reason, error)
    with urllib.request.urlopen(urls["indexUrl"]) as reply:  # other paths are untouched
        assert reply.read(4) == b"VORN"


@pytest.mark.parametrize("length", [None, 1 << 40])
def test_endless_answers_stream_until_the_client_hangs_up(service, length):
    answer = {"endless": True} if length is None else {"endless": True, "contentLength": length}
    service.fail(answer, path="/files/docs/")
    with urllib.request.urlopen(service.origin + "/files/docs/x.json") as reply:
        assert reply.headers.get("Content-Length") == (None if length is None else str(length))
        for _ in range(64):
            assert len(reply.read(1 << 20)) == 1 << 20


def test_requests_are_recorded_in_order_except_control(service):
    service.manage("getIndex", indexName="x")
    service.http("PUT", "/uploads/unknown", b"\x00\x01")
    recorded = service.requests()
    assert [(r["method"], r["path"]) for r in recorded] == [
        ("POST", "/v1/manage"), ("PUT", "/uploads/unknown")]
    headers = {k.lower(): v for k, v in recorded[0]["headers"].items()}
    assert headers["x-project-key"] == "test-key"
    assert recorded[0]["json"]["action"] == "getIndex"
    assert recorded[1]["body"] == b"\x00\x01"
    service.reset()
    assert service.requests() == []


@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl tool")
def test_tls_serves_with_its_certificate_only(tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    double = ServiceDouble("--tls-cert", str(cert), "--tls-key", str(key))
    try:
        assert double.base_url.startswith("https://")
        with pytest.raises(urllib.error.URLError) as caught:
            urllib.request.urlopen(double.origin + "/_control/requests", timeout=5)
        assert isinstance(caught.value.reason, ssl.SSLCertVerificationError)
        trusted = ssl.create_default_context(cafile=str(cert))
        with urllib.request.urlopen(double.origin + "/_control/requests", timeout=5,
                                    context=trusted) as reply:
            assert json.loads(reply.read()) == []
    finally:
        double.close()


@pytest.mark.parametrize("stop", ["close stdin", "SIGTERM", "SIGINT"])
def test_exits_cleanly(stop):
    double = ServiceDouble()
    proc = double._proc
    if stop == "close stdin":
        proc.stdin.close()
    else:
        proc.send_signal(getattr(signal, stop))
    assert proc.wait(timeout=10) == 0
    double.close()
