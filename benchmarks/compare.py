"""vorn_core beside established engines, on one seeded synthetic corpus, in one process.

Measures vector-only, keyword-only, hybrid and filtered top-10 queries (an equality filter keeping
10%, one keeping 0.1% and a range keeping 10%), bulk and single-document
adds, the memory of the built index and writing and reading index containers, beside numpy,
FAISS, usearch, SQLite FTS5, tantivy, LanceDB and Python's json, and checks vorn_core against its
targets. Every figure is a median of per-query (or
per-add) wall-clock times, except the bandwidth, which is the best of several reads.

bash scripts/benchmark installs everything into .venv-bench and runs this; directly:
    .venv-bench/bin/python benchmarks/compare.py [--quick] [--n N] [--queries Q] [--seed S]
"""

from __future__ import annotations

import argparse
import contextlib
import importlib.metadata
import json
import math
import os
import pathlib
import platform
import socket
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import warnings
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Callable, ContextManager

import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits

DIMENSION = 384
TOP_K = 10
WORDS_PER_DOC = (60, 120)
WORDS_PER_QUERY = (2, 4)
ZIPF_EXPONENT = 1.0
CATEGORIES = 10  # an equality filter on one category keeps 10% of the documents
FILTER_CATEGORY = "c3"
TENANTS = 1000  # an equality filter on one tenant keeps 0.1%
FILTER_TENANT = "t42"
FIRST_YEAR, LAST_YEAR = 2005, 2024
FROM_YEAR = 2023  # a range filter from it keeps 2 years of 20, 10%
HYBRID_ALPHA = 0.8
RRF_K = 30  # the rank constant vorn_core fuses with; LanceDB's reranker is given the same
WORDS_FILE = "/usr/share/dict/words"
# Left out of the vocabulary, so that engines that drop stop words and engines that keep them
# index the same terms.
STOP_WORDS = frozenset(
    """i me my myself we our ours ourselves you your yours yourself yourselves he him his himself
    she her hers herself it its itself they them their theirs themselves what which who whom this
    that these those am is are was were be been being have has had having do does did doing a an
    the and but if or because as until while of at by for with about against between into through
    during before after above below to from up down in out on off over under again further then
    once here there when where why how all any both each few more most other some such no nor not
    only own same so than too very s t can will just don should now d ll m o re ve y ain aren
    couldn didn doesn hadn hasn haven isn ma mightn mustn needn shan shouldn wasn weren won
    wouldn""".split()
)
# vorn_core indexes metadata as text too; no query word should match these keys.
METADATA_KEYS = ("category", "year", "tenant")
POOL_THREADS = len(os.sched_getaffinity(0))  # vorn_core's worker pool has one thread per CPU
THREAD_COUNTS = sorted({1, POOL_THREADS})
KEYWORD_KEYS = ["vorn_core", "fts5", "tantivy", "lancedb"]  # the engines that index text
HYBRID_KEYS = ["vorn_core", "lancedb"]
ROUNDS = 4  # the queries are measured in this many rounds over all engines
QUIET_SECONDS = 0.2  # pause before each engine's block: idle OpenBLAS threads spin ~0.1 s
CONTAINER_RUNS = 3  # each container figure is the median of this many whole writes or reads
MANAGER_QUERY_SECONDS = 5.0  # each query-rate figure runs this long
MANAGER_THREADS = (1, 2, 4)  # Python threads querying one IndexManager
BATCH_SIZE = 64  # queries in each query_batch call
BATCH_RUNS = 5  # each batch figure is the median of this many whole batches
XOR_MASK = 0x5A  # the container format's scrambling mask


# ---------------------------------------------------------------------------------------------
# Corpus


@dataclass
class Corpus:
    texts: list[str]
    categories: list[str]
    years: list[str]
    tenants: list[str]
    embeddings: np.ndarray  # (n, d) float32, C-contiguous
    query_texts: list[str]
    query_words: list[list[str]]
    query_vectors: np.ndarray  # (queries, d) float32
    new_texts: list[str]  # documents for the single-document adds
    new_vectors: np.ndarray
    vocabulary_size: int

    @property
    def size(self) -> int:
        return len(self.texts)

    def doc_id(self, position: int) -> str:
        return f"d{position}"



@dataclass(frozen=True)
class Filter:
    """One filter of the filtered sections, as each engine writes it."""

    key: str
    sql: str  # LanceDB's where clause, also the section title
    vorn: dict
    keeps: Callable[[Corpus], np.ndarray]  # True for the documents that the filter keeps


FILTERS = [
    Filter("category", f"category = '{FILTER_CATEGORY}'",
           {"field": "category", "condition": {"$eq": FILTER_CATEGORY}},
           lambda c: np.array(c.categories) == FILTER_CATEGORY),
    Filter("tenant", f"tenant = '{FILTER_TENANT}'",
           {"field": "tenant", "condition": {"$eq": FILTER_TENANT}},
           lambda c: np.array(c.tenants) == FILTER_TENANT),
    Filter("year", f"year >= {FROM_YEAR}", {"field": "year", "condition": {"$gte": FROM_YEAR}},
           lambda c: np.array(c.years, dtype=np.int64) >= FROM_YEAR),
]


def load_vocabulary() -> list[str]:
    if not os.path.exists(WORDS_FILE):
        raise SystemExit(f"{WORDS_FILE} is missing: install Debian's wamerican "
                         "(bash scripts/benchmark does)")
    with open(WORDS_FILE, encoding="utf-8") as words:
        # Plain lower-case ASCII words only: every engine's tokenizer then sees the same terms.
        return sorted(
            {
                w
                for w in (line.strip() for line in words)
                if len(w) >= 3 and w.isascii() and w.isalpha() and w.islower()
                and w not in STOP_WORDS and w not in METADATA_KEYS
            }
        )


