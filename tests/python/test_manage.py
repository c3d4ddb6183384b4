"""ManageClient and the value classes of the management operations, against the service double.

Build jobs wait 2 seconds before each status request and the class cannot shorten that, so only a
few tests here run jobs (the double finishes a job at its first status request); the polling and
retry rules are covered in the C++ tests with injected waits."""

import threading
import time

import pytest
import vorn_core
from vorn_core import (
    DocumentInfo,
    GetDocumentsOptions,
    JobPhase,
    IndexManager,
    JobStatus,
    ManageClient,
    MutationOptions,
)

MIXED = "Validation error: Mixed embeddings: either all documents must have embeddings or none"


@pytest.fixture
def client(service):
    return ManageClient(service.project_id, service.project_key, base_url=service.base_url,
                        client_id="c-1")


def manage_requests(service):
    return [r for r in service.requests() if r["path"] == "/v1/manage"]


def job_answer(status="building", **extra):
    body = {"jobId": "job-7", "status": status, "progress": 40, "createdAt": "t0",
            "updatedAt": "t1", **extra}
    return {"status": 200, "body": body}


# ----- value classes -----

@pytest.mark.parametrize("cls,constants", [
    (JobStatus, {"PENDING_UPLOAD": "pending_upload", "UPLOADING": "uploading",
                 "BUILDING": "building", "COMPLETED": "completed", "FAILED": "failed"}),
    (JobPhase, {"DOWNLOADING": "downloading", "DESERIALIZING": "deserializing",
                "GENERATING_EMBEDDINGS": "generating_embeddings",
                "BUILDING_INDEX": "building_index", "UPLOADING": "uploading",
                "CLEANUP": "cleanup"}),
])
def test_class_constants(cls, constants):
    for name, value in constants.items():
        assert getattr(cls, name) == value
        assert type(getattr(cls, name)) is str


@pytest.mark.parametrize("name", ["JobStatus", "JobPhase", "JobProgress", "MutationResult",
                                  "JobStatusResponse", "CredentialsInfo"])
def test_result_classes_cannot_be_instantiated(name):
    with pytest.raises(TypeError):
        getattr(vorn_core, name)()


def test_mutation_options():
    options = MutationOptions()
    assert options.upsert is None
    assert MutationOptions(upsert=False).upsert is False
    assert MutationOptions(None).upsert is None
    options.upsert = True
    assert options.upsert is True
    options.upsert = None
    assert options.upsert is None
    with pytest.raises(TypeError, match="^argument 'upsert': "):
        options.upsert = "yes"
    with pytest.raises(TypeError):
        options.upsert = 1
    with pytest.raises(TypeError):
        MutationOptions(upsert="yes")
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del options.upsert
    assert MutationOptions.__text_signature__ == "(upsert=None)"


def test_text_signatures():
    assert ManageClient.__doc__ == ""
    assert ManageClient.__text_signature__ == (
        "(project_id, project_key, base_url=None, client_id=None)")
    signatures = {
        "create_index": "($self, name, docs, model_id, *, on_progress=None)",
        "add_docs": "($self, name, docs, options=None, *, on_progress=None)",
        "delete_docs": "($self, name, doc_ids, *, on_progress=None)",
        "get_job_status": "($self, job_id)",
        "get_index": "($self, name)",
        "list_indexes": "($self)",
        "delete_index": "($self, name)",
        "get_docs": "($self, name, options=None)",
        "validate_credentials": "($self)",
    }
    for name, signature in signatures.items():
        method = getattr(ManageClient, name)
        assert method.__text_signature__ == signature, name
        assert not method.__doc__, name  # the signature line only


# ----- construction and client ids -----

def test_generated_client_ids(service):
    first = ManageClient(service.project_id, service.project_key, service.base_url)
    second = ManageClient(service.project_id, service.project_key, service.base_url, None)
    first.list_indexes()
    first.list_indexes()
    second.list_indexes()
    ids = [r["json"]["clientId"] for r in manage_requests(service)]
    assert ids[0] == ids[1] != ids[2]
    for client_id in ids:
        assert len(client_id) == 36 and client_id[14] == "4" and client_id == client_id.lower()


