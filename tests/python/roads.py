"""The roads of a read: the shortcuts a statement may take besides its
general road (an index, a counting walk, rows written ahead as text). Each
must give the general road's answer, byte for byte and in the same order.
DB._roads_off, a setting that exists for tests, switches roads off on one
handle; DB._roads_taken names the roads reads took since it was last asked.

The road check runs a read as usual, then again with each road it took
switched off in turn (and each road a shadow run took in its place, two deep),
and once with every road off, and compares the rows (slug and payload text of
each hit, byte for byte). Rows that come in another order are counted apart
(`reordered`), since without ORDER BY no order is promised. A read whose first run raises is not checked; a read that reads
the clock is not either. A general run that outgrows the graph budgets,
which the shortcuts exist to avoid, is counted as skipped."""
import json
import re
from collections import Counter

import morvane

# The class itself, whatever a test or the check puts in the module's place.
DB = morvane.DB

# Words whose value changes between two runs of one statement.
CLOCK = re.compile(r"\b(NOW|AGE_DAYS|AGE_HOURS)\s*\(", re.IGNORECASE)
BUDGET = ("graph pattern rows need more than", "graph pattern walk needs more than")
# Shadow runs per read at most (the first wave, each road off, always runs).
MAX_RUNS = 24

taken = Counter()      # road -> reads that took it
compared = Counter()   # road -> shadow runs with it off
skipped = Counter()    # reason -> reads
# Shadow runs whose rows were the same, byte for byte, in another order (or
# with other nodes' slugs standing for a DISTINCT row or for rows tied under
# ORDER BY): road off -> (count, an example). Rows come in no set order
# without ORDER BY (an index may give them in key order), nor tied rows
# under it, so these are told, not failed.
reordered = {}
# The same for groups and DISTINCT rows that show another member's value.
other_first_rows = {}


def _hits(db, sql, params):
    rows = DB.query(db, sql, params) if params is not None else DB.query(db, sql)
    return [(h.slug, h.payload) for h in rows]


def general_hits(db, sql, params=None):
    """(slug, payload) of each row of `sql` with every road off."""
    everything = DB._roads_off(db, [])
    DB._roads_off(db, everything)
    try:
        return _hits(db, sql, params)
    finally:
        DB._roads_off(db, [])


def _shadow(db, sql, params, off):
    """The answer with the roads `off` switched off, and the roads it took."""
    DB._roads_off(db, off)
    DB._roads_taken(db)
    try:
        return _hits(db, sql, params), DB._roads_taken(db)
    except Exception as e:  # the general road may refuse what a road answered
        return ("raised", type(e).__name__, str(e)), ()
    finally:
        DB._roads_off(db, [])


def _first_difference(a, b):
    if isinstance(a, tuple) or isinstance(b, tuple):
        return f"{a!r:.300} against {b!r:.300}"
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"row {i}: {x!r:.200} against {y!r:.200}"
    return f"{len(a)} rows against {len(b)}"


GROUPS = re.compile(r"\b(GROUP\s+BY|DISTINCT)\b", re.IGNORECASE)


def _by_value(payload):
    """A row of a group or DISTINCT with the values its group may show
    instead (numbers equal by value, null for a missing member) made one."""
    def norm(v):
        if isinstance(v, bool) or v is None or isinstance(v, str):
            return v
        if isinstance(v, (int, float)):
            return ("number", float(v) + 0.0)  # 0 and -0.0 are one group
        if isinstance(v, list):
            return tuple(norm(x) for x in v)
        return tuple(sorted((k, norm(x)) for k, x in v.items() if x is not None))
    return repr(norm(json.loads(payload))) if payload is not None else "None"


def _tell(table, sql, params, off):
    name = ", ".join(off) if len(off) < 5 else "every road"
    n, example = table.get(name, (0, None))
    table[name] = (n + 1, example or f"{sql!r} params {params!r}")


def _differs(sql, params, off, want, got, faults):
    if got == want:
        return
    if not isinstance(got, tuple):
        if sorted(p for _, p in got) == sorted(p for _, p in want):
            _tell(reordered, sql, params, off)
            return
        # Each group (and DISTINCT row) shows its first row's value, so in
        # another order another member of the group: `3` for `3.0`, `-0.0`
        # for `0`, a missing member for null.
        if GROUPS.search(sql) and sorted(map(_by_value, (p for _, p in got))) == sorted(
                map(_by_value, (p for _, p in want))):
            _tell(other_first_rows, sql, params, off)
            return
    faults.append(f"{sql!r} params {params!r}, off {list(off) if len(off) < 5 else 'every road'}: "
                  f"{_first_difference(want, got)}")


def check_read(db, sql, params=None):
    """Runs the read (its answer returned as the hits the caller would get)
    and its shadow runs; returns (hits, faults), each fault a text naming the
    statement, the roads off and the first difference."""
    DB._roads_taken(db)
    hits = DB.query(db, sql, params) if params is not None else DB.query(db, sql)
    first = DB._roads_taken(db)
    if not first or CLOCK.search(sql):
        return hits, []
    want = [(h.slug, h.payload) for h in hits]
    for road in first:
        taken[road] += 1
    everything = DB._roads_off(db, [])
    faults = []
    waves = [(road,) for road in first]
    tried = {frozenset(w) for w in waves}
    runs = 0
    general, _ = _shadow(db, sql, params, everything)
    if isinstance(general, tuple) and general[0] == "raised" and general[2].startswith(BUDGET):
        skipped["general road over budget"] += 1
        general = None
    else:
        _differs(sql, params, everything, want, general, faults)
    while waves and runs < MAX_RUNS:
        off = waves.pop(0)
        runs += 1
        got, then = _shadow(db, sql, params, off)
        for road in off:
            compared[road] += 1
        if isinstance(got, tuple) and got[2].startswith(BUDGET):
            skipped["road off over budget"] += 1
            continue
        _differs(sql, params, off, want, got, faults)
        if len(off) < 2:
            for road in then:
                nxt = off + (road,)
                if road not in off and frozenset(nxt) not in tried:
                    tried.add(frozenset(nxt))
                    waves.append(nxt)
    return hits, faults


class CheckedDB(DB):
    """A DB whose reads are checked on every road as they run; the faults
    gather in `faults` until a test takes them."""

    faults = []

    def _roads_off(self, names):
        self._tests_off = tuple(names)
        return super()._roads_off(names)

    def query(self, sql, params=None):
        if getattr(self, "_tests_off", ()):
            return super().query(sql, params)
        hits, faults = check_read(self, sql, params)
        CheckedDB.faults.extend(faults)
        return hits
