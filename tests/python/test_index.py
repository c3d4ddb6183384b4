import os
import sys
import threading
import time

import numpy as np
import pytest
from conftest import call_on_another_thread, wait_child
from vorn_core import AddDocumentsOptions, DocumentInfo, GetDocumentsOptions, Index

MODEL_MESSAGE = "Invalid VornModel '{}'. Expected 'vorn-minilm', 'vorn-mediumlm', or 'custom'."



def docs(*ids, text="", metadata=None):
    return [DocumentInfo(i, text or f"text of {i}", metadata) for i in ids]


def ids(result):
    return [d.id for d in result.docs]


@pytest.fixture
def small():
    """Four documents whose vector order is a, b, c, d and whose texts share words."""
    index = Index("small", "custom")
    index.add_documents(
        [
            DocumentInfo("a", "red apple", {"kind": "fruit", "year": "2019"}),
            DocumentInfo("b", "green apple pie", {"kind": "food", "year": "2020"}),
            DocumentInfo("c", "red car", {"kind": "thing", "year": "2021"}),
            DocumentInfo("d", "blue sky", None),
        ],
        [[4.0, 0.0], [3.0, 0.0], [2.0, 0.0], [1.0, 0.0]],
    )
    return index


# --- construction and the class surface ---------------------------------------------------------


@pytest.mark.parametrize("model_id", ["vorn-minilm", "vorn-mediumlm", "custom"])
def test_known_models(model_id):
    index = Index(name="n", model_id=model_id)
    assert index.doc_count == 0
    info = index.get_info()
    assert (info.id, info.name, info.status, info.doc_count) == ("n", "n", "Ready", 0)
    assert (info.model.id, info.model.version, info.version) == (model_id, "0.7.0", "0.7.0")
    assert info.created_at == info.updated_at
    assert time.strptime(info.created_at, "%Y-%m-%dT%H:%M:%SZ")


@pytest.mark.parametrize("model_id", ["Custom", "", "vorn-minilm "])
def test_unknown_model(model_id):
    with pytest.raises(ValueError) as caught:
        Index("n", model_id)
    assert str(caught.value) == MODEL_MESSAGE.format(model_id)


SIGNATURES = {
    "add_documents": "($self, docs, embeddings, options=None)",
    "delete_documents": "($self, doc_ids)",
    "get_documents": "($self, options=None)",
    "get_info": "($self)",
    "query": "($self, query, top_k, query_embedding, alpha=None, filter=None)",
    "clear": "($self)",
}
DOCS = {
    "add_documents": "Add or update documents in the index.\n\nEmbeddings **must** be "
    "precomputed and provided.\n\nReturns:\n    (added, updated)",
    "delete_documents": "Delete documents by their IDs. Returns the number deleted.",
    "get_documents": "Get documents (optionally filtered by IDs).",
    "get_info": "Get metadata about this index.",
    "clear": "Clear all documents and embeddings.",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_method_signatures(name):
    method = getattr(Index, name)
    assert method.__text_signature__ == SIGNATURES[name]
    if name in DOCS:
        assert method.__doc__ == DOCS[name]


def test_class_surface():
    assert Index.__text_signature__ == "(name, model_id, *, check_same_thread=True)"
    assert Index.__doc__ == ""
    assert Index.query.__doc__.startswith("Perform a semantic search using a **precomputed**")
    assert Index.query.__doc__.endswith("(closer to 0.0) favor\n        keyword search.")
    assert Index.doc_count.__doc__ == "Number of documents in the index."


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda i: i.query("q", query_embedding=[1.0]), TypeError),  # top_k is required
        (lambda i: i.query("q", -1, [1.0]), OverflowError),
        (lambda i: i.query("q", 1, [1.0], unknown=1), TypeError),
        (lambda i: i.add_documents("ab", []), TypeError),
        (lambda i: i.add_documents([1], [[1.0]]), TypeError),
        (lambda i: i.add_documents([], [], options=1), TypeError),
        (lambda i: i.delete_documents("a"), TypeError),
        (lambda i: i.get_documents(options=[]), TypeError),
    ],
)
def test_argument_errors(call, error):
    with pytest.raises(error):
        call(Index("n", "custom"))


# --- adding, deleting, reading -------------------------------------------------------------------


