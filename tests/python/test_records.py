import gc
import inspect
import struct
import sys
from fractions import Fraction

import numpy as np
import pytest
from vorn_core import (
    AddDocumentsOptions,
    DocumentInfo,
    GetDocumentsOptions,
    IndexInfo,
    IndexStatus,
    ModelRef,
    QueryOptions,
    QueryResultDocumentInfo,
    SearchResult,
)


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


class FloatLike:
    def __float__(self):
        return 0.25


# A valid object of each class, built from its required arguments only.
FACTORIES = {
    ModelRef: lambda: ModelRef("vorn-minilm", "0.7.0"),
    IndexStatus: lambda: IndexStatus("Ready"),
    IndexInfo: lambda: IndexInfo("id", "name", "1", "Ready", 2, "c", "u", ModelRef("m", "v")),
    DocumentInfo: lambda: DocumentInfo("d1", "text"),
    QueryResultDocumentInfo: lambda: QueryResultDocumentInfo("d1", "text"),
    SearchResult: lambda: SearchResult([], "q"),
    QueryOptions: lambda: QueryOptions(),
    AddDocumentsOptions: lambda: AddDocumentsOptions(),
    GetDocumentsOptions: lambda: GetDocumentsOptions(),
}

SIGNATURES = {
    ModelRef: "ModelRef(id, version)",
    IndexStatus: "IndexStatus(value)",
    IndexInfo: "IndexInfo(id, name, version, status, doc_count, created_at, updated_at, model)",
    DocumentInfo: "DocumentInfo(id, text, metadata=None, embedding=None)",
    QueryResultDocumentInfo: "QueryResultDocumentInfo(id, text, metadata=None, score=0.0)",
    SearchResult: "SearchResult(docs, query, index_name=None, time_taken_ms=None)",
    QueryOptions: "QueryOptions(embedding=None, top_k=None, alpha=None, filter=None)",
    AddDocumentsOptions: "AddDocumentsOptions(upsert=True)",
    GetDocumentsOptions: "GetDocumentsOptions(doc_ids=None)",
}

ATTRIBUTES = {
    ModelRef: ["id", "version"],
    IndexStatus: ["value"],
    IndexInfo: [
        "id", "name", "version", "status", "doc_count", "created_at", "updated_at", "model"
    ],
    DocumentInfo: ["id", "text", "metadata", "embedding"],
    QueryResultDocumentInfo: ["id", "text", "metadata", "score"],
    SearchResult: ["docs", "query", "index_name", "time_taken_ms"],
    QueryOptions: ["embedding", "top_k", "alpha", "filter"],
    AddDocumentsOptions: ["upsert"],
    GetDocumentsOptions: ["doc_ids"],
}

U64_MAX = 2**64 - 1

