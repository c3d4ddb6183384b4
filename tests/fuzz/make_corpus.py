"""Writes the seed corpus of the fuzz targets into tests/fuzz/corpus/<target>/.

Run from anywhere with any Python 3 (standard library only); the generated files are kept in the
repository, so run it again only after changing the seeds below:

    python3 tests/fuzz/make_corpus.py

container_fuzz reads a mode byte first (see container_fuzz.cpp): 0 then a whole container,
1 then the JSON of a version 1 container, 2 then a dimension byte, the JSON of a version 2
container, a NUL byte and the vector section. documents_fuzz reads the text of a documents list.
"""

import json
import pathlib
import struct
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "service"))
import formats  # noqa: E402  (the service double's independent container writer)

RAW, V1_JSON, V2_JSON = b"\x00", b"\x01", b"\x02"

MODEL = {"id": "mini-embed", "version": "1.0"}
IDS = ["doc-1", "doc-2", "doc-3"]
VECTORS = [[0.5, -1.0, 2.25], [1e-3, 0.0, -0.0], [3.0e38, 1.4e-45, 7.0]]


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def record_json(name="docs", doc_ids=IDS, vectors=VECTORS, dimension=3):
    """The JSON of a version 1 container, keys in the order the module writes them."""
    return compact({"name": name, "version": "2", "model": MODEL, "dimension": dimension,
                    "embeddings": vectors, "docIds": doc_ids})


def container_v1(json_bytes):
    header = formats.MAGIC + struct.pack("<II", 1, len(json_bytes))
    return header + formats.xor_transform(json_bytes)


def v2_meta(doc_ids, dimension):
    return compact({"name": "docs", "version": "2", "model": MODEL, "dimension": dimension,
                    "docIds": doc_ids})


def v2_input(doc_ids, vectors, dimension):
    """The V2_JSON mode's form of a version 2 container."""
    rows = b"".join(struct.pack(f"<{dimension}f", *v) for v in vectors) if dimension else b""
    return V2_JSON + bytes([dimension]) + v2_meta(doc_ids, dimension) + b"\x00" + rows


def container_seeds():
    v1 = container_v1(record_json())
    v2 = formats.container_v2("docs", "2", MODEL, IDS, VECTORS, 3)
    unicode_ids = ["caf\u00e9", "\u6587\u66f8", "emoji-\U0001F600"]
    return {
        "raw_v1_three_docs": RAW + v1,
        "raw_v1_no_embeddings": RAW + container_v1(record_json(doc_ids=IDS[:2], vectors=[],
                                                               dimension=0)),
        "raw_v1_unicode_ids": RAW + container_v1(record_json(name="\u00fcber",
                                                             doc_ids=unicode_ids)),
        "raw_v1_trailing_bytes": RAW + v1 + b"more",
        "raw_v1_truncated": RAW + v1[:-7],
        "raw_v1_length_too_large": RAW + v1[:8] + struct.pack("<I", 0xFFFFFFFF) + v1[12:],
        "raw_v2_three_docs": RAW + v2,
        "raw_v2_dimension_zero": RAW + formats.container_v2("docs", "2", MODEL, IDS[:2], [], 0),
        "raw_v2_vectors_truncated": RAW + v2[:-4],
        "raw_v2_huge_dimension": RAW + v2[:12] + struct.pack("<I", 0xFFFFFFFF) + v2[16:],
        "raw_v2_header_only": RAW + v2[:16],
        "raw_bad_magic": RAW + b"VORX" + v1[4:],
        "raw_version_3": RAW + v1[:4] + struct.pack("<I", 3) + v1[8:],
        "raw_too_short": RAW + b"VORN\x01",
        "v1json_three_docs": V1_JSON + record_json(),
        "v1json_array_form": V1_JSON + compact(["docs", "2", ["m", "1"], 2, [[1, 2]], ["a"]]),
        "v1json_unknown_keys": V1_JSON + record_json()[:-1] + b',"extra":{"x":[null,true,1e5]}}',
        "v1json_escapes": V1_JSON + rb'{"name":"a\"b\\c\u00e9\ud83d\ude00\n","version":"1",'
                          rb'"model":{"id":"m","version":"v"},"dimension":0,"embeddings":[],'
                          rb'"docIds":["\u0000","\/"]}',
        "v1json_number_edges": V1_JSON + record_json(vectors=[]).replace(
            b'"embeddings":[]', b'"embeddings":[[1e400,-1e-400,1.5e-45],'
            b'[3.4028235677973366e38,0.1,-0],[1E+2,2.5e-1,123456789012345678]]'),
        "v1json_null_component": V1_JSON + record_json()[:-1].replace(b"0.5", b"null") + b"}",
        "v1json_missing_key": V1_JSON + compact({"name": "docs", "version": "2", "model": MODEL,
                                                 "dimension": 0, "docIds": []}),
        "v1json_duplicate_key": V1_JSON + b'{"name":"a","name":"b"}',
        "v2json_three_docs": v2_input(IDS, VECTORS, 3),
        "v2json_dimension_zero": v2_input(IDS, [], 0),
        "v2json_nan_components": v2_input(IDS[:2], [[float("nan"), float("inf")], [1.0, 2.0]], 2),
        "v2json_vectors_truncated": v2_input(IDS, VECTORS, 3)[:-5],
    }