def make_corpus(n: int, queries: int, adds: int, seed: int) -> Corpus:
    rng = np.random.default_rng(seed)
    vocabulary = load_vocabulary()
    rng.shuffle(vocabulary)  # the seed, not the alphabet, decides each word's frequency rank
    words = np.array(vocabulary, dtype=object)
    weights = 1.0 / np.arange(1, len(words) + 1) ** ZIPF_EXPONENT
    probabilities = weights / weights.sum()

    def texts(count: int) -> list[str]:
        lengths = rng.integers(WORDS_PER_DOC[0], WORDS_PER_DOC[1] + 1, size=count)
        drawn = words[rng.choice(len(words), size=int(lengths.sum()), p=probabilities)]
        ends = np.cumsum(lengths)
        return [" ".join(drawn[end - length : end]) for end, length in zip(ends, lengths)]

    def query(length: int) -> list[str]:
        return list(words[rng.choice(len(words), size=length, replace=False, p=probabilities)])

    lengths = rng.integers(WORDS_PER_QUERY[0], WORDS_PER_QUERY[1] + 1, size=queries)
    query_words = [query(length) for length in lengths]
    return Corpus(
        texts=texts(n),
        categories=[f"c{c}" for c in rng.integers(0, CATEGORIES, size=n)],
        years=[str(y) for y in rng.integers(FIRST_YEAR, LAST_YEAR + 1, size=n)],
        tenants=[f"t{t}" for t in rng.integers(0, TENANTS, size=n)],
        embeddings=rng.standard_normal((n, DIMENSION), dtype=np.float32),
        query_texts=[" ".join(q) for q in query_words],
        query_words=query_words,
        query_vectors=rng.standard_normal((queries, DIMENSION), dtype=np.float32),
        new_texts=texts(adds),
        new_vectors=rng.standard_normal((adds, DIMENSION), dtype=np.float32),
        vocabulary_size=len(words),
    )


# ---------------------------------------------------------------------------------------------
# Measuring


def read_bandwidth(array: np.ndarray, threads: int, repeats: int) -> float:
    """Best rate (bytes/s) at which `threads` threads read `array` once, summing its words.

    An integer sum: numpy's float32 sum is pairwise and on one core can be limited by its
    additions rather than by memory. numpy releases the interpreter lock while it sums."""
    word = np.uint64 if array.nbytes % 8 == 0 else np.uint32
    parts = np.array_split(array.reshape(-1).view(word), threads)
    best = math.inf
    time.sleep(QUIET_SECONDS)
    with ThreadPoolExecutor(threads) as pool:
        for _ in range(repeats):
            start = time.perf_counter()
            list(pool.map(np.sum, parts))
            best = min(best, time.perf_counter() - start)
    return array.nbytes / best


class PeakMemory:
    """Peak resident-set growth of the process during a `with` block (Linux)."""

    def __enter__(self) -> PeakMemory:
        self.peak: int | None = None
        self.kept: int | None = None
        try:
            # Writing 5 resets the kernel's peak-RSS mark (VmHWM) to the current RSS.
            with open("/proc/self/clear_refs", "w") as clear:
                clear.write("5")
            self.before = _status_kib("VmRSS")
        except OSError:
            self.before = None
        return self

    def __exit__(self, *exc) -> None:
        if self.before is not None:
            self.peak = (_status_kib("VmHWM") - self.before) * 1024
            self.kept = (_status_kib("VmRSS") - self.before) * 1024


