/*
 * Checks that schema records and ALTER TABLE operations are written as one fixed JSON text, read
 * back equal, and refused with a positioned JsonError when malformed. The helpers carry the data:
 * read_as parses a text and hands its root to the record's deserialize, text_of collects what
 * serialize writes, and expect_read_error runs a reader that has to throw. The schema tests go
 * from enum names and single fields up to a whole TableSchema, then to the reader's refusals and
 * to how an index method picks a list in IndexHint. The alter-table tests cover the operations in
 * object and array form. Tests share nothing but constant texts, which are compared byte for byte,
 * so key order and spacing count.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/json_record.h"
#include "schema/alter_table.h"
#include "schema/schema.h"

namespace morvane::schema {
namespace {

// The parsed document is a local that dies on return, so a record type used here must own its
// strings and lists rather than point into the document.
template <typename T>
T read_as(std::string_view text) {
  json::RawDocument doc = json::RawDocument::parse(text);
  return T::deserialize(doc.root());
}

// serialize writes into a string handed to it; a fresh one for each call means the result holds
// this record's text and nothing else.
template <typename T>
std::string text_of(const T& v) {
  std::string out;
  v.serialize(out);
  return out;
}

// Runs `read` and checks that it fails with `message` (empty: any text)
// followed by the reader's position.
void expect_read_error(const std::function<void()>& read, const std::string& message,
                       const std::string& input) {
  try {
    read();
    // Reached when the reader returns normally. ADD_FAILURE records the failure without leaving
    // the test, so the rest of a case table still runs. Only JsonError is caught below; an
    // exception of another type escapes to the test framework and ends the test.
    ADD_FAILURE() << "accepted " << input;
  } catch (const JsonError& e) {
    std::string text(e.what());
    EXPECT_TRUE(text.starts_with(message)) << input << " gave " << text;
    // Checked apart from the prefix, so that cases with an empty message, which any text starts
    // with, still prove that the error carries a position.
    EXPECT_NE(text.find(" at line "), std::string::npos) << input << " gave " << text;
  }
}

// A field with every flag clear.
FieldDef plain(std::string name, FieldType ty) {
  // Only name and ty are set. The rest comes from FieldDef's own default values, which the
  // add_column case in WriteAndReadEveryVariant pins as false and null in the written text.
  FieldDef f;
  f.name = std::move(name);
  f.ty = ty;
  return f;
}

// The default is not an empty hint: hash already names _key. The five lists here are written even
// when empty, while vector, search, build_versions and hnsw_params are left out until they hold
// something.
const char* const kDefaultHint = R"({"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[]})";
// Unlike the optional parts of a hint, an unset default_uuid5 is still written, as null, so both
// field texts carry the same seven keys in the same order.
const char* const kKeyField =
    R"({"name":"_key","ty":"Text","is_primary_key":true,"is_timestamptz":false,"default_now":false,"default_uuid4":true,"default_uuid5":null})";
const char* const kCreatedField =
    R"({"name":"_created_unix","ty":"Integer","is_primary_key":false,"is_timestamptz":false,"default_now":true,"default_uuid4":false,"default_uuid5":null})";

TEST(Schema, EnumTexts) {
  const std::vector<std::string> names = {"Text", "Integer", "Real", "Timestamptz",
                                          "Geo",  "Vector",  "Json"};
  // The position i ties together the order of kAllFieldTypes, the enum's numeric value and its
  // text, so a type inserted in the middle breaks this test. The loop runs over names: a type
  // appended at the end goes unchecked until its name is added above.
  for (size_t i = 0; i < names.size(); ++i) {
    FieldType ty = kAllFieldTypes[i];
    EXPECT_EQ(static_cast<size_t>(ty), i);
    EXPECT_EQ(fmt(ty), names[i]);
    EXPECT_EQ(field_type_from_name(names[i]), ty);
  }
  EXPECT_EQ(sql_type_word(FieldType::Timestamptz), "TIMESTAMPTZ");
  // Record names match by exact case. The word for SQL is a separate text, as TIMESTAMPTZ against
  // Timestamptz shows.
  EXPECT_FALSE(field_type_from_name("text"));

  const std::vector<std::string> methods = {"btree", "hash", "gin",  "gist",
                                            "bm25",  "spatial", "hnsw", "search"};
  for (size_t i = 0; i < methods.size(); ++i) {
    IndexMethod m = kAllIndexMethods[i];
    EXPECT_EQ(static_cast<size_t>(m), i);
    EXPECT_EQ(to_string(m), methods[i]);
    EXPECT_EQ(index_method_from_text(methods[i]), m);
  }
  // Two lookups exist: this one takes the exact lower-case text, the _ci one ignores case. An
  // unknown name gives an empty result from either, not an error.
  EXPECT_FALSE(index_method_from_text("BTREE"));
  EXPECT_EQ(index_method_from_text_ci("BTree"), IndexMethod::Btree);
  EXPECT_FALSE(index_method_from_text_ci("ivf"));
}

TEST(Schema, DefaultsAndFixedTexts) {
  EXPECT_EQ(text_of(IndexHint::make_default()), kDefaultHint);
  IndexHint back = read_as<IndexHint>(kDefaultHint);
  EXPECT_EQ(back, IndexHint::make_default());
  // kDefaultHint has no keys for these three members; their absence reads as empty rather than as
  // a missing field.
  EXPECT_TRUE(back.vector.empty() && back.search.empty() && back.build_versions.empty());

  // The braces follow FieldDef's member order: name, ty, is_primary_key, is_timestamptz,
  // default_now, default_uuid4, default_uuid5. Four neighbours are bools, so swapping two of them
  // in the struct would still compile and quietly change what these values mean.
  FieldDef key{"_key", FieldType::Text, true, false, false, true, std::nullopt};
  FieldDef created{"_created_unix", FieldType::Integer, false, false, true, false, std::nullopt};
  EXPECT_EQ(text_of(key), kKeyField);
  EXPECT_EQ(text_of(created), kCreatedField);
  EXPECT_EQ(read_as<FieldDef>(kKeyField), key);

  // Only the five required keys: the two defaults apply, and writing puts
  // all seven back.
  FieldDef five = read_as<FieldDef>(
      R"({"name":"_created_unix","ty":"Integer","is_primary_key":false,"is_timestamptz":false,"default_now":true})");
  // The absent default_uuid4 reads as false and the absent default_uuid5 as no value, which is
  // what created holds.
  EXPECT_EQ(five, created);
  EXPECT_EQ(text_of(five), kCreatedField);
}

TEST(Schema, RoundTripAndForms) {
  TableSchema s;
  // The quote inside the name has to be escaped on writing and restored on reading for the round
  // trip to hold.
  s.collection = "pe\"ople";
  s.fields.push_back({"_key", FieldType::Text, true, false, false, true, std::nullopt});
  s.fields.push_back({"id", FieldType::Text, false, false, false, false,
                      std::make_pair(std::string("6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
                                     std::string("name\u00e9"))});
  s.fields.push_back({"created_at", FieldType::Timestamptz, false, true, true, false, std::nullopt});
  s.fields.push_back({"emb", FieldType::Vector, false, false, false, false, std::nullopt});
  s.indexes.declare(IndexMethod::Hnsw, std::vector<std::string>{"emb"});
  s.indexes.declare(IndexMethod::Search, std::vector<std::string>{"title", "body"});
  s.indexes.set_build_version(IndexMethod::Gin, "body", 2);
  // 4294967295 is the largest 32-bit unsigned value and must survive the trip; ReaderErrors shows
  // that 4294967296, one more, is refused.
  s.indexes.set_build_version(IndexMethod::Btree, "age", 4294967295u);
  s.indexes.hnsw_params["emb"] = HnswParams{8, 100, 64};

  const std::string text = s.to_json();
  // The four closing braces end the parameters of emb, the hnsw_params map, the hint and the
  // schema. This pins hnsw_params as the last key of indexes and indexes as the last key of the
  // schema.
  EXPECT_TRUE(text.ends_with(R"("hnsw_params":{"emb":{"m":8,"ef_construction":100,"ef_search":64}}}})")) << text;
  // The searched text stops before the accented letter, so this check does not fix whether that
  // letter is written raw or escaped. The comparison with s below proves that it comes back
  // intact.
  EXPECT_NE(text.find(R"("default_uuid5":["6ba7b810-9dad-11d1-80b4-00c04fd430c8","name)"),
            std::string::npos);
  EXPECT_NE(text.find(
                R"("spatial":[],"vector":["emb"],"search":[["title","body"]],"build_versions":{)"),
            std::string::npos);
  EXPECT_EQ(TableSchema::from_json(text), s);
  // White space around the document is accepted; other text after it is refused, as the case
  // ending in "} x" in ReaderErrors shows.
  EXPECT_EQ(TableSchema::from_json(" " + text + "\n"), s);
  // Changing the copy must not reach s. If clone shared its fields or maps, s would no longer
  // equal the text taken before the change.
  TableSchema copy = s.clone();
  copy.fields[0].name = "changed";
  copy.indexes.build_versions.clear();
  EXPECT_EQ(TableSchema::from_json(text), s);

  // Positional forms read like the object forms.
  EXPECT_EQ(TableSchema::from_json(
                std::string(R"(["t",[["a","Real",false,false,false]],)") + kDefaultHint + "]"),
            (TableSchema{"t", {plain("a", FieldType::Real)}, IndexHint()}));
  // The array above stopped after the five required elements. This one gives all seven, with the
  // default_uuid5 pair as a nested array of two.
  EXPECT_EQ(read_as<FieldDef>(R"(["a","Geo",false,false,false,true,["n","x"]])"),
            (FieldDef{"a", FieldType::Geo, false, false, false, true, std::make_pair("n", "x")}));
  // An array is read by position: hash, range, fulltext, bm25, spatial, vector, search,
  // build_versions, hnsw_params. The first five are required and the tail may be cut short. Here
  // "r" lands in range, {"k":1} in build_versions, and hnsw_params stays empty.
  IndexHint h8 = read_as<IndexHint>(R"([[],["r"],[],[],[],["v"],[["s"]],{"k":1}])");
  EXPECT_EQ(h8.range, std::vector<std::string>{"r"});
  EXPECT_EQ(h8.build_versions.at("k"), 1u);
  // A list given as empty stays empty: _key, which a default hint puts in hash, is not added back
  // on reading.
  EXPECT_TRUE(read_as<IndexHint>(R"([[],[],[],[],[]])").hash.empty());
  // Parameters not written read as their defaults.
  EXPECT_EQ(read_as<IndexHint>(R"([[],[],[],[],[],["v"],[],{},{"v":{"m":4}}])").hnsw_params.at("v"),
            (HnswParams{4, 200, 40}));
  // Undeclaring the field drops its parameters.
  s.indexes.undeclare(IndexMethod::Hnsw, "emb");
  // The parameters live in a map of their own, keyed by field name, so undeclare has to clear both
  // the vector list and this map. text was taken earlier and still describes the schema as first
  // built.
  EXPECT_TRUE(s.indexes.hnsw_params.empty());

  // Unknown members are passed over, whatever they hold; {"Real":null} is a type.
  EXPECT_EQ(TableSchema::from_json(
                R"({"x":{"y":[1,{"z":null}]},"collection":"t","fields":[{"name":"a","ty":{"Real":null},"is_primary_key":false,"is_timestamptz":false,"default_now":false,"extra":[[]]}],"indexes":{"hash":[],"q":1,"range":[],"fulltext":[],"bm25":[],"spatial":[]}})"),
            (TableSchema{"t", {plain("a", FieldType::Real)}, read_as<IndexHint>(R"([[],[],[],[],[]])")}));

  // A repeated key inside build_versions keeps the later value.
  EXPECT_EQ(read_as<IndexHint>(
                R"({"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],"build_versions":{"gin:a":1,"gin:a":2}})")
                .build_versions.at("gin:a"),
            2u);

  // The snapshot's "schemas": null or an array.
  json::RawDocument none = json::RawDocument::parse("null");
  EXPECT_TRUE(read_schemas(none.root()).empty());
  // The same schema twice gives two entries: the reader does not merge schemas by collection name.
  json::RawDocument two = json::RawDocument::parse("[" + text + "," + text + "]");
  EXPECT_EQ(read_schemas(two.root()).size(), 2u);
}

TEST(Schema, ReaderErrors) {
  const std::string hint_tail = R"("indexes":{"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[]})";
  struct Case {
    // Picks the reader in the loop below: "hint", "field" or "schema".
    std::string what;  // which record
    std::string text;
    std::string message;
  };
  const std::string kTypes =
      "one of `Text`, `Integer`, `Real`, `Timestamptz`, `Geo`, `Vector`, `Json`";
  // Errors come as the text is read. {"name":7} fails on the type of its value before the absent
  // keys are noticed. Of several absent keys the first in record order is named: the second text
  // lacks range and spatial, and the error says range. A short array gives "invalid length" with
  // the count found, a long one "trailing characters". A repeated record key is refused even with
  // an equal value, though a repeat inside the build_versions map is accepted. An empty message
  // leaves the wording open.
  const std::vector<Case> cases = {
      {"hint", R"({"hash":[],"range":[],"fulltext":[],"bm25":[]})", "missing field `spatial`"},
      {"hint", R"({"hash":[],"fulltext":[],"bm25":[]})", "missing field `range`"},
      {"hint", R"({"hash":["a"],"hash":["a"],"range":[],"fulltext":[],"bm25":[],"spatial":[]})",
       "duplicate field `hash`"},
      {"hint", R"({"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],"vector":[],"vector":[]})",
       "duplicate field `vector`"},
      {"hint", R"([[],[],[],[],[],[],[],{},{},[]])", "trailing characters"},
      {"hint", R"([[],[],[],[]])", "invalid length 4, expected struct IndexHint with 9 elements"},
      {"hint", R"({"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],"build_versions":{"a":-1}})", ""},
      {"hint", R"({"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],"build_versions":{"a":1.5}})", ""},
      {"hint", R"({"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],"build_versions":{"a":4294967296}})", ""},
      {"hint", R"({"hash":[1],"range":[],"fulltext":[],"bm25":[],"spatial":[]})", "invalid type: integer `1`"},
      {"hint", R"({"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],"search":["a"]})", "invalid type: string \"a\""},
      {"hint", "null", "invalid type: null, expected struct IndexHint"},
      {"field", R"(["a","Text",false,false])", "invalid length 4, expected struct FieldDef with 7 elements"},
      {"field", R"(["a","Text",false,false,false,false,null,1])", "trailing characters"},
      {"field", R"({"name":"a","ty":"text","is_primary_key":false,"is_timestamptz":false,"default_now":false})",
       "unknown variant `text`, expected " + kTypes},
      {"field", R"({"name":"a","ty":{"Real":{}},"is_primary_key":false,"is_timestamptz":false,"default_now":false})", ""},
      {"field", R"({"name":"a","ty":{"Real":1},"is_primary_key":false,"is_timestamptz":false,"default_now":false})", ""},
      {"field", R"({"name":"a","ty":5,"is_primary_key":false,"is_timestamptz":false,"default_now":false})", ""},
      {"field", R"({"name":"a","ty":"Text","is_primary_key":null,"is_timestamptz":false,"default_now":false})",
       "invalid type: null, expected a boolean"},
      {"field", R"({"name":"a","ty":"Text","is_primary_key":0,"is_timestamptz":false,"default_now":false})", "invalid type: integer `0`"},
      {"field", R"({"name":"a","ty":"Text","is_primary_key":"true","is_timestamptz":false,"default_now":false})", "invalid type: string"},
      {"field", R"({"name":"a","ty":"Text","is_primary_key":false,"is_timestamptz":false})", "missing field `default_now`"},
      {"field", R"({"name":"a","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false,"default_uuid5":["n"]})",
       "invalid length 1, expected a tuple of size 2"},
      {"field", R"({"name":"a","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false,"default_uuid5":["n","x","y"]})",
       "trailing characters"},
      {"field", R"({"name":"a","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false,"default_uuid4":true,"default_uuid4":true})",
       "duplicate field `default_uuid4`"},
      {"field", R"({"name":7})", "invalid type: integer `7`, expected a string"},
      {"schema", "\"t\"", "invalid type: string \"t\", expected struct TableSchema"},
      {"schema", "5", "invalid type: integer `5`, expected struct TableSchema"},
      {"schema", R"({"collection":"t","fields":[]})", "missing field `indexes`"},
      {"schema", R"(["t",[]])", "invalid length 2, expected struct TableSchema with 3 elements"},
      {"schema", R"({"collection":"t","fields":[],)" + hint_tail + "} x", "trailing characters"},
      {"schema", R"({"collection":"t","collection":"u","fields":[],)" + hint_tail + "}", "duplicate field `collection`"},
  };
  for (const Case& c : cases) {
    // Stays empty if what matches none of the three names. Calling an empty std::function throws
    // std::bad_function_call, which expect_read_error does not catch, so a misspelt case fails
    // instead of passing unread.
    std::function<void()> read;
    if (c.what == "hint") read = [&] { read_as<IndexHint>(c.text); };
    if (c.what == "field") read = [&] { read_as<FieldDef>(c.text); };
    if (c.what == "schema") read = [&] { TableSchema::from_json(c.text); };
    expect_read_error(read, c.message, c.text);
  }
}

TEST(Schema, MethodToList) {
  IndexHint h;
  const std::vector<std::string> body{"body"};
  // Gin and Gist share the fulltext list. Declaring body under both leaves one entry, and
  // undeclaring it under Gist also removes what Gin declared.
  h.declare(IndexMethod::Gin, body);
  h.declare(IndexMethod::Gist, body);
  EXPECT_EQ(h.fulltext, body);
  h.undeclare(IndexMethod::Gist, "body");
  EXPECT_TRUE(h.fulltext.empty());

  h.declare(IndexMethod::Btree, std::vector<std::string>{"a", "b", "a"});
  h.declare(IndexMethod::Btree, std::vector<std::string>{"b", "c"});
  // The first call adds a and b and drops its second a; the next finds b present and appends c.
  // First-seen order is kept.
  EXPECT_EQ(h.range, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(h.declares(IndexMethod::Btree, "c"));
  h.undeclare(IndexMethod::Btree, "b");
  EXPECT_EQ(h.range, (std::vector<std::string>{"a", "c"}));
  h.declare(IndexMethod::Hash, std::vector<std::string>{"_key"});
  // A default hint already lists _key under hash, so declaring it again adds nothing.
  EXPECT_EQ(h.hash, std::vector<std::string>{"_key"});

  h.declare(IndexMethod::Search, std::vector<std::string>{"title", "body"});
  h.declare(IndexMethod::Search, std::vector<std::string>{"title", "body"});
  h.declare(IndexMethod::Search, std::vector<std::string>{"body", "title"});
  h.declare(IndexMethod::Search, std::vector<std::string>{"summary"});
  // Search holds whole field lists, not single names. The exact repeat of title, body is dropped,
  // body, title counts as a different list, and summary makes the third.
  EXPECT_EQ(h.search.size(), 3u);
  EXPECT_TRUE(h.declares(IndexMethod::Search, "title"));
  // Removing one field drops each list that contains it. Both lists with title go, and body goes
  // with them; only summary is left.
  h.undeclare(IndexMethod::Search, "title");
  EXPECT_EQ(h.search, (std::vector<std::vector<std::string>>{{"summary"}}));

  // Empty vector/search/map are left out; a build version brings its map in.
  IndexHint g;
  g.declare(IndexMethod::Gin, body);
  EXPECT_EQ(text_of(g), R"({"hash":["_key"],"range":[],"fulltext":["body"],"bm25":[],"spatial":[]})");
  // The map key is the method's text, a colon and the field: gin:body. Setting it twice leaves one
  // entry with the value 2.
  g.set_build_version(IndexMethod::Gin, "body", 2);
  g.set_build_version(IndexMethod::Gin, "body", 2);
  EXPECT_EQ(text_of(g),
            R"({"hash":["_key"],"range":[],"fulltext":["body"],"bm25":[],"spatial":[],"build_versions":{"gin:body":2}})");
}

TEST(AlterTable, WriteAndReadEveryVariant) {
  struct Case {
    AlterTableOp op;
    std::string text;
    // The same operation as an array, the op name first and then its values in order. Empty when
    // the case has no array form to check.
    std::string array_text;
  };
  // The array for alter_column_type gives its type as {"Real":{}}. The FieldDef reader refuses
  // that same shape in ReaderErrors, so the two readers differ in what they allow inside a type
  // object.
  const std::vector<Case> cases = {
      {{AlterTableOp::DropColumn{"email", true}},
       R"({"op":"drop_column","name":"email","if_exists":true})",
       R"(["drop_column","email",true])"},
      {{AlterTableOp::DropColumn{"email", false}},
       R"({"op":"drop_column","name":"email","if_exists":false})", ""},
      {{AlterTableOp::RenameColumn{"title", "name"}},
       R"({"op":"rename_column","old_name":"title","new_name":"name"})",
       R"(["rename_column","title","name"])"},
      {{AlterTableOp::RenameTable{"people"}}, R"({"op":"rename_table","new_name":"people"})",
       R"(["rename_table","people"])"},
      {{AlterTableOp::AlterColumnType{"score", FieldType::Real}},
       R"({"op":"alter_column_type","name":"score","ty":"Real"})",
       R"(["alter_column_type","score",{"Real":{}}])"},
      {{AlterTableOp::AddColumn{plain("score", FieldType::Real)}},
       R"({"op":"add_column","def":{"name":"score","ty":"Real","is_primary_key":false,"is_timestamptz":false,"default_now":false,"default_uuid4":false,"default_uuid5":null}})",
       R"(["add_column",["score","Real",false,false,false]])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.op.to_json(), c.text);
    EXPECT_EQ(AlterTableOp::from_json(c.text), c.op) << c.text;
    if (!c.array_text.empty()) {
      EXPECT_EQ(AlterTableOp::from_json(c.array_text), c.op) << c.array_text;
    }
  }
}

TEST(AlterTable, ReaderShapes) {
  const AlterTableOp drop{AlterTableOp::DropColumn{"email", false}};
  // op need not be the first key, so the reader cannot pick the operation from the start of the
  // object.
  EXPECT_EQ(AlterTableOp::from_json(R"({"name":"email","op":"drop_column","if_exists":false})"), drop);
  EXPECT_EQ(AlterTableOp::from_json(
                R"( { "op" : "drop_column" , "if_exists":false,"name":"email","note":1,"new_name":"x"} )"),
            drop);
  const AlterTableOp rename{AlterTableOp::RenameTable{"people"}};
  // A member that belongs to another operation, here old_name, is passed over like an unknown one
  // and does not change which operation is read.
  EXPECT_EQ(AlterTableOp::from_json(R"({"op":"rename_table","new_name":"people","old_name":"x"})"),
            rename);
  const AlterTableOp retype{AlterTableOp::AlterColumnType{"score", FieldType::Real}};
  EXPECT_EQ(AlterTableOp::from_json(R"({"op":"alter_column_type","name":"score","ty":{"Real":null}})"),
            retype);
  // The nested def follows FieldDef's own rules: five keys are enough and the two defaults are
  // filled in.
  EXPECT_EQ(AlterTableOp::from_json(
                R"({"op":"add_column","def":{"name":"score","ty":"Real","is_primary_key":false,"is_timestamptz":false,"default_now":false}})"),
            (AlterTableOp{AlterTableOp::AddColumn{plain("score", FieldType::Real)}}));

  // if_exists has no default, so leaving it out is an error. Operation names match by exact case,
  // repeated keys are refused, and arrays must have exactly the right length. The last two texts
  // fail after or at the end of the object: one has a second document behind it, the other is
  // never closed.
  const std::vector<std::string> bad = {
      R"({"op":"drop_column","name":"email"})",
      R"({"op":"Drop_column","name":"email","if_exists":false})",
      R"({"op":"drop","name":"email","if_exists":false})",
      R"({"op":1,"name":"email","if_exists":false})",
      R"({"name":"email","if_exists":false})",
      R"({"op":"drop_column","op":"drop_column","name":"email","if_exists":false})",
      R"({"op":"drop_column","name":"email","name":"email","if_exists":false})",
      R"({"op":"drop_column","name":"email","if_exists":"yes"})",
      R"({"op":"drop_column","name":5,"if_exists":false})",
      R"({"op":"alter_column_type","name":"score","ty":"REAL"})",
      R"({"op":"alter_column_type","name":"score","ty":{"Real":1}})",
      R"({"op":"add_column","def":{"name":"score","ty":"Real"}})",
      R"(["rename_table"])",
      R"(["rename_table","people","x"])",
      R"([])",
      R"([1,"people"])",
      R"("rename_table")",
      "null",
      "true",
      "3",
      R"({"op":"rename_table","new_name":"people"} {})",
      R"({"op":"rename_table","new_name":"people")",
  };
  for (const std::string& text : bad) {
    // The message is empty, so what is checked is that reading fails with a JsonError and that the
    // error carries a position.
    expect_read_error([&] { AlterTableOp::from_json(text); }, "", text);
  }
}

}  // namespace
}  // namespace morvane::schema