# (class, attribute, value given, value read back)
ACCEPTED = [
    (ModelRef, "id", "custom", "custom"),
    (IndexStatus, "value", "whatever", "whatever"),
    (IndexInfo, "status", "any text", "any text"),
    (IndexInfo, "doc_count", U64_MAX, U64_MAX),
    (IndexInfo, "doc_count", True, 1),
    (DocumentInfo, "id", "", ""),
    (DocumentInfo, "text", "héllo ✓", "héllo ✓"),
    (DocumentInfo, "metadata", {"a": "b", "c": ""}, {"a": "b", "c": ""}),
    (DocumentInfo, "metadata", None, None),
    (DocumentInfo, "embedding", [1, 2.5, -0.0], [1.0, 2.5, -0.0]),
    (DocumentInfo, "embedding", (0.1,), [f32(0.1)]),
    (DocumentInfo, "embedding", range(3), [0.0, 1.0, 2.0]),
    (DocumentInfo, "embedding", [Fraction(1, 2), FloatLike()], [0.5, 0.25]),
    (DocumentInfo, "embedding", [], []),
    (DocumentInfo, "embedding", np.array([0.1, 2], dtype=np.float32), [f32(0.1), 2.0]),
    (DocumentInfo, "embedding", np.array([0.1, 2]), [f32(0.1), 2.0]),
    (DocumentInfo, "embedding", np.arange(6, dtype=np.float32)[::2], [0.0, 2.0, 4.0]),
    (DocumentInfo, "embedding", np.arange(2), [0.0, 1.0]),
    (DocumentInfo, "embedding", b"\x01\x02", [1.0, 2.0]),
    (QueryResultDocumentInfo, "score", 3, 3.0),
    (QueryResultDocumentInfo, "score", 0.1, f32(0.1)),
    (QueryResultDocumentInfo, "score", 1e300, float("inf")),
    (SearchResult, "docs", (QueryResultDocumentInfo("a", "t", None, 0.5),), ["a"]),
    (SearchResult, "index_name", "idx", "idx"),
    (SearchResult, "time_taken_ms", U64_MAX, U64_MAX),
    (QueryOptions, "embedding", (1, 2), [1.0, 2.0]),
    (QueryOptions, "top_k", 0, 0),
    (QueryOptions, "alpha", 0.1, f32(0.1)),
    (AddDocumentsOptions, "upsert", False, False),
    (GetDocumentsOptions, "doc_ids", ("a", "b"), ["a", "b"]),
    (GetDocumentsOptions, "doc_ids", [], []),
]

# (class, attribute, value given, exception)
REFUSED = [
    (ModelRef, "version", 7, TypeError),
    (IndexStatus, "value", b"Ready", TypeError),
    (IndexInfo, "doc_count", -1, OverflowError),
    (IndexInfo, "doc_count", 2**64, OverflowError),
    (IndexInfo, "doc_count", 1.0, TypeError),
    (IndexInfo, "doc_count", "1", TypeError),
    (IndexInfo, "model", {"id": "m", "version": "v"}, TypeError),
    (IndexInfo, "status", IndexStatus("Ready"), TypeError),
    (DocumentInfo, "id", 1, TypeError),
    (DocumentInfo, "id", "\ud800", ValueError),
    (DocumentInfo, "metadata", {"a": 1}, TypeError),
    (DocumentInfo, "metadata", {1: "a"}, TypeError),
    (DocumentInfo, "metadata", [("a", "b")], TypeError),
    (DocumentInfo, "embedding", "abc", TypeError),
    (DocumentInfo, "embedding", ["1.0"], TypeError),
    (DocumentInfo, "embedding", [None], TypeError),
    (DocumentInfo, "embedding", 1.0, TypeError),
    (DocumentInfo, "embedding", {0: 1.0}, TypeError),
    (DocumentInfo, "embedding", [2**2000], OverflowError),
    (DocumentInfo, "embedding", np.zeros((2, 2), dtype=np.float32), TypeError),
    (QueryResultDocumentInfo, "score", "0.5", TypeError),
    (SearchResult, "docs", [DocumentInfo("a", "t")], TypeError),
    (SearchResult, "docs", "abc", TypeError),
    (SearchResult, "time_taken_ms", -1, OverflowError),
    (SearchResult, "time_taken_ms", 1.5, TypeError),
    (QueryOptions, "top_k", -1, OverflowError),
    (QueryOptions, "top_k", 2.0, TypeError),
    (QueryOptions, "alpha", "0.5", TypeError),
    (AddDocumentsOptions, "upsert", 1, TypeError),
    (AddDocumentsOptions, "upsert", "yes", TypeError),
    (GetDocumentsOptions, "doc_ids", "ab", TypeError),
    (GetDocumentsOptions, "doc_ids", ["a", 1], TypeError),
]


def describe(value):
    if isinstance(value, list):
        return [describe(item) for item in value]
    if isinstance(value, (ModelRef, QueryResultDocumentInfo)):
        return value.id
    return value.copy() if isinstance(value, dict) else value


