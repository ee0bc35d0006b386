"""Every example a user can read runs here: the ```python blocks of README.md
and docs/*.md, the examples in the module's docstrings and the scripts in
examples/.

Conventions of a page:
- The python blocks of one page run in order in one namespace, fresh for
  each page, with a fresh temporary directory as the working directory; a
  page opens its own databases.
- What a block prints is checked when the page shows it: a ```text block
  right after the python block holds the whole output; otherwise a
  `# -> text` comment after a statement gives the line it prints, the
  comments in order giving the lines in order. In expected text, `...`
  stands for any run of characters (timestamps, for instance).
- A page that opens a database in S3 finds `endpoint`, `key_id` and
  `secret` of a local S3 server at hand, with an empty bucket "my-bucket".

Docstring examples (the indented lines after "Example:" or "Examples:") run
against a fresh in-memory database `db` holding a small sample graph, with
the module's names (`DB`, `Hit`, `EdgeHit`), `morvane` and `json` at hand,
and the same `# ->` convention."""
import contextlib
import io
import json
import os
import pathlib
import re
import runpy
import subprocess
import sys

import pytest

import morvane

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
EXAMPLE_SCRIPTS = sorted((ROOT / "examples").glob("*.py"))

FENCE = re.compile(r"^```(\S*)[ \t]*(.*)$")
ARROW = re.compile(r"#\s*->\s?(.*)$")


def page_blocks(text):
    """(language, options, code, line number) of every fenced block."""
    blocks, lines, i = [], text.splitlines(), 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m or not m.group(1):
            i += 1
            continue
        start, body = i + 1, []
        i += 1
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        blocks.append((m.group(1), m.group(2).split(), "\n".join(body) + "\n", start))
        i += 1
    return blocks


def runnable_blocks(text):
    """(code, expected lines or None, line number) of each python block to run."""
    blocks = page_blocks(text)
    out = []
    for n, (lang, opts, code, line) in enumerate(blocks):
        if lang != "python":
            continue
        shown = None
        if n + 1 < len(blocks) and blocks[n + 1][0] == "text" and follows(text, line, code, blocks[n + 1][3]):
            # One way of showing output per block, so that none is overlooked.
            assert not arrows(code), f"line {line}: '# ->' in a block whose output a text block shows"
            shown = blocks[n + 1][2].rstrip("\n").splitlines()
        elif arrows(code):
            shown = arrows(code)
        out.append((code, shown, line))
    return out


def arrows(code):
    """The outputs that `# ->` comments of the code show, in order."""
    return [m.group(1).rstrip() for m in map(ARROW.search, code.splitlines()) if m]


def follows(text, line, code, next_line):
    """True when only blank lines stand between a block's end and the next."""
    end = line + code.count("\n")  # the closing fence's line index
    between = text.splitlines()[end + 1:next_line - 1]
    return all(not s.strip() for s in between)


def matches(expected, got):
    pattern = ".*".join(re.escape(part) for part in expected.split("..."))
    return re.fullmatch(pattern, got) is not None


def check_output(where, shown, printed):
    got = printed.rstrip("\n").splitlines() if printed else []
    got = [g.rstrip() for g in got]
    assert len(got) == len(shown) and all(matches(e.rstrip(), g) for e, g in zip(shown, got)), (
        f"{where}: expected output\n" + "\n".join(shown) + "\n--- got\n" + "\n".join(got))


