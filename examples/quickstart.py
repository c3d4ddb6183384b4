"""Hybrid search over a small corpus with vorn_core.Index.

Real applications compute embeddings with a model; this example hashes words into a 256-dimension
vector instead, so that it runs anywhere and gives the same answers every time.

Run with `bash scripts/demo`.
"""

import hashlib
import math
import pathlib
import re
import tempfile

from vorn_core import DocumentInfo, Index, deserializeFromBinary, serializeToBinary

DIMENSION = 256

CORPUS = [
    ("tea-1", "Green tea is brewed at lower temperatures than black tea.", "drinks", "2021"),
    ("tea-2", "Matcha is a powdered green tea whisked with hot water.", "drinks", "2023"),
    ("cof-1", "Espresso is coffee brewed by forcing hot water through fine grounds.", "drinks", "2020"),
    ("cof-2", "Cold brew coffee steeps coarse grounds in cold water for hours.", "drinks", "2022"),
    ("bak-1", "Sourdough bread rises with wild yeast and lactic acid bacteria.", "baking", "2019"),
    ("bak-2", "Croissants are laminated dough folded with layers of butter.", "baking", "2022"),
    ("bak-3", "A hot oven and steam give bread a crisp crust.", "baking", "2023"),
    ("gar-1", "Tomatoes need full sun, steady water and support as they grow.", "garden", "2021"),
    ("gar-2", "Compost feeds the soil with organic matter and microbes.", "garden", "2020"),
    ("gar-3", "Mint spreads quickly; grow it in a pot to keep it contained.", "garden", "2023"),
    ("sci-1", "Water boils at 100 degrees Celsius at sea level.", "science", "2018"),
    ("sci-2", "Yeast ferments sugars into carbon dioxide and alcohol.", "science", "2021"),
]


def embed(text: str) -> list[float]:
    """A toy embedding: each word adds +1 or -1 to one of DIMENSION buckets (feature hashing)."""
    vector = [0.0] * DIMENSION
    for word in re.findall(r"[a-z0-9]+", text.lower()):
        digest = hashlib.blake2b(word.encode(), digest_size=8).digest()
        bucket = int.from_bytes(digest[:4], "little") % DIMENSION
        vector[bucket] += 1.0 if digest[4] & 1 else -1.0
    norm = math.sqrt(sum(x * x for x in vector)) or 1.0
    return [x / norm for x in vector]


def show(title: str, result) -> None:
    print(f"\n{title}  ({len(result.docs)} hits, {result.time_taken_ms} ms)")
    for rank, doc in enumerate(result.docs, 1):
        topic = (doc.metadata or {}).get("topic", "-")
        print(f"  {rank}. {doc.score:.3f}  [{doc.id:5} {topic:7}]  {doc.text}")


def main() -> None:
    index = Index("quickstart", "custom")
    documents = [
        DocumentInfo(doc_id, text, {"topic": topic, "year": year})
        for doc_id, text, topic, year in CORPUS
    ]
    added, updated = index.add_documents(documents, [embed(text) for _, text, _, _ in CORPUS])
    info = index.get_info()
    print(f"index {info.name!r}: {added} documents added, {updated} updated, status {info.status}")

    question = "brewing coffee with hot water"
    vector = embed(question)
    show(f"vector only (alpha 1): {question!r}", index.query(question, 3, vector, alpha=1.0))
    show(f"keyword only (alpha 0): {question!r}", index.query(question, 3, vector, alpha=0.0))
    show(f"hybrid (alpha 0.8): {question!r}", index.query(question, 3, vector))
    recent = {"field": "year", "condition": {"$gte": 2022}}
    show(
        f"hybrid, year >= 2022: {question!r}",
        index.query(question, 3, vector, filter=recent),
    )
    either = {
        "$or": [
            {"field": "topic", "condition": {"$eq": "baking"}},
            {"field": "topic", "condition": {"$in": ["science"]}},
        ]
    }
    show("keyword, baking or science: 'yeast'", index.query("yeast", 5, embed("yeast"), 0.0, either))

    # Save the vector side to a .vorn file; the documents travel beside it (here: kept in memory).
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "quickstart.vorn"
        path.write_bytes(serializeToBinary(index.serialize()))
        restored = Index("restored", "custom")
        restored.deserialize(deserializeFromBinary(path.read_bytes()), index.get_documents())
        print(f"\nsaved {path.stat().st_size:,} bytes and restored {restored.doc_count} documents")
    show(f"restored, hybrid: {question!r}", restored.query(question, 3, vector))


if __name__ == "__main__":
    main()
