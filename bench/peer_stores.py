"""Pieces the benchmarks share: the peers' copies of one set of JSON
documents, and reading this process's memory figures."""
import json
import os
import sqlite3
import tempfile


def json_peers(docs, table, prefix, duck_threads=None):
    """SQLite (in memory) and DuckDB, each holding `docs` (JSON texts) in
    `table` as (slug TEXT PRIMARY KEY, payload) rows, slugs prefix + index;
    DuckDB reads them as JSON."""
    import duckdb

    lite = sqlite3.connect(":memory:")
    lite.execute(f"CREATE TABLE {table} (slug TEXT PRIMARY KEY, payload TEXT)")
    lite.executemany(f"INSERT INTO {table} VALUES (?, ?)", ((f"{prefix}{i}", d) for i, d in enumerate(docs)))
    lite.commit()
    with tempfile.NamedTemporaryFile("w", suffix=".jsonl", delete=False) as f:
        for i, d in enumerate(docs):
            f.write(json.dumps({"slug": f"{prefix}{i}", "payload": json.loads(d)}) + "\n")
    try:
        duck = duckdb.connect()
        if duck_threads is not None:
            duck.execute(f"SET threads = {duck_threads}")
        duck.execute(f"CREATE TABLE {table} AS SELECT slug, payload::JSON AS payload FROM read_json('{f.name}', "
                     "columns={slug: 'VARCHAR', payload: 'JSON'})")
    finally:
        os.unlink(f.name)
    return lite, duck


def status_kib(field):
    """A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"), 0 when absent."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0