def documents_seeds():
    docs = [
        {"id": "doc-1", "text": "Vector search with filters", "metadata": {"lang": "en"},
         "embedding": [0.25, -1.5, 3e-5]},
        {"id": "doc-2", "text": "Keyword ranking", "metadata": None, "embedding": None},
        {"id": "doc-3", "text": "Fusion of both", "metadata": {"a": "1", "b": ""}},
    ]
    return {
        "three_docs": compact(docs),
        "empty_list": b"[]",
        "pretty_printed": json.dumps(docs, indent=2).encode(),
        "unicode": rb'[{"id":"caf\u00e9","text":"\ud83d\ude00 \u6587 na\u00efve \"quoted\"\t",'
                   rb'"metadata":{"k\u00eay":"v\u0000"}}]',
        "raw_utf8": compact([{"id": "\u00e9t\u00e9", "text": "\u6587\u66f8 \U0001F600"}]),
        "array_form": b'[["id-1","text",{"k":"v"},[1,2.5,-3e2]],["id-2","t",null,null]]',
        "unknown_keys": b'[{"id":"x","text":"y","extra":[{"deep":[1,{"z":null}]}],"n":1e999}]',
        "number_edges": b'[{"id":"n","text":"t","embedding":[1e400,-1e-400,1.4e-45,'
                        b'3.4028236e38,-0,0.1,123456789012345678901234567890]}]',
        "trailing_characters": b'[{"id":"a","text":"b"}] x',
        "duplicate_metadata_key": b'[{"id":"a","text":"b","metadata":{"k":"1","k":"2"}}]',
        "lone_surrogate": rb'[{"id":"\ud800","text":"b"}]',
        "invalid_utf8": b'[{"id":"a\xc3\x28","text":"b"}]',
        "control_character": b'[{"id":"a\x01","text":"b"}]',
        "truncated": compact(docs)[:40],
        "deep_nesting": b'[{"id":"a","text":"b","x":' + b"[" * 2000 + b"]" * 2000 + b"}]",
        "wrong_types": b'[{"id":1,"text":true,"metadata":{"k":2},"embedding":["x"]}]',
        "missing_text": b'[{"id":"a"}]',
        "not_a_list": b'{"id":"a","text":"b"}',
    }


# The records of service_answers_fuzz, in the order of its readers.
ANSWER_RECORDS = ["IndexInfo", "IndexInfoList", "IndexUrls", "JobStatusResponse",
                  "MutationResponse", "StartBuildResponse", "InitUploadResponse",
                  "ValidateCredentialsResponse", "PushIndexResponse", "bool"]


def answer(record, body):
    return bytes([ANSWER_RECORDS.index(record)]) + body


def service_answer_seeds():
    info = {"id": "idx-1", "name": "docs", "version": "3", "status": "Ready", "docCount": 3,
            "createdAt": "2025-03-01T12:00:05Z", "updatedAt": "2025-03-02T08:00:00Z",
            "model": MODEL}
    status = {"jobId": "job-1", "status": "building", "progress": 0.5,
              "currentPhase": "building_index", "error": None,
              "createdAt": "2025-03-01T12:00:05Z", "updatedAt": "2025-03-01T12:00:06Z",
              "completedAt": None}
    return {
        "index_info": answer("IndexInfo", compact(info)),
        "index_info_unknown_status": answer("IndexInfo", compact({**info, "status": "Gone"})),
        "index_info_list": answer("IndexInfoList", compact([info, {**info, "name": "\u00fc"}])),
        "index_info_list_empty": answer("IndexInfoList", b"[]"),
        "index_urls": answer("IndexUrls", compact({"indexUrl": "http://127.0.0.1/a.vorn",
                                                   "jsonUrl": "http://127.0.0.1/a.json"})),
        "job_status": answer("JobStatusResponse", compact(status)),
        "job_status_completed": answer("JobStatusResponse", compact(
            {**status, "status": "completed", "currentPhase": None,
             "completedAt": "2025-03-01T12:01:00Z"})),
        "job_status_unknown_phase": answer("JobStatusResponse",
                                           compact({**status, "currentPhase": "napping"})),
        "mutation": answer("MutationResponse", compact({"jobId": "job-2",
                                                       "status": "pending_upload"})),
        "start_build": answer("StartBuildResponse", compact({"jobId": "job-3",
                                                            "status": "uploading"})),
        "init_upload": answer("InitUploadResponse", compact(
            {"jobId": "job-4", "uploadUrl": "http://127.0.0.1/uploads/x", "expiresIn": 3600})),
        "credentials": answer("ValidateCredentialsResponse", compact(
            {"valid": True, "projectName": "Test Project", "projectId": "test-project"})),
        "credentials_array_form": answer("ValidateCredentialsResponse", b'[false,"p","q"]'),
        "push": answer("PushIndexResponse", compact({"jobId": "job-5", "status": "queued"})),
        "bool_true": answer("bool", b"true"),
        "wrong_types": answer("JobStatusResponse", b'{"jobId":1,"status":true,"progress":"x"}'),
        "duplicate_key": answer("MutationResponse", b'{"jobId":"a","jobId":"b","status":"failed"}'),
        "trailing": answer("IndexUrls", b'{"indexUrl":"a","jsonUrl":"b"} ]'),
    }