def _status_kib(key: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise OSError(f"{key} missing from /proc/self/status")


def overlap(found: list[list[int]], expected: list[list[int]]) -> float:
    """Mean share of the expected top-k that each result list holds."""
    shares = [len(set(f) & set(e)) / max(len(e), 1) for f, e in zip(found, expected)]
    return sum(shares) / max(len(shares), 1)


def threads_label(threads: int) -> str:
    return f"{threads} thread{'s' * (threads > 1)}"


def reason(error: BaseException) -> str:
    text = f"{type(error).__name__}: {error}".splitlines()[0]
    return text if len(text) <= 70 else text[:67] + "..."


# ---------------------------------------------------------------------------------------------
# Engines. Each builds from the corpus and offers the measurements it takes part in; every
# query method takes the number of a query and returns the top-10 as document positions.


class Engine:
    name = "?"
    key = "?"  # short name used by the report
    build_note = ""  # what the build time leaves out
    remark = ""  # what the memory figure leaves out

    def build(self, corpus: Corpus) -> None:
        raise NotImplementedError

    def session(self) -> ContextManager[object]:
        """Settings held while one measurement runs (kept out of the per-query times)."""
        return contextlib.nullcontext()

    def close(self) -> None:
        pass


class Vorn(Engine):
    name = "vorn_core"

    def __init__(self) -> None:
        import vorn_core

        if not hasattr(vorn_core, "Index"):
            raise RuntimeError(
                f"vorn_core {importlib.metadata.version('vorn_core')} has no Index class"
            )
        self.module = vorn_core

    def _docs(self, texts, categories, years, tenants, ids) -> list:
        info = self.module.DocumentInfo
        return [
            info(id=i, text=t, metadata=dict(zip(METADATA_KEYS, (c, y, u))))
            for i, t, c, y, u in zip(ids, texts, categories, years, tenants)
        ]

    def build(self, corpus: Corpus) -> None:
        self.corpus = corpus
        start = time.perf_counter()
        docs = self._docs(corpus.texts, corpus.categories, corpus.years, corpus.tenants,
                          [corpus.doc_id(p) for p in range(corpus.size)])
        self.build_note = (f"add_documents only; making the DocumentInfo objects took "
                           f"{time.perf_counter() - start:.2f} s")
        self.index = self.module.Index("bench", "custom")
        with PeakMemory() as self.memory:
            start = time.perf_counter()
            added, updated = self.index.add_documents(docs, corpus.embeddings)
            self.build_seconds = time.perf_counter() - start
        if (added, updated) != (corpus.size, 0):
            raise RuntimeError(f"add_documents returned {(added, updated)}")
        adds = len(corpus.new_texts)
        self.new_docs = self._docs(corpus.new_texts, ["c0"] * adds, [str(FIRST_YEAR)] * adds,
                                   ["t0"] * adds, [f"new{j}" for j in range(adds)])

    def _query(self, i: int, alpha: float, where: Filter | None = None) -> list[int]:
        result = self.index.query(
            self.corpus.query_texts[i], TOP_K, self.corpus.query_vectors[i], alpha=alpha,
            filter=where.vorn if where else None,
        )
        return [int(doc.id[1:]) for doc in result.docs]

    def vector(self, i: int) -> list[int]:
        return self._query(i, 1.0)

    def keyword(self, i: int) -> list[int]:
        return self._query(i, 0.0)

    def hybrid(self, i: int) -> list[int]:
        return self._query(i, HYBRID_ALPHA)

    def hybrid_filtered(self, i: int, where: Filter) -> list[int]:
        return self._query(i, HYBRID_ALPHA, where)

    def vector_filtered(self, i: int, where: Filter) -> list[int]:
        return self._query(i, 1.0, where)

    def add_one(self, j: int) -> None:
        self.index.add_documents([self.new_docs[j]], self.corpus.new_vectors[j : j + 1])

    def batch(self, rows: np.ndarray, alpha: float) -> list[list[int]]:
        """One query_batch of the queries at `rows`."""
        results = self.index.query_batch([self.corpus.query_texts[i] for i in rows], TOP_K,
                                         self.corpus.query_vectors[rows], alpha=alpha)
        return [[int(doc.id[1:]) for doc in result.docs] for result in results]


class Numpy(Engine):
    """Matrix-vector product (OpenBLAS sgemv) and argpartition, on `threads` BLAS threads."""

    def __init__(self, threads: int) -> None:
        self.threads = threads
        self.name = f"numpy @ + argpartition, {threads_label(threads)}"

    def build(self, corpus: Corpus) -> None:
        self.corpus = corpus
        self.outside = {f.key: ~f.keeps(corpus) for f in FILTERS}

    @staticmethod
    def top(scores: np.ndarray) -> list[int]:
        best = np.argpartition(scores, -TOP_K)[-TOP_K:]
        return best[np.argsort(scores[best])[::-1]].tolist()

    def session(self) -> ContextManager[object]:
        return threadpool_limits(self.threads, user_api="blas")

    def vector(self, i: int) -> list[int]:
        return self.top(self.corpus.embeddings @ self.corpus.query_vectors[i])

    def vector_filtered(self, i: int, where: Filter) -> list[int]:
        scores = self.corpus.embeddings @ self.corpus.query_vectors[i]
        outside = self.outside[where.key]
        scores[outside] = -np.inf
        return [p for p in self.top(scores) if not outside[p]]


class Faiss(Engine):
    def __init__(self, threads: int) -> None:
        import faiss

        self.faiss = faiss
        self.threads = threads
        self.name = f"FAISS IndexFlatIP, {threads_label(threads)}"

    def build(self, corpus: Corpus) -> None:
        self.queries = corpus.query_vectors
        self.index = self.faiss.IndexFlatIP(DIMENSION)
        self.index.add(corpus.embeddings)

    def session(self) -> ContextManager[object]:
        self.faiss.omp_set_num_threads(self.threads)
        return contextlib.nullcontext()

    def vector(self, i: int) -> list[int]:
        _, positions = self.index.search(self.queries[i : i + 1], TOP_K)
        return positions[0].tolist()


class Usearch(Engine):
    def __init__(self, threads: int) -> None:
        from usearch.index import MetricKind, search

        self.search, self.metric = search, MetricKind.IP
        self.threads = threads
        self.name = f"usearch exact, {threads_label(threads)}"

    def build(self, corpus: Corpus) -> None:
        self.corpus = corpus  # exact search scans the caller's matrix; nothing to build

    def vector(self, i: int) -> list[int]:
        found = self.search(self.corpus.embeddings, self.corpus.query_vectors[i], TOP_K,
                            self.metric, exact=True, threads=self.threads)
        return found.keys.tolist()


class Fts5(Engine):
    name = "SQLite FTS5 (porter), in memory"

    def build(self, corpus: Corpus) -> None:
        # Terms are quoted so that no query word is read as an FTS5 operator.
        self.matches = [" OR ".join(f'"{w}"' for w in words) for words in corpus.query_words]
        self.new_texts = corpus.new_texts
        self.db = sqlite3.connect(":memory:")
        self.db.execute("CREATE VIRTUAL TABLE docs USING fts5(text, tokenize='porter')")
        with PeakMemory() as self.memory:
            start = time.perf_counter()
            with self.db:
                self.db.executemany("INSERT INTO docs(rowid, text) VALUES (?, ?)",
                                    enumerate(corpus.texts))
                self.db.execute("INSERT INTO docs(docs) VALUES ('optimize')")
            self.build_seconds = time.perf_counter() - start
        self.next_rowid = corpus.size

    def keyword(self, i: int) -> list[int]:
        rows = self.db.execute(
            "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT ?",
            (self.matches[i], TOP_K),
        )
        return [row[0] for row in rows]

    def add_one(self, j: int) -> None:
        with self.db:
            self.db.execute("INSERT INTO docs(rowid, text) VALUES (?, ?)",
                            (self.next_rowid + j, self.new_texts[j]))

    def close(self) -> None:
        self.db.close()


class Tantivy(Engine):
    name = "tantivy (en_stem), in memory"

    def __init__(self) -> None:
        import tantivy

        self.tantivy = tantivy

    def build(self, corpus: Corpus) -> None:
        tantivy = self.tantivy
        schema = tantivy.SchemaBuilder()
        schema.add_integer_field("pos", stored=True)
        # Frequencies without positions: all that BM25 needs, as in the other keyword indexes.
        schema.add_text_field("text", tokenizer_name="en_stem", index_option="freq")
        self.index = tantivy.Index(schema.build())  # no path: a RAM directory
        self.query_texts = corpus.query_texts
        self.new_texts = corpus.new_texts
        self.next_pos = corpus.size
        with PeakMemory() as self.memory:
            start = time.perf_counter()
            self.writer = self.index.writer(heap_size=256 * 2**20, num_threads=POOL_THREADS)
            for position, text in enumerate(corpus.texts):
                self.writer.add_document(tantivy.Document(pos=position, text=text))
            self.writer.commit()
            self.index.reload()
            self.searcher = self.index.searcher()
            self.build_seconds = time.perf_counter() - start

    def keyword(self, i: int) -> list[int]:
        query = self.index.parse_query(self.query_texts[i], ["text"])  # OR of the words
        # count=False: counting every match would turn off the top-k pruning.
        hits = self.searcher.search(query, TOP_K, count=False).hits
        return [self.searcher.doc(address)["pos"][0] for _, address in hits]

    def add_one(self, j: int) -> None:
        document = self.tantivy.Document(pos=self.next_pos + j, text=self.new_texts[j])
        self.writer.add_document(document)
        self.writer.commit()
        self.index.reload()
        self.searcher = self.index.searcher()


class Lance(Engine):
    """Exact vector search (no vector index), the native full-text index, RRF fusion."""

    name = "LanceDB (flat vectors, native FTS, RRF K=30, scalar indexes)"
    remark = "its tables live in files"

    def __init__(self) -> None:
        os.environ.setdefault("LANCEDB_LOG", "error")  # else every query logs a deprecation
        import lancedb
        import pyarrow
        from lancedb.rerankers import RRFReranker

        self.lancedb, self.pa = lancedb, pyarrow
        self.reranker = RRFReranker(K=RRF_K)
        self.folder = tempfile.TemporaryDirectory(prefix="vorn-bench-lance-")

    def _table(self, texts, categories, years, tenants, vectors, first: int):
        pa = self.pa
        return pa.table({
            "pos": pa.array(range(first, first + len(texts)), pa.int64()),
            "text": texts,
            "category": categories,
            "year": pa.array([int(y) for y in years], pa.int64()),
            "tenant": tenants,
            "vector": pa.FixedSizeListArray.from_arrays(pa.array(vectors.reshape(-1)), DIMENSION),
        })

    def build(self, corpus: Corpus) -> None:
        self.corpus = corpus
        data = self._table(corpus.texts, corpus.categories, corpus.years, corpus.tenants,
                           corpus.embeddings, 0)
        with PeakMemory() as self.memory:
            start = time.perf_counter()
            db = self.lancedb.connect(self.folder.name)
            self.table = db.create_table("docs", data=data)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                self.table.create_fts_index("text", use_tantivy=False, with_position=False,
                                            language="English", stem=True, remove_stop_words=True)
            # Its filters use an index only where the user creates one: a bitmap for the few
            # values, a B-tree for the thousand tenants.
            from lancedb.index import BTree, Bitmap

            self.table.create_index("category", config=Bitmap())
            self.table.create_index("year", config=Bitmap())
            self.table.create_index("tenant", config=BTree())
            self.build_seconds = time.perf_counter() - start

    @staticmethod
    def _positions(query) -> list[int]:
        return query.limit(TOP_K).select(["pos"]).to_arrow().column("pos").to_pylist()

    def _vector_query(self, i: int):
        return self.table.search(self.corpus.query_vectors[i]).distance_type("dot")

    def _hybrid_query(self, i: int):
        return (self.table.search(query_type="hybrid").vector(self.corpus.query_vectors[i])
                .distance_type("dot").text(self.corpus.query_texts[i]))

    def vector(self, i: int) -> list[int]:
        return self._positions(self._vector_query(i))

    def keyword(self, i: int) -> list[int]:
        return self._positions(self.table.search(self.corpus.query_texts[i], query_type="fts"))

    def hybrid(self, i: int) -> list[int]:
        return self._positions(self._hybrid_query(i).rerank(self.reranker))

    def hybrid_filtered(self, i: int, where: Filter) -> list[int]:
        query = self._hybrid_query(i).where(where.sql, prefilter=True)
        return self._positions(query.rerank(self.reranker))

    def vector_filtered(self, i: int, where: Filter) -> list[int]:
        return self._positions(self._vector_query(i).where(where.sql, prefilter=True))

    def add_one(self, j: int) -> None:
        c = self.corpus
        self.table.add(self._table(c.new_texts[j : j + 1], ["c0"], [str(FIRST_YEAR)], ["t0"],
                                   c.new_vectors[j : j + 1], c.size + j))

    def close(self) -> None:
        self.folder.cleanup()


# ---------------------------------------------------------------------------------------------
# Report


@dataclass
class Row:
    key: str  # engine key
    label: str
    value: float | None  # seconds per operation, or bytes per document in the memory section
    note: str = ""


@dataclass
class Section:
    title: str
    unit: str  # "ms", "docs/s" or "B/doc"
    rows: list[Row] = field(default_factory=list)

    def value(self, key: str) -> float | None:
        return next((r.value for r in self.rows if r.key == key), None)


def shown(value: float, unit: str) -> str:
    if unit == "ms":
        return f"{value * 1e3:10.3f}"
    if unit == "docs/s":
        return f"{1 / value:10,.0f}"
    return f"{value:10,.0f}"


def print_section(section: Section) -> None:
    print(f"\n{section.title}")
    reference = next((r for r in section.rows if r.value is not None), None)
    print(f"  {'':52s} {section.unit:>10s} {'ratio':>7s}")
    for row in section.rows:
        if row.value is None:
            print(f"  {row.label:52s} {'n/a':>10s} {'':7s}  ({row.note})")
            continue
        ratio = f"{row.value / reference.value:6.2f}x" if reference and reference.value else "-"
        note = f"  {row.note}" if row.note else ""
        print(f"  {row.label:52s} {shown(row.value, section.unit)} {ratio:>7s}{note}")


# ---------------------------------------------------------------------------------------------
# Main


def build_engines(corpus: Corpus, failures: dict[str, str]) -> list[Engine]:
    """Builds vorn_core first (its memory is measured on a fresh heap), then each anchor."""
    makers: list[tuple[str, Callable[[], Engine]]] = [("vorn_core", Vorn)]
    makers += [(f"numpy{t}", lambda t=t: Numpy(t)) for t in THREAD_COUNTS]
    makers += [(f"faiss{t}", lambda t=t: Faiss(t)) for t in THREAD_COUNTS]
    makers += [(f"usearch{t}", lambda t=t: Usearch(t)) for t in THREAD_COUNTS]
    makers += [("fts5", Fts5), ("tantivy", Tantivy), ("lancedb", Lance)]
    engines = []
    for key, make in makers:
        try:
            engine = make()
            engine.key = key
            engine.build(corpus)
            engines.append(engine)
        except Exception as error:  # an anchor that misbehaves only loses its rows
            failures[key] = reason(error)
            print(f"  {key}: skipped ({failures[key]})")
    return engines


def measure(engines: list[Engine], failures: dict[str, str], method: str, count: int,
            keys: list[str], expected: list[list[int]] | None = None,
            warmup: bool = True, args: tuple = ()) -> list[Row]:
    """One row per engine key: the median time of `method` over calls 0 ... count - 1 (each
    given `args` after the call number), or why there is none. Engines without the method get
    no row.

    The calls run in a few rounds, each engine taking a block of consecutive calls per round, so
    that load from elsewhere on the machine falls on all engines alike. Each block starts after a
    pause, long enough for the spinning worker threads of the previous engine's pool (OpenBLAS,
    OpenMP) to go to sleep, and with one untimed call."""
    by_key = {e.key: e for e in engines}
    rows: dict[str, Row] = {}
    runs: dict[str, Callable[[int], object]] = {}
    for key in keys:
        engine = by_key.get(key)
        if engine is None:
            rows[key] = Row(key, key, None, failures.get(key, "not built"))
        elif hasattr(engine, method):
            runs[key] = lambda i, run=getattr(engine, method): run(i, *args)
    times: dict[str, list[int]] = {key: [] for key in runs}
    for block in np.array_split(np.arange(count), min(ROUNDS, count)):
        for key, run in list(runs.items()):
            time.sleep(QUIET_SECONDS)
            try:
                with by_key[key].session():
                    if warmup:
                        run(int(block[0]))
                    for i in block:
                        start = time.perf_counter_ns()
                        run(int(i))
                        times[key].append(time.perf_counter_ns() - start)
            except Exception as error:  # this engine's row says why; the others go on
                rows[key] = Row(key, by_key[key].name, None, reason(error))
                del runs[key]
    for key, run in runs.items():
        engine, note = by_key[key], ""
        if expected is not None:
            try:
                with engine.session():
                    share = overlap([run(i) for i in range(len(expected))], expected)
                note = f"top-10 overlap with exact {share:.0%}"
            except Exception as error:
                note = f"no overlap check ({reason(error)})"
        rows[key] = Row(key, engine.name, statistics.median(times[key]) / 1e9, note)
    return [rows[key] for key in keys if key in rows]


def built_rows(engines: list[Engine], failures: dict[str, str], keys: list[str],
               figure: Callable[[Engine], tuple[float | None, str]]) -> list[Row]:
    """One row per engine key from a figure of its build, or why there is none."""
    by_key = {e.key: e for e in engines}
    rows = []
    for key in keys:
        engine = by_key.get(key)
        if engine is None:
            rows.append(Row(key, key, None, failures.get(key, "not built")))
        else:
            rows.append(Row(key, engine.name, *figure(engine)))
    return rows


def exact_top(corpus: Corpus, count: int, mask: np.ndarray | None = None) -> list[list[int]]:
    scores = corpus.embeddings @ corpus.query_vectors[:count].T
    if mask is None:
        return [Numpy.top(scores[:, i]) for i in range(count)]
    scores[~mask] = -np.inf
    # A filter may keep fewer documents than TOP_K.
    return [[p for p in Numpy.top(scores[:, i]) if mask[p]] for i in range(count)]


def share_kept(corpus: Corpus, where: Filter) -> float:
    return float(where.keeps(corpus).mean())


def print_header(args: argparse.Namespace, corpus: Corpus) -> None:
    def version(package: str) -> str:
        try:
            return importlib.metadata.version(package)
        except importlib.metadata.PackageNotFoundError:
            return "missing"

    blas = next((b for b in threadpool_info() if b.get("user_api") == "blas"), {})
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), platform.processor())
    text_bytes = sum(len(t.encode()) for t in corpus.texts) / corpus.size
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"machine: {cpu}, {os.cpu_count()} CPUs ({POOL_THREADS} usable), load average {load}; "
          f"Python {platform.python_version()}")
    print(f"numpy {version('numpy')} with {blas.get('internal_api', '?')} "
          f"{blas.get('version', '?')} (kernel {blas.get('architecture', '?')}); faiss-cpu "
          f"{version('faiss-cpu')}; usearch {version('usearch')}; SQLite {sqlite3.sqlite_version}; "
          f"tantivy {version('tantivy')}; lancedb {version('lancedb')}; pyarrow "
          f"{version('pyarrow')}; vorn_core {version('vorn_core')}")
    print(f"corpus: n={corpus.size:,} d={DIMENSION}, seed {args.seed}, "
          f"{corpus.vocabulary_size:,} Zipf-ranked words, {text_bytes:.0f} text bytes a document, "
          f"filters keep {', '.join(f'{share_kept(corpus, f):.1%}' for f in FILTERS)}; "
          f"{len(corpus.query_texts)} queries of "
          f"{WORDS_PER_QUERY[0]}-{WORDS_PER_QUERY[1]} words")
    print("Times are medians; ratio = the row's time (per query, per add or per document) / "
          "the section's first figure")


