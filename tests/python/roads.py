"""The roads of a read: the shortcuts a statement may take besides its
general road (an index, a counting walk, rows written ahead as text). Each
must give the general road's answer, byte for byte and in the same order.
DB._roads_off, a setting that exists for tests, switches roads off on one
handle; DB._roads_taken names the roads reads took since it was last asked,
DB._roads_inexact those that gave an approximate answer.

The road check runs a read as usual, then again with each road it took
switched off in turn (and each road a shadow run took in its place, two deep),
and once with every road off, and compares the rows (slug and payload text of
each hit, byte for byte, in order: -0.0 is not 0, another row first in a
group is another row). Rows in another order are a fault too: the system's
order without ORDER BY, and of rows tied under it, is the general road's.

Only one road may answer otherwise: an HNSW search that did not visit every
vector of its graph is approximate by design (docs/vectors.md), so a read
whose answer it gave is counted as skipped ("approximate") rather than
compared; on a graph it searches whole it is compared like any other. A read
whose first run raises is not checked; a read that reads the clock is not
either, nor one that makes a random UUID. A general run that outgrows the
graph budgets, which the shortcuts exist to avoid, is counted as skipped."""
import re
from collections import Counter

import morvane

# The class itself, whatever a test or the check puts in the module's place.
DB = morvane.DB

# Words whose value changes between two runs of one statement.
CLOCK = re.compile(r"\b(NOW|AGE_DAYS|AGE_HOURS|UUIDV4)\s*\(", re.IGNORECASE)
BUDGET = ("graph pattern rows need more than", "graph pattern walk needs more than")
# Shadow runs per read at most (the first wave, each road off, always runs).
MAX_RUNS = 24

taken = Counter()      # road -> reads that took it
compared = Counter()   # road -> shadow runs with it off that were compared
skipped = Counter()    # (road, reason) -> reads or shadow runs not compared
faulty = Counter()     # road -> shadow runs with it off that differed
last_taken = ()        # the roads the last checked read took (its first run)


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
    """The answer with the roads `off` switched off, the roads it took and
    those of them that answered approximately."""
    DB._roads_off(db, off)
    DB._roads_taken(db)
    DB._roads_inexact(db)
    try:
        return _hits(db, sql, params), DB._roads_taken(db), DB._roads_inexact(db)
    except Exception as e:  # the general road may refuse what a road answered
        return ("raised", type(e).__name__, str(e)), (), ()
    finally:
        DB._roads_off(db, [])


def _first_difference(a, b):
    if isinstance(a, tuple) or isinstance(b, tuple):
        return f"{a!r:.300} against {b!r:.300}"
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"row {i}: {x!r:.200} against {y!r:.200}"
    return f"{len(a)} rows against {len(b)}"


def _differs(sql, params, off, blamed, want, got, faults):
    if got == want:
        return
    for road in blamed:
        faulty[road] += 1
    faults.append(f"{sql!r} params {params!r}, off {list(off) if len(off) < 5 else 'every road'}: "
                  f"{_first_difference(want, got)}")


def check_read(db, sql, params=None):
    """Runs the read (its answer returned as the hits the caller would get)
    and its shadow runs; returns (hits, faults), each fault a text naming the
    statement, the roads off and the first difference."""
    DB._roads_taken(db)
    DB._roads_inexact(db)
    hits = DB.query(db, sql, params) if params is not None else DB.query(db, sql)
    first = DB._roads_taken(db)
    inexact = DB._roads_inexact(db)
    global last_taken
    last_taken = first
    if not first or CLOCK.search(sql):
        return hits, []
    for road in first:
        taken[road] += 1
    if inexact:
        for road in first:
            skipped[road, "approximate"] += 1
        return hits, []
    want = [(h.slug, h.payload) for h in hits]
    everything = DB._roads_off(db, [])
    faults = []
    waves = [(road,) for road in first]
    tried = {frozenset(w) for w in waves}
    runs = 0
    general, _, _ = _shadow(db, sql, params, everything)
    if isinstance(general, tuple) and general[0] == "raised" and general[2].startswith(BUDGET):
        for road in first:
            skipped[road, "general road over budget"] += 1
    else:
        _differs(sql, params, everything, first, want, general, faults)
    while waves and runs < MAX_RUNS:
        off = waves.pop(0)
        runs += 1
        got, then, approximate = _shadow(db, sql, params, off)
        if isinstance(got, tuple) and got[2].startswith(BUDGET):
            for road in off:
                skipped[road, "road off over budget"] += 1
            continue
        if approximate:
            for road in off:
                skipped[road, "approximate"] += 1
            continue
        for road in off:
            compared[road] += 1
        _differs(sql, params, off, off, want, got, faults)
        if len(off) < 2:
            for road in then:
                nxt = off + (road,)
                if road not in off and frozenset(nxt) not in tried:
                    tried.add(frozenset(nxt))
                    waves.append(nxt)
    return hits, faults


def counts():
    """The counters above in a JSON-able form, for add_counts in another process."""
    return {"taken": list(taken.items()), "compared": list(compared.items()),
            "skipped": [[list(k), n] for k, n in skipped.items()], "faulty": list(faulty.items())}


def add_counts(c):
    taken.update(dict(c["taken"]))
    compared.update(dict(c["compared"]))
    skipped.update({tuple(k): n for k, n in c["skipped"]})
    faulty.update(dict(c["faulty"]))


def table():
    """Per road of the registry: (name, reads that took it, shadow runs
    compared, {reason: skipped}, shadow runs that differed)."""
    rows = []
    for road in morvane.DB()._roads_off([]):
        reasons = {reason: n for (r, reason), n in skipped.items() if r == road}
        rows.append((road, taken[road], compared[road], reasons, faulty[road]))
    return rows


class CheckedDB(DB):
    """A DB whose reads are checked on every road as they run; the faults
    gather in `faults` until a test takes them."""

    faults = []

    def _roads_off(self, names):
        self._tests_off = tuple(names)
        return super()._roads_off(names)

    def _roads_taken(self):
        # The shadow runs read the record: a test asking sees its own reads'.
        seen = set(getattr(self, "_tests_taken", ())) | set(super()._roads_taken())
        self._tests_taken = ()
        return tuple(r for r in DB._roads_off(self, list(getattr(self, "_tests_off", ()))) if r in seen)

    def query(self, sql, params=None):
        if getattr(self, "_tests_off", ()):
            return super().query(sql, params)
        hits, faults = check_read(self, sql, params)
        self._tests_taken = tuple(getattr(self, "_tests_taken", ())) + tuple(last_taken)
        CheckedDB.faults.extend(faults)
        return hits
