"""An Index made with check_same_thread=False: used from any thread, queries side by side, changes
alone, and every query answered from the index wholly before or wholly after a change."""

import os
import random
import sys
import threading

import pytest
import vorn_core
from conftest import call_on_another_thread, in_forked_child
from vorn_core import AddDocumentsOptions, DocumentInfo, Index, ThreadBoundError

WORDS = "red green blue apple pear car sky sea tree stone river hill".split()
DIMENSION = 8


def make_docs(prefix, count, rng):
    docs, vectors = [], []
    for i in range(count):
        text = " ".join(rng.choice(WORDS) for _ in range(5))
        docs.append(DocumentInfo(f"{prefix}{i}", text, {"group": prefix}))
        # Whole-numbered components: every score is exact, so ties rank the same in every index.
        vectors.append([float(rng.randint(-4, 4)) for _ in range(DIMENSION)])
    return docs, vectors


def fingerprint(result):
    return [(d.id, d.text, d.metadata, d.score) for d in result.docs]


def test_thread_bound_error_is_exported_and_caught_by_name():
    assert vorn_core.ThreadBoundError is ThreadBoundError
    assert issubclass(ThreadBoundError, BaseException)
    assert not issubclass(ThreadBoundError, Exception)
    index = Index("n", "custom")
    with pytest.raises(ThreadBoundError, match="Index object was used from a thread other"):
        call_on_another_thread(index.get_info)
    # None means what leaving the argument out means, as for every optional argument.
    for bound in (Index("n", "custom", check_same_thread=True),
                  Index("n", "custom", check_same_thread=None)):
        with pytest.raises(ThreadBoundError):
            call_on_another_thread(bound.clear)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: Index("n", "custom", False), TypeError, "at most 2 positional"),
        (lambda: Index("n", "custom", check_same_thread=1), TypeError,
         "^argument 'check_same_thread': "),
        (lambda: Index("n", "x", check_same_thread=False), ValueError, "^Invalid VornModel 'x'"),
    ],
)
def test_constructor_argument_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_shared_index_is_usable_from_any_thread_and_dropped_quietly(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(report))
    holder = [Index("n", "custom", check_same_thread=False)]
    results = []

    def use():
        index = holder[0]
        index.add_documents([DocumentInfo("a", "red apple")], [[1.0, 0.0]])
        results.append(index.query("apple", 1, [1.0, 0.0]).docs[0].id)
        results.append((index.doc_count, index.get_info().doc_count, len(index.get_documents())))
        holder.clear()  # the last reference: collected here, on this thread

    thread = threading.Thread(target=use)
    thread.start()
    thread.join()
    assert results == ["a", (1, 1, 1)]
    assert reports == []


def test_many_threads_see_each_change_wholly_or_not_at_all():
    """Readers query while writers add and delete whole batches and rewrite the base documents
    unchanged; every answer equals the answer of a fresh index holding one of the states the
    writers can leave behind."""
    seed = random.randrange(2**32)
    rng = random.Random(seed)
    base_docs, base_vectors = make_docs("base", 300, rng)
    batches = [make_docs(prefix, 40, rng) for prefix in ("x", "y")]
    queries = [(" ".join(rng.sample(WORDS, 2)), [float(rng.randint(-4, 4)) for _ in
                                                 range(DIMENSION)], alpha)
               for alpha in (0.0, 0.5, 1.0) for _ in range(3)]
    filters = [None, {"field": "group", "condition": {"$ne": "base"}}]

    def answers(index):
        return [fingerprint(index.query(text, 10, vector, alpha=alpha, filter=f))
                for text, vector, alpha in queries for f in filters]

    # The states: the base, then the batches present in the order they were last added.
    expected = {}
    for order in [(), (0,), (1,), (0, 1), (1, 0)]:
        fresh = Index("shared", "custom")
        fresh.add_documents(base_docs, base_vectors)
        for b in order:
            fresh.add_documents(*batches[b])
        for position, text_answer in enumerate(answers(fresh)):
            expected.setdefault(position, []).append(text_answer)
    counts = {300, 340, 380}

    index = Index("shared", "custom", check_same_thread=False)
    index.add_documents(base_docs, base_vectors)
    stop = threading.Event()
    failures = []

    def guard(body):
        def run():
            try:
                body()
            except BaseException as error:  # noqa: B036 - report every failure to the test
                failures.append(error)
                stop.set()
        return run

    def writer(b):
        docs, vectors = batches[b]
        ids = [d.id for d in docs]
        for _ in range(100):
            index.add_documents(docs, vectors)
            assert index.delete_documents(ids) == len(ids)
        index.add_documents(docs, vectors)

    def rewriter():
        while not stop.is_set():
            assert index.add_documents(base_docs, base_vectors) == (0, len(base_docs))
            assert index.add_documents(base_docs[:5], base_vectors[:5],
                                       AddDocumentsOptions(upsert=False)) == (0, 0)

    def reader():
        while not stop.is_set():
            for position, answer in enumerate(answers(index)):
                assert answer in expected[position], (seed, position)
            assert index.doc_count in counts, seed
            assert len(index.get_documents()) in counts, seed
            assert len(index.serialize().doc_ids) in counts, seed

    writers = [threading.Thread(target=guard(lambda b=b: writer(b))) for b in range(2)]
    others = [threading.Thread(target=guard(reader)) for _ in range(4)]
    others.append(threading.Thread(target=guard(rewriter)))
    for thread in writers + others:
        thread.start()
    for thread in writers:
        thread.join()
    stop.set()
    for thread in others:
        thread.join()
    assert failures == [], (seed, failures)
    assert index.doc_count == 380