def vector_section(engines, failures, corpus: Corpus, queries: int,
                   bandwidth: dict[int, float]) -> Section:
    keys = (["vorn_core"] + [f"numpy{t}" for t in THREAD_COUNTS]
            + [f"faiss{t}" for t in THREAD_COUNTS] + [f"usearch{t}" for t in THREAD_COUNTS]
            + ["lancedb"])
    section = Section(f"vector-only top-{TOP_K} (alpha 1), n={corpus.size:,}, d={DIMENSION}",
                      "ms", measure(engines, failures, "vector", queries, keys,
                                    exact_top(corpus, min(queries, 20))))
    size = corpus.embeddings.nbytes
    for threads, rate in bandwidth.items():
        section.rows.append(Row(f"limit{threads}", f"memory-read limit, {threads_label(threads)}",
                                size / rate, f"{size / 1e6:.1f} MB at {rate / 1e9:.1f} GB/s"))
    return section


def filtered_sections(engines, failures, corpus: Corpus, queries: int,
                      where: Filter) -> list[Section]:
    only = f"{where.sql}, {share_kept(corpus, where):.1%} of the documents"
    hybrid = Section(f"hybrid top-{TOP_K} (alpha {HYBRID_ALPHA}) where {only}", "ms",
                     measure(engines, failures, "hybrid_filtered", queries, HYBRID_KEYS,
                             args=(where,)))
    vector = Section(f"vector-only top-{TOP_K} (alpha 1) where {only}", "ms",
                     measure(engines, failures, "vector_filtered", queries,
                             HYBRID_KEYS + [f"numpy{POOL_THREADS}"],
                             exact_top(corpus, min(queries, 20), where.keeps(corpus)),
                             args=(where,)))
    return [hybrid, vector]


