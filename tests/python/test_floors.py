"""The folders of src/ stand on each other like floors (docs/architecture.md):
a folder includes headers of its own floor or below, and core calls down
only, reaching the floors above through the hooks each engine is handed."""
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


# The floors inside query/: the plain SELECT (select/) and the graph roads
# (graph/) share the readers below them and include neither the other; a
# statement over several sources (join/) stands on both. The aggregates
# (aggregate/), which every road and the plan's records name, lie lowest.
QUERY_FLOOR = {"aggregate": 0, "plan": 1, "": 2, "read": 3, "select": 4, "graph": 4, "join": 5}


def test_query_folders_include_their_own_floor_or_below():
    query = SRC / "query"
    assert sorted(QUERY_FLOOR) == sorted([""] + [p.name for p in query.iterdir() if p.is_dir()])
    wrong = []
    for path in sources("query"):
        here = path.parent.relative_to(query).as_posix().replace(".", "")
        for included in re.findall(r'#include "query/([^"]+)"', path.read_text()):
            there = included.rpartition("/")[0]
            if there != here and QUERY_FLOOR[there] >= QUERY_FLOOR[here]:
                wrong.append(f"{path.relative_to(SRC)} includes query/{included}")
    assert not wrong, "\n".join(wrong)


def test_core_calls_nothing_defined_above_it():
    # The engine's methods that the floors above define (with the records
    # they take, which only they know).
    above = set()
    for folder, floor in FLOOR.items():
        if floor > FLOOR["core"]:
            for path in sources(folder):
                above |= set(re.findall(r"^[^\s#][^(=;]*?\bCoreDB::(\w+)\(", code_of(path), re.M))
    assert {"compact", "open"} <= above
    wrong = []
    for path in sources("core"):
        code = code_of(path)
        if path.name in ("core_db.h", "engine_parts.h", "parts_key.h", "transaction_state.h"):
            # They declare them, naming their records, but call none.
            for call in re.findall(r"\b(?:engine|sql|snapshot|query)::[\w:]*\w\s*\(", code):
                wrong.append(f"{path.name} calls {call}")
            continue
        for name in re.findall(r"\b(engine|sql|snapshot|query)::", code):
            wrong.append(f"{path.name} names {name}::")
        for name in sorted(above):
            if re.search(r"(?<![\w.>:])" + name + r"\s*\(", code):
                wrong.append(f"{path.name} calls {name}()")
    assert not wrong, "\n".join(wrong)


def core_db_members():
    """CoreDB's data members, by name: whether each is in a private section.
    The parts (core/engine_parts.h) are a private base of CoreDB, so their
    members count as private whatever their section."""
    members = class_members(SRC / "core" / "core_db.h", "class CoreDB : private EngineParts {")
    members.update({name: True for name in class_members(SRC / "core" / "engine_parts.h", "struct EngineParts {")})
    return members


def class_members(header, head):
    """The data members of the class opened by `head` in `header`, by name:
    whether each is in a private section."""
    code = code_of(header)
    body = code[code.index(head) + len(head):]
    members, depth, private, statement, body_opens = {}, 0, False, "", False
    for token in re.split(r"([{};])", body):
        if depth == 0 and token not in "{};":
            for label in re.findall(r"\b(public|private|protected)\s*:", token):
                private = label != "public"
            token = re.sub(r"\b(?:public|private|protected)\s*:", "", token)
        if token == "{":
            if depth == 0:  # a method's body, or a value in braces
                body_opens = re.search(r"\)[\s\w]*$", statement) is not None
            depth += 1
        elif token == "}":
            depth -= 1
            if depth < 0:
                break
            if depth == 0 and body_opens:
                statement = ""
        if depth == 0 and token == ";":
            s = " ".join(statement.split())
            statement = ""
            if re.match(r"(using|friend|enum|struct|class|template|static constexpr)\b", s):
                continue
            head = re.split(r"[={]", s)[0]
            pointer = re.match(r"[^(]*\(\*(\w+)\)\s*\(", head)  # a pointer to a function
            if pointer:
                members[pointer.group(1)] = private
            elif "(" not in head and "operator" not in head and (name := re.search(r"(\w+)\s*$", head)):
                members[name.group(1)] = private
        elif depth == 0 or (depth == 1 and token == "{"):
            statement += token if token not in "{}" else ""
    return members


