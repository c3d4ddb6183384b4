"""A keyword-only query (alpha exactly 0) may pass None as its query embedding; with any other
alpha, None is refused exactly as before."""

import pytest
from vorn_core import DocumentInfo, Index, IndexManager, SessionIndex

DOCS = [
    DocumentInfo("a", "red apples and pears", {"kind": "fruit"}),
    DocumentInfo("b", "green pears", {"kind": "fruit"}),
    DocumentInfo("c", "blue cars", {"kind": "car"}),
]
VECTORS = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
HOSTED = [{"id": d.id, "text": d.text, "metadata": d.metadata, "embedding": v}
          for d, v in zip(DOCS, VECTORS)]


@pytest.fixture(params=["Index", "SessionIndex", "IndexManager"])
def query(request, service, monkeypatch):
    """query(text, embedding, **options) on each of the three classes, over the same documents
    (the session's arguments given by keyword, the others' by position)."""
    if request.param == "Index":
        index = Index("n", "custom")
        index.add_documents(DOCS, VECTORS)
        return lambda text, embedding, top_k=5, **kw: index.query(text, top_k, embedding, **kw)
    if request.param == "SessionIndex":
        monkeypatch.setenv("VORN_CLOUD_API_MANAGE_URL", service.base_url)
        session = SessionIndex("n", "custom", service.project_id, service.project_key)
        session.add_docs(DOCS, VECTORS)
        return lambda text, embedding, top_k=5, **kw: session.query(
            query=text, top_k=top_k, query_embedding=embedding, **kw)
    service.add_index("docs", HOSTED)
    manager = IndexManager(service.project_id, service.project_key, base_url=service.base_url)
    manager.load_index("docs")
    return lambda text, embedding, **kw: manager.query("docs", text, embedding, **kw)


def answer(result):
    return [(d.id, d.score) for d in result.docs]


@pytest.mark.parametrize("alpha", [0, 0.0, -0.0, False])
@pytest.mark.parametrize("filter", [None, {"field": "kind", "condition": {"$eq": "fruit"}}])
def test_none_embedding_with_alpha_zero_equals_a_keyword_query(query, alpha, filter):
    keyword_only = query("pears", None, alpha=alpha, filter=filter)
    assert answer(keyword_only) == answer(query("pears", [0.0, 0.0, 1.0], alpha=0.0,
                                                filter=filter))
    assert [d.id for d in keyword_only.docs] == ["b", "a"]


@pytest.mark.parametrize(
    "options",
    [{}, {"alpha": None}, {"alpha": 0.8}, {"alpha": 1e-50}, {"alpha": float("nan")},
     {"alpha": "x"}, {"alpha": 0.5, "filter": 5}],
)
def test_none_embedding_is_refused_otherwise_as_before(query, options):
    with pytest.raises(TypeError) as caught:
        query("pears", None, **options)
    assert str(caught.value) == "argument 'query_embedding': expected a sequence, got NoneType"


def test_other_failures_keep_their_order(query):
    with pytest.raises(TypeError, match="^argument 'query_embedding': "):
        query("pears", "abc", alpha=0)
    with pytest.raises(TypeError, match="^argument 'alpha': "):
        query("pears", [1.0, 0.0, 0.0], alpha="x")
