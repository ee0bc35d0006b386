"""The road check (tests/python/roads.py) over the statements the tests run:
with --road-check=quick the reads of the files listed in QUICK, with
--road-check=all those of every file but NEVER, are each run again with the
roads they took switched off and compared with their first answer. A test
whose reads differ on some road fails with the statement, the roads off and
the first differing row."""
import json

import pytest

import morvane
import roads

# The files whose reads take the most roads.
QUICK = {
    "test_select_run.py", "test_search_steps.py", "test_graph_fast_paths.py", "test_match_select.py",
    "test_match_run.py", "test_one_hop_rows.py", "test_with_stages.py", "test_multi_select.py",
    "test_one_answer.py", "test_data_statements.py", "test_row_text.py", "test_select_items.py",
    "test_select_index_roads.py", "test_select_aggregates.py", "test_vector_search.py",
    "test_graph_pattern_rules.py", "test_match_walk_where.py",
}
# Files whose tests count or time the reads themselves, read from several
# threads at once, or look at the class itself (its docstrings).
NEVER = {"test_interrupts.py", "test_statement_cache.py", "test_binding.py", "test_remote.py", "test_examples.py"}


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "alone: times the engine's reaction in processor or wall time; run apart from the "
        "parallel workers (scripts/run_python_tests.sh), so that their load cannot skew it")


def pytest_addoption(parser):
    parser.addoption("--road-check", choices=("off", "quick", "all"), default="off",
                     help="run the tests' reads again with each road they took switched off")
    parser.addoption("--road-table", default=None,
                     help="write the road check's counts per road and its faults to this JSON file")


def checked(config, path):
    mode = config.getoption("--road-check")
    name = path.name
    return name not in NEVER and (mode == "all" or (mode == "quick" and name in QUICK))


@pytest.fixture(scope="module", autouse=True)
def _road_check_module(request):
    if not checked(request.config, request.path):
        yield
        return
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(morvane, "DB", roads.CheckedDB)
        yield


@pytest.fixture(autouse=True)
def _road_check_test(request):
    roads.CheckedDB.faults.clear()
    yield
    if roads.CheckedDB.faults:
        faults = list(roads.CheckedDB.faults)
        roads.CheckedDB.faults.clear()
        every_fault.extend(faults)
        pytest.fail("reads differ on some road:\n  " + "\n  ".join(faults[:10]), pytrace=False)


# Every fault the check met in this session, for --road-table.
every_fault = []


def pytest_sessionfinish(session):
    # A pytest-xdist worker hands its counts to the controlling process,
    # which adds them up (pytest_testnodedown) and reports for all.
    workeroutput = getattr(session.config, "workeroutput", None)
    if workeroutput is not None:
        workeroutput["roads"] = json.dumps(roads.counts())
        workeroutput["road_faults"] = json.dumps(every_fault)
        return
    out = session.config.getoption("--road-table")
    if out:
        with open(out, "w") as f:
            json.dump({"table": roads.table(), "faults": every_fault}, f)


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    output = getattr(node, "workeroutput", {})
    if "roads" in output:
        roads.add_counts(json.loads(output["roads"]))
        every_fault.extend(json.loads(output["road_faults"]))


def pytest_terminal_summary(terminalreporter, config):
    # Nothing to tell when no read was checked (the road check off, or the
    # run held only files it never checks).
    if not roads.taken:
        return
    rows = roads.table()
    terminalreporter.write_line(
        f"road check: {sum(roads.taken.values())} reads took some road; shadow runs per road off: "
        + ", ".join(f"{r} {n}" for r, _, n, _, _ in rows if n))
    if roads.skipped:
        terminalreporter.write_line("road check skipped: " + ", ".join(
            f"{r} {reason} {n}" for (r, reason), n in sorted(roads.skipped.items())))
    never = [r for r, t, _, _, _ in rows if not t]
    if never:
        terminalreporter.write_line("road check: roads no checked read took: " + ", ".join(never))