def outside_core():
    files = [p for p in SRC.rglob("*") if p.suffix in (".h", ".cc") and "core" != p.relative_to(SRC).parts[0]]
    return files + [p for p in (SRC.parent / "wrappers").rglob("*") if p.suffix in (".h", ".cc")]


def names_outside_core(member_names, files=None):
    """Where files outside src/core/ name the given members of CoreDB: through
    an engine they hold (`db.x`, `db->x`, not a call of a view's accessor
    of that name) or bare inside a CoreDB method they define."""
    files = outside_core() if files is None else files
    found = []
    for path in files:
        code = code_of(path)
        holders = {"db", "db_", "engine"} | set(re.findall(r"\bCoreDB\s*>?\s*[&*]?\s*(\w+)\s*[;,)=]", code))
        through = r"\b(?:" + "|".join(sorted(holders)) + r")\s*(?:\.|->)\s*"
        methods = []
        for head in re.finditer(r"^[^\s#].*?\bCoreDB::~?\w+\([^;{]*?\)[^;{]*\{", code, re.M | re.S):
            depth, at = 1, head.end()
            while depth and at < len(code):
                depth += {"{": 1, "}": -1}.get(code[at], 0)
                at += 1
            methods.append(code[head.end():at])
        for name in member_names:
            uses = len(re.findall(through + name + r"\b(?!\s*\()", code))
            uses += sum(len(re.findall(r"(?<![\w.>:])" + name + r"\b", m)) for m in methods)
            if uses:
                found.append((path.relative_to(SRC.parent) if path.is_relative_to(SRC.parent) else path.name, name, uses))
    return found


def parts_named_outside_snapshot(files=None):
    """Where a file outside core/ reaches the engine's parts other than
    snapshot/ through its door: the key, the door or the parts' types
    anywhere else, and the tests' door (tests/cpp/test_parts.h) anywhere."""
    found = []
    for path in outside_core() if files is None else files:
        names = re.findall(r"\b(PartsKey|PartsAccess|TestParts|EngineParts)\b", code_of(path))
        names += re.findall(r'#include\s+"[^"]*(test_parts\.h|engine_parts\.h)"', path.read_text())
        in_snapshot = path.parent.name == "snapshot"
        found += [f"{path.name} names {name}" for name in names
                  if not in_snapshot or name in ("TestParts", "test_parts.h")]
    return found


def test_private_state_of_the_engine_stays_in_core():
    members = core_db_members()
    assert {"nodes", "payloads", "node_hash", "schemas", "wal", "dir", "autocompact_mode"} <= set(members)
    public = sorted(name for name, hidden in members.items() if not hidden)
    assert not public, f"CoreDB's data members in a public section: {public}"
    wrong = [f"{path} names CoreDB::{name} ({n}x)" for path, name, n in names_outside_core(sorted(members))]
    wrong += parts_named_outside_snapshot()
    assert not wrong, "\n".join(wrong)


def plant(tmp_path, planted):
    """Writes each planted file (name: text) under tmp_path; their paths."""
    files = []
    for name, text in planted.items():
        path = tmp_path / name
        path.parent.mkdir(exist_ok=True)
        path.write_text(text + "\n")
        files.append(path)
    return files


def test_the_private_state_check_finds_planted_uses(tmp_path):
    planted = {
        "sql/through_holder.cc": "void f(CoreDB& e) { e.schemas.clear(); }",
        "engine/bare_in_method.cc": "void CoreDB::touch() {\n  wal.reset();\n}",
        "query/through_pointer.cc": "void g(std::unique_ptr<CoreDB> db) { (void)db->nodes.size(); }",
        "sql/parts_door.cc": "void h(CoreDB& db) { snapshot::PartsAccess::of(db).dir.reset(); }",
        "snapshot/test_door.cc": "void k(CoreDB& d) { TestParts::of(d).dir.reset(); }",
    }
    files = plant(tmp_path, planted)
    members = sorted(core_db_members())
    found = {(str(path), name) for path, name, n in names_outside_core(members, files)}
    assert found == {("through_holder.cc", "schemas"), ("bare_in_method.cc", "wal"), ("through_pointer.cc", "nodes")}
    assert parts_named_outside_snapshot(files) == ["parts_door.cc names PartsAccess", "test_door.cc names TestParts"]


