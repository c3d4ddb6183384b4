"""Metadata filters as Index.query takes them: the dict grammar, its errors and its matching."""

import math
import sys
from decimal import Decimal

import numpy as np
import pytest
from vorn_core import DocumentInfo, Index

EMBEDDING = [1.0, 0.0, 0.0]

# id -> metadata; one field per theme, so that each filter below sees only its own documents.
DOCS = {
    "no metadata": None,
    "empty metadata": {},
    "year=2019": {"year": "2019"},
    "year=2020": {"year": "2020"},
    "year=2021": {"year": "2021"},
    "year=9": {"year": "9"},
    "year=abc": {"year": "abc"},
    "size=1": {"size": "1"},
    "size=2": {"size": "2"},
    "size=2.5": {"size": "2.5"},
    "size=5": {"size": "5"},
    "n=0": {"n": "0"},
    "n=0.1": {"n": "0.1"},
    "n=5": {"n": "5"},
    "n=-5": {"n": "-5"},
    "n=1e21": {"n": "1000000000000000000000"},
    "n=2**63": {"n": "9223372036854776000"},
    "n=NaN": {"n": "NaN"},
    "n=inf": {"n": "inf"},
    "n=-inf": {"n": "-inf"},
    "tag=a": {"tag": "a"},
    "tag=1": {"tag": "1"},
    "tag=b": {"tag": "b", "year": "2021"},
    "loc=556m": {"loc": "40.005,-74.0"},
    "loc=1112m": {"loc": "40.01,-74.0"},
    "loc=3 parts": {"loc": "40.0,-74.0,0"},
}
ALL = set(DOCS)
WITH_TAG = {"tag=a", "tag=1", "tag=b"}


@pytest.fixture(scope="module")
def index():
    index = Index("filters", "custom")
    docs = [DocumentInfo(id=i, text=f"document {i}", metadata=m) for i, m in DOCS.items()]
    index.add_documents(docs, [EMBEDDING] * len(docs))
    return index


def hits(index, filter):
    # Every document has the same vector: the vector side alone returns all that match.
    result = index.query("document", len(DOCS), EMBEDDING, alpha=1.0, filter=filter)
    return {doc.id for doc in result.docs}


def where(field, **condition):
    return {"field": field, "condition": {"$" + op: value for op, value in condition.items()}}


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class IndexLike:
    def __index__(self):
        return 5


class Dict(dict):
    pass


class List(list):
    pass


MATCHES = [
    # Ordering compares numbers as numbers, other texts bytewise.
    (where("year", gte=2020), {"year=2020", "year=2021", "tag=b", "year=abc"}),
    (where("year", gt="10"), {"year=2019", "year=2020", "year=2021", "tag=b", "year=abc"}),
    (where("year", lt="2020"), {"year=2019", "year=9"}),
    (where("year", lte="2019.0"), {"year=2019", "year=9"}),
    (where("size", lt=2.5), {"size=1", "size=2"}),
    (where("size", lte=2.5), {"size=1", "size=2", "size=2.5"}),
    (where("size", gt=FloatLike(2.0)), {"size=2.5", "size=5"}),
    # Operands become texts: integral numbers as integers, others in their shortest form.
    (where("n", eq=5.0), {"n=5"}),
    (where("n", eq=5), {"n=5"}),
    (where("n", eq=np.float64(5.0)), {"n=5"}),
    (where("n", eq=IndexLike()), {"n=5"}),
    (where("n", eq=-5.0), {"n=-5"}),
    (where("n", eq=-0.0), {"n=0"}),
    (where("n", eq=False), {"n=0"}),
    (where("n", eq=0.1), {"n=0.1"}),
    (where("n", eq=FloatLike(0.1)), {"n=0.1"}),
    (where("n", eq=1e21), {"n=1e21"}),
    (where("n", eq=2**63), {"n=2**63"}),
    (where("n", eq=float("nan")), {"n=NaN"}),
    (where("n", eq=float("inf")), {"n=inf"}),
    (where("n", eq=float("-inf")), {"n=-inf"}),
    (where("n", eq="5.0"), set()),
    (where("tag", eq=True), {"tag=1"}),
    # Lists; documents without the field match no condition, not even $ne or $nin.
    (where("tag", **{"in": ["a", 1]}), {"tag=a", "tag=1"}),
    (where("tag", **{"in": List(["b"])}), {"tag=b"}),
    (where("tag", **{"in": []}), set()),
    (where("tag", nin=["a", 1.0]), {"tag=b"}),
    (where("tag", nin=[]), WITH_TAG),
    (where("tag", ne="a"), {"tag=1", "tag=b"}),
    (where("missing", ne="a"), set()),
    (where("missing", nin=[]), set()),
    # Several operators on one field must all hold; unknown keys are ignored.
    ({"field": "tag", "condition": {"$ne": "1", "$eq": "1"}}, set()),
    ({"field": "tag", "condition": {"$in": ["a"], "$near": "0,0,1"}}, set()),
    ({"field": "tag", "condition": {"$nin": ["a"], "$in": ["a"]}}, set()),
    ({"field": "tag", "condition": {"$in": ["a", "b", "c"], "$ne": "b"}}, {"tag=a"}),
    ({"field": "tag", "condition": {"$eq": "a", "unknown": None}}, {"tag=a"}),
    ({"field": "year", "condition": {"$gte": 2020, "$lt": 2021}}, {"year=2020"}),
    ({"field": "missing", "condition": {"$ne": "a", "$nin": []}}, set()),
    # Distances in metres from a centre.
    (where("loc", near="40.0,-74.0,1000"), {"loc=556m"}),
    (where("loc", near="40.0,-74.0,2000"), {"loc=556m", "loc=1112m"}),
    (where("loc", near="40.0,-74.0"), set()),
    # Trees, with the keys looked up in the order $and, $or, field.
    ({"$or": []}, set()),
    ({"$and": []}, ALL),
    ({"$and": [], "field": "x"}, ALL),
    ({"$and": [], "$or": None}, ALL),
    ({"$or": [], "field": "tag", "condition": {"$eq": "a"}}, set()),
    ({"$or": [where("year", eq="2019"), where("tag", eq="a")]}, {"year=2019", "tag=a"}),
    ({"$and": [where("tag", eq="b"), where("year", eq="2021")]}, {"tag=b"}),
    ({"$and": [where("tag", ne="b"), {"$or": [where("tag", eq="a"), {"$and": []}]}]},
     {"tag=a", "tag=1"}),
    ({"field": "tag", "condition": {"$eq": "a"}, "other": [1]}, {"tag=a"}),
    (Dict({"$or": List([Dict(field="tag", condition=Dict({"$eq": "a"}))])}), {"tag=a"}),
    (None, ALL),
]