def response_text_seeds():
    return {
        "utf8_default": b"\x00caf\xc3\xa9 \xe6\x96\x87",
        "utf8_invalid": b"text/plain; charset=utf-8\x00a\xc3\x28b\xff\xfe",
        "latin1": b"text/plain; charset=ISO-8859-1\x00caf\xe9",
        "quoted_charset": b'text/html; charset="windows-1252"\x00\x80\x9f',
        "utf16": b"text/plain;charset=UTF-16LE\x00a\x00\x00\xd8",
        "unknown_charset": b"text/plain; charset=no-such-charset\x00abc",
        "shift_jis": b"text/plain; charset=Shift_JIS\x00\x82\xa0\x82",
        "parameters": b"application/json ; q=1 ; CHARSET = utf-8 ; x=y\x00{}",
    }


def filter_seeds():
    return {
        "numbers": b"\x01\x0210\x019\x01\x01\x02",
        "texts": b"abc\x00\x0010\x00\x01\x02\x03\x04\x05\x06\x07\x08",
        "tree": bytes(range(256)),
        "near": b"\x00\x0a\x00\x0b\xff\x01\x02\x01\x06",
    }


def saved_string(text):
    data = text.encode()
    return struct.pack("<I", len(data)) + data


def saved_index(documents, layout=1, width=3, vectors=(), dimension=3, lengths=()):
    """A saved-index file as Index.save writes it; documents are (id, text, metadata or None,
    record embedding or None)."""
    text = b"".join(saved_string(s) for s in ("docs", "custom", "7", "2026-01-01T00:00:00Z",
                                              "2026-01-02T00:00:00Z"))
    for doc_id, body, metadata, embedding in documents:
        text += saved_string(doc_id) + saved_string(body)
        if metadata is None:
            text += struct.pack("<I", 0xFFFFFFFF)
        else:
            text += struct.pack("<I", len(metadata))
            for key in sorted(metadata, key=str.encode):
                text += saved_string(key) + saved_string(metadata[key])
        if embedding is None:
            text += struct.pack("<I", 0xFFFFFFFF)
        else:
            text += struct.pack(f"<I{len(embedding)}f", len(embedding), *embedding)
    text += b"".join(struct.pack("<I", n) for n in lengths)
    text += bytes(-(64 + len(text)) % 64)
    floats = [x for v in vectors for x in v]
    header = b"VORNSAVE" + struct.pack("<IIQQQQQQ", 1, layout, len(documents), dimension, width,
                                       len(text), 4 * len(floats), 0)
    return header + text + struct.pack(f"<{len(floats)}f", *floats)


def saved_index_seeds():
    docs = [("doc-1", "red apples", {"kind": "fruit", "café": "文"}, None),
            ("doc-2", "", None, [0.5, -1.0]),
            ("doc-3", "blue \x00 cars", {}, None)]
    matrix = saved_index(docs, vectors=VECTORS)
    (text_bytes,) = struct.unpack_from("<Q", matrix, 40)
    return {
        "raw_matrix": b"\x00" + matrix,
        "raw_per_document": b"\x00" + saved_index(docs, layout=2, width=0, dimension=0,
                                                  vectors=[[1.0], [], [2.0, 3.0]],
                                                  lengths=[1, 0, 2]),
        "raw_no_vectors": b"\x00" + saved_index(docs, layout=0, width=0, dimension=0),
        "raw_empty": b"\x00" + saved_index([], layout=0, width=0),
        "raw_truncated": b"\x00" + matrix[:-5],
        "raw_newer": b"\x00" + matrix[:8] + b"\x02" + matrix[9:],
        "text_matrix": b"\x01\x01\x03\x03\x00" + matrix[64:64 + text_bytes],
    }


def main():
    for target, seeds in (("container_fuzz", container_seeds()),
                          ("saved_index_fuzz", saved_index_seeds()),
                          ("documents_fuzz", documents_seeds()),
                          ("service_answers_fuzz", service_answer_seeds()),
                          ("response_text_fuzz", response_text_seeds()),
                          ("filter_fuzz", filter_seeds())):
        folder = HERE / "corpus" / target
        # Regenerate the named seeds only; reproducers of past findings sit beside them.
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)
        print(f"{folder}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
