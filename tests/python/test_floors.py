"""The folders of src/ stand on each other like floors (docs/architecture.md):
a folder includes headers of its own floor or below, and core calls down
only, reaching the floors above through the hooks they register."""
import pathlib
import re

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"

FLOOR = {"common": 0, "schema": 1, "vector": 2, "geo": 2, "text_index": 2, "storage": 3, "bm25": 4,
         "scalar": 4, "search": 4, "core": 5, "snapshot": 6, "query": 6, "sql": 7, "engine": 8}


def code_of(path):
    """The file's text without comments and string literals."""
    text = path.read_text()
    text = re.sub(r'"(?:[^"\\\n]|\\.)*"', '""', text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def sources(folder):
    return sorted(p for p in (SRC / folder).rglob("*") if p.suffix in (".h", ".cc"))


def test_no_folder_includes_a_higher_floor():
    assert sorted(FLOOR) == sorted(p.name for p in SRC.iterdir() if p.is_dir())
    wrong = []
    for folder, floor in FLOOR.items():
        for path in sources(folder):
            for included in re.findall(r'#include "([a-z_0-9]+)/', path.read_text()):
                if included in FLOOR and FLOOR[included] > floor:
                    wrong.append(f"{path.relative_to(SRC)} includes {included}/")
    assert not wrong, "\n".join(wrong)


def test_core_calls_nothing_defined_above_it():
    # The engine's methods that the floors above define (with the records
    # they take, which only they know).
    above = set()
    for folder, floor in FLOOR.items():
        if floor > FLOOR["core"]:
            for path in sources(folder):
                above |= set(re.findall(r"^[^\s#].*?\bCoreDB::(\w+)\(", code_of(path), re.M))
    assert {"compact", "alter_table_raw", "query_params"} <= above
    wrong = []
    for path in sources("core"):
        code = code_of(path)
        if path.name == "core_db.h":
            # It declares them, naming their records, but calls none.
            for call in re.findall(r"\b(?:engine|sql|snapshot|query)::[\w:]*\w\s*\(", code):
                wrong.append(f"{path.name} calls {call}")
            continue
        for name in re.findall(r"\b(engine|sql|snapshot|query)::", code):
            wrong.append(f"{path.name} names {name}::")
        for name in sorted(above):
            if re.search(r"(?<![\w.>:])" + name + r"\s*\(", code):
                wrong.append(f"{path.name} calls {name}()")
    assert not wrong, "\n".join(wrong)
