"""Closing a database with a transaction open drops its queue, and says so
with a ResourceWarning naming the number of queued changes: by close(), by
the end of a with block, by deallocation and at interpreter exit."""
import gc
import subprocess
import sys
import warnings

import pytest

import morvane

DROPPED = ("DB closed with a transaction open: its {} dropped (end it with COMMIT or ROLLBACK before closing)")


def open_transaction(db, calls):
    db.execute("BEGIN")
    db.execute("INSERT INTO t (_key) VALUES ('a')")
    for i in range(calls - 1):
        db.put(f"t/{i}", "{}")


# Each takes the list holding the only reference to the database.
def closed_by_close(held):
    held[0].close()


def closed_by_with(held):
    with held[0]:
        pass


def closed_by_collection(held):
    held.clear()
    gc.collect()


@pytest.mark.parametrize("close", [closed_by_close, closed_by_with, closed_by_collection])
@pytest.mark.parametrize("calls,text", [(1, "1 queued change was"), (3, "3 queued changes were")])
def test_closing_with_a_transaction_open_warns(tmp_path, close, calls, text):
    held = [morvane.DB(str(tmp_path / "db"))]
    open_transaction(held[0], calls)
    with pytest.warns(ResourceWarning) as caught:
        close(held)
    assert [str(w.message) for w in caught] == [DROPPED.format(text)]
    with morvane.DB(str(tmp_path / "db")) as again:
        assert again.node_count() == 0


@pytest.mark.parametrize("end", ["COMMIT", "ROLLBACK", None])
def test_no_warning_once_the_transaction_is_over(end):
    db = morvane.DB()
    if end:
        open_transaction(db, 2)
        db.execute(end)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        db.close()
        db.close()


def test_a_warning_made_an_error_is_raised_and_the_database_is_closed():
    db = morvane.DB()
    open_transaction(db, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ResourceWarning)
        with pytest.raises(ResourceWarning):
            db.close()
    assert repr(db) == "DB(closed)"


def test_interpreter_exit_warns():
    code = ("import morvane\n"
            "db = morvane.DB()\n"
            "db.execute('BEGIN')\n"
            "db.put('t/a', '{}')\n"
            "db.link('t/a', 't/b', 'e')\n")
    r = subprocess.run([sys.executable, "-W", "error::ResourceWarning", "-c", code], capture_output=True, text=True)
    assert "ResourceWarning: " + DROPPED.format("2 queued changes were") in r.stderr