def run_code(code, namespace, where):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, where, "exec"), namespace)
    return out.getvalue()


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    """A fresh working directory; child processes that the examples start
    import the same module."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [module_root(), os.environ.get("PYTHONPATH")])))
    return tmp_path


def module_root():
    """The directory from which `import morvane` found the module."""
    here = pathlib.Path(morvane.__file__).parent
    return str(here.parent if morvane.__spec__.submodule_search_locations else here)


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.relative_to(ROOT).as_posix())
def test_page_examples_run(page, in_tmp, request):
    text = page.read_text()
    blocks = runnable_blocks(text)
    namespace = {"__name__": "__example__"}
    if "open_s3(" in text:
        namespace.update(s3_names(request))
    try:
        for code, shown, line in blocks:
            where = f"{page.relative_to(ROOT)}:{line}"
            printed = run_code(code, namespace, where)
            if shown is not None:
                check_output(where, shown, printed)
    finally:
        for value in list(namespace.values()):
            if isinstance(value, morvane.DB):
                value.close()


def test_every_guide_page_is_reachable_from_the_readme():
    assert "(docs/README.md)" in (ROOT / "README.md").read_text()
    linked = set(re.findall(r"\(([\w-]+\.md)\)", (ROOT / "docs" / "README.md").read_text()))
    assert {p.name for p in PAGES if p.parent.name == "docs"} - {"README.md"} <= linked


# ---- docstrings ----------------------------------------------------------------

def docstring_examples(doc):
    """The code of each section of a docstring that opens with a line
    "Example:" or "Examples:" (possibly with words before the colon)."""
    out, lines, i = [], (doc or "").splitlines(), 0
    while i < len(lines):
        if re.fullmatch(r"Examples?\b.*:", lines[i].strip()):
            body = []
            i += 1
            while i < len(lines) and (not lines[i].strip() or lines[i].startswith("    ")):
                body.append(lines[i][4:])
                i += 1
            out.append("\n".join(body).strip("\n") + "\n")
        else:
            i += 1
    return out


def documented():
    """(name, docstring) of the module, its classes and their members."""
    items = [("morvane", morvane.__doc__)]
    for cls in (morvane.DB, morvane.Hit, morvane.EdgeHit):
        items.append((cls.__name__, cls.__doc__))
        for name in vars(cls):
            if not name.startswith("__") or name in ("__enter__", "__exit__"):
                items.append((f"{cls.__name__}.{name}", getattr(cls, name).__doc__))
    return [(name, code) for name, doc in items for code in docstring_examples(doc)]


SAMPLE = [
    ("people/ali", {"name": "Ali", "age": 30, "city": "paris"}),
    ("people/sam", {"name": "Sam", "age": 41, "city": "rome"}),
    ("people/kim", {"name": "Kim", "age": 35, "city": "paris"}),
    ("cities/paris", {"name": "Paris"}),
    ("cities/rome", {"name": "Rome"}),
]
SAMPLE_EDGES = [("people/ali", "people/sam", "knows"), ("people/kim", "people/sam", "knows"),
                ("people/ali", "people/kim", "knows"), ("people/ali", "people/sam", "road"),
                ("people/sam", "people/kim", "road")]


def sample_db():
    db = morvane.DB()
    for slug, doc in SAMPLE:
        coll, key = slug.split("/")
        db.put(slug, json.dumps({"_collection": coll, "_key": key, **doc}))
    for edge in SAMPLE_EDGES:
        db.link(*edge)
    return db


def test_docstrings_have_examples_to_run():
    names = {name for name, _ in documented()}
    assert {"morvane", "DB", "DB.query", "DB.execute", "DB.open_s3"} <= names


@contextlib.contextmanager
def local_s3():
    """A local S3 server with an empty bucket "my-bucket", or None when its
    package (moto) is missing."""
    try:
        from s3_server import Moto
    except ImportError:
        yield None
        return
    moto = Moto()
    try:
        moto.make_key()
        moto.s3.create_bucket(Bucket="my-bucket")
        yield moto
    finally:
        moto.stop()


@pytest.fixture
def s3_server():
    with local_s3() as moto:
        yield moto


@pytest.fixture(scope="module")
def bucket(tmp_path_factory):
    """The local S3 server holding a compacted database under s3://my-bucket/db."""
    with local_s3() as moto:
        if moto is not None:
            from s3_server import upload

            path = str(tmp_path_factory.mktemp("bucket") / "db")
            with morvane.DB(path) as db:
                db.put("people/ali", '{"_collection": "people", "_key": "ali", "age": 30}')
                db.compact()
            upload(moto, path, "db", bucket="my-bucket")
        yield moto


def s3_names(request, fixture="s3_server"):
    """endpoint, key_id and secret of the local S3 server (skips without one)."""
    moto = request.getfixturevalue(fixture)
    if moto is None:
        pytest.skip("no local S3 server (moto[server] is not installed)")
    return {"endpoint": moto.endpoint, "key_id": moto.key_id, "secret": moto.secret}


@pytest.mark.parametrize("name, code", documented(), ids=[n for n, _ in documented()])
def test_docstring_examples_run(name, code, in_tmp, request):
    namespace = {"morvane": morvane, "json": json, "DB": morvane.DB, "Hit": morvane.Hit,
                 "EdgeHit": morvane.EdgeHit}
    if "open_s3" in code:
        namespace.update(s3_names(request, "bucket"), cache_dir=str(in_tmp / "cache"))
    namespace["db"] = sample_db()
    shown = arrows(code)
    try:
        printed = run_code(code, namespace, name)
    finally:
        for value in namespace.values():
            if isinstance(value, morvane.DB):
                value.close()
    if shown:
        check_output(name, shown, printed)


# ---- examples/ -------------------------------------------------------------------

@pytest.mark.parametrize("script", EXAMPLE_SCRIPTS, ids=lambda p: p.name)
def test_example_scripts_run(script, in_tmp):
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip()


# ---- the harness itself ------------------------------------------------------------

HARNESS_PAGE = '''
```python
print(1 + 1)  # -> 2
print(1 + 2)  # -> 3
x = 1
```

```python
for i in range(2):
    print(i)
```

```text
0
1
```

'''


def test_the_harness_reads_outputs():
    blocks = runnable_blocks(HARNESS_PAGE)
    assert [shown for _, shown, _ in blocks] == [["2", "3"], ["0", "1"]]
    assert matches('{"_created_unix":...,"name":"Ali"}', '{"_created_unix":17,"name":"Ali"}')
    assert not matches("2", "3")
    with pytest.raises(AssertionError):
        check_output("page", ["2"], "3\n")
    docs = "Text.\n\nExample:\n    x = 1\n    print(x)  # -> 1\n\nMore text."
    assert docstring_examples(docs) == ["x = 1\nprint(x)  # -> 1\n"]