@pytest.mark.parametrize("filter, expected", MATCHES, ids=[repr(case[0]) for case in MATCHES])
def test_filter_selects_documents(index, filter, expected):
    assert hits(index, filter) == expected


class RaisesInFloat:
    def __float__(self):
        raise ValueError("no number here")


CONDITION_KEYS = (
    "Filter condition must contain one of: $eq, $ne, $gt, $gte, $lt, $lte, $in, $nin, $near"
)
NOT_A_VALUE = "Filter value must be a str, int, or float"
NEITHER = "Filter dict must contain 'field' and 'condition', or '$and'/'$or'"

# (filter, exception type, exact message; None where the wording is the module's own)
INVALID = [
    ([], TypeError, "MetadataFilter must be a dict"),
    ("field", TypeError, "MetadataFilter must be a dict"),
    ((("field", "x"),), TypeError, "MetadataFilter must be a dict"),
    ({"field": "x"}, ValueError, "Filter dict must contain 'condition' key"),
    ({"field": "x", "$near": "0,0,1"}, ValueError, "Filter dict must contain 'condition' key"),
    ({"condition": {"$eq": 1}}, ValueError, NEITHER),
    ({}, ValueError, NEITHER),
    ({"$AND": []}, ValueError, NEITHER),
    ({"field": None}, TypeError, None),
    ({"field": 1, "condition": {"$eq": 1}}, TypeError, None),
    ({"field": b"x", "condition": {"$eq": 1}}, TypeError, None),
    ({"field": "x", "condition": None}, TypeError, "'condition' must be a dict"),
    ({"field": "x", "condition": [("$eq", 1)]}, TypeError, "'condition' must be a dict"),
    ({"field": "x", "condition": {}}, ValueError, CONDITION_KEYS),
    ({"field": "x", "condition": {"eq": 1, "$EQ": 1}}, ValueError, CONDITION_KEYS),
    # With several operators, each operand is checked, in the order $eq ... $near, $in, $nin.
    ({"field": "x", "condition": {"$eq": 1, "$gt": None}}, TypeError, NOT_A_VALUE),
    ({"field": "x", "condition": {"$in": "ab", "$lte": 1j}}, TypeError, NOT_A_VALUE),
    ({"field": "x", "condition": {"$nin": None, "$near": "0,0,1"}}, TypeError,
     "$in/$nin value must be a list"),
    (where("x", **{"in": ("a", 1)}), TypeError, "$in/$nin value must be a list"),
    (where("x", nin="ab"), TypeError, "$in/$nin value must be a list"),
    (where("x", nin=None), TypeError, "$in/$nin value must be a list"),
    (where("x", **{"in": {"a"}}), TypeError, "$in/$nin value must be a list"),
    (where("x", eq=None), TypeError, NOT_A_VALUE),
    (where("x", eq=b"1"), TypeError, NOT_A_VALUE),
    (where("x", gt=[1]), TypeError, NOT_A_VALUE),
    (where("x", near={"lat": 1}), TypeError, NOT_A_VALUE),
    (where("x", eq=10**400), TypeError, NOT_A_VALUE),
    (where("x", eq=1j), TypeError, NOT_A_VALUE),
    (where("x", lt=RaisesInFloat()), TypeError, NOT_A_VALUE),
    (where("x", **{"in": ["a", None]}), TypeError, NOT_A_VALUE),
    ({"$and": (where("x", eq=1),)}, TypeError, "$and value must be a list"),
    ({"$and": None, "$or": []}, TypeError, "$and value must be a list"),
    ({"$or": where("x", eq=1)}, TypeError, "$or value must be a list"),
    ({"$or": None, "field": "x", "condition": {"$eq": 1}}, TypeError, "$or value must be a list"),
    ({"$and": [where("x", eq=1), "x"]}, TypeError, "MetadataFilter must be a dict"),
    ({"$or": [{"field": "x"}, {}]}, ValueError, "Filter dict must contain 'condition' key"),
    ({"$and": [{"$or": [where("x", eq=1), {"$and": [{}]}]}]}, ValueError, NEITHER),
]


