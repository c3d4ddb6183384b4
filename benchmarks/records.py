"""Cost of moving documents across the Python boundary.

Run with the module installed (bash scripts/demo installs it into .venv):
    .venv/bin/python benchmarks/records.py
"""

import timeit

import numpy as np
from vorn_core import DocumentInfo

DIMENSION = 384
ROUNDS = 20_000


def per_call_us(statement) -> float:
    best = min(timeit.repeat(statement, number=ROUNDS, repeat=5))
    return best / ROUNDS * 1e6


def main() -> None:
    rng = np.random.default_rng(7)
    as_array = rng.standard_normal(DIMENSION).astype(np.float32)
    as_list = as_array.tolist()
    doc = DocumentInfo("d", "text", {"k": "v"}, as_list)

    rows = [
        ("DocumentInfo from a list of 384 floats", lambda: DocumentInfo("d", "t", None, as_list)),
        ("DocumentInfo from a float32 array of 384", lambda: DocumentInfo("d", "t", None, as_array)),
        ("read .embedding (384 floats)", lambda: doc.embedding),
        ("reference: list(array of 384 floats)", lambda: list(as_list)),
        ("reference: np.asarray(list, float32)", lambda: np.asarray(as_list, dtype=np.float32)),
    ]
    for name, statement in rows:
        print(f"{name:45s} {per_call_us(statement):8.2f} µs")


if __name__ == "__main__":
    main()
