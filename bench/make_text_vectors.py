"""Builds a set of vectors with the structure of real text for hnsw_bench.

Every paragraph of the docstrings (module, class, function) of the Python
packages installed on this machine is one document (repeats counted once);
with --summaries FILE the documents are instead the one-line package
summaries of a tab-separated package list with a "summary" column (such as
the PyPI list kept beside this machine's environment notes). The vectors are
a 128-dimension latent semantic analysis of their TF-IDF weights (a
truncated SVD of the sparse matrix), so neighbourhoods follow shared
vocabulary the way text embeddings do.

    .venv/bin/python bench/make_text_vectors.py [OUT] [--count N] [--summaries FILE]

OUT (default build-bench/text_vectors.bin): u32 count, u32 dimension, then
count x dimension little-endian f32, rows in a fixed shuffled order; the
benchmark takes its queries from the end. Needs numpy and scipy
(.venv/bin/pip install numpy scipy); nothing in the tests uses it.
"""

import argparse
import ast
import collections
import glob
import math
import os
import re
import site
import sys
import sysconfig

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

DIM = 128
WORD = re.compile(r"[a-z][a-z0-9_]{1,30}")


def package_dirs():
    dirs = set(site.getsitepackages() + [site.getusersitepackages(), sysconfig.get_paths()["purelib"]])
    for pattern in ("/usr/lib/python3*/dist-packages", "/usr/local/lib/python3*/*-packages",
                    os.path.expanduser("~/.pyenv/versions/*/lib/python3*/site-packages")):
        dirs.update(glob.glob(pattern))
    return sorted(d for d in dirs if os.path.isdir(d))


def docstrings(path):
    try:
        with open(path, "rb") as f:
            tree = ast.parse(f.read())
    except (SyntaxError, ValueError, OSError, RecursionError, MemoryError):
        return
    for node in ast.walk(tree):
        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            doc = ast.get_docstring(node)
            for para in (doc or "").split("\n\n"):
                if len(para) >= 40:
                    yield para


def collect(limit):
    seen, docs = set(), []
    for d in package_dirs():
        for root, subdirs, files in os.walk(d):
            subdirs.sort()
            for name in sorted(files):
                if not name.endswith(".py"):
                    continue
                for doc in docstrings(os.path.join(root, name)):
                    key = doc.strip()
                    if key in seen:
                        continue
                    seen.add(key)
                    docs.append(key)
                    if len(docs) >= limit:
                        return docs
    return docs


def summaries(path, limit):
    seen, docs = set(), []
    with open(path, encoding="utf-8", errors="replace") as f:
        column = f.readline().rstrip("\n").split("\t").index("summary")
        for line in f:
            cells = line.rstrip("\n").split("\t")
            if len(cells) <= column:
                continue
            key = cells[column].strip()
            # Summaries of a few words share too little vocabulary to place.
            if len(key) < 30 or key in seen:
                continue
            seen.add(key)
            docs.append(key)
            if len(docs) >= limit:
                break
    return docs


def tfidf(docs):
    vocab, rows, cols, vals = {}, [], [], []
    for i, doc in enumerate(docs):
        counts = collections.Counter(WORD.findall(doc.lower()))
        for w, c in counts.items():
            j = vocab.setdefault(w, len(vocab))
            rows.append(i)
            cols.append(j)
            vals.append(1.0 + math.log(c))
    m = sp.csr_matrix((vals, (rows, cols)), shape=(len(docs), len(vocab)), dtype=np.float64)
    df = np.bincount(m.indices, minlength=m.shape[1])
    keep = np.flatnonzero((df >= 2) & (df <= 0.5 * len(docs)))
    m = m[:, keep]
    idf = np.log(len(docs) / df[keep])
    m = m @ sp.diags(idf)
    norms = np.sqrt(np.asarray(m.multiply(m).sum(axis=1)).ravel())
    norms[norms == 0] = 1
    return sp.diags(1 / norms) @ m


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out", nargs="?", default="build-bench/text_vectors.bin")
    ap.add_argument("--count", type=int, default=101000)
    ap.add_argument("--summaries", help="tab-separated package list with a summary column")
    args = ap.parse_args()
    docs = summaries(args.summaries, 2 * args.count) if args.summaries else collect(2 * args.count)
    what = "package summaries" if args.summaries else f"docstring paragraphs from {len(package_dirs())} package directories"
    m = tfidf(docs)
    # Paragraphs with the same weights (or none left after the vocabulary
    # cut) would give equal vectors, whose order among equal distances no
    # index can know; keep one of each.
    rows, seen = [], set()
    for i in range(m.shape[0]):
        lo, hi = m.indptr[i], m.indptr[i + 1]
        if lo == hi:
            continue
        key = (m.indices[lo:hi].tobytes(), np.round(m.data[lo:hi], 6).tobytes())
        if key not in seen:
            seen.add(key)
            rows.append(i)
        if len(rows) == args.count:
            break
    m = m[rows]
    print(f"{len(rows)} distinct {what}", file=sys.stderr)
    u, s, _ = spla.svds(m, k=DIM, random_state=7)
    x = (u * s).astype(np.float32)
    x = x[np.random.default_rng(11).permutation(len(x))]
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "wb") as f:
        f.write(np.array([len(x), DIM], dtype="<u4").tobytes())
        f.write(x.astype("<f4").tobytes())
    print(f"wrote {len(x)} x {DIM} to {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
