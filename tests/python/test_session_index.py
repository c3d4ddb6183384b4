"""SessionIndex from Python: local use, errors, thread binding and the usage reports it posts.
Loads and pushes always go to the default endpoint, so their flows against the service double
are tested in C++ (tests/cpp/session_index_test.cpp); here they can only fail. The periodic
counter flush is tested there too, on a clock moved by hand."""

import gc
import sys
import threading
import time
import types

import pytest
from conftest import (
    UUID4,
    ServiceDouble,
    call_on_another_thread,
    in_forked_child,
    usage,
    wait_for,
)
from vorn_core import (
    AddDocumentsOptions,
    DocumentInfo,
    GetDocumentsOptions,
    PushIndexResult,
    SearchResult,
    SessionIndex,
)

MODEL_MESSAGE = "Invalid model_id '{}'. Expected 'vorn-minilm', 'vorn-mediumlm', or 'custom'."
EMPTY_PUSH = "No documents in session index. Add documents before pushing."
DOCS = [
    DocumentInfo("a", "red apples", {"kind": "fruit"}),
    DocumentInfo("b", "green pears", {"kind": "fruit"}),
    DocumentInfo("c", "blue cars", {"kind": "car"}),
]
VECTORS = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]


@pytest.fixture
def reports_to(service, monkeypatch):
    """Usage reports of sessions created from here on go to the double."""
    monkeypatch.setenv("VORN_CLOUD_API_MANAGE_URL", service.base_url)
    return service


def new_session(service, name="my session", model_id="custom", **kwargs):
    return SessionIndex(name, model_id, service.project_id, service.project_key, **kwargs)


@pytest.fixture
def session(reports_to):
    session = new_session(reports_to, client_id="client-1")
    session.add_docs(DOCS, VECTORS)
    return session


def by_id(docs):
    return {d.id: d for d in docs}


def ids(result):
    return [d.id for d in result.docs]


# --- construction ----------------------------------------------------------------------------


@pytest.mark.parametrize("model_id", ["vorn-minilm", "vorn-mediumlm", "custom"])
def test_new_session_is_empty_and_sends_nothing(reports_to, model_id):
    session = new_session(reports_to, model_id=model_id)
    assert (session.name, session.doc_count, session.get_docs()) == ("my session", 0, [])
    with pytest.raises(RuntimeError) as raised:
        session.push_index()  # nothing counted: no final report before the refusal
    assert str(raised.value) == EMPTY_PUSH
    del session
    assert [u["eventType"] for u in usage(reports_to)] == ["session.unload"]


@pytest.mark.parametrize("model_id", ["Custom", "vorn-MiniLM", "", "custom "])
def test_unknown_model_id_is_a_value_error(service, model_id):
    with pytest.raises(ValueError) as raised:
        new_session(service, model_id=model_id)
    assert str(raised.value) == MODEL_MESSAGE.format(model_id)


@pytest.mark.parametrize("args, kwargs", [
    (("n", "custom", "p"), {}),
    (("n", "custom", "p", "k", None, "extra"), {}),
    (("n", "custom", "p", "k"), {"base_url": "http://127.0.0.1"}),
    ((b"n", "custom", "p", "k"), {}),
])
def test_constructor_arguments_are_checked(args, kwargs):
    with pytest.raises(TypeError):
        SessionIndex(*args, **kwargs)


def test_classes_and_signatures():
    assert SessionIndex.__text_signature__ == (
        "(name, model_id, project_id, project_key, client_id=None)")
    assert SessionIndex.query.__text_signature__ == (
        "($self, query, top_k, query_embedding, alpha=None, filter=None)")
    assert SessionIndex.push_index.__text_signature__ == "($self)"
    assert PushIndexResult.__doc__ in (None, "")
    with pytest.raises(TypeError):
        PushIndexResult()
    for name in ("job_id", "index_name", "doc_count", "status"):
        assert isinstance(PushIndexResult.__dict__[name], types.GetSetDescriptorType)


def test_name_and_doc_count_are_read_only(session):
    for attribute in ("name", "doc_count"):
        with pytest.raises(AttributeError):
            setattr(session, attribute, 1)


# --- documents -------------------------------------------------------------------------------


def test_add_replaces_by_default_and_keeps_with_upsert_false(session):
    assert session.add_docs([DocumentInfo("a", "red apples, ripe")], [[2.0, 0.0, 0.0]]) == (0, 1)
    assert session.add_docs([DocumentInfo("d", "new")], ([0.5, 0.5, 0.0],), None) == (1, 0)
    kept = session.add_docs([DocumentInfo("b", "other pears")], [[0.0, 3.0, 0.0]],
                            AddDocumentsOptions(upsert=False))
    docs = by_id(session.get_docs())
    assert (docs["a"].text, docs["b"].text) == ("red apples, ripe", "green pears")
    assert kept[0] == 0 and session.doc_count == 4
    assert all(d.embedding is None for d in docs.values())