def test_the_floors_above_reach_the_engine_through_its_operations():
    """query/, sql/, engine/ and the binding define no CoreDB method, name
    none of its data members, public or private, and include core_db.h in no
    header, so a change of the engine's state recompiles only the files that
    call its operations."""
    wrong = []
    for folder in ("query", "sql", "engine"):
        for path in sources(folder):
            for name in re.findall(r"^[^\s#][^(=;]*?\bCoreDB::~?(\w+)\(", code_of(path), re.M):
                wrong.append(f"{path.relative_to(SRC)} defines CoreDB::{name}")
    wrong += [f"{path} names CoreDB::{name} ({n}x)" for path, name, n in names_outside_core(list(core_db_members()))
              if path.parts[1] in ("query", "sql", "engine") or path.parts[0] == "wrappers"]
    headers = [p for folder in ("query", "sql", "engine") for p in sources(folder) if p.suffix == ".h"]
    headers += sorted((SRC.parent / "wrappers").rglob("*.h"))
    for path in headers:
        if re.search(r'#include "core/core_db\.h"', path.read_text()):
            wrong.append(f"{path.relative_to(SRC.parent)} includes core/core_db.h")
    assert not wrong, "\n".join(wrong)


# The engine's containers: maps, sets and registries of nodes, lists,
# indexes and stores, and the stores of edges and records as a whole.
WHOLE = re.compile(r"\b(?:NodeMap|StrMap|StrSet|absl::(?:flat_hash_map|flat_hash_set|btree_map|node_hash_map)|"
                   r"\w+Registry|(?:storage::edgestore::)?(?:EdgeStore|AdjIndex)|(?:storage::)?PayloadStore)\b")


def whole_container_accessors():
    """The methods of CoreDB and ReadView that hand out a whole container of
    the engine: their result is a reference or pointer to one."""
    found = set()
    for header in (SRC / "core" / "core_db.h", SRC / "core" / "read_view.h"):
        for result, name in re.findall(r"^\s*(?:static\s+)?((?:const\s+)?[\w:<>, ]+?\s*[&*])\s*(\w+)\s*\(",
                                       code_of(header), re.M):
            if WHOLE.search(result):
                found.add(name)
    return found


def whole_container_reads(names, files):
    found = []
    for path in files:
        code = code_of(path)
        for name in sorted(names):
            n = len(re.findall(r"(?:\.|->)\s*" + name + r"\s*\(", code))
            if n:
                found.append(f"{path.name} reads a whole container through {name}() ({n}x)")
        for kind in sorted(set(re.findall(r"\b(AdjIndex|EdgeStore|PayloadStore|NodeMap)\s*[&*]", code))):
            found.append(f"{path.name} holds a whole {kind}")
    return found


def test_the_floors_above_read_no_whole_container_of_the_engine():
    """query/, sql/, engine/ and the binding read the engine one node, list,
    index, store or record at a time through the read view; walking them all
    goes through a visitor. Only core/ and snapshot/ (which saves and loads
    the parts whole) hold a whole container."""
    names = whole_container_accessors()
    assert "own_key_members" in names
    files = [p for folder in ("query", "sql", "engine") for p in sources(folder)]
    files += sorted(p for p in (SRC.parent / "wrappers").rglob("*") if p.suffix in (".h", ".cc"))
    wrong = whole_container_reads(names, files)
    assert not wrong, "\n".join(wrong)


def test_the_whole_container_check_finds_planted_reads(tmp_path):
    planted = {
        "keys.cc": "void f(const CoreDB& db) { for (uint64_t id : db.own_key_members(7)) (void)id; }",
        "lists.cc": "void g(const core::ReadView& v) { const storage::edgestore::AdjIndex& a = x; }",
        "fine.cc": "void h(const core::ReadView& v) { (void)v.vector_store(\"e\"); (void)v.node_data(1); }",
    }
    files = plant(tmp_path, planted)
    assert whole_container_reads(whole_container_accessors(), files) == [
        "keys.cc reads a whole container through own_key_members() (1x)", "lists.cc holds a whole AdjIndex"]