def test_concurrent_queries_share_scans_and_equal_lone_ones():
    """Queries from several threads at once, with selective and broad filters, alphas 0, 0.5 and
    1 and several top_k (some refused for a vector of the wrong length), each answered as when
    run alone."""
    seed = random.randrange(2**32)
    rng = random.Random(seed)
    count, dimension = 20_000, 32
    docs = [DocumentInfo(f"d{i}", " ".join(rng.choice(WORDS) for _ in range(3)),
                         {"tenth": str(i % 10)}) for i in range(count)]
    vectors = [[rng.gauss(0.0, 1.0) for _ in range(dimension)] for _ in range(count)]
    index = Index("shared", "custom", check_same_thread=False)
    index.add_documents(docs, vectors)
    filters = [None, {"field": "tenth", "condition": {"$eq": "3"}},
               {"field": "tenth", "condition": {"$ne": "3"}}]
    queries = [(rng.choice(WORDS), rng.choice((1, 5, 20)),
                [rng.gauss(0.0, 1.0) for _ in range(dimension if rng.random() < 0.9 else 3)],
                rng.choice((0.0, 0.5, 1.0)), rng.choice(filters)) for _ in range(160)]

    def answer(query):
        text, top_k, vector, alpha, where = query
        try:
            return fingerprint(index.query(text, top_k, vector, alpha=alpha, filter=where))
        except ValueError as error:
            return str(error)

    expected = [answer(query) for query in queries]
    found = [None] * len(queries)
    threads = 8

    def run(first):
        for i in range(first, len(queries), threads):
            found[i] = answer(queries[i])

    workers = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert found == expected, seed


def test_clear_and_restore_are_changes_too():
    index = Index("n", "custom", check_same_thread=False)
    docs = [DocumentInfo("a", "red apple"), DocumentInfo("b", "green pear")]
    index.add_documents(docs, [[1.0, 0.0], [0.0, 1.0]])
    snapshot = index.serialize()
    seen = set()
    stop = threading.Event()

    def flip():
        for _ in range(200):
            index.clear()
            index.deserialize(snapshot, docs)
        stop.set()

    def watch():
        while not stop.is_set():
            seen.add(tuple(d.id for d in index.query("apple pear", 5, None, alpha=0).docs))

    threads = [threading.Thread(target=flip), threading.Thread(target=watch)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert seen <= {(), ("a", "b"), ("b", "a")}


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_while_other_threads_use_a_shared_index():
    """A fork waits for the calls in progress on shared indexes, so the child gets each index
    whole and unlocked."""
    rng = random.Random(5)
    base_docs, base_vectors = make_docs("base", 2000, rng)
    batch_docs, batch_vectors = make_docs("x", 200, rng)
    index = Index("shared", "custom", check_same_thread=False)
    index.add_documents(base_docs, base_vectors)
    stop = threading.Event()

    def write_loop():
        while not stop.is_set():
            index.add_documents(batch_docs, batch_vectors)
            index.delete_documents([d.id for d in batch_docs])

    def query_loop():
        while not stop.is_set():
            index.query("red apple", 5, base_vectors[0])

    def child_uses_the_index():
        assert index.doc_count in (2000, 2200)
        assert len(index.get_documents()) == index.doc_count
        index.add_documents(batch_docs, batch_vectors)
        assert index.doc_count == 2200
        assert len(index.query("red apple", 5, base_vectors[0]).docs) == 5

    threads = [threading.Thread(target=write_loop), threading.Thread(target=query_loop)]
    for thread in threads:
        thread.start()
    try:
        for _ in range(5):
            assert in_forked_child(child_uses_the_index, timeout=30) == 0
    finally:
        stop.set()
        for thread in threads:
            thread.join()