@pytest.mark.parametrize("docs, embeddings, error", [
    (DOCS[:2], VECTORS[:1], ValueError),
    ([DocumentInfo("x", "t")], [[1.0, 2.0]], ValueError),
    ([DocumentInfo("x", "t"), DocumentInfo("a", "t")], [[1.0, 0, 0], [0, float("nan"), 0]],
     ValueError),
    ([DocumentInfo("x", "t")], [[float("inf"), 0, 0]], ValueError),
    ([DocumentInfo("a", "t")], [[0, 0, float("-inf")]], ValueError),
    ("abc", VECTORS, TypeError),
    ([DocumentInfo("x", "t")], "abc", TypeError),
    ([{"id": "x", "text": "t"}], VECTORS[:1], TypeError),
])
def test_refused_add_changes_nothing_and_reports_nothing(session, reports_to, docs, embeddings,
                                                         error):
    wait_for(lambda: usage(reports_to, "session.add_docs"))
    with pytest.raises(error):
        session.add_docs(docs, embeddings)
    assert session.doc_count == 3 and sorted(by_id(session.get_docs())) == ["a", "b", "c"]
    time.sleep(0.2)
    assert len(usage(reports_to, "session.add_docs")) == 1


def session_state(session):
    """Everything a caller can see of a session: its index and its table."""
    return (
        session.name, session.doc_count,
        sorted((d.id, d.text, d.metadata) for d in session.get_docs()),
        [(d.id, d.score) for d in session.query("red pears", 5, [1.0, 0.5, 0.0]).docs],
        ids(session.query("apples pears cars", 5, [1.0, 0.0, 0.0], alpha=0.0)),
    )


# Every failing call but a partly failing add (below) leaves the session as it was.
@pytest.mark.parametrize("call, error", [
    (lambda s: s.add_docs([DocumentInfo("a", "t")], [[1.0]]), ValueError),
    (lambda s: s.add_docs([DocumentInfo("x", "t")], [[]]), ValueError),
    (lambda s: s.delete_docs(["a", 1]), TypeError),
    (lambda s: s.get_docs(GetDocumentsOptions(doc_ids=["a", 1])), TypeError),
    (lambda s: s.query("pears", 2, [1.0, 0.0]), ValueError),
    (lambda s: s.query("pears", 2, [1.0, 0.0, 0.0], filter={"field": "kind"}), ValueError),
    (lambda s: s.load_index("docs"), RuntimeError),
    (lambda s: s.push_index(), RuntimeError),
    (lambda s: call_on_another_thread(lambda: s.delete_docs(["a"])), BaseException),
])
def test_failing_call_leaves_the_session_as_it_was(session, call, error):
    before = session_state(session)
    with pytest.raises(error):
        call(session)
    assert session_state(session) == before


@pytest.mark.parametrize("upsert", [True, False])
def test_partly_failing_add_keeps_the_same_documents_in_index_and_table(session, upsert):
    added = [DocumentInfo("x", "xylophone"), DocumentInfo("a", "apples again"),
             DocumentInfo("y", "yak"), DocumentInfo("z", "zebra")]
    with pytest.raises(ValueError, match="expected 3 but received 2"):
        session.add_docs(added, [[0.0, 0.0, 1.0], [2.0, 0.0, 0.0], [0.0, 0.0, 2.0], [1.0, 0.0]],
                         AddDocumentsOptions(upsert=upsert))
    # The documents before the refused one stay, in the index and in the table alike.
    table = by_id(session.get_docs())
    found = ids(session.query("", 10, [1.0, 1.0, 1.0], alpha=1.0))
    assert sorted(table) == sorted(found) == ["a", "b", "c", "x", "y"]
    assert session.doc_count == 5
    assert table["a"].text == ("apples again" if upsert else "red apples")
    assert ids(session.query("xylophone", 5, [0.0, 0.0, 1.0], alpha=0.0)) == ["x"]


def test_delete_reports_the_count_even_when_zero(session, reports_to):
    assert session.delete_docs(["a", "missing"]) == 1
    assert session.delete_docs(("missing",)) == 0
    assert sorted(by_id(session.get_docs())) == ["b", "c"] and session.doc_count == 2
    counts = wait_for(lambda: len(usage(reports_to, "session.delete_docs")) == 2 and [
        u["docCount"] for u in usage(reports_to, "session.delete_docs")])
    assert sorted(counts) == [0, 1]
    with pytest.raises(TypeError):
        session.delete_docs("a")