@pytest.mark.parametrize("filter, error, message", INVALID, ids=[repr(case[0]) for case in INVALID])
def test_malformed_filter_raises_before_any_search(index, filter, error, message):
    # The query vector has the wrong length: searching would raise a ValueError of its own.
    with pytest.raises(Exception) as raised:
        index.query("document", 5, [1.0], alpha=1.0, filter=filter)
    assert raised.type is error
    if message is None:
        assert "field" in str(raised.value)
    else:
        assert str(raised.value) == message


RANGE_VALUES = [7, 8, 7.5, 39999, 40000, 45000, "8.0", "4e4", "abc"]


@pytest.mark.parametrize(
    "condition, expected",
    [
        ({"$gte": 8, "$lt": 40000}, [8, 39999, "8.0"]),
        ({"$lt": 40000, "$gte": 8}, [8, 39999, "8.0"]),
        ({"$gt": 7, "$lte": 40000, "$ne": "4e4"}, [8, 7.5, 39999, 40000, "8.0"]),
        ({"$gte": 8, "$lt": 40000, "$nin": ["8", "39999"]}, ["8.0"]),
        ({"$gt": 45000, "$lt": 7}, []),
    ],
)
def test_range_condition_needs_every_bound(condition, expected):
    index = Index("range", "custom")
    docs = [DocumentInfo(id=str(v), text="value", metadata={"v": str(v)}) for v in RANGE_VALUES]
    index.add_documents(docs, [EMBEDDING] * len(docs))
    result = index.query("value", len(docs), EMBEDDING, alpha=1.0,
                         filter={"field": "v", "condition": condition})
    assert {doc.id for doc in result.docs} == {str(v) for v in expected}


def operand_text(x):
    """The text a number becomes as an operand: a whole number below 2**63 in magnitude as the
    integer, anything else finite as its shortest round-trip digits without exponent."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    if x.is_integer() and abs(x) < 2**63:
        return str(int(x))
    return format(Decimal(repr(x)), "f")


NUMBERS = [2.0**63, math.nextafter(2.0**63, math.inf), math.nextafter(2.0**63, 0.0), 2.0**64,
           1e21, 1e22, 1.5e300, sys.float_info.max, 5e-324, 0.1, 2.5, 123456.789, 2.0**53 + 2,
           float("nan"), float("inf")]
NUMBERS += [-x for x in NUMBERS if not math.isnan(x)]


@pytest.fixture(scope="module")
def operand_index():
    """A document per expected text, and one per exact binary value where that differs."""
    texts = {operand_text(x) for x in NUMBERS}
    texts |= {format(Decimal(x), "f") for x in NUMBERS if math.isfinite(x)}
    index = Index("operands", "custom")
    docs = [DocumentInfo(id=t, text="number", metadata={"v": t}) for t in sorted(texts)]
    index.add_documents(docs, [EMBEDDING] * len(docs))
    return index, len(docs)


@pytest.mark.parametrize("number", NUMBERS, ids=repr)
def test_number_operand_is_its_shortest_text(operand_index, number):
    index, size = operand_index
    expected = operand_text(number)
    result = index.query("number", size, EMBEDDING, alpha=1.0, filter=where("v", eq=number))
    assert [doc.id for doc in result.docs] == [expected]
    # Ints take the same path: float() of the int.
    if math.isfinite(number) and number.is_integer():
        result = index.query("number", size, EMBEDDING, alpha=1.0,
                             filter=where("v", eq=int(number)))
        assert [doc.id for doc in result.docs] == [expected]


def test_malformed_filter_raises_on_an_empty_index():
    with pytest.raises(ValueError, match="'condition' key"):
        Index("empty", "custom").query("q", 5, [], filter={"field": "x"})


def test_operand_error_keeps_its_cause(index):
    with pytest.raises(TypeError) as raised:
        hits(index, where("x", eq=RaisesInFloat()))
    assert isinstance(raised.value.__cause__, ValueError)


def test_deep_nesting_raises_recursion_error(index):
    filter = where("tag", eq="a")
    for _ in range(100_000):
        filter = {"$and": [filter]}
    with pytest.raises(RecursionError):
        hits(index, filter)
    assert hits(index, {"$and": [{"$or": [where("tag", eq="a")]}]}) == {"tag=a"}


def test_operand_list_changed_during_conversion_is_refused(index):
    operands = []

    class Shrinks:
        def __float__(self):
            operands.clear()
            return 1.0

    operands.extend([Shrinks(), "a", "b"])
    with pytest.raises(RuntimeError):
        hits(index, where("tag", **{"in": operands}))
