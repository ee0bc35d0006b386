"""SELECT * rows are the compact, key-sorted text of each document, whichever
way the document was written and wherever it is read from: put with any key
order and spacing, INSERT, UPDATE, the log replayed at open, compaction."""
import re

import pytest

import morvane

# (text given to put, the row's members after the system fields)
DOCS = [
    ('{"b": 1, "a": 2}', '"a":2,"b":1'),
    ('{"z":{"y":[1,{"d":1,"c":2}],"x":null},"a":true}', '"a":true,"z":{"x":null,"y":[1,{"c":2,"d":1}]}'),
    ('{"s":"caf\\u00e9 \\n\\t\\"q\\" \\/ \\u0001 \\u001F é 日本"}',
     '"s":"café \\n\\t\\"q\\" / \\u0001 \\u001f é 日本"'),
    ('{"n1":1.0,"n2":1e5,"n3":-0,"n4":12345678901234567890,"n5":-9223372036854775808,"n6":1.5E-7,"n7":0.1,'
     '"n8":100000000000000000000000,"n10":-0.0,"n11":123456789012345678,"n12":2.50}',
     '"n1":1.0,"n10":-0.0,"n11":123456789012345678,"n12":2.5,"n2":100000.0,"n3":0,"n4":12345678901234567890,'
     '"n5":-9223372036854775808,"n6":1.5e-7,"n7":0.1,"n8":1e23'),
    ('{"k\\u00e9":1,"ké2":2,"é":3,"e":4}', '"e":4,"ké":1,"ké2":2,"é":3'),
    ('{"dup":1,"dup":2}', '"dup":2'),
    ('{ "sp" : [ 1 , 2 ] , "a" : { } , "b" : [ ] }', '"a":{},"b":[],"sp":[1,2]'),
    ('{"a":1,"b":"plain","c":[true,false,null]}', '"a":1,"b":"plain","c":[true,false,null]'),
]


def system(key):
    return f'{{"_collection":"t","_created_unix":T,"_id":"t/{key}","_key":"{key}","_updated_unix":T,'


def rows(db):
    return {h.slug: re.sub(r'"_(updated|created)_unix":\d+', r'"_\1_unix":T', h.payload)
            for h in db.query("SELECT * FROM t")}


def write_all(db):
    for i, (text, _) in enumerate(DOCS):
        db.put(f"t/{i}", text[:-1] + ',"_collection":"t"}')
    db.execute("INSERT INTO t (_key, b, a, n) VALUES ('ins', 'xé', 1.0, 1e5)")
    db.execute("INSERT INTO t (_key, a) VALUES ('upd', 1)")
    db.execute("UPDATE t SET q = 2, a = 1e5 WHERE _key = '1'")
    db.execute("UPDATE t SET zz = 'é\n', c = -0.0 WHERE _key = 'upd'")


def expected():
    want = {f"t/{i}": system(i) + members + "}" for i, (_, members) in enumerate(DOCS)}
    want["t/1"] = system(1) + '"a":100000.0,"q":2,"z":{"x":null,"y":[1,{"c":2,"d":1}]}}'
    want["t/ins"] = system("ins") + '"a":1.0,"b":"xé","n":100000.0}'
    want["t/upd"] = system("upd") + '"a":1,"c":-0.0,"zz":"é\\n"}'
    return want


@pytest.mark.parametrize("road", ["memory", "memory compacted", "replayed", "compacted", "compacted reopened"])
def test_select_star_text_is_the_same_on_every_road(tmp_path, road):
    db = morvane.DB() if road.startswith("memory") else morvane.DB(str(tmp_path))
    write_all(db)
    if road == "replayed":
        db.close()
        db = morvane.DB(str(tmp_path))
    if "compacted" in road:
        db.compact()
    if road == "compacted reopened":
        db.close()
        db = morvane.DB(str(tmp_path))
    assert rows(db) == expected()
    # A row read alone is the same text.
    one = db.query("SELECT * FROM t WHERE _key = 'ins'")[0].payload
    assert re.sub(r'_unix":\d+', '_unix":T', one) == expected()["t/ins"]
    db.close()



def number_tokens():
    """Number spellings around the edges of the plain decimal form: digit
    counts from 1 to 17, trailing zeros, the powers of ten where the form
    changes, whole numbers with ".0", zeros and signs."""
    import random
    rng = random.Random(5)
    fixed = ["0.1", "2.50", "5.0", "-3.0", "0.0", "-0.0", "00.5", "0.0001", "0.00010", "0.00001", "0.000123",
             "0.0000123", "123456789012345.0", "999999999999999.9", "1234567890123456.0", "100000000000000.5",
             "0.30000000000000004", "0.1000000000000000055511151231257827", "1.000000000000001", "9.999999999999999",
             "123456789.123456", "12345678.9012345", "0.1000000000000001", "1234567.000000001", "-0.000999999999999999", "0.999999999999999",
             "1e5", "1.5E-7", "-7.25", "3.14159265358979"]
    for digits in range(1, 18):
        for _ in range(12):
            x = rng.random() * 10 ** rng.randint(-6, 16)
            fixed.append(f"{x:.{digits}g}" if rng.random() < 0.5 else f"{-x:.{digits}f}"[:24])
    return [t for t in fixed if not t.startswith("00")] + ["1" + "0" * 20 + ".5"]


def test_put_rows_spell_numbers_as_written_values():
    # The same numbers through INSERT (the value written by the writer) and
    # put (the caller's text rendered for the row) give the same row text.
    db = morvane.DB()
    tokens = number_tokens()
    for i, token in enumerate(tokens):
        db.put(f"t/p{i}", f'{{"_collection":"t","x":{token}}}')
        db.execute(f"INSERT INTO t (_key, x) VALUES ('i{i}', {token})")
    got = {h.slug: h.payload for h in db.query("SELECT * FROM t")}
    for i, token in enumerate(tokens):
        put_x = re.search(r'"x":([^,}]*)', got[f"t/p{i}"]).group(1)
        insert_x = re.search(r'"x":([^,}]*)', got[f"t/i{i}"]).group(1)
        assert put_x == insert_x, token