def test_add_counts_and_upsert():
    index = Index("n", "custom")
    assert index.add_documents(tuple(docs("a", "b")), ([1.0], [2.0])) == (2, 0)
    assert index.add_documents(docs("a", text="new"), [[3.0]]) == (0, 1)
    assert index.add_documents(docs("c", "c"), [[1.0], [2.0]]) == (1, 1)
    kept = index.add_documents(docs("a", text="ignored"), [[5.0]], AddDocumentsOptions(False))
    assert kept == (0, 0)
    assert [(d.id, d.text) for d in index.get_documents()] == [
        ("a", "new"), ("b", "text of b"), ("c", "text of c")
    ]
    assert index.doc_count == 3


@pytest.mark.parametrize(
    "model_id, first, second, message",
    [
        ("vorn-minilm", [[0.0] * 3], [[0.0] * 4], "Invalid embedding length: expected 3 but received 4."),
        ("custom", [[1.0]], [[]], "Embedding vectors must be non-empty"),
        ("custom", [[1.0]], [[1.0], [1.0]], "Length of embeddings must match length of docs"),
    ],
)
def test_add_errors(model_id, first, second, message):
    index = Index("n", model_id)
    index.add_documents(docs("a"), first)
    with pytest.raises(ValueError) as caught:
        index.add_documents(docs("b"), second)
    assert str(caught.value) == message
    assert [d.id for d in index.get_documents()] == ["a"]


def test_failed_add_keeps_the_documents_before_the_failure():
    index = Index("n", "custom")
    with pytest.raises(ValueError, match="non-empty"):
        index.add_documents(docs("a", "b", "c"), [[1.0], [], [1.0]])
    assert [d.id for d in index.get_documents()] == ["a"]
    # The keyword side knows the document that stayed.
    assert ids(index.query("text", 5, [1.0], alpha=0.0)) == ["a"]


def snapshot(index):
    """What an add could change: documents, vectors and the time of the last change."""
    record = index.serialize()
    documents = [(d.id, d.text, d.metadata) for d in index.get_documents()]
    return documents, record.embeddings, record.doc_ids, index.get_info().updated_at


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")])
@pytest.mark.parametrize(
    "added, vectors, message",
    [
        (("x", "y"), [[1.0, 0.0], [0.0, "V"]], "Document 'y' has a non-finite embedding component at position 1"),
        (("a",), [["V", 0.0]], "Document 'a' has a non-finite embedding component at position 0"),
        # Refused before the length of the first vector is looked at.
        (("x", "b"), [[1.0], ["V", 1.0]], "Document 'b' has a non-finite embedding component at position 0"),
    ],
)
def test_non_finite_embedding_refuses_the_whole_add(small, value, added, vectors, message):
    before = snapshot(small)
    vectors = [[value if x == "V" else x for x in row] for row in vectors]
    with pytest.raises(ValueError) as caught:
        small.add_documents(docs(*added), vectors)
    assert str(caught.value) == message
    assert snapshot(small) == before
    assert ids(small.query("apple", 4, [1.0, 0.0], alpha=1.0)) == ["a", "b", "c", "d"]
    assert ids(small.query("text", 4, [1.0, 0.0], alpha=0.0)) == []


def state(index):
    """Everything a caller can see of an index."""
    info = index.get_info()
    record = index.serialize()
    return (
        (info.id, info.name, info.version, info.doc_count, info.created_at, info.updated_at,
         info.model.id),
        [(d.id, d.text, d.metadata, d.embedding) for d in index.get_documents()],
        (record.name, record.version, record.model.id, record.dimension, record.embeddings,
         record.doc_ids),
        [(d.id, d.score) for d in index.query("red apple", 4, [1.0, 0.5]).docs],
        ids(index.query("apple", 4, [1.0, 0.0], alpha=0.0)),
    )


