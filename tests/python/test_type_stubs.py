"""The type stubs under mypy --strict: well-formed filters and every accepted kind of vector pass,
and a malformed filter or vector is flagged on its own line."""

import os
import pathlib
import subprocess
import sys

STUBS = pathlib.Path(__file__).resolve().parents[2] / "src" / "python"

# Lines marked "bad" must each get one error; no other line may get any.
PROGRAM = """
import numpy as np
from vorn_core import DocumentInfo, Index, IndexManager

index = Index("i", "custom")
docs = [DocumentInfo("a", "text", {"k": "v"}, np.zeros(3, dtype=np.float32))]
index.add_documents(docs, np.zeros((1, 3), dtype=np.float32))
index.add_documents(docs, [[1.0, 2, 3]])
index.query("q", 3, [1.0, 0.0, 0.0], filter={"field": "kind", "condition": {"$eq": "car"}})
index.query("q", 3, np.ones(3, dtype=np.float32), alpha=0.5,
            filter={"$and": [{"field": "price", "condition": {"$gte": 3, "$lt": 10}},
                             {"$or": [{"field": "tag", "condition": {"$in": ["a", 1]}}]}]})
tags: list[str] = ["x"]
index.query("q", 3, None, alpha=0.0, filter={"field": "t", "condition": {"$nin": tags}})
index.query("q", 3, [1.0], filter={"field": "loc", "condition": {"$near": "40.0,-74.0,1000"}})
manager = IndexManager("p", "k")
manager.query("i", "q", [1.0], filter={"$or": []})
index.query_batch(["q"], 3, np.ones((1, 3), dtype=np.float32),
                  filter={"field": "kind", "condition": {"$eq": "car"}})
manager.query_batch("i", ["q", "r"], [[1.0], [0.5]], alpha=0.5, filter={"$or": []})
index.query("q", 3, [1.0], filter={"kind": "car"})  # bad
index.query("q", 3, [1.0], filter={"field": "kind", "condition": {"$equals": 1}})  # bad
index.query("q", 3, [1.0], filter={"$and": {"field": "kind"}})  # bad
index.query("q", 3, "abc")  # bad
index.add_documents(docs, [1.0, 2.0])  # bad
index.query_batch(["q"], 3, [[1.0]], filter={"kind": "car"})  # bad
index.query_batch(["q"], 3, None, alpha=0.0)  # bad
"""


def test_stubs_flag_malformed_filters_and_vectors(tmp_path):
    (tmp_path / "program.py").write_text(PROGRAM)
    env = dict(os.environ, MYPYPATH=str(STUBS))
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
         "program.py"],
        capture_output=True, text=True, cwd=tmp_path, env=env, timeout=300)
    flagged = sorted({int(line.split(":")[1]) for line in run.stdout.splitlines()
                      if line.startswith("program.py:") and ": error:" in line})
    bad = [number for number, line in enumerate(PROGRAM.splitlines(), 1) if line.endswith("# bad")]
    assert flagged == bad, run.stdout