def test_given_client_id_and_base_url_are_used_verbatim(service):
    ManageClient(service.project_id, service.project_key, base_url=service.base_url,
                 client_id="not a uuid").list_indexes()
    other = ManageClient(service.project_id, service.project_key, service.origin + "/v1/other")
    with pytest.raises(RuntimeError, match="^Invalid response: HTTP 404 Not Found: "):
        other.list_indexes()
    seen = service.requests()
    assert [r["path"] for r in seen] == ["/v1/manage", "/v1/other"]
    assert seen[0]["json"]["clientId"] == "not a uuid"
    assert seen[0]["headers"]["X-Project-Key"] == service.project_key


@pytest.mark.parametrize("args,kwargs", [
    ((), {}),
    (("p",), {}),
    (("p", "k"), {"unknown": 1}),
    (("p", 1), {}),
    (("p", "k", 5), {}),
    (("p", "k", None, None, None), {}),
])
def test_constructor_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        ManageClient(*args, **kwargs)


# ----- read operations -----

def test_validate_credentials(service, client):
    info = client.validate_credentials()
    assert (info.project_name, info.project_id) == ("Test Project", service.project_id)
    wrong = ManageClient(service.project_id, "wrong-key", service.base_url)
    with pytest.raises(RuntimeError) as err:
        wrong.validate_credentials()
    assert str(err.value) == "Invalid project credentials: project key does not match the project"


def test_list_get_and_delete_indexes(service, client):
    assert client.list_indexes() == []
    service.add_index("one", [{"id": "a", "text": "x", "embedding": [1.0, 0.0]}])
    service.add_index("two", [], model_id="vorn-minilm")
    assert [i.name for i in client.list_indexes()] == ["one", "two"]
    info = client.get_index("one")
    assert (info.name, info.status, info.doc_count) == ("one", "Ready", 1)
    assert info.model.id == "custom"
    assert client.delete_index("one") is True
    assert [i.name for i in client.list_indexes()] == ["two"]
    bodies = [r["json"] for r in manage_requests(service)]
    assert bodies[3] == {"action": "deleteIndex", "clientId": "c-1", "indexName": "one",
                         "projectId": service.project_id, "sdkVersion": "0.7.0"}


def test_delete_index_returns_the_services_boolean(service, client):
    service.fail({"status": 200, "body": False}, action="deleteIndex")
    assert client.delete_index("whatever") is False


@pytest.mark.parametrize("call", [
    lambda c: c.get_index("nope"),
    lambda c: c.delete_index("nope"),
    lambda c: c.get_docs("nope"),
])
def test_missing_index_is_an_invalid_response(client, call):
    with pytest.raises(RuntimeError) as err:
        call(client)
    assert str(err.value) == (
        "Invalid response: HTTP 404 Not Found: {\"error\":\"Index 'nope' not found\"}")


def test_get_docs(service, client):
    service.add_index("docs", [
        {"id": "a", "text": "alpha", "metadata": {"k": "v"}, "embedding": [0.5, 1.0]},
        {"id": "b", "text": "beta", "embedding": [2.0, 3.0]},
    ])
    docs = client.get_docs("docs")
    assert [(d.id, d.text, d.metadata, d.embedding) for d in docs] == [
        ("a", "alpha", {"k": "v"}, [0.5, 1.0]), ("b", "beta", None, [2.0, 3.0])]
    assert [d.id for d in client.get_docs("docs", GetDocumentsOptions(["b", "zz"]))] == ["b"]
    assert len(client.get_docs("docs", options=None)) == 2
    assert len(client.get_docs("docs", GetDocumentsOptions())) == 2
    options = [r["json"].get("options", "absent") for r in manage_requests(service)]
    assert options == ["absent", {"docIds": ["b", "zz"]}, "absent", {}]
    with pytest.raises(TypeError, match="^argument 'options': "):
        client.get_docs("docs", MutationOptions())


