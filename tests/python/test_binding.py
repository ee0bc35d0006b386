import inspect
import json
import math
import os
import subprocess
import sys

import pytest

import morvane

BAD_PARAM = "parameter must be str, int, float, bool, None, or list[float]"

SIGNATURES = {
    "open_s3": "(url, access_key_id, secret_access_key, region, cache_budget_bytes, "
    "cache_dir=None, endpoint=None, allow_http=False, timeout=60.0)",
    "put": "($self, key, json)",
    "get": "($self, key)",
    "remove": "($self, key)",
    "contains": "($self, key)",
    "link": "($self, from_, /, to, edge_type)",
    "link_meta": "($self, from_, /, to, edge_type, meta_json)",
    "unlink": "($self, from_, /, to, edge_type)",
    "query": "($self, sql, params=None)",
    "explain": "($self, sql, analyze=False, params=None)",
    "execute": "($self, sql, params=None)",
    "show": "($self, sql)",
    "collection_names": "($self)",
    "edge_schema": "($self)",
    "edge_types_from_collection": "($self, collection)",
    "schema_ddl": "($self, collection)",
    "node_count": "($self)",
    "edge_count": "($self)",
    "compact": "($self)",
    "close": "($self)",
    "__enter__": "($self)",
    "__exit__": "($self, _et, _ev, _tb)",
}


def test_module_surface():
    assert "DB.open_s3" in morvane.__doc__
    public = [n for n in vars(morvane) if not n.startswith("__")]
    assert public == ["DB", "Hit", "EdgeHit", "FatalError"]
    import importlib

    assert importlib.import_module("morvane") is morvane


@pytest.mark.parametrize("name, sig", sorted(SIGNATURES.items()))
def test_text_signatures(name, sig):
    method = getattr(morvane.DB, name)
    assert method.__text_signature__ == sig
    assert method.__doc__  # a description follows the signature
    # help() shows the signature only when inspect can read it.
    params = list(inspect.signature(method).parameters)
    expected = [p.split("=")[0] for p in sig.strip("()").split(", ") if p and p != "/"]
    expected = ["self" if p == "$self" else p for p in expected]
    assert params == expected


def test_class_docs():
    assert morvane.DB.__text_signature__ == "(path=None)"
    assert "json.loads" in morvane.Hit.payload.__doc__
    for cls in (morvane.Hit, morvane.EdgeHit):
        assert cls.__doc__


def test_db_reprs_and_close_twice():
    db = morvane.DB()
    assert repr(db) == "DB(open)"
    db.close()
    db.close()
    assert repr(db) == "DB(closed)"


def test_closed_handle_matrix():
    db = morvane.DB(None)
    db.close()
    calls = {
        "get": ("c/k",),
        "put": ("c/k", "{}"),
        "contains": ("c/k",),
        "link_meta": ("a", "b", "t", "{}"),
        "link": ("a", "b", "t"),
        "unlink": ("a", "b", "t"),
        "remove": ("a",),
        "query": ("SELECT * FROM c",),
        "explain": ("SELECT * FROM c",),
        "execute": ("DELETE FROM c",),
        "show": ("SHOW TABLES",),
        "collection_names": (),
        "edge_schema": (),
        "edge_types_from_collection": ("c",),
        "schema_ddl": ("c",),
        "node_count": (),
        "edge_count": (),
        "compact": (),
    }
    for name, args in calls.items():
        with pytest.raises(OSError) as err:
            getattr(db, name)(*args)
        assert str(err.value) == "DB is closed", name
    assert db.close() is None
    assert db.__enter__() is db
    assert db.__exit__(None, None, None) is False
    # Argument kinds are checked before the closed state.
    with pytest.raises(TypeError):
        db.get(1)
    with pytest.raises(TypeError) as err:
        db.query("SELECT 1", [object()])
    assert str(err.value) == BAD_PARAM
    with pytest.raises(OSError, match="^DB is closed$"):
        db.query("SELECT 1", [1])


def test_context_manager():
    with morvane.DB() as db:
        db.put("c/k", "{}")
        held = db
    assert held is db
    assert repr(db) == "DB(closed)"
    with pytest.raises(ZeroDivisionError):
        with morvane.DB() as db2:
            1 / 0
    assert repr(db2) == "DB(closed)"


