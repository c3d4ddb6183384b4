"""Index snapshots: SerializedIndex, Index.serialize/deserialize and the binary container."""

import math
import pathlib
import struct
import sys

import numpy as np
import pytest
from vorn_core import (
    DocumentInfo,
    GetDocumentsOptions,
    Index,
    ModelRef,
    SerializedIndex,
    deserializeFromBinary,
    serializeToBinary,
)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "service"))
from formats import container_v2  # noqa: E402  (the service double's own container writer)

FIELDS = ["name", "version", "model", "dimension", "embeddings", "doc_ids"]
INVALID = "Invalid serialized index: "


def record(name="snap", version="3", model_id="custom", dimension=2, embeddings=None,
           doc_ids=("a", "b")):
    if embeddings is None:
        embeddings = [[1.0, 0.0], [0.0, 1.0]][: len(doc_ids)]
    return SerializedIndex(name, version, ModelRef(model_id, "0.7.0"), dimension, embeddings,
                           list(doc_ids))


def documents(*ids):
    return [DocumentInfo(i, f"words about {i}", {"id": i}) for i in ids]


def values(snapshot):
    return [getattr(snapshot, f) if f != "model" else
            (snapshot.model.id, snapshot.model.version) for f in FIELDS]


def restored(rec, docs):
    index = Index("before", "vorn-minilm")
    index.deserialize(rec, docs)
    return index


def result_ids(result):
    return [(d.id, d.score) for d in result.docs]


# --- the SerializedIndex class -------------------------------------------------------------------


def test_class_holds_copies_of_its_six_values():
    assert SerializedIndex.__text_signature__ == (
        "(name, version, model, dimension, embeddings, doc_ids)")
    rows = np.array([[0.5, 0.25]], dtype=np.float32)
    snap = SerializedIndex(name="n", version="v", model=ModelRef("custom", "1"), dimension=2,
                           embeddings=rows, doc_ids=("x",))
    rows[0, 0] = 9.0
    assert values(snap) == ["n", "v", ("custom", "1"), 2, [[0.5, 0.25]], ["x"]]
    snap.embeddings[0].append(1.0)
    snap.doc_ids.append("y")
    snap.model.id = "changed"
    assert values(snap) == ["n", "v", ("custom", "1"), 2, [[0.5, 0.25]], ["x"]]
    snap.embeddings = [(1, 2.5), []]
    assert snap.embeddings == [[1.0, 2.5], []]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del snap.doc_ids


@pytest.mark.parametrize(
    "field, value, error",
    [
        ("name", b"n", TypeError),
        ("version", None, TypeError),
        ("model", {"id": "custom", "version": "1"}, TypeError),
        ("dimension", 2.0, TypeError),
        ("dimension", -1, OverflowError),
        ("dimension", 2**64, OverflowError),
        ("embeddings", [1.0, 2.0], TypeError),
        ("embeddings", [["x"]], TypeError),
        ("doc_ids", "ab", TypeError),
        ("doc_ids", [1], TypeError),
    ],
)
def test_conversion_errors_name_the_argument(field, value, error):
    args = dict(zip(FIELDS, values(record())))
    args["model"] = ModelRef("custom", "1")
    args[field] = value
    with pytest.raises(error, match=f"argument '{field}': "):
        SerializedIndex(**args)
    snap = record()
    with pytest.raises(error):
        setattr(snap, field, value)


# --- Index.serialize -----------------------------------------------------------------------------


@pytest.mark.parametrize("model_id, dimension",
                         [("vorn-minilm", 384), ("vorn-mediumlm", 512), ("custom", 0)])
def test_an_empty_index_serializes_its_model_dimension(model_id, dimension):
    snap = Index("empty", model_id).serialize()
    assert values(snap) == ["empty", "0.7.0", (model_id, "0.7.0"), dimension, [], []]


def test_serialize_copies_vectors_and_ids_in_order():
    index = Index("n", "vorn-minilm")
    index.add_documents(documents("b", "a"), [[0.1, 0.2, 0.3], [1.0, 2.0, 3.0]])
    snap = index.serialize()
    assert snap.dimension == 3
    assert snap.doc_ids == ["b", "a"]
    assert snap.embeddings == [[np.float32(x) for x in (0.1, 0.2, 0.3)], [1.0, 2.0, 3.0]]


# --- Index.deserialize ---------------------------------------------------------------------------


def test_method_surface():
    assert Index.serialize.__text_signature__ == "($self)"
    assert Index.serialize.__doc__ == "Serialize this index to a `SerializedIndex`."
    assert Index.deserialize.__text_signature__ == "($self, data, documents)"
    assert Index.deserialize.__doc__ == (
        "Load serialized metadata/embeddings into this index using full documents.")


