"""query_batch of Index and IndexManager: every result equals the single query's, and the batch is
refused as its first refused query would be."""

import os
import threading

import numpy as np
import pytest
from test_index_manager import new_manager
from vorn_core import DocumentInfo, Index

WORDS = "red green blue apple pear car sky road house river stone light dark fast slow".split()
KINDS = ["fruit", "food", "thing"]
FILTERS = [
    None,
    {"field": "kind", "condition": {"$eq": "fruit"}},
    {"field": "kind", "condition": {"$in": ["food", "thing"]}},
    {"field": "year", "condition": {"$gte": 2015, "$lt": 2020}},
    # Few rows: only those are scored.
    {"field": "year", "condition": {"$eq": "2010"}},
]
ALPHAS = [None, 0.0, 0.3, 0.8, 1.0]
TOP_KS = [1, 5, 40, 10_000]
# One query, a few, one pass of the vector scan, and more than one pass.
BATCH_SIZES = [1, 7, 64, 70]


def seed_of(name):
    seed = int(os.environ.get("VORN_TEST_SEED", np.random.SeedSequence().entropy % 2**32))
    print(f"{name} seed {seed} (rerun with VORN_TEST_SEED={seed})")
    return seed


def random_corpus(rng, n, dimension):
    """Documents with texts of a small vocabulary, metadata to filter on, and vectors of which
    some repeat, so that equal scores occur."""
    documents = []
    for i in range(n):
        text = " ".join(rng.choice(WORDS, size=int(rng.integers(1, 8))))
        metadata = {"kind": KINDS[i % 3], "year": str(2005 + i % 20)}
        documents.append(DocumentInfo(f"doc-{i}", text, metadata if i % 11 else None))
    vectors = rng.standard_normal((n, dimension)).astype(np.float32)
    vectors[::17] = vectors[0]
    return documents, vectors


def random_queries(rng, size, vectors):
    texts = [" ".join(rng.choice(WORDS, size=int(rng.integers(0, 4)))) for _ in range(size)]
    embeddings = rng.standard_normal((size, vectors.shape[1])).astype(np.float32)
    embeddings[::5] = vectors[0]  # queries whose best rows tie
    return texts, embeddings


def hits(result):
    return [(d.id, d.score) for d in result.docs]


def assert_same(batch, singles, case):
    assert len(batch) == len(singles), case
    for row, (got, want) in enumerate(zip(batch, singles)):
        assert hits(got) == hits(want), f"{case}, row {row}"
        assert (got.query, got.index_name) == (want.query, want.index_name), f"{case}, row {row}"


@pytest.fixture(scope="module")
def corpus():
    rng = np.random.default_rng(seed_of("query batch corpus"))
    # 3000 rows of 16: a batch of 64 scans sliced on the pool, a batch of 7 in one thread.
    documents, vectors = random_corpus(rng, 3000, 16)
    index = Index("batch", "custom")
    index.add_documents(documents, vectors)
    return index, vectors


def test_batches_equal_single_queries(corpus):
    index, vectors = corpus
    rng = np.random.default_rng(seed_of("query batch"))
    for case in range(48):
        size = BATCH_SIZES[case % len(BATCH_SIZES)]
        top_k = TOP_KS[int(rng.integers(len(TOP_KS)))]
        alpha = ALPHAS[int(rng.integers(len(ALPHAS)))]
        filter = FILTERS[int(rng.integers(len(FILTERS)))]
        texts, embeddings = random_queries(rng, size, vectors)
        label = f"case {case}: {size} queries, top_k {top_k}, alpha {alpha}, filter {filter}"
        batch = index.query_batch(texts, top_k, embeddings, alpha, filter)
        singles = [index.query(t, top_k, e, alpha, filter) for t, e in zip(texts, embeddings)]
        assert_same(batch, singles, label)


def test_batch_takes_sequences_keywords_and_empty_batches(corpus):
    index, vectors = corpus
    texts, embeddings = ["red car", "blue sky", ""], vectors[:3]
    as_lists = index.query_batch(texts, 5, [list(map(float, e)) for e in embeddings])
    as_array = index.query_batch(queries=texts, top_k=5, query_embeddings=embeddings, alpha=None,
                                 filter=None)
    assert [hits(r) for r in as_lists] == [hits(r) for r in as_array]
    assert [hits(r) for r in as_array] == [hits(index.query(t, 5, e)) for t, e in
                                           zip(texts, embeddings)]
    assert index.query_batch([], 5, np.zeros((0, 16), np.float32)) == []
    assert index.query_batch([], 5, []) == []
    assert isinstance(as_array[0].time_taken_ms, int)


