"""A first look at vorn_core: its constants and its records.

Run with `bash scripts/demo`.
"""

import vorn_core
from vorn_core import DocumentInfo, IndexInfo, IndexStatus, ModelRef, SearchResult


def main() -> None:
    print(f"vorn_core {vorn_core.SDK_VERSION_NUMBER}")
    print(f"  management endpoint: {vorn_core.CLOUD_API_MANAGE_URL}")
    print(f"  model storage:       {vorn_core.MODEL_DOWNLOAD_URL}")
    print(f"  index statuses:      {', '.join(vorn_core.IndexStatusValues)}")

    doc = DocumentInfo(
        id="doc-1",
        text="Exact dot products and BM25, fused by reciprocal rank.",
        metadata={"lang": "en", "topic": "search"},
        embedding=[0.1, 0.2, 0.3],
    )
    # Values cross the boundary by copy: the embedding reads back as 32-bit floats, and changing
    # what was read changes nothing inside the record.
    embedding = doc.embedding
    embedding.append(9.0)
    print(f"\ndocument {doc.id!r}: {doc.text}")
    print(f"  metadata:  {doc.metadata}")
    print(f"  embedding: {doc.embedding} (32-bit floats)")

    info = IndexInfo(
        id="idx-1",
        name="articles",
        version="1",
        status=IndexStatus.Ready,
        doc_count=1,
        created_at="2026-01-01T00:00:00Z",
        updated_at="2026-01-01T00:00:00Z",
        model=ModelRef("vorn-minilm", vorn_core.SDK_VERSION_NUMBER),
    )
    print(f"\nindex {info.name!r}: status {info.status}, {info.doc_count} document(s), "
          f"model {info.model.id} {info.model.version}")

    result = SearchResult(docs=[], query="reciprocal rank", index_name=info.name, time_taken_ms=0)
    print(f"empty result for {result.query!r} from {result.index_name!r}: {result.docs}")

    try:
        DocumentInfo("doc-2", "text", metadata={"year": 2026})
    except TypeError as error:
        print(f"\nrefused: {error}")


if __name__ == "__main__":
    main()