def test_get_job_status(service, client):
    service.fail([job_answer(currentPhase="building_index"),
                  job_answer("failed", progress=7.5, error="boom", completedAt="t2",
                             currentPhase=None)],
                 action="getJobStatus")
    running = client.get_job_status("job-7")
    assert running.job_id == "job-7"
    assert running.status.value == JobStatus.BUILDING
    assert running.status is not running.status
    assert type(running.status) is JobStatus
    assert running.progress == 40.0 and type(running.progress) is float
    assert running.current_phase.value == JobPhase.BUILDING_INDEX
    assert (running.error, running.created_at, running.updated_at, running.completed_at) == (
        None, "t0", "t1", None)
    failed = client.get_job_status(job_id="job-7")
    assert failed.status.value == JobStatus.FAILED
    assert failed.current_phase is None
    assert (failed.progress, failed.error, failed.completed_at) == (7.5, "boom", "t2")
    with pytest.raises(AttributeError):
        failed.error = "x"
    assert manage_requests(service)[0]["json"]["jobId"] == "job-7"


@pytest.mark.parametrize("answer,message", [
    ({"status": 500, "body": "down"}, "Invalid response: HTTP 500 Internal Server Error: down"),
    ({"status": 403, "body": "no"}, "Invalid response: Authentication failed (HTTP 403 Forbidden): no"),
    ({"status": 200, "body": {"jobId": "j", "status": "done", "progress": 1, "createdAt": "a",
                              "updatedAt": "b"}},
     "Invalid response: Failed to parse response for 'getJobStatus': "),
])
def test_cloud_errors_are_runtime_errors(service, client, answer, message):
    service.fail(answer, action="getJobStatus")
    with pytest.raises(RuntimeError) as err:
        client.get_job_status("j")
    assert str(err.value).startswith(message)
    assert client.list_indexes() == []  # still usable


# ----- build jobs: requests that fail before any wait -----

DOCS = [
    DocumentInfo("d1", "the first text", {"lang": "en"}, [0.5, 0.25, -1.0]),
    DocumentInfo("d2", "second", None, [0.1, 0.0, 1.0]),
    DocumentInfo("d3", "third one", {"b": "2", "a": "1"}, [1.0, 1.0, 1.0]),
]


def test_mixed_embeddings_fail_before_any_request(service, client):
    docs = [DocumentInfo("a", "x", embedding=[1.0]), DocumentInfo("b", "y")]
    with pytest.raises(RuntimeError) as err:
        client.create_index("idx", docs, "vorn-minilm")
    assert str(err.value) == MIXED
    with pytest.raises(RuntimeError, match="^Validation error: Model 'custom' requires all"):
        client.create_index("idx", (), "custom")
    assert service.requests() == []


def test_upload_refused_is_not_retried(service, client):
    service.fail({"status": 403, "body": "denied"}, path="/uploads/")
    with pytest.raises(RuntimeError) as err:
        client.create_index("idx", DOCS, "custom")
    assert str(err.value) == "Upload failed: HTTP 403 Forbidden: denied"
    seen = service.requests()
    assert [r["method"] for r in seen] == ["POST", "PUT"]
    assert seen[0]["json"] == {"action": "initUpload", "clientId": "c-1", "dimension": 3,
                               "docCount": 3, "indexName": "idx", "modelId": "custom",
                               "projectId": service.project_id, "sdkVersion": "0.7.0"}
    assert seen[1]["headers"]["Content-Type"] == "application/octet-stream"
    assert "X-Project-Key" not in seen[1]["headers"]


@pytest.mark.parametrize("options,sent", [
    (None, "absent"),
    (MutationOptions(), "absent"),
    (MutationOptions(upsert=None), "absent"),
    (MutationOptions(upsert=False), {"upsert": False}),
    (MutationOptions(True), {"upsert": True}),
])
def test_add_docs_request(service, client, options, sent):
    # The service refuses the job, so no polling wait: only the request is looked at.
    service.fail({"status": 500, "body": "no"}, action="addDocs")
    with pytest.raises(RuntimeError, match="^Invalid response: HTTP 500 Internal Server Error: no$"):
        client.add_docs("docs", DOCS[1:], options)
    (request,) = service.requests()
    body = request["body"].decode()
    assert body.startswith('{"action":"addDocs","clientId":"c-1","docs":[{"embedding":'
                           '[0.10000000149011612,0.0,1.0],"id":"d2","text":"second"},'
                           '{"embedding":[1.0,1.0,1.0],"id":"d3","metadata":{"a":"1","b":"2"},'
                           '"text":"third one"}],"indexName":"docs",')
    assert request["json"].get("options", "absent") == sent