def memory_section(engines, failures, corpus: Corpus, raw_bytes: float) -> Section:
    n = corpus.size

    def figure(engine: Engine) -> tuple[float | None, str]:
        stats = engine.memory
        if stats.peak is None:
            return None, "cannot reset the peak mark (/proc/self/clear_refs)"
        remark = f"; {engine.remark}" if engine.remark else ""
        return stats.peak / n, f"kept {stats.kept / n:,.0f} B/doc{remark}"

    return Section(f"peak RSS growth while building, per document (text + 4d = "
                   f"{raw_bytes:,.0f} B)", "B/doc",
                   built_rows(engines, failures, KEYWORD_KEYS, figure))


def batch_rows(corpus: Corpus, run: int) -> np.ndarray:
    """The query positions of one batch: BATCH_SIZE consecutive ones, wrapping around."""
    return (np.arange(BATCH_SIZE) + run * BATCH_SIZE) % len(corpus.query_texts)


def batch_seconds(corpus: Corpus, run: Callable[[np.ndarray], object]) -> float:
    """Median time of `run` over BATCH_RUNS batches, after one untimed batch."""
    run(batch_rows(corpus, 0))
    times = []
    for i in range(BATCH_RUNS):
        rows = batch_rows(corpus, i + 1)
        time.sleep(QUIET_SECONDS)
        start = time.perf_counter()
        run(rows)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def batch_section(engines, failures, corpus: Corpus) -> Section:
    """Whole batches of BATCH_SIZE queries: vorn_core's query_batch beside numpy's matrix-matrix
    product with an argpartition per column, and beside the same queries one by one."""
    section = Section(f"batches of {BATCH_SIZE} top-{TOP_K} queries, n={corpus.size:,} "
                      f"(whole batch, not per query)", "ms")
    vorn = next((e for e in engines if e.key == "vorn_core"), None)
    if vorn is None or not hasattr(vorn.index, "query_batch"):
        note = failures.get("vorn_core", "vorn_core has no query_batch")
        section.rows = [Row("vector_batch", "vorn_core query_batch", None, note)]
        return section

    def numpy_batch(rows: np.ndarray) -> list[list[int]]:
        scores = corpus.embeddings @ corpus.query_vectors[rows].T
        return [Numpy.top(scores[:, j]) for j in range(scores.shape[1])]

    def singles(alpha: float) -> Callable[[np.ndarray], object]:
        return lambda rows: [vorn._query(int(i), alpha) for i in rows]

    rows = batch_rows(corpus, 0)
    same = vorn.batch(rows, 1.0) == [vorn.vector(int(i)) for i in rows]
    agreement = "equal to the single queries" if same else "DIFFERS from the single queries"
    with threadpool_limits(POOL_THREADS, user_api="blas"):
        numpy_seconds = batch_seconds(corpus, numpy_batch)
    section.rows = [
        Row("vector_batch", "vorn_core query_batch, vector-only (alpha 1)",
            batch_seconds(corpus, lambda rows: vorn.batch(rows, 1.0)), agreement),
        Row("numpy_batch", f"numpy E @ Q.T + argpartition per column, "
            f"{threads_label(POOL_THREADS)}", numpy_seconds),
        Row("vector_singles", f"vorn_core {BATCH_SIZE} single vector-only queries",
            batch_seconds(corpus, singles(1.0))),
        Row("hybrid_batch", f"vorn_core query_batch, hybrid (alpha {HYBRID_ALPHA})",
            batch_seconds(corpus, lambda rows: vorn.batch(rows, HYBRID_ALPHA))),
        Row("hybrid_singles", f"vorn_core {BATCH_SIZE} single hybrid queries",
            batch_seconds(corpus, singles(HYBRID_ALPHA))),
    ]
    return section