def index_state(index):
    """Everything a caller can see of an index: description, documents, record, and the
    results of a vector and a keyword query."""
    info = index.get_info()
    return (
        (info.id, info.name, info.version, info.status, info.doc_count, info.created_at,
         info.updated_at, info.model.id, info.model.version),
        [(d.id, d.text, d.metadata, d.embedding) for d in index.get_documents()],
        values(index.serialize()),
        result_ids(index.query("", 5, [1.0, 1.0], alpha=1.0)),
        result_ids(index.query("kept words", 5, [1.0, 1.0], alpha=0.0)),
    )


# A failed restore changes nothing: it is all or nothing, whichever check fails.
@pytest.mark.parametrize(
    "rec, docs, message",
    [
        (record(name=" \t"), documents("a", "b"), INVALID + "missing or invalid name"),
        (record(embeddings=[[1.0, 0.0]]), documents("a", "b"),
         INVALID + "embeddings array length must match docIds array length"),
        (record(), documents("a"),
         INVALID + "documents array length must match docIds array length"),
        (record(model_id="Custom", dimension=5), documents("a", "b"), "Unknown model id: Custom"),
        (record(version="  "), documents("a", " "), INVALID + "document id cannot be empty"),
        (record(), documents("a", "a"), INVALID + "duplicate document id: a"),
        (record(dimension=5), documents("a", " b"), INVALID + "missing document for id: b"),
        (record(embeddings=[[1.0], [2.0, 3.0]]), documents("a", "c"),
         INVALID + "missing document for id: b"),
        (record(doc_ids=("a", "a\0b")), documents("a", "a\0c"),
         INVALID + "missing document for id: a\0b"),
    ],
)
def test_failed_restore_leaves_the_index_as_it_was(rec, docs, message):
    index = Index("before", "vorn-minilm")
    index.add_documents([DocumentInfo("kept", "kept words", {"n": "1"})], [[1.0, 1.0]])
    before = index_state(index)
    with pytest.raises(ValueError) as raised:
        index.deserialize(rec, docs)
    assert str(raised.value) == message
    assert index_state(index) == before
    # Still usable as before: a query of another length is refused as it was.
    with pytest.raises(ValueError, match="expected 2 but received 5"):
        index.query("kept", 1, [1.0] * 5)


def test_restore_follows_the_order_of_the_ids():
    index = restored(record(doc_ids=("a", "b")), documents("b", "a"))
    assert [d.id for d in index.get_documents()] == ["a", "b"]
    assert index.doc_count == 2
    assert [d.id for d in index.query("", 2, [1.0, 0.0], alpha=1.0).docs] == ["a", "b"]
    assert [d.id for d in index.query("words b", 1, [0.0, 0.0], alpha=0.0).docs] == ["b"]


def test_ids_are_compared_exactly():
    docs = [DocumentInfo(" a", "spaced"), DocumentInfo("a", "plain")]
    index = restored(record(doc_ids=("a", " a")), docs)
    assert [d.text for d in index.get_documents()] == ["plain", "spaced"]


def test_blank_version_keeps_the_previous_one_and_documents_keep_their_embeddings():
    docs = [DocumentInfo("a", "x", None, [5.0]), DocumentInfo("b", "y")]
    index = restored(record(version=" "), docs)
    assert index.get_info().version == "0.7.0"
    assert [d.embedding for d in index.get_documents()] == [[5.0], None]


def test_restore_stamps_updated_at_and_replaces_everything():
    index = Index("before", "custom")
    index.add_documents(documents("old"), [[1.0, 2.0, 3.0]])
    index.deserialize(record(model_id="vorn-mediumlm"), documents("a", "b"))
    info = index.get_info()
    assert (info.name, info.version, info.model.id, info.doc_count) == (
        "snap", "3", "vorn-mediumlm", 2)
    assert info.updated_at >= info.created_at
    assert index.get_documents(None)[0].id == "a"
    assert index.query("old", 5, [1.0, 0.0], alpha=0.0).docs == []


def test_restore_without_vectors():
    index = restored(record(embeddings=[]), documents("a", "b"))
    assert index.doc_count == 2
    assert index.serialize().embeddings == []
    assert index.query("about", 5, [], alpha=1.0).docs == []
    assert {d.id for d in index.query("words", 5, [], alpha=0.0).docs} == {"a", "b"}
    with pytest.raises(ValueError, match="^Cannot add documents to an index restored without"):
        index.add_documents(documents("c"), [[1.0, 0.0]])
    assert index.doc_count == 2
    assert index.delete_documents(["a"]) == 1
    index.clear()
    assert index.add_documents(documents("c"), [[1.0, 0.0, 0.0]]) == (1, 0)