# Every failing call but a partly failing add (above) leaves the index as it was.
@pytest.mark.parametrize("call, error", [
    (lambda i: i.add_documents(docs("x", "y"), [[1.0, 0.0]]), ValueError),
    (lambda i: i.add_documents(docs("x", "y"), [[1.0], [1.0]]), ValueError),
    (lambda i: i.add_documents(docs("a", "y"), [[], [1.0, 0.0]]), ValueError),
    (lambda i: i.add_documents(docs("a", "y"), [[1.0, 0.0], [float("nan"), 0.0]]), ValueError),
    (lambda i: i.add_documents(docs("x") + ["y"], [[1.0, 0.0], [1.0, 0.0]]), TypeError),
    (lambda i: i.add_documents(docs("x"), [[1.0, "z"]]), TypeError),
    (lambda i: i.add_documents(docs("x"), [[1.0, 0.0]], options=1), TypeError),
    (lambda i: i.delete_documents(["a", 1]), TypeError),
    (lambda i: i.delete_documents("a"), TypeError),
    (lambda i: i.get_documents(GetDocumentsOptions(doc_ids=["a"]), 1), TypeError),
    (lambda i: i.query("apple", 4, [1.0]), ValueError),
    (lambda i: i.query("apple", 4, None), TypeError),
    (lambda i: i.query("apple", 4, [1.0, float("inf")]), ValueError),
    (lambda i: i.query("apple", 4, [1.0, 0.0], filter={"field": "kind"}), ValueError),
    (lambda i: i.query("apple", -1, [1.0, 0.0]), OverflowError),
    (lambda i: i.clear(1), TypeError),
    (lambda i: i.deserialize(i.serialize(), docs("a", "b", "c")), ValueError),
    (lambda i: i.deserialize(i.serialize(), [1, 2, 3, 4]), TypeError),
    (lambda i: call_on_another_thread(i.clear), BaseException),
    (lambda i: call_on_another_thread(lambda: i.add_documents(docs("x"), [[1.0, 0.0]])),
     BaseException),
])
def test_failing_call_leaves_the_index_as_it_was(small, call, error):
    before = state(small)
    with pytest.raises(error):
        call(small)
    assert state(small) == before


def test_vector_checks_come_before_the_id_lookup():
    index = Index("n", "custom")
    index.add_documents(docs("a"), [[1.0, 2.0]])
    with pytest.raises(ValueError, match="expected 2 but received 1"):
        index.add_documents(docs("a"), [[1.0]], AddDocumentsOptions(upsert=False))


def test_dimension_resets_once_the_index_holds_no_vectors():
    index = Index("n", "vorn-mediumlm")
    created = index.get_info().created_at
    index.add_documents(docs("a"), [[1.0, 2.0]])
    index.clear()
    assert index.doc_count == 0
    assert index.add_documents(docs("b"), [[1.0, 2.0, 3.0]]) == (1, 0)
    index.delete_documents(["b"])
    assert index.add_documents(docs("c"), [[1.0]]) == (1, 0)
    assert index.get_info().created_at == created


def test_delete_documents(small):
    assert small.delete_documents(["zzz"]) == 0
    assert small.delete_documents(("c", "a", "a")) == 2
    assert [d.id for d in small.get_documents()] == ["b", "d"]
    # Positions shifted: vector and keyword sides still find the right documents.
    assert ids(small.query("apple", 5, [1.0, 0.0], alpha=1.0)) == ["b", "d"]
    assert ids(small.query("apple", 5, [1.0, 0.0], alpha=0.0)) == ["b"]
    assert small.add_documents(docs("a"), [[9.0, 0.0]]) == (1, 0)
    assert ids(small.query("", 1, [1.0, 0.0], alpha=1.0)) == ["a"]


def test_timestamps_change_only_with_a_change(small):
    before = small.get_info().updated_at
    time.sleep(1.05)
    small.delete_documents(["nothing"])
    assert small.get_info().updated_at == before
    small.add_documents(docs("a"), [[1.0, 0.0]], AddDocumentsOptions(upsert=False))
    assert small.get_info().updated_at > before


def test_get_documents_returns_copies_in_stored_order(small):
    chosen = small.get_documents(GetDocumentsOptions(["d", "b", "d", "nope"]))
    assert [d.id for d in chosen] == ["b", "d"]
    chosen[0].text = "changed"
    assert small.get_documents(GetDocumentsOptions(["b"]))[0].text == "green apple pie"
    assert len(small.get_documents(GetDocumentsOptions(None))) == 4
    assert small.get_documents()[0].embedding is None


# --- queries -------------------------------------------------------------------------------------


@pytest.mark.parametrize("vector", [[], [1.0, 2.0, 3.0]])
def test_empty_index_answers_without_validating(vector):
    result = Index("n", "vorn-minilm").query("q", 3, vector)
    assert (result.docs, result.query, result.index_name) == ([], "q", "n")
    assert result.time_taken_ms >= 0


@pytest.mark.parametrize(
    "vector, message",
    [
        ([], "Embedding vectors must be non-empty"),
        ([1.0], "Invalid query embedding length: expected 2 but received 1."),
        ([float("nan"), 0.0], "Query embedding has a non-finite component at position 0"),
        ([1.0, float("inf")], "Query embedding has a non-finite component at position 1"),
        ([float("-inf"), float("nan")], "Query embedding has a non-finite component at position 0"),
    ],
)
def test_query_vector_errors(small, vector, message):
    with pytest.raises(ValueError) as caught:
        small.query("apple", 3, vector)
    assert str(caught.value) == message
    # A keyword-only query never looks at the vector.
    assert ids(small.query("apple", 3, vector, alpha=0.0))