def read_back(obj, attribute):
    return describe(getattr(obj, attribute))


def case_id(case):
    cls, attribute, value = case[:3]
    return f"{cls.__name__}.{attribute}={value!r}"


@pytest.mark.parametrize("case", ACCEPTED, ids=case_id)
def test_accepted_values_through_constructor_and_setter(case):
    cls, attribute, value, expected = case
    obj = FACTORIES[cls]()
    setattr(obj, attribute, value)
    assert read_back(obj, attribute) == expected

    arguments = {name: getattr(FACTORIES[cls](), name) for name in ATTRIBUTES[cls]}
    arguments[attribute] = value
    assert read_back(cls(**arguments), attribute) == expected


@pytest.mark.parametrize("case", REFUSED, ids=case_id)
def test_refused_values_name_the_argument(case):
    cls, attribute, value, exception = case
    obj = FACTORIES[cls]()
    before = read_back(obj, attribute)
    with pytest.raises(exception, match=f"^argument '{attribute}': "):
        setattr(obj, attribute, value)
    assert read_back(obj, attribute) == before

    arguments = {name: getattr(FACTORIES[cls](), name) for name in ATTRIBUTES[cls]}
    arguments[attribute] = value
    with pytest.raises(exception, match=f"^argument '{attribute}': "):
        cls(**arguments)


def test_str_is_refused_as_a_sequence_with_a_clear_message():
    with pytest.raises(TypeError, match="^argument 'doc_ids': a str cannot be taken as a sequence"):
        GetDocumentsOptions("abc")


@pytest.mark.parametrize("cls", SIGNATURES, ids=lambda cls: cls.__name__)
def test_text_signature(cls):
    expected = SIGNATURES[cls]
    assert cls.__text_signature__ == expected[len(cls.__name__) :]
    assert f"{cls.__name__}{inspect.signature(cls)}" == expected


@pytest.mark.parametrize(
    "cls, attribute",
    [(cls, attribute) for cls, names in ATTRIBUTES.items() for attribute in names],
    ids=lambda x: x if isinstance(x, str) else x.__name__,
)
def test_attributes_cannot_be_deleted(cls, attribute):
    obj = FACTORIES[cls]()
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, attribute)


COPIED = [
    (DocumentInfo, "embedding", [1.0, 2.0]),
    (DocumentInfo, "metadata", {"a": "b"}),
    (QueryOptions, "embedding", [1.0]),
    (GetDocumentsOptions, "doc_ids", ["a"]),
    (SearchResult, "docs", [QueryResultDocumentInfo("a", "t")]),
    (IndexInfo, "model", ModelRef("m", "v")),
]


def mutate(value):
    if isinstance(value, list):
        value.append(value[0])
    elif isinstance(value, dict):
        value["new"] = "x"
    else:
        value.id = "changed"


@pytest.mark.parametrize("case", COPIED, ids=case_id)
def test_reading_returns_a_copy(case):
    cls, attribute, value = case
    obj = FACTORIES[cls]()
    setattr(obj, attribute, value)
    stored = describe(getattr(obj, attribute))
    first, second = getattr(obj, attribute), getattr(obj, attribute)
    assert first is not second and first is not value
    mutate(value)
    mutate(first)
    assert describe(getattr(obj, attribute)) == stored


def test_search_result_hits_are_copies():
    hit = QueryResultDocumentInfo("a", "t", {"k": "v"}, 0.5)
    result = SearchResult([hit], "q")
    hit.text = "changed"
    result.docs[0].text = "changed too"
    assert result.docs[0].text == "t"
    assert result.docs[0].metadata == {"k": "v"}
    assert result.docs[0].score == 0.5


def test_defaults():
    doc = DocumentInfo("a", "t")
    assert doc.metadata is None and doc.embedding is None
    hit = QueryResultDocumentInfo("a", "t")
    assert hit.metadata is None and hit.score == 0.0
    result = SearchResult([], "q")
    assert result.index_name is None and result.time_taken_ms is None
    options = QueryOptions()
    assert [options.embedding, options.top_k, options.alpha, options.filter] == [None] * 4
    assert AddDocumentsOptions().upsert is True
    assert GetDocumentsOptions().doc_ids is None


