"""Byte formats of the service double: the version 2 index container it hands out and the
bulk document payload it accepts. Written independently of the module so that each side
checks the other."""

import json
import math
import struct

MAGIC = b"VORN"
# One scrambling mask for every container writer and reader of the project.
XOR_MASK = 0x5A
_HEADER = struct.Struct("<4sIIII")  # magic, version, field, dimension, JSON length


class PayloadError(ValueError):
    """An uploaded payload that cannot be read."""


def xor_transform(data, mask=XOR_MASK):
    """Scramble or unscramble: byte i XOR (i mod 255) XOR mask."""
    return bytes(b ^ (i % 255) ^ mask for i, b in enumerate(data))


def compact_json(value):
    """Compact JSON text as the module writes it (keys sorted, no spaces)."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False,
                      allow_nan=False)


def container_v2(name, version, model, doc_ids, embeddings, dimension, mask=XOR_MASK):
    """The index as a version 2 container: header, scrambled meta JSON, n x D floats."""
    meta = {"name": name, "version": version, "model": model, "dimension": dimension,
            "docIds": list(doc_ids)}
    # Key order of the meta record is fixed, so no sorting here.
    meta_bytes = xor_transform(
        json.dumps(meta, separators=(",", ":"), ensure_ascii=False).encode(), mask)
    rows = b"".join(struct.pack(f"<{dimension}f", *vec) for vec in embeddings) if dimension else b""
    # Bytes 8-11 carry the document count; readers give them no meaning.
    header = _HEADER.pack(MAGIC, 2, len(doc_ids), dimension, len(meta_bytes))
    return header + meta_bytes + rows


def documents_json(docs):
    """The documents file: a JSON array of {"id", "text", "metadata"?}, no embeddings."""
    out = []
    for doc in docs:
        item = {"id": doc["id"], "text": doc["text"]}
        if doc.get("metadata") is not None:
            item["metadata"] = doc["metadata"]
        out.append(item)
    return compact_json(out).encode()


def parse_bulk_payload(data):
    """Read an uploaded bulk payload into (documents, dimension); documents carry an
    "embedding" list (empty when the dimension is 0)."""
    if len(data) < _HEADER.size:
        raise PayloadError("payload too short for header")
    magic, version, count, dimension, json_len = _HEADER.unpack_from(data)
    if magic != MAGIC:
        raise PayloadError("invalid magic number")
    if version != 1:
        raise PayloadError(f"unsupported payload version: {version}")
    end = _HEADER.size + json_len
    if len(data) < end:
        raise PayloadError("payload truncated in documents JSON")
    try:
        items = json.loads(data[_HEADER.size:end].decode())
    except (UnicodeDecodeError, ValueError) as err:
        raise PayloadError(f"documents JSON unreadable: {err}") from None
    if not isinstance(items, list) or len(items) != count:
        raise PayloadError(f"documents JSON is not an array of {count} documents")
    docs = [check_document(item, allow_embedding=False) for item in items]
    rows = len(docs) * dimension * 4
    if len(data) != end + rows:
        raise PayloadError(
            f"embedding section has {len(data) - end} bytes, expected {rows}")
    for k, doc in enumerate(docs):
        start = end + k * dimension * 4
        doc["embedding"] = list(struct.unpack_from(f"<{dimension}f", data, start))
    return docs, dimension


def check_document(item, allow_embedding=True):
    """A document object as sent by the module, checked and normalised to
    {"id", "text", "metadata" (dict or None), "embedding" (list or None)}."""
    if not isinstance(item, dict):
        raise PayloadError("document is not an object")
    doc_id, text = item.get("id"), item.get("text")
    if not isinstance(doc_id, str) or not doc_id.strip():
        raise PayloadError("document id must be a non-empty string")
    if not isinstance(text, str):
        raise PayloadError(f"text of document '{doc_id}' must be a string")
    metadata = item.get("metadata")
    if metadata is not None and not (
            isinstance(metadata, dict) and all(isinstance(v, str) for v in metadata.values())):
        raise PayloadError(f"metadata of document '{doc_id}' must be an object of strings")
    embedding = item.get("embedding") if allow_embedding else None
    if embedding is not None:
        if not isinstance(embedding, list) or not all(
                isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x)
                for x in embedding):
            raise PayloadError(
                f"embedding of document '{doc_id}' must be an array of finite numbers")
        embedding = [float(x) for x in embedding]
    return {"id": doc_id, "text": text, "metadata": metadata, "embedding": embedding}
