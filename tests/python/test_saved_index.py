"""Index.save and Index.load: one file holding everything an index holds, written whole or not at
all, and read back only when every length agrees with the file."""

import os
import pathlib
import struct
import threading

import numpy as np
import pytest
from vorn_core import (
    DocumentInfo,
    Index,
    ModelRef,
    SerializedIndex,
    ThreadBoundError,
    serializeToBinary,
)
from conftest import call_on_another_thread

HEADER = 64


def documents(*ids, embedding=None):
    return [DocumentInfo(i, f"words about {i} and red apples", {"id": i, "k\u00e9y": "v\x00"},
                         embedding) for i in ids]


def snapshot(doc_ids, embeddings, dimension=0, model_id="custom"):
    return SerializedIndex("restored", "9", ModelRef(model_id, "1"), dimension, embeddings,
                           list(doc_ids))


def filled(model_id="custom"):
    index = Index("filled", model_id)
    width = {"vorn-minilm": 384, "vorn-mediumlm": 512}.get(model_id, 3)
    rng = np.random.default_rng(7)
    docs = documents("a", "b", "c") + [DocumentInfo("d", "", None), DocumentInfo("e", "x", {})]
    index.add_documents(docs, rng.standard_normal((5, width)).astype(np.float32))
    return index


def restored(doc_ids, embeddings, dimension=0, docs=None):
    index = Index("before", "vorn-minilm")
    index.deserialize(snapshot(doc_ids, embeddings, dimension), docs or documents(*set(doc_ids)))
    return index


def after_deleting_all():
    index = filled()
    index.delete_documents(["a", "b", "c", "d", "e"])
    return index


def after_clear():
    index = filled()
    index.clear()
    return index


CASES = {
    "empty custom": lambda: Index("empty", "custom"),
    "empty minilm": lambda: Index("empty", "vorn-minilm"),
    "filled custom": filled,
    "filled minilm": lambda: filled("vorn-minilm"),
    "filled mediumlm": lambda: filled("vorn-mediumlm"),
    "without vectors": lambda: restored(["a", "b"], []),
    "without vectors but a dimension": lambda: restored(["a", "b"], [], dimension=4),
    "ragged vectors": lambda: restored(["a", "b", "c"], [[1.0], [], [2.0, 3.0, -0.0]]),
    "vectors not of the dimension": lambda: restored(["a", "b"], [[1.0, 2.0], [3.0, 4.0]], 3),
    "repeated ids": lambda: restored(["a", "b", "a"], [[1.0], [2.0], [3.0]],
                                     docs=documents("a", "b", "c")),
    "records with embeddings": lambda: restored(
        ["a", "b"], [[1.0, 0.0], [0.0, 1.0]], docs=documents("b", "a", embedding=[0.5, 1e-40])),
    "all deleted": after_deleting_all,
    "cleared": after_clear,
}
QUERIES = [("red apples", 0.0), ("words about b", 0.5), ("apples", 1.0)]


def state(index):
    info = index.get_info()
    snap = index.serialize()
    dimension = len(snap.embeddings[0]) if snap.embeddings else 3
    vector = [float(i % 3) for i in range(dimension)]
    answers = []
    for text, alpha in QUERIES:
        try:
            answers.append([(d.id, d.text, d.metadata, d.score)
                            for d in index.query(text, 10, vector, alpha=alpha).docs])
        except ValueError as error:
            answers.append(str(error))
    return {
        "info": (info.id, info.name, info.version, info.status, info.doc_count, info.created_at,
                 info.updated_at, info.model.id, info.model.version),
        "docs": [(d.id, d.text, d.metadata, d.embedding) for d in index.get_documents()],
        "snapshot": (snap.name, snap.version, snap.model.id, snap.dimension,
                     [np.float32(v).tobytes() for v in snap.embeddings], snap.doc_ids),
        "answers": answers,
        "doc_count": index.doc_count,
    }


def after_an_add(index):
    try:
        return index.add_documents([DocumentInfo("z", "new red")], [[1.0, 2.0, 3.0]])
    except ValueError as error:
        return str(error)


@pytest.mark.parametrize("case", CASES)
def test_round_trip(case, tmp_path):
    index = CASES[case]()
    path = tmp_path / "index.vsave"
    index.save(path)
    loaded = Index.load(path)
    assert type(loaded) is Index
    assert state(loaded) == state(index)
    # Both go on alike: the loaded index is the same index, not a look-alike.
    assert after_an_add(loaded) == after_an_add(index)
    assert state(loaded) == state(index)
    assert os.listdir(tmp_path) == ["index.vsave"]


@pytest.mark.parametrize("as_path", [str, pathlib.Path, os.fsencode])
def test_paths_may_be_str_bytes_or_path_like(as_path, tmp_path):
    index = filled()
    index.save(as_path(tmp_path / "x"))
    assert state(Index.load(path=as_path(tmp_path / "x"))) == state(index)


def test_load_makes_a_shared_or_bound_index_of_the_class_it_is_called_on(tmp_path):
    class Mine(Index):
        pass

    filled().save(tmp_path / "x")
    shared = Mine.load(tmp_path / "x", check_same_thread=False)
    assert type(shared) is Mine
    thread = threading.Thread(target=shared.clear)
    thread.start()
    thread.join()
    assert shared.doc_count == 0
    with pytest.raises(ThreadBoundError):
        call_on_another_thread(Index.load(tmp_path / "x").clear)
    with pytest.raises(TypeError):
        Index.load(tmp_path / "x", False)


