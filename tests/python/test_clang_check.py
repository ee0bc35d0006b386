"""scripts/clang_check.py skips a file only when nothing it read has changed
since it last passed: a remembered pass must never hide a file that no
longer compiles."""
import importlib.util
import os
import pathlib
import shutil
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(shutil.which("clang++") is None, reason="clang++ not installed")


def load_script():
    spec = importlib.util.spec_from_file_location("clang_check", ROOT / "scripts" / "clang_check.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_a_pass_is_remembered_only_for_the_same_files(tmp_path):
    cc = load_script()
    src = tmp_path / "src"
    (src / "inc").mkdir(parents=True)
    (src / "inc" / "a.h").write_text("inline int a() { return 1; }\n")
    (src / "inc" / "b h.h").write_text("inline int b() { return 2; }\n")
    (src / "one.cc").write_text('#include "a.h"\n#include "b h.h"\nint one() { return a() + b(); }\n')
    entry = {"directory": str(tmp_path), "file": str(src / "one.cc"),
             "command": f"ccache clang++ -std=c++20 -I{src / 'inc'} -MD -MF x.d -o x.o -c {src / 'one.cc'}"}

    def run():
        # A new Cache per run, as a new process of the script would hold.
        cache = cc.Cache(str(tmp_path / "cache"), ["clang++", "test"])
        _, rc, err, cached = cc.check(entry, cache)
        return rc, cached

    def edit(path, text):
        # Edits look older than the next check's start, as a file saved
        # before `make test` would.
        path.write_text(text)
        old = time.time() - 10
        os.utime(path, (old, old))

    for p in (src / "inc" / "a.h", src / "inc" / "b h.h", src / "one.cc"):
        edit(p, p.read_text())

    steps = [
        ("first run compiles", None, (0, False)),
        ("nothing changed", None, (0, True)),
        ("a header breaks", (src / "inc" / "a.h", "inline int a() { return nope; }\n"), (1, False)),
        ("a failure is not remembered", None, (1, False)),
        ("mended", (src / "inc" / "a.h", "inline int a() { return 3; }\n"), (0, False)),
        ("remembered again", None, (0, True)),
        ("a header whose name has a blank", (src / "inc" / "b h.h", "int b() { return }\n"), (1, False)),
        ("back to a text that passed", (src / "inc" / "b h.h", "inline int b() { return 2; }\n"), (0, True)),
    ]
    for name, change, want in steps:
        if change:
            edit(*change)
        assert run() == want, name

    # A file written while its check runs is not taken as checked.
    (src / "inc" / "a.h").write_text("inline int a() { return 4; }\n")
    assert run() == (0, False)
    assert run() == (0, False)


def test_the_dependency_list_is_read_as_make_writes_it(tmp_path):
    cc = load_script()
    deps = tmp_path / "x.d"
    deps.write_text("x.o: one.cc \\\n  /usr/include/a.h inc/b\\ h.h \\\n  c.h\n")
    assert cc.read_deps(str(deps)) == ["one.cc", "/usr/include/a.h", "inc/b h.h", "c.h"]