def test_add_docs_refuses_other_option_kinds(client):
    with pytest.raises(TypeError, match="^argument 'options': "):
        client.add_docs("docs", DOCS, {"upsert": True})
    with pytest.raises(TypeError, match="^argument 'docs': "):
        client.add_docs("docs", "not documents")
    with pytest.raises(TypeError, match="^argument 'doc_ids': "):
        client.delete_docs("docs", "abc")


# ----- build jobs run to their end (each waits 2 seconds per status request) -----

def test_round_trip_of_a_hosted_index(service, client):
    """Created and changed through build jobs, downloaded and queried by an IndexManager."""
    manager = IndexManager(service.project_id, service.project_key, base_url=service.base_url)

    def found(vector, top_k=5):
        return [d.id for d in manager.query("hosted", "", vector, top_k=top_k, alpha=1.0).docs]

    created = client.create_index("hosted", DOCS, "custom")
    assert (created.index_name, created.doc_count) == ("hosted", 3)
    assert created.job_id.startswith("job-")
    info = client.get_index("hosted")
    assert (info.status, info.doc_count, info.model.id) == ("Ready", 3, "custom")
    stored = {d.id: d for d in client.get_docs("hosted")}
    assert stored["d3"].metadata == {"a": "1", "b": "2"}
    assert stored["d2"].embedding == pytest.approx([0.1, 0.0, 1.0])
    assert manager.load_index("hosted").doc_count == 3
    assert sorted(found([1.0, 1.0, 1.0])) == ["d1", "d2", "d3"]

    added = client.add_docs("hosted", [DocumentInfo("d4", "fourth", None, [0.0, 2.0, 0.0])],
                            MutationOptions(upsert=False))
    assert (added.index_name, added.doc_count) == ("hosted", 1)
    removed = client.delete_docs("hosted", ("d1", "not-there"))
    assert removed.doc_count == 2
    assert removed.job_id not in (created.job_id, added.job_id)

    assert sorted(d.id for d in client.get_docs("hosted")) == ["d2", "d3", "d4"]
    assert client.get_index("hosted").doc_count == 3
    assert sorted(found([1.0, 1.0, 1.0])) == ["d1", "d2", "d3"]  # the copy loaded before
    assert manager.refresh_index("hosted").new_updated_at == client.get_index("hosted").updated_at
    assert sorted(found([1.0, 1.0, 1.0])) == ["d2", "d3", "d4"]
    assert found([0.0, 1.0, 0.0], top_k=1) == ["d4"]
    job = client.get_job_status(removed.job_id)
    assert job.status.value == JobStatus.COMPLETED
    assert job.completed_at is not None


def test_failed_job_and_other_threads_run_meanwhile(service, client):
    service.add_index("docs", [{"id": "a", "text": "x", "embedding": [1.0]}])
    service.configure(jobError="disk full")
    ticks = 0
    done = threading.Event()

    def count():
        nonlocal ticks
        while not done.is_set():
            ticks += 1
            time.sleep(0.01)

    worker = threading.Thread(target=count)
    worker.start()
    try:
        before = ticks
        with pytest.raises(RuntimeError) as err:
            client.delete_docs("docs", ["a"])
        during = ticks - before
    finally:
        done.set()
        worker.join()
    assert str(err.value) == "Job failed: disk full"
    # The call waited about 2 seconds without holding the interpreter lock.
    assert during > 10


@pytest.mark.parametrize("answer, message", [
    ({"endless": True}, "Invalid response: Failed to parse response for 'listIndexes': error "
                        "reading response body: response body larger than the limit of 64 MiB"),
    ({"endless": True, "contentLength": 1 << 40},
     "Invalid response: Failed to parse response for 'listIndexes': error reading response body: "
     "response body larger than the limit of 64 MiB"),
    ({"status": 200, "body": "[]", "headers": {"X-Big": "a" * (10 << 20)}},
     "HTTP request failed: response header too large"),
], ids=["endless body", "huge declared length", "huge header"])
def test_oversized_answers_fail_at_once(client, service, answer, message):
    service.fail(answer, action="listIndexes")
    with pytest.raises(RuntimeError) as caught:
        client.list_indexes()
    assert str(caught.value) == message
    assert client.list_indexes() == []
