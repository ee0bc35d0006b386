"""The aggregates are written once: one table of their kinds and names
(query/aggregate/aggregate_kinds.h), which the grammars read, and one
accumulator (query/aggregate/aggregate.h), which every road folds through."""
import pathlib
import re

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
MODULE = SRC / "query" / "aggregate"


def code_of(path):
    """The file's text without comments."""
    text = path.read_text()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def outside_module(skip_common=False):
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cc") or MODULE in path.parents:
            continue
        if skip_common and (SRC / "common") in path.parents:
            continue
        yield path


def table():
    """(kind, word, code) of every row of the table, and the enum's kinds."""
    text = code_of(MODULE / "aggregate_kinds.h")
    rows = re.findall(r'\{AggKind::(\w+), "(\w+)", "(\w+)"', text)
    kinds = re.findall(r"^\s*(k\w+),", text.split("enum class AggKind", 1)[1].split("};", 1)[0], re.M)
    return rows, kinds


def test_the_table_lists_every_kind_once():
    rows, kinds = table()
    assert [kind for kind, _, _ in rows] == kinds


def test_no_other_list_of_aggregates():
    rows, _ = table()
    names = {w for _, word, code in rows for w in (word, code)}
    wrong = []
    for path in outside_module():
        code = code_of(path)
        for literal in re.findall(r'"(\w+)"', code):
            if literal in names:
                wrong.append(f'{path.relative_to(SRC)} spells "{literal}"')
        # The lexer's keywords (Kw) spell every reserved word, the
        # aggregates' among them.
        for body in re.findall(r"enum class (?!Kw\b)\w+[^{;]*\{([^}]*)\}", code):
            enumerators = {e.strip().split("=")[0].strip().removeprefix("k") for e in body.split(",")}
            if {"Sum", "Avg"} <= enumerators:
                wrong.append(f"{path.relative_to(SRC)} has its own enum of aggregates")
    assert not wrong, "\n".join(wrong)


def test_one_accumulator():
    # Only the module turns running totals into an aggregate's value; the
    # number totals themselves live in common/.
    wrong = []
    for path in outside_module(skip_common=True):
        for what in re.findall(r"\.(?:sum_value|avg_value|min_value|max_value)\(\)", code_of(path)):
            wrong.append(f"{path.relative_to(SRC)}: {what}")
    assert not wrong, "\n".join(wrong)
