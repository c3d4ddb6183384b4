"""Every value class pickles through __reduce__ and comes back with equal attributes; the classes
still define no comparison, hashing or string form of their own."""

import copy
import math
import pickle

import numpy as np
import pytest
import vorn_core
from vorn_core import (
    AddDocumentsOptions,
    DocumentInfo,
    GetDocumentsOptions,
    IndexInfo,
    IndexStatus,
    JobPhase,
    JobProgress,
    JobStatus,
    JobStatusResponse,
    ModelRef,
    MutationOptions,
    MutationResult,
    PushIndexResult,
    QueryOptions,
    QueryResultDocumentInfo,
    RefreshResult,
    SearchResult,
    SerializedIndex,
)

# Objects of the classes that Python cannot construct are made the way unpickling makes them.
rebuild = vorn_core._rebuild
STATUS = rebuild(JobStatus, ("building",))
PHASE = rebuild(JobPhase, ("building_index",))
FLOAT32_TINY = float(np.float32(1e-45))  # the smallest 32-bit subnormal

OBJECTS = {
    "ModelRef": ModelRef("vorn-minilm", "1.0"),
    "IndexStatus": IndexStatus("Ready"),
    "IndexInfo": IndexInfo("id", "name", "v", "Building", 2**64 - 1, "c", "u", ModelRef("m", "1")),
    "DocumentInfo bare": DocumentInfo("a", ""),
    "DocumentInfo full": DocumentInfo("a\x00b", "t\u00e9xt", {"k": "v", "": "\U0001f600"},
                                      [0.1, -0.0, FLOAT32_TINY, 3.4e38, math.inf, -math.inf]),
    "DocumentInfo empty metadata": DocumentInfo("a", "t", {}, []),
    "QueryResultDocumentInfo": QueryResultDocumentInfo("a", "t", {"k": "v"}, 0.016393441),
    "SearchResult": SearchResult([QueryResultDocumentInfo("a", "t", None, 0.5),
                                  QueryResultDocumentInfo("b", "u", {"x": "y"}, -1.0)],
                                 "q", "idx", 12),
    "SearchResult bare": SearchResult([], ""),
    "QueryOptions": QueryOptions([0.5, 0.25], 3, 0.3,
                                 {"field": "kind", "condition": {"$in": ["a", "b"]}}),
    "QueryOptions bare": QueryOptions(),
    "AddDocumentsOptions": AddDocumentsOptions(False),
    "GetDocumentsOptions": GetDocumentsOptions(["a", "b"]),
    "GetDocumentsOptions bare": GetDocumentsOptions(),
    "SerializedIndex": SerializedIndex("n", "3", ModelRef("custom", "0.7.0"), 3,
                                       np.array([[0.1, 0.2, 0.3], [1e-30, -2.5, 7.0]],
                                                np.float32), ["a", "b"]),
    "SerializedIndex ragged": SerializedIndex("n", "", ModelRef("custom", ""), 0,
                                              [[1.0], [], [2.0, 3.0]], ["a", "a", "b"]),
    "RefreshResult": RefreshResult("docs", "t1", "t2", True),
    "JobStatus": STATUS,
    "JobPhase": PHASE,
    "JobProgress": rebuild(JobProgress, ("job-1", STATUS, 0.25, PHASE)),
    "JobProgress no phase": rebuild(JobProgress, ("job-1", STATUS, 1.0, None)),
    "MutationResult": rebuild(MutationResult, ("job-1", "docs", 7)),
    "MutationOptions": MutationOptions(True),
    "MutationOptions bare": MutationOptions(),
    "JobStatusResponse": rebuild(JobStatusResponse, ("job-1", STATUS, 0.5, PHASE, "boom", "c",
                                                     "u", "done")),
    "CredentialsInfo": rebuild(vorn_core.CredentialsInfo, ("Project", "p-1")),
    "PushIndexResult": rebuild(PushIndexResult, ("job-1", "docs", 3, "started")),
}


def attributes(value):
    """A value as plain data: value objects by their class and public attributes, recursively."""
    if type(value).__module__ == "vorn_core":
        names = [n for n in dir(type(value))
                 if not n.startswith("_") and not n.isupper() and n not in IndexStatusNames]
        return (type(value).__name__, {n: attributes(getattr(value, n)) for n in names})
    if isinstance(value, (list, tuple)):
        return [attributes(v) for v in value]
    if isinstance(value, dict):
        return {k: attributes(v) for k, v in value.items()}
    if isinstance(value, float):
        return ("float", value.hex())  # exact, and -0.0 apart from 0.0
    return value


IndexStatusNames = {"NotStarted", "Building", "Ready", "Failed"}


SERVICE_CLASSES = {"Index", "IndexManager", "ManageClient", "SessionIndex"}


def test_every_value_class_is_in_the_table():
    classes = {type(o) for o in OBJECTS.values()}
    value_classes = {c for c in vars(vorn_core).values()
                     if isinstance(c, type) and c.__module__ == "vorn_core"
                     and c.__name__ not in SERVICE_CLASSES and not issubclass(c, BaseException)}
    assert value_classes - classes == set()


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", OBJECTS)
def test_round_trip(name, protocol):
    original = OBJECTS[name]
    copied = pickle.loads(pickle.dumps(original, protocol))
    assert type(copied) is type(original) and copied is not original
    assert attributes(copied) == attributes(original)


@pytest.mark.parametrize("name", OBJECTS)
def test_copy_and_deepcopy_go_the_same_way(name):
    original = OBJECTS[name]
    for copied in (copy.copy(original), copy.deepcopy(original)):
        assert copied is not original and attributes(copied) == attributes(original)


def test_nan_survives_as_nan():
    doc = pickle.loads(pickle.dumps(DocumentInfo("a", "t", None, [math.nan, 1.0])))
    assert math.isnan(doc.embedding[0]) and doc.embedding[1] == 1.0


def test_subclass_keeps_its_class_and_attributes():
    doc = Tagged("a", "t", {"k": "v"})
    doc.tag = "mine"
    copied = pickle.loads(pickle.dumps(doc))
    assert type(copied) is Tagged and copied.tag == "mine"
    assert (copied.id, copied.text, copied.metadata, copied.embedding) == ("a", "t", {"k": "v"},
                                                                           None)


class Tagged(DocumentInfo):
    pass


@pytest.mark.parametrize("name", OBJECTS)
def test_no_comparison_hash_or_str_of_their_own(name):
    cls = type(OBJECTS[name])
    for method in ("__eq__", "__ne__", "__lt__", "__hash__", "__str__"):
        assert getattr(cls, method) is getattr(object, method), method
    assert OBJECTS[name] != copy.copy(OBJECTS[name])


@pytest.mark.parametrize(
    "args, message",
    [
        ((int, ()), "^int is not a vorn_core value class$"),
        ((ModelRef, ["a", "b"]), "must be tuple"),
        ((ModelRef, ("a",)), "version"),
        ((ModelRef, ("a", 1)), "^argument 'version': "),
    ],
)
def test_rebuild_refuses_what_is_not_a_pickled_value(args, message):
    with pytest.raises(TypeError, match=message):
        rebuild(*args)