@pytest.mark.parametrize(
    "params",
    [
        [{"a": 1}],
        [{1, 2}],
        [["a", "b"]],
        [[1.0, "x"]],
        [[[1.0]]],
        [object()],
        [b"x", object()],
    ],
)
def test_params_refusals(params):
    with morvane.DB() as db:
        with pytest.raises(TypeError) as err:
            db.query("SELECT * FROM c WHERE a = $1", params)
        assert str(err.value) == BAD_PARAM
        with pytest.raises(TypeError) as err:
            db.execute("DELETE FROM c WHERE a = $1", params)
        assert str(err.value) == BAD_PARAM


@pytest.mark.parametrize("params", ["abc", b"ab", bytearray(b"ab"), memoryview(b"ab"), 5, {"a": 1}, {1}])
def test_params_must_be_a_sequence(params):
    with morvane.DB() as db:
        with pytest.raises(TypeError):
            db.query("SELECT 1", params)
        with pytest.raises(TypeError):
            db.execute("SELECT 1", params)


def test_accepted_params_reach_the_engine():
    # Every accepted kind converts and the statement runs.
    class Idx:
        def __index__(self):
            return 3

    class Flt:
        def __float__(self):
            return 2.5

    accepted = [True, 1, 1.5, "s", None, math.nan, math.inf, 2**70, Idx(), Flt(), [0.1, 2], (1.0,), [], -(2**63)]
    with morvane.DB() as db:
        for params in ([], accepted, tuple(accepted)):
            assert db.query("SELECT * FROM c", params) == []
            assert db.execute("DELETE FROM c", params) == 0
        assert db.query("SELECT * FROM c", None) == []


HUGE_PARAMS = """
import morvane
db = morvane.DB()

class Claims:  # says 2**62 items, holds three
    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError
        return 1.0

for call in (lambda: db.query("SELECT * FROM c WHERE a = $1", range(2**40)),
             lambda: db.execute("DELETE FROM c WHERE a = $1", [range(2**40)]),
             lambda: db.query("SELECT * FROM c WHERE a = $1", Claims()),
             lambda: db.execute("DELETE FROM c WHERE a = $1", (1, Claims()))):
    try:
        call()
        print("accepted")
    except Exception as e:
        print(type(e).__name__)
"""


def test_params_too_large_to_hold_are_refused_and_the_process_lives():
    # A sequence's length is only its own claim: nothing is sized by it. Run
    # apart, since the fault this guards against ended the interpreter.
    # Under AddressSanitizer a refused allocation must come back as a failure
    # (as it does from the system's allocator), not end the process.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1")
    proc = subprocess.run([sys.executable, "-c", HUGE_PARAMS], capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["MemoryError"] * 4


def test_params_are_read_to_their_end_not_to_their_length():
    class Short:  # says one item, holds three
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i >= 3:
                raise IndexError
            return i + 1

    with morvane.DB() as db:
        db.put("c/k", '{"_collection": "c", "a": 3}')
        assert [h.slug for h in db.query("SELECT * FROM c WHERE a = $3", Short())] == ["c/k"]
        assert db.execute("DELETE FROM c WHERE a = $3", Short()) == 1


def test_analyze_strictness():
    with morvane.DB() as db:
        for bad in (1, 0, None, "yes"):
            with pytest.raises(TypeError):
                db.explain("SELECT * FROM c", bad)
        for args, kwargs in ((("SELECT * FROM c", True), {}), (("SELECT * FROM c",), {"analyze": True})):
            assert db.explain(*args, **kwargs)[-1].payload.startswith('{"rows":0,"step":"Actual Results"')
        assert [h.slug for h in db.explain("SELECT * FROM c")] == [""]
        assert len(db.explain("SELECT * FROM c", False)) == 1
        # Values written in analyze's place, as query takes them, are told where they go.
        with pytest.raises(TypeError, match=r"analyze' must be bool, not list; give parameters as params=\[\.\.\.\]"):
            db.explain("SELECT * FROM c WHERE a = $1", [3])


def test_argument_matching():
    with morvane.DB() as db:
        db.put(key="c/k", json="{}")
        db.link(**{"from": "a", "to": "b", "edge_type": "t"})
        assert db.edge_count() == 1
        for call in (
            lambda: db.put("c/k"),
            lambda: db.put("c/k", "{}", "extra"),
            lambda: db.put("c/k", "{}", key="c/k"),
            lambda: db.put("c/k", "{}", bogus=1),
            lambda: db.get(b"c/k"),
            lambda: db.node_count(1),
            lambda: db.__exit__(None, None),
        ):
            with pytest.raises(TypeError):
                call()

        class S(str):
            pass

        db.put(S("c/s"), S("{}"))
        assert db.contains(S("c/s"))


def test_path_argument():
    import pathlib

    with pytest.raises(TypeError):
        morvane.DB(pathlib.Path("/tmp/x"))
    with pytest.raises(TypeError):
        morvane.DB(5)
    assert repr(morvane.DB(path=None)) == "DB(open)"


def test_hit_and_edgehit_have_no_constructor():
    for cls in (morvane.Hit, morvane.EdgeHit):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):

            class Sub(cls):
                pass