def test_save_replaces_a_file_whole_and_leaves_nothing_behind_on_failure(tmp_path):
    path = tmp_path / "x"
    path.write_bytes(b"old contents")
    index = filled()
    index.save(path)
    assert state(Index.load(path)) == state(index)
    with pytest.raises(FileNotFoundError):
        filled().save(tmp_path / "missing" / "x")
    (tmp_path / "folder").mkdir()
    with pytest.raises(IsADirectoryError):
        filled().save(tmp_path / "folder")
    assert sorted(os.listdir(tmp_path)) == ["folder", "x"]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda i, d: i.save(5), TypeError, "^argument 'path': "),
        (lambda i, d: i.save("a\x00b"), ValueError, "^argument 'path': "),
        (lambda i, d: Index.load(None), TypeError, "^argument 'path': "),
        (lambda i, d: Index.load(d / "missing"), FileNotFoundError, "missing"),
        (lambda i, d: Index.load(d), ValueError, "^not a saved index: '.*' is not a regular file$"),
    ],
)
def test_argument_and_system_errors(call, error, message, tmp_path):
    with pytest.raises(error, match=message):
        call(filled(), tmp_path)


def saved_bytes(tmp_path, index=None):
    (index or filled()).save(tmp_path / "good")
    return (tmp_path / "good").read_bytes()


def put(blob, offset, fmt, value):
    out = bytearray(blob)
    struct.pack_into(fmt, out, offset, value)
    return bytes(out)


def text_offset(blob, name):
    return blob.index(name.encode(), HEADER)


DAMAGED = {
    "empty": (lambda b: b"", "^saved index too short: 0 bytes, less than its 64-byte header$"),
    "header cut": (lambda b: b[:63], "^saved index too short: 63 bytes"),
    "header only": (lambda b: b[:64], "^saved index truncated: 64 bytes, fewer than its header "),
    "text cut": (lambda b: b[:100], "^saved index truncated: 100 bytes"),
    "last byte missing": (lambda b: b[:-1], "^saved index truncated: "),
    "byte added": (lambda b: b + b"\x00", "^saved index damaged: 1 bytes after the end"),
    "magic": (lambda b: b"VORNSAVF" + b[8:], "^not a saved index: wrong magic number$"),
    "container": (lambda b: serializeToBinary(snapshot(["a"], [[1.0]])),
                  "^not a saved index: wrong magic number$"),
    "newer version": (lambda b: put(b, 8, "<I", 2), "^saved index format version 2 is newer "
                      r"than this module reads \(up to 1\)$"),
    "version 0": (lambda b: put(b, 8, "<I", 0), "^saved index damaged: format version 0$"),
    "layout": (lambda b: put(b, 12, "<I", 7), "^saved index damaged: unknown vector layout 7$"),
    "no layout": (lambda b: put(b, 12, "<I", 0), "^saved index damaged: vectors without a "),
    "count too large": (lambda b: put(b, 16, "<Q", 2**62), "^saved index damaged: 4611686018427387904 documents cannot fit"),
    "count off by one": (lambda b: put(b, 16, "<Q", 6), "^saved index damaged: vector section "
                         "does not hold one row of 3 floats for each of 6 documents$"),
    "dimension": (lambda b: put(b, 24, "<Q", 4), "^saved index damaged: rows of 3 floats in an "
                  "index of 4$"),
    "width": (lambda b: put(b, 32, "<Q", 5), "^saved index damaged: vector section does not "),
    "text length huge": (lambda b: put(b, 40, "<Q", 2**64 - 64), "^saved index truncated: "),
    "vector length huge": (lambda b: put(b, 48, "<Q", 2**64 - 4), "^saved index truncated: "),
    "reserved": (lambda b: put(b, 56, "<Q", 1), "^saved index damaged: reserved header bytes "),
    "name length": (lambda b: put(b, HEADER, "<I", 2**31), "^saved index damaged: the "
                    "description of the index is cut or not UTF-8$"),
    "id not UTF-8": (lambda b: put(b, text_offset(b, "words about a") - 5, "<B", 0xFF),
                     "^saved index damaged: document 0 is cut, not UTF-8 or out of order$"),
    "metadata out of order": (lambda b: b.replace(b"\x02\x00\x00\x00id", b"\x02\x00\x00\x00zz"),
                              "^saved index damaged: document 0 is cut, not UTF-8 or out of "),
    "unknown model": (lambda b: b.replace(b"custom", b"cust0m", 1), "^Unknown model id: cust0m$"),
}


@pytest.mark.parametrize("case", DAMAGED)
def test_damaged_files_are_refused_naming_the_problem(case, tmp_path):
    damage, message = DAMAGED[case]
    path = tmp_path / "damaged"
    path.write_bytes(damage(saved_bytes(tmp_path)))
    with pytest.raises(ValueError, match=message):
        Index.load(path)


def test_every_cut_of_a_file_is_refused(tmp_path):
    blob = saved_bytes(tmp_path, restored(["a", "b", "c"], [[1.0], [], [2.0, 3.0]]))
    path = tmp_path / "cut"
    for size in range(len(blob)):
        path.write_bytes(blob[:size])
        with pytest.raises(ValueError, match="^saved index (too short|truncated)"):
            Index.load(path)