@pytest.mark.parametrize("options, expected", [
    (None, ["a", "b", "c"]),
    (GetDocumentsOptions(), ["a", "b", "c"]),
    (GetDocumentsOptions(doc_ids=[]), []),
    (GetDocumentsOptions(doc_ids=["c", "zz", "c", "a"]), ["a", "c"]),
])
def test_get_docs(session, options, expected):
    docs = session.get_docs(options)
    assert sorted(d.id for d in docs) == expected
    assert all(d.embedding is None for d in docs)
    assert by_id(session.get_docs())["a"].metadata == {"kind": "fruit"}


# --- queries ---------------------------------------------------------------------------------


def test_query(session):
    result = session.query("apples", 2, [1.0, 0.5, 0.0])
    assert isinstance(result, SearchResult) and ids(result) == ["a", "b"]
    assert ids(session.query("pears", 2, [1.0, 0.0, 0.0], alpha=None)) == ids(
        session.query("pears", 2, [1.0, 0.0, 0.0], alpha=0.8))
    assert ids(session.query(query="cars", top_k=3, query_embedding=(0.0, 1.0, 0.0),
                             filter={"field": "kind", "condition": {"$eq": "car"}})) == ["c"]
    assert ids(session.query("cars", 1, [1.0, 0.0, 0.0], alpha=0.0)) == ["c"]


@pytest.mark.parametrize("args, kwargs, error", [
    (("pears",), {"query_embedding": [1.0, 0.0, 0.0]}, TypeError),
    (("pears", -1, [1.0, 0.0, 0.0]), {}, OverflowError),
    (("pears", 2, "abc"), {}, TypeError),
    (("pears", 2, [1.0, 0.0, 0.0]), {"filter": {"field": "kind"}}, ValueError),
    (("pears", 2, [1.0, 0.0, 0.0]), {"unknown": 1}, TypeError),
    (("pears", 2, [1.0, 0.0]), {}, ValueError),
    (("pears", 2, [1.0, float("nan"), 0.0]), {}, ValueError),
])
def test_bad_query_raises(session, args, kwargs, error):
    with pytest.raises(error):
        session.query(*args, **kwargs)


def test_query_reports_and_failed_query_counts_nothing(reports_to):
    session = new_session(reports_to, client_id="client-1")
    session.add_docs(DOCS, VECTORS)
    session.query("pears", 1, [1.0, 0.0, 0.0])
    with pytest.raises(ValueError):
        session.query("pears", 1, [1.0, 0.0])
    [query] = wait_for(lambda: usage(reports_to, "session.query"))
    assert isinstance(query["latencyMs"], int)
    assert (query["indexName"], query["modelId"], query["clientId"]) == (
        "my session", "custom", "client-1")
    del session
    [final] = usage(reports_to, "session.usage.final_flush")
    assert (final["queryCount"], final["docsEmbedded"]) == (1, 3)
    assert len(usage(reports_to, "session.query")) == 1



def test_query_batch_equals_single_queries_and_reports_each(reports_to):
    session = new_session(reports_to, client_id="client-1")
    session.add_docs(DOCS, VECTORS)
    texts = ["apples", "pears cars", ""]
    vectors = [[1.0, 0.5, 0.0], [0.0, 1.0, 1.0], [0.0, 0.0, 1.0]]
    fruit = {"field": "kind", "condition": {"$eq": "fruit"}}
    for alpha, filter in [(None, None), (0.0, None), (1.0, fruit)]:
        batch = session.query_batch(texts, 2, vectors, alpha, filter)
        singles = [session.query(t, 2, v, alpha, filter) for t, v in zip(texts, vectors)]
        assert [[(d.id, d.score) for d in r.docs] for r in batch] == \
            [[(d.id, d.score) for d in r.docs] for r in singles]
    with pytest.raises(ValueError, match="^Query at position 1: "):
        session.query_batch(["a", "b"], 2, [[1.0, 0.0, 0.0], [1.0, 0.0]])
    del session
    [final] = usage(reports_to, "session.usage.final_flush")
    assert final["queryCount"] == 3 * 3 * 2


def test_add_reports_documents_and_token_estimate(reports_to):
    session = new_session(reports_to, client_id="client-1")
    session.add_docs([DocumentInfo("a", "0123456789"), DocumentInfo("b", "abc")], [[1.0], [2.0]])
    [added] = wait_for(lambda: usage(reports_to, "session.add_docs"))
    assert added["docCount"] == 2
    del session
    [final] = usage(reports_to, "session.usage.final_flush")
    assert (final["docsEmbedded"], final["tokensEstimated"], final["queryCount"]) == (2, 2, 0)
    [unload] = usage(reports_to, "session.unload")
    for body in (added, final, unload):
        assert (body["indexName"], body["modelId"], body["sessionId"], body["clientId"]) == (
            "my session", "custom", "client-1", "client-1")