def test_restore_without_a_fixed_dimension():
    index = restored(record(dimension=0, embeddings=[[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]),
                     documents("a", "b"))
    assert index.serialize().dimension == 3
    with pytest.raises(ValueError, match="Index dimension not initialized"):
        index.query("q", 1, [1.0, 2.0, 3.0])
    # Stored rows keep their length: only a vector of that length may join them.
    with pytest.raises(ValueError, match=r"expected 3 but received 2\.$"):
        index.add_documents(documents("c"), [[1.0, 2.0]])
    assert index.add_documents(documents("c"), [[0.0, 0.0, 9.0]]) == (1, 0)
    assert [d.id for d in index.query("q", 1, [0.0, 0.0, 1.0], alpha=1.0).docs] == ["c"]


def test_ragged_vectors_are_kept_and_only_matching_ones_scored():
    rows = [[1.0, 0.0], [5.0], [], [0.0, 3.0]]
    snap = record(dimension=0, embeddings=rows, doc_ids=("a", "b", "c", "d"))
    index = restored(snap, documents("a", "b", "c", "d"))
    assert index.serialize().embeddings == rows
    assert index.serialize().dimension == 2
    dimensioned = restored(record(dimension=2, embeddings=rows, doc_ids=("a", "b", "c", "d")),
                           documents("a", "b", "c", "d"))
    hits = dimensioned.query("", 4, [1.0, 1.0], alpha=1.0).docs
    assert [d.id for d in hits] == ["d", "a"]
    filtered = dimensioned.query("", 4, [1.0, 1.0], alpha=1.0, filter={"field": "id", "condition": {"$eq": "a"}}).docs
    assert [d.id for d in filtered] == ["a"]
    with pytest.raises(ValueError, match="^Cannot add documents"):
        dimensioned.add_documents(documents("e"), [[1.0, 1.0]])
    assert dimensioned.delete_documents(["d", "b"]) == 2
    assert dimensioned.serialize().embeddings == [[1.0, 0.0], []]


def test_repeated_ids_give_two_copies_that_go_together():
    # Two documents for two ids, but both ids are a: b is left out and a appears twice.
    index = restored(record(doc_ids=("a", "a")), documents("a", "b"))
    assert [d.id for d in index.get_documents()] == ["a", "a"]
    assert [d.id for d in index.get_documents(GetDocumentsOptions(["a"]))] == ["a", "a"]
    assert index.add_documents([DocumentInfo("a", "new")], [[1.0, 1.0]]) == (0, 1)
    assert [d.text for d in index.get_documents()] == ["new", "words about a"]
    assert index.delete_documents(["a"]) == 2
    assert index.doc_count == 0


# --- round trips through bytes -------------------------------------------------------------------


def test_round_trip_gives_equal_values_and_identical_results():
    rng = np.random.default_rng(7)
    n, d = 200, 16
    words = ["red", "green", "blue", "apple", "car", "sky", "pie"]
    docs = [DocumentInfo(f"id{i}", " ".join(rng.choice(words, 4)), {"g": str(i % 3)})
            for i in range(n)]
    vectors = rng.standard_normal((n, d)).astype(np.float32)
    index = Index("orig", "custom")
    index.add_documents(docs, vectors)

    blob = serializeToBinary(index.serialize())
    assert blob[:8] == b"VORN\x01\x00\x00\x00"
    snap = deserializeFromBinary(blob)
    assert values(snap) == values(index.serialize())
    assert serializeToBinary(snap) == blob
    copy = Index("copy", "vorn-minilm")
    copy.deserialize(snap, list(reversed(index.get_documents())))
    for query_vector in vectors[:5]:
        for alpha, flt in [(0.8, None), (1.0, None), (0.0, None), (0.5, {"field": "g", "condition": {"$eq": "1"}})]:
            args = ("red apple", 10, query_vector.tolist(), alpha, flt)
            assert result_ids(copy.query(*args)) == result_ids(index.query(*args))


def test_non_finite_components_are_written_but_not_read_back():
    snap = record(embeddings=[[math.nan, 1.0], [math.inf, 0.0]])
    blob = serializeToBinary(snap)
    with pytest.raises(ValueError, match="^failed to parse JSON payload: invalid type: null"):
        deserializeFromBinary(blob)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: deserializeFromBinary(b""), ValueError, "^binary data too short for header$"),
        (lambda: deserializeFromBinary(b"VORX" + bytes(8)), ValueError, "^invalid magic number$"),
        (lambda: deserializeFromBinary(b"VORN\x07" + bytes(7)), ValueError,
         "^unsupported version: 7$"),
        (lambda: deserializeFromBinary("VORN"), TypeError,
         "^argument 'blob': expected a contiguous bytes-like object, got str$"),
        (lambda: deserializeFromBinary(np.zeros((4, 4), np.uint8)[:, ::2]), TypeError,
         "^argument 'blob': expected a contiguous bytes-like object, got numpy.ndarray$"),
        (lambda: deserializeFromBinary(bytearray(b"VORX" + bytes(8))), ValueError,
         "^invalid magic number$"),
        (lambda: Index("n", "custom").deserialize(b"VORN", documents()), ValueError,
         "^binary data too short for header$"),
        (lambda: Index("n", "custom").deserialize([b"VORN"], documents()), TypeError,
         "^argument 'data': expected vorn_core.SerializedIndex, got list$"),
        (lambda: deserializeFromBinary(), TypeError, "blob"),
        (lambda: serializeToBinary({f: None for f in FIELDS}), TypeError, "^argument 'index': "),
        (lambda: serializeToBinary(index=None), TypeError, "^argument 'index': "),
    ],
)
def test_binary_function_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


