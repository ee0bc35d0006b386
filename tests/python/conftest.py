"""The road check (tests/python/roads.py) over the statements the tests run:
with --road-check=quick the reads of the files listed in QUICK, with
--road-check=all those of every file but NEVER, are each run again with the
roads they took switched off and compared with their first answer. A test
whose reads differ on some road fails with the statement, the roads off and
the first differing row."""
import pytest

import morvane
import roads

# The files whose reads take the most roads.
QUICK = {
    "test_select_run.py", "test_search_steps.py", "test_graph_fast_paths.py", "test_match_select.py",
    "test_match_run.py", "test_one_hop_rows.py", "test_with_stages.py", "test_multi_select.py",
    "test_one_answer.py", "test_data_statements.py", "test_row_text.py", "test_select_items.py",
}
# Road-heavy files whose reads still differ on some road; --road-check=all
# checks them and fails. The faults: a B-tree seed and a sort from an index
# give rows tied on the sort (or, without ORDER BY, all rows) in key order
# where the general road gives member order, so a page (LIMIT, OFFSET) holds
# other rows (test_select_index_roads.py, test_select_aggregates.py); the
# HNSW road and the exact scan order vectors at one distance differently
# (test_vector_search.py); a `_key = '...'` lookup misses a member whose own
# `_key` holds that key under another slug (test_graph_pattern_rules.py,
# test_roads.py's xfail).
PENDING = {"test_select_index_roads.py", "test_select_aggregates.py", "test_vector_search.py",
           "test_graph_pattern_rules.py"}
# Files whose tests count or time the reads themselves, or read from
# several threads at once.
NEVER = {"test_interrupts.py", "test_statement_cache.py", "test_binding.py", "test_remote.py"}


def pytest_addoption(parser):
    parser.addoption("--road-check", choices=("off", "quick", "all"), default="off",
                     help="run the tests' reads again with each road they took switched off")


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
        pytest.fail("reads differ on some road:\n  " + "\n  ".join(faults[:10]), pytrace=False)


def pytest_terminal_summary(terminalreporter, config):
    if config.getoption("--road-check") == "off" and not roads.taken:
        return
    every = morvane.DB()._roads_off([])
    never = [r for r in every if not roads.compared[r]]
    terminalreporter.write_line(
        f"road check: {sum(roads.taken.values())} reads took some road; shadow runs per road off: "
        + ", ".join(f"{r} {roads.compared[r]}" for r in every if roads.compared[r]))
    if roads.skipped:
        terminalreporter.write_line("road check skipped: " + ", ".join(f"{k} {v}" for k, v in roads.skipped.items()))
    for title, table in (("in another order", roads.reordered),
                         ("with groups showing another first row", roads.other_first_rows)):
        if table:
            terminalreporter.write_line(f"road check: rows {title} with roads off: " + "; ".join(
                f"{off} {n} (e.g. {example})" for off, (n, example) in sorted(table.items())))
    if never:
        terminalreporter.write_line("road check: roads no checked read took: " + ", ".join(never))