@pytest.mark.parametrize(
    "alpha, expected",
    [
        (1.0, [("a", 1.0), ("b", 0.96875), ("c", 0.9393939971923828)]),
        (2.0, [("a", 1.0), ("b", 0.96875), ("c", 0.9393939971923828)]),
        (0.0, [("a", 1.0), ("c", 0.96875)]),
        (-1.0, [("a", 1.0), ("c", 0.96875)]),
        (float("nan"), []),
    ],
)
def test_one_sided_and_nan_alpha(small, alpha, expected):
    result = small.query("red", 3, [1.0, 0.0], alpha=alpha)
    got = [(d.id, d.score) for d in result.docs]
    if alpha <= 0:  # "a" and "c" tie on "red": their order is open, their scores are not
        got = [(i, s) for (i, _), (_, s) in zip(sorted(got), got)]
    assert got == expected


def test_hybrid_scores_and_candidate_count(small):
    # top_k 3 on 4 documents gives min(6, 4) = 4 candidates per side: "d" is 4th by vector and
    # 1st by keyword, so it gets both terms.
    result = small.query("sky", 3, [1.0, 0.0], alpha=0.5)
    scores = {d.id: d.score for d in result.docs}
    assert scores["d"] == pytest.approx((0.5 / 34 + 0.5 / 31) * 31, rel=1e-6)
    assert ids(result) == ["d", "a", "b"]


def test_alpha_none_is_the_default(small):
    with_none = small.query("red car", 4, [1.0, 0.0], alpha=None)
    default = small.query("red car", 4, [1.0, 0.0])
    explicit = small.query("red car", 4, [1.0, 0.0], alpha=0.8)
    assert [(d.id, d.score) for d in with_none.docs] == [(d.id, d.score) for d in default.docs]
    assert [(d.id, d.score) for d in default.docs] == [(d.id, d.score) for d in explicit.docs]


def test_top_k_zero(small):
    assert small.query("red", 0, [1.0, 0.0]).docs == []


@pytest.mark.parametrize(
    "flt, alpha, expected",
    [
        ({"field": "year", "condition": {"$gte": 2020}}, 1.0, ["b", "c"]),
        ({"field": "kind", "condition": {"$ne": "food"}}, 1.0, ["a", "c"]),
        ({"field": "year", "condition": {"$lt": "2021"}}, 0.0, ["a", "b"]),
        ({"$or": []}, 0.8, []),
        ({"$and": [], "field": "x"}, 1.0, ["a", "b", "c", "d"]),
    ],
)
def test_filters_on_both_sides(small, flt, alpha, expected):
    assert ids(small.query("red apple", 4, [1.0, 0.0], alpha=alpha, filter=flt)) == expected


def test_bad_filter_fails_before_searching(small):
    with pytest.raises(ValueError, match="Filter dict must contain 'condition' key"):
        small.query("red", 3, [1.0, 0.0], filter={"field": "x"})


def test_hits_are_copies_with_metadata(small):
    hit = small.query("pie", 1, [0.0, 1.0], alpha=0.0).docs[0]
    assert (hit.id, hit.text, hit.metadata) == ("b", "green apple pie", {"kind": "food", "year": "2020"})
    hit.metadata["kind"] = "x"
    assert small.get_documents(GetDocumentsOptions(["b"]))[0].metadata["kind"] == "food"


# --- vectors from numpy and from lists ----------------------------------------------------------


def test_numpy_and_lists_give_the_same_index():
    rng = np.random.default_rng(7)
    matrix = rng.standard_normal((50, 8)).astype(np.float32)
    query = rng.standard_normal(8).astype(np.float32)
    variants = {
        "2-d float32": matrix,
        "2-d float64": matrix.astype(np.float64),
        "list of arrays": list(matrix),
        "lists": matrix.tolist(),
        "fortran order": np.asfortranarray(matrix),
    }
    results = []
    for embeddings in variants.values():
        index = Index("n", "custom")
        assert index.add_documents(docs(*map(str, range(50))), embeddings) == (50, 0)
        hits = index.query("", 10, query, alpha=1.0).docs
        results.append([(d.id, d.score) for d in hits])
        assert results[-1] == [(d.id, d.score) for d in index.query("", 10, query.tolist(), alpha=1.0).docs]
    assert all(r == results[0] for r in results)