BUFFERS = {
    "bytes": bytes,
    "bytearray": bytearray,
    "memoryview": memoryview,
    "memoryview slice": lambda blob: memoryview(b"x" + blob + b"y")[1:-1],
    "numpy uint8": lambda blob: np.frombuffer(blob, dtype=np.uint8).copy(),
    "mmap": lambda blob: mmap_of(blob),
}


def mmap_of(blob):
    import mmap
    import tempfile
    with tempfile.TemporaryFile() as file:
        file.write(blob)
        file.flush()
        return mmap.mmap(file.fileno(), len(blob), access=mmap.ACCESS_READ)


@pytest.mark.parametrize("kind", BUFFERS)
@pytest.mark.parametrize("version", [1, 2])
def test_containers_are_read_from_any_buffer(kind, version):
    rec = record(doc_ids=("a", "b"))
    if version == 1:
        blob = serializeToBinary(rec)
    else:
        blob = container_v2(rec.name, rec.version, {"id": "custom", "version": "0.7.0"},
                            rec.doc_ids, rec.embeddings, rec.dimension)
    buffer = BUFFERS[kind](blob)
    assert values(deserializeFromBinary(buffer)) == values(rec)
    assert values(deserializeFromBinary(blob=buffer)) == values(rec)
    index = Index("before", "custom")
    index.deserialize(buffer, documents("b", "a"))
    assert [d.id for d in index.get_documents()] == ["a", "b"]
    assert values(index.serialize())[3:] == values(rec)[3:]


@pytest.mark.parametrize(
    "read",
    [deserializeFromBinary, lambda blob: Index("n", "custom").deserialize(blob, documents()),
     lambda blob: deserializeFromBinary(blob[:5])],
)
def test_a_bytearray_is_let_go_after_the_call(read):
    blob = bytearray(serializeToBinary(record()))
    try:
        read(blob)
    except ValueError:
        pass
    blob.extend(b"more")  # BufferError while an export is held


def test_binary_function_surface():
    assert serializeToBinary.__text_signature__ == "(index)"
    assert serializeToBinary.__doc__ == (
        "Serialize a SerializedIndex into binary (.vorn file format).")
    assert deserializeFromBinary.__text_signature__ == "(blob)"
    assert deserializeFromBinary.__doc__ == (
        "Deserialize a binary blob into a SerializedIndex (Python object).")

    class Blob(bytes):
        pass

    class Snapshot(SerializedIndex):
        pass

    subclassed = Snapshot(*[getattr(record(), f) for f in FIELDS])
    again = deserializeFromBinary(blob=Blob(serializeToBinary(index=subclassed)))
    assert type(again) is SerializedIndex
    assert values(again) == values(subclassed)


def test_version_2_containers_from_the_service_are_read_and_restored():
    vectors = [[0.5, -1.0, 2.0], [1.5, 0.25, -0.75]]
    blob = container_v2("hosted", "7", {"id": "vorn-minilm", "version": "1.0"}, ["a", "b"],
                        vectors, 3)
    snap = deserializeFromBinary(blob)
    assert values(snap) == ["hosted", "7", ("vorn-minilm", "1.0"), 3, vectors, ["a", "b"]]
    index = restored(snap, documents("b", "a"))
    assert [d.id for d in index.query("", 2, [0.0, 0.0, 1.0], alpha=1.0).docs] == ["a", "b"]

    keyword_only = deserializeFromBinary(
        container_v2("hosted", "7", {"id": "custom", "version": "1"}, ["a", "b", "c"], [], 0))
    assert keyword_only.embeddings == [[], [], []]
    index = restored(keyword_only, documents("a", "b", "c"))
    assert [d.id for d in index.query("words c", 1, [], alpha=0.0).docs] == ["c"]