def scrambled(data: bytes) -> bytes:
    """The container scrambling (its own inverse): byte i XOR (i mod 255) XOR the mask."""
    key = (np.arange(len(data)) % 255).astype(np.uint8) ^ XOR_MASK
    return (np.frombuffer(data, dtype=np.uint8) ^ key).tobytes()


def container_v2(corpus: Corpus) -> bytes:
    """The index as the service ships it: a 20-byte header, the scrambled meta JSON, raw floats."""
    meta = json.dumps({"name": "bench", "version": "1", "model": {"id": "custom", "version": "1"},
                       "dimension": DIMENSION,
                       "docIds": [corpus.doc_id(p) for p in range(corpus.size)]},
                      separators=(",", ":")).encode()
    header = b"VORN" + struct.pack("<IIII", 2, corpus.size, DIMENSION, len(meta))
    return header + scrambled(meta) + corpus.embeddings.astype("<f4").tobytes()


def median_seconds(run: Callable[[], object]) -> float:
    times = []
    for _ in range(CONTAINER_RUNS):
        time.sleep(QUIET_SECONDS)
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def container_section(corpus: Corpus, failures: dict[str, str]) -> Section:
    """Writing and reading back the whole index as container bytes, beside json.loads of the same
    JSON text and a copy of the same raw floats."""
    title = f"index container of {corpus.size:,} x {DIMENSION} (whole index, not per document)"
    section = Section(title, "ms")
    try:
        import vorn_core as vc

        snapshot = vc.SerializedIndex("bench", "1", vc.ModelRef("custom", "1"), DIMENSION,
                                      corpus.embeddings,
                                      [corpus.doc_id(p) for p in range(corpus.size)])
        v1 = vc.serializeToBinary(snapshot)
        v2 = container_v2(corpus)
        if vc.deserializeFromBinary(v2).doc_ids[-1] != corpus.doc_id(corpus.size - 1):
            raise RuntimeError("the version 2 container did not read back")
        text = scrambled(v1[12:]).decode()
        raw = corpus.embeddings.tobytes()
        mb = len(v1) / 1e6
        section.rows = [
            Row("json", "json.loads of the same JSON text", median_seconds(lambda: json.loads(text)),
                f"{mb:,.0f} MB"),
            Row("read_v1", "vorn_core deserializeFromBinary, version 1",
                median_seconds(lambda: vc.deserializeFromBinary(v1))),
            Row("write_v1", "vorn_core serializeToBinary (version 1)",
                median_seconds(lambda: vc.serializeToBinary(snapshot))),
            Row("copy", "numpy.frombuffer of the raw floats, copied",
                median_seconds(lambda: np.frombuffer(raw, dtype=np.float32).copy()),
                f"{len(raw) / 1e6:,.0f} MB"),
            Row("read_v2", "vorn_core deserializeFromBinary, version 2",
                median_seconds(lambda: vc.deserializeFromBinary(v2))),
        ]
    except Exception as error:  # the other sections stand on their own
        failures["container"] = reason(error)
        section.rows = [Row("read_v1", "vorn_core containers", None, failures["container"])]
    return section