def test_an_array_is_copied_at_the_call():
    matrix = np.eye(3, dtype=np.float32)
    index = Index("n", "custom")
    index.add_documents(docs("a", "b", "c"), matrix)
    matrix[:] = 0.0
    del matrix
    assert ids(index.query("", 1, [0.0, 1.0, 0.0], alpha=1.0)) == ["b"]


@pytest.mark.parametrize(
    "embeddings, error",
    [
        (np.zeros(2, dtype=np.float32), TypeError),  # one vector where a list of them is expected
        ([["x"], [1.0]], TypeError),
    ],
)
def test_embedding_conversion_errors(embeddings, error):
    with pytest.raises(error, match="argument 'embeddings'"):
        Index("n", "custom").add_documents(docs("a", "b"), embeddings)


# --- against a brute-force reference -------------------------------------------------------------


@pytest.mark.parametrize("n, seed", [(300, 1), (5000, 2)])
def test_vector_and_filtered_results_equal_brute_force(n, seed):
    rng = np.random.default_rng(seed)
    dim = 16
    # Integer-valued vectors keep the dot products exact, so the reference ranks identically.
    matrix = rng.integers(-8, 9, size=(n, dim)).astype(np.float32)
    colours = rng.choice(["red", "green", "blue"], size=n)
    index = Index("n", "custom")
    index.add_documents(
        [DocumentInfo(str(i), "", {"colour": str(c)}) for i, c in enumerate(colours)], matrix
    )
    for _ in range(20):
        query = rng.integers(-8, 9, size=dim).astype(np.float32)
        scores = matrix @ query
        for flt, allowed in [(None, np.ones(n, bool)), ({"field": "colour", "condition": {"$eq": "red"}}, colours == "red")]:
            hits = index.query("", 10, query, alpha=1.0, filter=flt).docs
            got = [int(d.id) for d in hits]
            candidates = np.flatnonzero(allowed)
            order = candidates[np.argsort(-scores[candidates], kind="stable")]
            assert len(got) == min(10, len(candidates)), f"seed {seed}"
            # Ties aside: the scores of the hits equal the reference's best scores.
            assert sorted(scores[got].tolist(), reverse=True) == scores[order[:10]].tolist(), f"seed {seed}"


# --- threads and processes -----------------------------------------------------------------------


def test_use_from_another_thread_is_refused(small):
    caught = []

    def use():
        try:
            small.get_info()
        except BaseException as error:  # noqa: B036 - the error derives from BaseException
            caught.append(error)

    thread = threading.Thread(target=use)
    thread.start()
    thread.join()
    assert len(caught) == 1 and not isinstance(caught[0], Exception)
    assert "Index" in str(caught[0]) and "thread" in str(caught[0])


def test_drop_on_another_thread_is_reported(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(report))
    holder = [Index("n", "custom")]
    thread = threading.Thread(target=holder.clear)
    thread.start()
    thread.join()
    assert len(reports) == 1 and "dropped on a thread" in str(reports[0].exc_value)


def run_in_child(body, timeout=60.0):
    """Runs body in a forked child; returns its exit status (a hang fails the test)."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if body() else 2
        finally:
            os._exit(code)
    return wait_child(pid, timeout)


@pytest.fixture
def large():
    """An index large enough that its vector scan is split across the pool."""
    rng = np.random.default_rng(3)
    matrix = rng.standard_normal((6000, 384)).astype(np.float32)
    index = Index("large", "custom")
    index.add_documents([DocumentInfo(str(i), f"word{i % 50} common") for i in range(6000)], matrix)
    return index, matrix


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_child_queries_after_the_parent_did(large):
    index, matrix = large
    query = matrix[17]
    expected = ids(index.query("word3 common", 5, query))
    status = run_in_child(lambda: ids(index.query("word3 common", 5, query)) == expected)
    assert status == 0
    assert ids(index.query("word3 common", 5, query)) == expected


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_while_another_thread_queries(large):
    index, matrix = large
    stop = threading.Event()
    errors = []
    # The index is bound to this thread, so the other thread queries an index of its own.
    def query_loop():
        own = Index("own", "custom")
        own.add_documents([DocumentInfo(str(i), "x") for i in range(6000)], matrix)
        try:
            while not stop.is_set():
                own.query("x", 5, matrix[0])
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    thread = threading.Thread(target=query_loop)
    thread.start()
    try:
        time.sleep(0.3)
        for _ in range(3):
            status = run_in_child(lambda: len(index.query("common", 5, matrix[1]).docs) == 5)
            assert status == 0
    finally:
        stop.set()
        thread.join()
    assert not errors