def test_none_for_an_optional_argument_means_absent():
    assert AddDocumentsOptions(upsert=None).upsert is True
    assert QueryResultDocumentInfo("a", "t", None, None).score == 0.0
    assert DocumentInfo("a", "t", metadata=None, embedding=None).embedding is None


@pytest.mark.parametrize(
    "call",
    [
        lambda: ModelRef("a"),  # missing
        lambda: ModelRef("a", "b", "c"),  # surplus
        lambda: ModelRef("a", "b", model="c"),  # unknown keyword
        lambda: ModelRef("a", "b", id="c"),  # given twice
        lambda: ModelRef(None, "b"),  # None for a required str
        lambda: AddDocumentsOptions(upsert=True, other=1),
    ],
)
def test_binding_errors(call):
    with pytest.raises(TypeError):
        call()


def test_keyword_and_positional_arguments_bind_alike():
    a = DocumentInfo("i", "t", {"k": "v"}, [1.0])
    b = DocumentInfo(embedding=[1.0], metadata={"k": "v"}, text="t", id="i")
    assert [getattr(a, n) for n in ATTRIBUTES[DocumentInfo]] == [
        getattr(b, n) for n in ATTRIBUTES[DocumentInfo]
    ]


def test_index_status_constants_are_plain_str():
    assert [IndexStatus.NotStarted, IndexStatus.Building, IndexStatus.Ready, IndexStatus.Failed] == [
        "NotStarted",
        "Building",
        "Ready",
        "Failed",
    ]
    assert type(IndexStatus.Ready) is str


def test_index_info_status_docstring():
    assert IndexInfo.status.__doc__ == "Stored as string; see PyIndexStatus for constants."


def test_query_options_filter_is_kept_as_given():
    marker = {"field": "a", "$eq": "b"}
    options = QueryOptions(filter=marker)
    assert options.filter is marker
    options.filter = None
    assert options.filter is None


def test_query_options_filter_cycle_is_collected():
    collected = []

    class Marker:
        def __del__(self):
            collected.append(True)

    options = QueryOptions()
    options.filter = {"options": options, "marker": Marker()}
    del options
    gc.collect()
    assert collected == [True]


def test_objects_are_compared_by_identity():
    assert ModelRef("a", "b") != ModelRef("a", "b")


def test_conversions_keep_no_reference_to_caller_objects():
    embedding = [1.0, 2.0]
    metadata = {"k": "v"}
    hit = QueryResultDocumentInfo("a", "t")
    counts = [sys.getrefcount(x) for x in (embedding, metadata, hit)]
    keep = [DocumentInfo("a", "t", metadata, embedding), SearchResult([hit], "q")]
    for _ in range(100):
        with pytest.raises(TypeError):
            DocumentInfo("a", "t", metadata, [*embedding, "x"])
        with pytest.raises(TypeError):
            SearchResult([hit, 1], "q")
    assert [sys.getrefcount(x) for x in (embedding, metadata, hit)] == counts
    assert keep


@pytest.mark.parametrize("change", [list.clear, lambda items: items.extend([1.0] * 1000)])
def test_a_list_changed_by_its_items_during_conversion_is_refused(change):
    class Changing:
        def __float__(self):
            change(embedding)
            return 1.0

    embedding = [1.0, Changing(), 2.0]
    with pytest.raises(RuntimeError, match="changed size"):
        DocumentInfo("a", "t", None, embedding)


def test_subclasses_convert_like_their_base():
    class MyModel(ModelRef):
        pass

    info = FACTORIES[IndexInfo]()
    info.model = MyModel("sub", "1")
    assert type(info.model) is ModelRef and info.model.id == "sub"