class HostedDouble:
    """The project's service double (tests/service/server.py) in a child process, hosting the
    corpus as one index, so that IndexManager downloads it over loopback."""

    SERVER = pathlib.Path(__file__).resolve().parents[1] / "tests" / "service" / "server.py"

    def __init__(self) -> None:
        self.process = subprocess.Popen([sys.executable, str(self.SERVER)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.process.stdout.readline().decode()
        if not line.startswith("PORT "):
            self.close()
            raise RuntimeError(f"service double did not start: {line!r}")
        self.origin = f"http://127.0.0.1:{int(line.split()[1])}"
        self.base_url = self.origin + "/v1/manage"

    def post(self, path: str, body: bytes) -> dict:
        request = urllib.request.Request(self.origin + path, data=body, method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=600) as reply:
            return json.loads(reply.read())

    def host(self, corpus: Corpus) -> None:
        docs = [{"id": corpus.doc_id(p), "text": corpus.texts[p],
                 "metadata": {"category": corpus.categories[p], "year": corpus.years[p],
                              "tenant": corpus.tenants[p]},
                 "embedding": row} for p, row in enumerate(corpus.embeddings.tolist())]
        self.post("/_control/index", json.dumps({"name": "bench", "documents": docs}).encode())

    def urls(self) -> dict:
        envelope = {"action": "getIndexUrl", "projectId": "test-project", "indexName": "bench",
                    "sdkVersion": "0.7.0"}
        request = urllib.request.Request(
            self.base_url, data=json.dumps(envelope).encode(), method="POST",
            headers={"Content-Type": "application/json", "X-Project-Key": "test-key"})
        with urllib.request.urlopen(request, timeout=600) as reply:
            return json.loads(reply.read())

    def close(self) -> None:
        self.process.stdin.close()
        self.process.terminate()
        self.process.wait(timeout=10)


def download_and_decode(urls: dict) -> tuple[np.ndarray, list]:
    """The reference load: both files over HTTP, the floats and ids with numpy, the documents
    with json."""
    with urllib.request.urlopen(urls["indexUrl"], timeout=600) as reply:
        blob = reply.read()
    with urllib.request.urlopen(urls["jsonUrl"], timeout=600) as reply:
        documents = json.loads(reply.read())
    _, version, _, dimension, meta_length = struct.unpack_from("<4sIIII", blob)
    meta = json.loads(scrambled(blob[20 : 20 + meta_length]))
    rows = np.frombuffer(blob, dtype=np.float32, offset=20 + meta_length).reshape(
        len(meta["docIds"]), dimension).copy()
    return rows, documents


def query_rate(manager, corpus: Corpus, threads: int, seconds: float) -> float:
    """Hybrid queries per second that `threads` Python threads get from one manager."""
    count = len(corpus.query_texts)

    def run(offset: int) -> int:
        done, deadline = 0, time.perf_counter() + seconds
        while time.perf_counter() < deadline:
            i = (offset + done) % count
            manager.query("bench", corpus.query_texts[i], corpus.query_vectors[i], top_k=TOP_K,
                          alpha=HYBRID_ALPHA)
            done += 1
        return done

    time.sleep(QUIET_SECONDS)
    start = time.perf_counter()
    with ThreadPoolExecutor(threads) as pool:
        total = sum(pool.map(run, range(threads)))
    return total / (time.perf_counter() - start)


def manager_sections(corpus: Corpus, failures: dict[str, str]) -> tuple[Section, Section]:
    """IndexManager: loading the hosted corpus, beside downloading and decoding its files with
    numpy and json; and the hybrid query rate of each count of MANAGER_THREADS Python threads on
    one manager."""
    hosted = f"the hosted {corpus.size:,} x {DIMENSION} index"
    load = Section(f"IndexManager.load_index of {hosted}", "ms")
    rate = Section(f"IndexManager hybrid top-{TOP_K} queries on {hosted}", "queries/s")
    double = None
    try:
        import vorn_core as vc

        double = HostedDouble()
        double.host(corpus)
        # Usage reports go to a closed port: the double's Python would otherwise share the cores.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            closed_port = probe.getsockname()[1]
        os.environ["VORN_CLOUD_API_MANAGE_URL"] = f"http://127.0.0.1:{closed_port}/v1/manage"
        manager = vc.IndexManager("test-project", "test-key", base_url=double.base_url)
        urls = double.urls()
        download_and_decode(urls)  # the double writes its files on the first request
        load.rows = [
            Row("download", "download both files, decode with numpy and json",
                median_seconds(lambda: download_and_decode(urls))),
            Row("load", "vorn_core load_index (also builds the keyword index)",
                median_seconds(lambda: manager.load_index("bench"))),
        ]
        rate.rows = [
            Row(f"threads{t}", f"{t} Python thread{'s' if t > 1 else ''} on one manager",
                query_rate(manager, corpus, t, MANAGER_QUERY_SECONDS)) for t in MANAGER_THREADS
        ]
        del manager
    except Exception as error:  # the other sections stand on their own
        failures["manager"] = reason(error)
        load.rows = [Row("load", "vorn_core IndexManager", None, failures["manager"])]
        rate.rows = [Row("threads1", "vorn_core IndexManager", None, failures["manager"])]
    finally:
        os.environ.pop("VORN_CLOUD_API_MANAGE_URL", None)
        if double:
            double.close()
    return load, rate


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=None, help="documents (default 100,000)")
    parser.add_argument("--queries", type=int, default=None, help="queries (default 100)")
    parser.add_argument("--quick", action="store_true", help="small smoke run (n=5,000)")
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    n = args.n or (5_000 if args.quick else 100_000)
    queries = args.queries or (20 if args.quick else 100)
    adds = 3 if args.quick else 9
    if n <= TOP_K or queries < 1:
        parser.error("need more than 10 documents and at least one query")

    started = time.perf_counter()
    corpus = make_corpus(n, queries, adds, args.seed)
    print_header(args, corpus)
    failures: dict[str, str] = {}
    print("\nbuilding:")
    engines = build_engines(corpus, failures)
    if "vorn_core" in failures:
        print("  (vorn_core rows are skipped; the anchors still run)")
    bandwidth = {t: read_bandwidth(corpus.embeddings, t, 50) for t in THREAD_COUNTS}
    raw_bytes = sum(len(t.encode()) for t in corpus.texts) / n + 4 * DIMENSION

    sections = {
        "vector": vector_section(engines, failures, corpus, queries, bandwidth),
        "keyword": Section(f"keyword-only top-{TOP_K} (alpha 0), n={n:,}", "ms",
                           measure(engines, failures, "keyword", queries, KEYWORD_KEYS)),
        "hybrid": Section(f"hybrid top-{TOP_K} (alpha {HYBRID_ALPHA}), n={n:,}", "ms",
                          measure(engines, failures, "hybrid", queries, HYBRID_KEYS)),
    }
    for where in FILTERS:
        sections[f"hybrid_{where.key}"], sections[f"vector_{where.key}"] = filtered_sections(
            engines, failures, corpus, queries, where)
    sections["batch"] = batch_section(engines, failures, corpus)
    sections["build"] = Section(
        f"build of {n:,} documents", "docs/s",
        built_rows(engines, failures, KEYWORD_KEYS, lambda e: (e.build_seconds / n, e.build_note)))
    # Last: it changes the indexes.
    sections["add_one"] = Section(
        f"add 1 document to the {n:,}-document index (each a new id)", "ms",
        measure(engines, failures, "add_one", adds, KEYWORD_KEYS, warmup=False))
    sections["memory"] = memory_section(engines, failures, corpus, raw_bytes)
    sections["container"] = container_section(corpus, failures)
    sections["manager_load"], sections["manager_rate"] = manager_sections(corpus, failures)

    for section in sections.values():
        print_section(section)
    read_limit = corpus.embeddings.nbytes / max(bandwidth.values())
    print_targets(sections, read_limit, raw_bytes, failures.get("vorn_core"))
    for engine in engines:
        engine.close()
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"\n({time.perf_counter() - started:.0f} s; load average {load})")