def test_hits_made_again_after_many_were_dropped_hold_their_own_rows():
    # Dropped Hits are kept for the next ones, up to a bound: rounds that
    # keep some alive and drop more than are kept still give every Hit its
    # own row, on the text road (one hop) and the document road alike.
    db = morvane.DB()
    for i in range(6000):
        db.put(f"t/k{i}", '{"_collection": "t", "i": %d}' % i)
        db.link("t/k0", f"t/k{i}", "r")
    scan = [(f"t/k{i}", '{"i":%d}' % i) for i in range(6000)]
    hop = [("", '{"k":"k%d"}' % i) for i in range(6000)]
    kept = []
    for round in range(4):
        rows = db.query("SELECT i FROM t") if round % 2 else db.query(
            "SELECT b._key AS k FROM MATCH (a:t)-[:r]->(b) WHERE a._key = $1", ["k0"])
        want = scan if round % 2 else hop
        assert sorted((h.slug, h.payload) for h in rows) == sorted(want)
        kept.append(rows[::3])
        del rows
    for round, rows in enumerate(kept):
        got = [(h.slug, h.payload) for h in rows]
        assert len(set(got)) == len(got) and set(got) <= set(scan if round % 2 else hop)
    assert len({id(h) for rows in kept for h in rows}) == sum(len(rows) for rows in kept)


def test_db_subclass():
    class MyDB(morvane.DB):
        pass

    db = MyDB()
    assert type(db) is MyDB and isinstance(db, morvane.DB)
    db.extra = 1  # a Python subclass gets a dict as usual
    db.put("c/k", "{}")
    assert db.contains("c/k")
    with pytest.raises(OSError):
        MyDB.open_s3("http://bucket/x", "id", "secret", "us-east-1", 10)
    db.close()
    with pytest.raises(AttributeError):
        morvane.DB().extra = 1


def test_open_s3_arguments():
    with pytest.raises(OSError) as err:
        morvane.DB.open_s3("http://bucket/db", "id", "secret", "us-east-1", 1024)
    assert str(err.value) == "expected s3:// URL, got: http://bucket/db"
    for budget in (-1, 2**64, 1.5, "10"):
        with pytest.raises((TypeError, OverflowError, ValueError)):
            morvane.DB.open_s3("s3://b/db", "id", "secret", "us-east-1", budget)
    with pytest.raises(TypeError):
        morvane.DB.open_s3("s3://b/db", "id", "secret", "us-east-1", 10, allow_http=1)
    with pytest.raises(TypeError):
        morvane.DB.open_s3("s3://b/db", "id", "secret", "us-east-1", 10, cache_dir=3)
    with pytest.raises(OSError):
        morvane.DB.open_s3("s3://b/db", "id", "secret", "us-east-1", 2**64 - 1, None, None, True)
    for timeout, error in ((0, ValueError), (-1.5, ValueError), (math.nan, ValueError), (math.inf, ValueError),
                           ("5", TypeError), (True, TypeError), (10**400, OverflowError)):
        with pytest.raises(error):
            morvane.DB.open_s3("s3://b/db", "id", "secret", "us-east-1", 10, timeout=timeout)


def test_unbuilt_entry_points_raise_ioerror():
    with morvane.DB() as db:
        assert db.compact() is None
        for call in (lambda: db.query("SELECT 1"), lambda: db.explain("SELECT 1")):
            with pytest.raises(OSError):
                call()