def test_an_empty_index_answers_every_query_with_nothing():
    results = Index("empty", "custom").query_batch(["a", "b"], 3, [[1.0], [1.0, 2.0]])
    assert [r.docs for r in results] == [[], []]


NON_FINITE = [[1.0, 0.0, 0.0], [0.0, float("nan"), 0.0]]
BATCH_ERRORS = [
    # (queries, embeddings, alpha, error, message)
    (["a", "b"], [[1.0, 0.0, 0.0]], None, ValueError,
     "queries and query_embeddings must have the same length: 2 queries, 1 embeddings"),
    (["a", "b", "c"], [[1.0, 0.0, 0.0], [1.0, 0.0, 0.0], [1.0, 0.0]], None, ValueError,
     "Query at position 2: Invalid query embedding length: expected 3 but received 2."),
    (["a", "b"], [[1.0, 0.0, 0.0], []], 0.5, ValueError,
     "Query at position 1: Embedding vectors must be non-empty"),
    (["a", "b"], NON_FINITE, 1.0, ValueError,
     "Query at position 1: Query embedding has a non-finite component at position 1"),
    # A keyword-only batch, like a keyword-only query, does not look at the vectors.
    (["a", "b"], NON_FINITE, 0.0, None, None),
    (["a"], [["x", 1.0, 2.0]], None, TypeError, None),
    ("ab", [[1.0, 0.0, 0.0], [1.0, 0.0, 0.0]], None, TypeError, None),
]


@pytest.mark.parametrize("queries, embeddings, alpha, error, message", BATCH_ERRORS)
def test_batch_is_refused_as_its_first_refused_query(queries, embeddings, alpha, error, message):
    index = Index("small", "custom")
    index.add_documents([DocumentInfo("a", "a b"), DocumentInfo("b", "b c")],
                        [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
    if error is None:
        results = index.query_batch(queries, 2, embeddings, alpha)
        assert [hits(r) for r in results] == [
            hits(index.query(q, 2, e, alpha)) for q, e in zip(queries, embeddings)]
        return
    with pytest.raises(error) as caught:
        index.query_batch(queries, 2, embeddings, alpha)
    if message is not None:
        assert str(caught.value) == message


def test_manager_batches_from_many_threads_equal_single_queries(service):
    rng = np.random.default_rng(seed_of("manager query batch"))
    documents, vectors = random_corpus(rng, 600, 8)
    service.add_index("many", [
        {"id": d.id, "text": d.text, "metadata": d.metadata, "embedding": v.tolist()}
        for d, v in zip(documents, vectors)])
    manager = new_manager(service)
    manager.load_index("many")
    cases = []
    for case in range(24):
        texts, embeddings = random_queries(rng, BATCH_SIZES[case % len(BATCH_SIZES)], vectors)
        options = {"top_k": TOP_KS[case % len(TOP_KS)],
                   "alpha": [0.0, 0.3, 0.8, 1.0][case % 4],
                   "filter": FILTERS[int(rng.integers(len(FILTERS)))]}
        cases.append((texts, embeddings, options))
    expected = [[manager.query("many", t, e, **options) for t, e in zip(texts, embeddings)]
                for texts, embeddings, options in cases]
    failures = []

    def run(first):
        try:
            for i in range(first, first + len(cases)):
                texts, embeddings, options = cases[i % len(cases)]
                batch = manager.query_batch("many", texts, embeddings, **options)
                assert_same(batch, expected[i % len(cases)], f"case {i % len(cases)}")
        except AssertionError as failure:
            failures.append(failure)

    threads = [threading.Thread(target=run, args=(i * 5,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []

    with pytest.raises(RuntimeError) as caught:
        manager.query_batch("many", ["a", "b"], [vectors[0], vectors[0][:3]])
    assert str(caught.value) == ("Query error: Query at position 1: Invalid query embedding "
                                 "length: expected 8 but received 3.")
    with pytest.raises(ValueError, match="same length"):
        manager.query_batch("many", ["a"], vectors[:2])
    with pytest.raises(RuntimeError, match="^Index not loaded: gone$"):
        manager.query_batch("gone", ["a"], vectors[:1])