def test_generated_client_id_is_a_fresh_uuid_per_session(reports_to):
    for _ in range(2):
        new_session(reports_to).add_docs([DocumentInfo("a", "t")], [[1.0]])
    unloads = usage(reports_to, "session.unload")
    assert len(unloads) == 2 and unloads[0]["clientId"] != unloads[1]["clientId"]
    assert all(UUID4.match(u["clientId"]) and u["sessionId"] == u["clientId"] for u in unloads)


def test_loads_and_pushes_use_the_default_endpoint(session, reports_to):
    # Reports follow the environment; the service itself is only ever the default endpoint,
    # which the tests cannot reach.
    for call in (lambda: session.load_index("docs"), session.push_index):
        with pytest.raises(RuntimeError, match="^Cloud error: "):
            call()
    assert session.doc_count == 3 and len(session.get_docs()) == 3
    assert all(r["json"]["action"] == "reportUsage" for r in reports_to.requests())
    # The push began with the final report of the counters, and reported nothing after failing.
    [final] = usage(reports_to, "session.usage.final_flush")
    assert final["docsEmbedded"] == 3
    time.sleep(0.2)
    assert usage(reports_to, "session.push_index") == usage(reports_to, "session.load") == []
    with pytest.raises(TypeError):
        session.load_index()
    with pytest.raises(TypeError):
        session.push_index("docs")


def test_empty_push_posts_the_final_report_first(reports_to):
    session = new_session(reports_to)
    session.add_docs([DocumentInfo("a", "0123456789")], [[1.0]])
    session.delete_docs(["a"])
    for _ in range(2):
        with pytest.raises(RuntimeError) as raised:
            session.push_index()
        assert str(raised.value) == EMPTY_PUSH
    [final] = usage(reports_to, "session.usage.final_flush")  # the second found nothing to send
    assert (final["docsEmbedded"], final["tokensEstimated"]) == (1, 2)


# --- lifetime and threads --------------------------------------------------------------------


def test_collection_waits_at_most_about_one_post_time_out(service, monkeypatch):
    reports = ServiceDouble()
    try:
        monkeypatch.setenv("VORN_CLOUD_API_MANAGE_URL", reports.base_url)
        reports.fail({"delay": 8}, action="reportUsage", repeat=True)
        session = new_session(service)
        session.add_docs(DOCS, VECTORS)
        session.query("pears", 1, [1.0, 0.0, 0.0])
        started = time.monotonic()
        del session
        # The unload event and the final flush, each cut off by the 5-second time-out.
        assert time.monotonic() - started < 12
    finally:
        reports.close()


def test_other_threads_run_while_a_collection_waits(service, monkeypatch):
    reports = ServiceDouble()
    try:
        monkeypatch.setenv("VORN_CLOUD_API_MANAGE_URL", reports.base_url)
        reports.fail({"delay": 1}, action="reportUsage", repeat=True)
        session = new_session(service)
        ticks = []
        stop = threading.Event()

        def tick():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.01)

        ticker = threading.Thread(target=tick)
        ticker.start()
        try:
            before = len(ticks)
            del session
            gc.collect()
            assert len(ticks) > before
        finally:
            stop.set()
            ticker.join()
    finally:
        reports.close()


def test_use_from_another_thread_is_refused(session):
    caught = []

    def use():
        for call in (lambda: session.doc_count, session.get_docs, session.push_index):
            try:
                call()
            except BaseException as error:  # noqa: B036 - the error derives from BaseException
                caught.append(error)

    thread = threading.Thread(target=use)
    thread.start()
    thread.join()
    assert len(caught) == 3 and not any(isinstance(e, Exception) for e in caught)
    assert all("SessionIndex" in str(e) and "thread" in str(e) for e in caught)
    assert session.doc_count == 3


def test_drop_on_another_thread_is_reported(reports_to, monkeypatch):
    caught = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: caught.append(report))
    holder = [new_session(reports_to)]
    thread = threading.Thread(target=holder.clear)
    thread.start()
    thread.join()
    assert len(caught) == 1 and "SessionIndex" in str(caught[0].exc_value)
    # Released all the same: its drop posted the unload event, from the other thread.
    assert len(usage(reports_to, "session.unload")) == 1


def test_forked_child_works_locally_but_cannot_load(session):
    def child():
        session.add_docs([DocumentInfo("d", "dates")], [[1.0, 1.0, 0.0]])
        assert ids(session.query("dates", 1, [1.0, 1.0, 0.0])) == ["d"]
        with pytest.raises(RuntimeError, match="forked"):
            session.load_index("docs")

    assert in_forked_child(child) == 0
    assert session.doc_count == 3