def print_targets(sections: dict[str, Section], read_limit: float, raw_bytes: float,
                  vorn_missing: str | None) -> None:
    """vorn_core's figures against its targets; read_limit is the seconds one scan must take."""

    def ratio(a: float | None, b: float | None) -> float | None:
        return a / b if a is not None and b else None

    vorn = {name: section.value("vorn_core") for name, section in sections.items()}
    v, k, h, built = vorn["vector"], vorn["keyword"], vorn["hybrid"], vorn["build"]
    numpy_same_threads = sections["vector"].value(f"numpy{POOL_THREADS}")
    batch = sections["batch"]
    targets = [
        (f"vector-only / numpy, {threads_label(POOL_THREADS)}", ratio(v, numpy_same_threads),
         "x", "<=", 1.10),
        ("vector-only share of measured read bandwidth", ratio(read_limit, v), "%", ">=", 0.75),
        ("keyword-only / SQLite FTS5", ratio(k, sections["keyword"].value("fts5")),
         "x", "<=", 0.50),
        ("hybrid / (vector-only + keyword-only)", ratio(h, v + k) if v and k else None,
         "x", "<=", 1.00),
        ("hybrid + 10% equality filter / hybrid", ratio(vorn["hybrid_category"], h),
         "x", "<=", 0.40),
        ("vector-only + 10% equality filter / vector-only", ratio(vorn["vector_category"], v),
         "x", "<=", 0.30),
        ("hybrid + 0.1% equality filter / hybrid", ratio(vorn["hybrid_tenant"], h),
         "x", "<=", 0.05),
        ("vector-only + 0.1% equality filter / vector-only", ratio(vorn["vector_tenant"], v),
         "x", "<=", 0.05),
        ("hybrid + 10% range filter / hybrid", ratio(vorn["hybrid_year"], h), "x", "<=", 0.40),
        ("vector-only + 10% range filter / vector-only", ratio(vorn["vector_year"], v),
         "x", "<=", 0.40),
        ("build rate", 1 / built if built else None, "docs/s", ">=", 50_000),
        ("add 1 document", vorn["add_one"] * 1e3 if vorn["add_one"] is not None else None,
         "ms", "<=", 5.0),
        ("peak memory per document / (text + 4d)", ratio(vorn["memory"], raw_bytes),
         "x", "<=", 1.50),
        ("container read, version 1 / json.loads", ratio(
            sections["container"].value("read_v1"), sections["container"].value("json")),
         "x", "<=", 1 / 3),
        ("container read, version 2 / copy of the floats", ratio(
            sections["container"].value("read_v2"), sections["container"].value("copy")),
         "x", "<=", 2.00),
        ("IndexManager queries/s, 2 threads / 1 thread", ratio(
            sections["manager_rate"].value("threads2"), sections["manager_rate"].value("threads1")),
         "x", ">=", 1.70),
        ("IndexManager queries/s, 4 threads / 1 thread", ratio(
            sections["manager_rate"].value("threads4"), sections["manager_rate"].value("threads1")),
         "x", ">=", 2.50),
        (f"query_batch of {BATCH_SIZE}, vector-only / numpy E @ Q.T", ratio(
            batch.value("vector_batch"), batch.value("numpy_batch")), "x", "<=", 1.00),
        (f"{BATCH_SIZE} single vector-only queries / query_batch", ratio(
            batch.value("vector_singles"), batch.value("vector_batch")), "x", ">=", 6.00),
        (f"{BATCH_SIZE} single hybrid queries / query_batch", ratio(
            batch.value("hybrid_singles"), batch.value("hybrid_batch")), "x", ">=", 3.00),
    ]
    shown_as = {"x": "{:.2f}x", "%": "{:.0%}", "ms": "{:.2f} ms", "docs/s": "{:,.0f} docs/s"}
    print("\ntargets for vorn_core")
    for label, value, unit, sense, limit in targets:
        bound = f"{sense} {shown_as[unit].format(limit)}"
        if value is None:
            print(f"  {label:50s} {'n/a':>14s}  {bound:17s} n/a ({vorn_missing or 'not measured'})")
            continue
        passed = value <= limit if sense == "<=" else value >= limit
        print(f"  {label:50s} {shown_as[unit].format(value):>14s}  {bound:17s} "
              f"{'PASS' if passed else 'FAIL'}")


if __name__ == "__main__":
    main()
