"""Index.save and Index.load beside their references, on one corpus (default 100,000 x 384):

- save: `ndarray.tofile` of the vectors plus `json.dump` of the documents (ids, texts,
  metadata), the same bytes an application would otherwise write itself;
- load: `Index.deserialize` of the same data (a SerializedIndex and its documents, both made
  beforehand and not timed), which builds the same index from Python objects.

Each figure is the best of --repeats runs, in a temporary folder on the disk that holds the
current folder (--dir to choose). save includes its fsync; the references do not sync, so a
`+fsync` line gives the save reference with an fsync of both files too.

    PYTHONPATH=build/dev/src/python .venv/bin/python benchmarks/save_load.py [--n 100000]
"""

import argparse
import json
import os
import tempfile
import time

import numpy as np
import vorn_core

WORDS = ("red green blue apple pear car sky sea tree stone river hill cloud road house light "
         "water paper glass metal north south east west early late quick slow").split()


def corpus(n, dimension, seed):
    rng = np.random.default_rng(seed)
    words = np.array(WORDS)
    texts = [" ".join(words[rng.integers(0, len(WORDS), 80)]) for _ in range(n)]
    docs = [vorn_core.DocumentInfo(f"doc-{i}", texts[i], {"category": f"c{i % 10}",
                                                             "year": str(1990 + i % 30)})
            for i in range(n)]
    vectors = rng.standard_normal((n, dimension), dtype=np.float32)
    return docs, vectors


def best(repeats, run):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def fsync_file(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dimension", type=int, default=384)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--dir", default=".")
    args = parser.parse_args()

    docs, vectors = corpus(args.n, args.dimension, args.seed)
    index = vorn_core.Index("bench", "custom")
    index.add_documents(docs, vectors)
    snapshot = index.serialize()
    documents = index.get_documents()
    plain = [{"id": d.id, "text": d.text, "metadata": d.metadata} for d in documents]

    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        saved = os.path.join(folder, "index.vidx")
        npy, js = os.path.join(folder, "vectors.f32"), os.path.join(folder, "docs.json")

        def reference_save(sync=False):
            vectors.tofile(npy)
            with open(js, "w") as out:
                json.dump(plain, out)
            if sync:
                fsync_file(npy)
                fsync_file(js)

        save = best(args.repeats, lambda: index.save(saved))
        ref_save = best(args.repeats, reference_save)
        ref_save_sync = best(args.repeats, lambda: reference_save(sync=True))
        load = best(args.repeats, lambda: vorn_core.Index.load(saved))
        target = vorn_core.Index("bench", "custom")
        ref_load = best(args.repeats, lambda: target.deserialize(snapshot, documents))
        size = os.path.getsize(saved)
        ref_size = os.path.getsize(npy) + os.path.getsize(js)

    print(f"n = {args.n}, d = {args.dimension}, best of {args.repeats}")
    print(f"save   Index.save                      {save * 1000:9.1f} ms  ({size / 1e6:.1f} MB)")
    print(f"       tofile + json.dump              {ref_save * 1000:9.1f} ms  "
          f"({ref_size / 1e6:.1f} MB)   ratio {save / ref_save:.2f} (target <= 1.5)")
    print(f"       tofile + json.dump + fsync      {ref_save_sync * 1000:9.1f} ms  "
          f"ratio {save / ref_save_sync:.2f}")
    print(f"load   Index.load                      {load * 1000:9.1f} ms")
    print(f"       Index.deserialize               {ref_load * 1000:9.1f} ms  "
          f"ratio {load / ref_load:.2f} (target <= 1.0)")


if __name__ == "__main__":
    main()