def test_borrow_conflicts_during_conversion():
    db = morvane.DB()
    db.put("c/k", "{}")
    seen = {}

    class Reentrant:
        def __init__(self, action):
            self.action = action

        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i >= 1:
                raise IndexError
            try:
                seen["result"] = self.action()
            except RuntimeError as e:
                seen["result"] = e
            return 1

    # During query (shared borrow) a read proceeds and a write is refused.
    with pytest.raises(OSError):
        db.query("SELECT 1", Reentrant(lambda: db.contains("c/k")))
    assert seen["result"] is True
    with pytest.raises(OSError):
        db.query("SELECT 1", Reentrant(lambda: db.put("c/x", "{}")))
    assert isinstance(seen["result"], RuntimeError)
    assert not db.contains("c/x")
    # During execute (exclusive borrow) every borrowing method is refused.
    for action in (lambda: db.contains("c/k"), lambda: repr(db), lambda: db.close()):
        with pytest.raises(OSError):
            db.execute("DROP TABLE missing", Reentrant(action))
        assert isinstance(seen["result"], RuntimeError)
    assert repr(db) == "DB(open)"
    db.close()


def test_fatal_errors_bypass_exception():
    # Callers catch durability failures by name; a broad `except Exception`
    # must not swallow them.
    assert issubclass(morvane.FatalError, BaseException) and not issubclass(morvane.FatalError, Exception)


def test_no_instance_dict_or_weakref():
    import weakref

    db = morvane.DB()
    with pytest.raises(TypeError):
        weakref.ref(db)
    assert not hasattr(db, "__dict__")
    assert inspect.signature(morvane.DB) == inspect.Signature(
        [inspect.Parameter("path", inspect.Parameter.POSITIONAL_OR_KEYWORD, default=None)]
    )


def test_sub_interpreter_import_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    iid = interpreters.create()
    try:
        script = (
            "try:\n"
            "    import morvane\n"
            "    raise SystemExit('imported')\n"
            "except ImportError:\n"
            "    pass\n"
        )
        interpreters.run_string(iid, script)
    finally:
        interpreters.destroy(iid)


def stub_classes():
    """{class name: {member name: ast node}} of the shipped type stub."""
    import ast
    import pathlib

    stub = pathlib.Path(morvane.__file__).parent / "__init__.pyi"
    assert (stub.parent / "py.typed").exists()
    tree = ast.parse(stub.read_text())
    return {node.name: {m.name: m for m in node.body if isinstance(m, ast.FunctionDef)}
            for node in tree.body if isinstance(node, ast.ClassDef)}


def test_type_stub_matches_the_module():
    import ast

    classes = stub_classes()
    assert sorted(classes) == sorted(n for n in vars(morvane) if not n.startswith("_"))
    for cls_name, members in classes.items():
        cls = getattr(morvane, cls_name)
        runtime = {n for n in vars(cls) if not n.startswith("_") or n in ("__enter__", "__exit__")}
        assert set(members) - {"__new__"} == runtime, cls_name
        for name, fn in members.items():
            if any(isinstance(d, ast.Name) and d.id == "property" for d in fn.decorator_list):
                continue
            target = cls if name == "__new__" else getattr(cls, name)
            a = fn.args
            want = ([(p.arg, inspect.Parameter.POSITIONAL_ONLY) for p in a.posonlyargs]
                    + [(p.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in a.args])
            defaults = [None] * (len(want) - len(a.defaults)) + [ast.literal_eval(d) for d in a.defaults]
            want = [(w, d) for w, d in zip(want, defaults) if w[0] not in ("self", "cls")]
            got = [((p.name, p.kind), None if p.default is inspect.Parameter.empty else p.default)
                   for p in inspect.signature(target).parameters.values() if p.name != "self"]
            assert got == want, (cls_name, name)


def test_payload_is_always_json_text(tmp_path):
    # The documented json.loads(hit.payload) holds for every row, one whose
    # stored document cannot be read (here a damaged record) included.
    path = str(tmp_path / "db")
    with morvane.DB(path) as db:
        db.put("c/a", '{"_collection": "c", "text": "' + "x" * 200 + '"}')
        db.compact()
    with open(os.path.join(path, "payloads.bin"), "r+b") as f:
        data = bytearray(f.read())
        data[len(data) // 2] ^= 0xFF
        f.seek(0)
        f.write(data)
    with morvane.DB(path) as db:
        [hit] = db.query("SELECT * FROM c")
        assert hit.slug == "c/a" and hit.payload == "null" and json.loads(hit.payload) is None
    import ast
    payload = stub_classes()["Hit"]["payload"]
    assert ast.unparse(payload.returns) == "str"
    assert "never None" in morvane.Hit.payload.__doc__


def test_explain_says_what_it_returns():
    doc = morvane.DB.explain.__doc__
    assert "params" in doc and "query()" in doc
    # No row counts or times per step exist; the last row gives the run's.
    assert "per-step" not in doc and "no counts or times per step" in doc
