/*
 * Pins the stored binary format byte for byte as well as by round trip, so a change to the layout
 * fails here even when writer and reader still agree with each other. Member names are written as
 * ids from a FieldTable, which grows during encoding and must give the same ids when the bytes are
 * read back. A record is a kind byte, a four-byte crc32 of the body, then one encoded value. Tests
 * that need a reader to get past the checksum build that header by hand around a chosen body. The
 * table has its own checksummed frame and is saved in three copies.
 */
#include "storage/mvbin.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include "common/crc.h"
#include "common/file.h"
#include "storage/zstd_util.h"
#include "storage_test_util.h"

namespace morvane::storage::mvbin {
namespace {

using testutil::hex;
using testutil::unhex;

// Gives the bytes of a bare value, without the record header. Encoding an object adds its new
// names to `t`, so the order of calls on one table decides which ids later expectations see.
std::string enc(const json::Value& v, FieldTable& t, bool compress = false) {
  std::string out;
  enc_value(v, t, compress, out);
  return out;
}

// On success the value must also end exactly at the last byte, so leftover input fails the calling
// test. A refusal comes back as nullopt without a failure, which lets callers expect it.
std::optional<json::Value> dec_all(std::string_view bytes, const FieldTable& t) {
  size_t pos = 0;
  auto v = dec_value(bytes, pos, t);
  if (v) {
    EXPECT_EQ(pos, bytes.size());
  }
  return v;
}

TEST(MvbinTest, ValueBytes) {
  struct Case {
    json::Value value;
    const char* bytes;
  };
  // Tag 03 holds signed integers in zigzag form, so small negatives stay short: n >= 0 becomes 2n
  // and n < 0 becomes -2n-1, giving 02 for 1 and 01 for -1. The largest int64 becomes 2^64-2,
  // which is fe, eight ff bytes and 01. From 2^63 up a value no longer fits int64 and moves to tag
  // 05, where it is written without zigzag. Doubles are eight little-endian bytes under tag 04,
  // which keeps 1.0 apart from 1 and preserves the sign of -0.0.
  const Case cases[] = {
      {json::Value(nullptr), "00"},
      {json::Value(false), "01"},
      {json::Value(true), "02"},
      {json::Value(0), "03 00"},
      {json::Value(1), "03 02"},
      {json::Value(-1), "03 01"},
      {json::Value(std::numeric_limits<int64_t>::min()), "03 ff ff ff ff ff ff ff ff ff 01"},
      {json::Value(uint64_t{9223372036854775807ull}), "03 fe ff ff ff ff ff ff ff ff 01"},
      {json::Value(uint64_t{9223372036854775808ull}), "05 80 80 80 80 80 80 80 80 80 01"},
      {json::Value(std::numeric_limits<uint64_t>::max()), "05 ff ff ff ff ff ff ff ff ff 01"},
      {json::Value(1.0), "04 00 00 00 00 00 00 f0 3f"},
      {json::Value(-0.0), "04 00 00 00 00 00 00 00 80"},
      {json::Value("ab"), "06 02 61 62"},
      {json::Value(json::Array{json::Value(1), json::Value("")}), "07 02 03 02 06 00"},
  };
  for (const auto& c : cases) {
    FieldTable t;
    const std::string bytes = enc(c.value, t);
    // Passing the expected text through unhex and hex gives both sides the same spacing and letter
    // case.
    EXPECT_EQ(hex(bytes), hex(unhex(c.bytes))) << json::to_string(c.value);
    auto back = dec_all(bytes, t);
    ASSERT_TRUE(back.has_value()) << c.bytes;
    // The kind is compared separately from the text, so a number that returns as another kind is
    // caught even if both print alike.
    EXPECT_EQ(back->kind(), c.value.kind()) << c.bytes;
    EXPECT_EQ(json::to_string(*back), json::to_string(c.value));
  }
}

TEST(MvbinTest, ObjectKeysTakeIdsInKeyOrder) {
  FieldTable t;
  json::Value v = json::parse(R"({"b":true,"a":null})");
  // Reads as object, two members, id 0 with null, id 1 with true. The input names "b" first, yet
  // "a" gets id 0, because ids are handed out in sorted key order.
  EXPECT_EQ(hex(enc(v, t)), "08 02 00 00 01 02");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.names()[0], "a");
  EXPECT_EQ(t.names()[1], "b");
  // Ids are stable: a later object reuses them and only appends new names.
  json::Value w = json::parse(R"({"c":1,"b":2})");
  // "b" keeps id 1 and comes first with 03 04, the zigzag form of 2. "c" takes the next free id,
  // 2, with 03 02 for 1.
  EXPECT_EQ(hex(enc(w, t)), "08 02 01 03 04 02 03 02");
  EXPECT_EQ(t.names()[2], "c");
}

TEST(MvbinTest, RecordRoundTripKeepsNumberKinds) {
  const char* text =
      R"({"a":[1,-2,1.0,2.5e-7,18446744073709551615,null,true,"x\u0000y"],"nested":{"k":{"z":[]}},"s":"héllo"})";
  json::Value v = json::parse(text);
  FieldTable t;
  std::string rec = encode(v, t, false);
  ASSERT_EQ(static_cast<uint8_t>(rec[0]), 0x02);
  // The checksum sits in bytes 1 to 4 and covers what follows it, from offset 5. The kind byte is
  // outside it, which is why that byte has its own check.
  uint32_t crc;
  std::memcpy(&crc, rec.data() + 1, 4);
  EXPECT_EQ(crc, crc32(std::string_view(rec).substr(5)));
  auto back = decode_record(rec, t);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(json::to_string(*back), json::to_string(v));
  EXPECT_EQ(*back, v);
}

// encode_known of a parsed value, and encode_text_known of its text, which
// must give the same bytes without the tree.
TEST(MvbinTest, EncodeKnownGivesEncodesBytesOrRefusesUnknownNames) {
  // The table knows "n", "b" and "a" (in that id order, not key order) and
  // "f000" to "f149", enough for an object whose count takes two bytes.
  FieldTable base;
  for (const char* name : {"n", "b", "a"}) base.intern(name);
  std::string wide_object = "{";
  // Counting down makes id order the reverse of key order: f149 gets id 3 and f000 gets id 152.
  // The object text lists its members in the same descending order, so an encoder that kept either
  // text order or id order would give wrong bytes. Its count of 150 is written as 96 01.
  for (int i = 149; i >= 0; --i) {
    char name[8];
    std::snprintf(name, sizeof name, "f%03d", i);
    base.intern(name);
    wide_object += std::string(i == 149 ? "" : ",") + "\"" + name + "\":" + std::to_string(i);
  }
  wide_object += "}";
  std::string long_array = "[";
  for (int i = 0; i < 300; ++i) long_array += std::string(i ? "," : "") + "{\"a\":[" + std::to_string(i) + "]}";
  long_array += "]";
  enum class Text : uint8_t { kSame, kUnknownName, kWideInteger };
  struct Case {
    std::string text;
    // What encode_known must return for the parsed value.
    bool known;
    // What encode_text_known must return for the raw text, which can differ from `known`. In
    // {"a":{"zz":1},"a":2} the parsed tree has already dropped the first "a", so its names are all
    // known, while the text encoder still meets "zz". Integers beyond 64 bits and a bare -0 are
    // likewise encoded from the tree but declined from the text.
    Text text_outcome = Text::kSame;
  };
  // Longer than the 64 bytes at which strings become candidates for compression, so the two passes
  // over `compress` take different paths through the string writer.
  const std::string long_string = "\"" + std::string(200, 'x') + "\"";
  const Case cases[] = {
      {R"({})", true},
      {R"([])", true},
      {R"({"a":)" + long_string + "}", true},
      {R"({"a":{"q":)" + long_string + "}}", false, Text::kUnknownName},
      {R"({"a":1,"b":[true,null,-2.5,"x"]})", true},
      {R"({"n":{"a":{"b":18446744073709551615}}})", true},
      {R"([{"b":1},[],"s"])", true},
      {R"("just a string")", true},
      {R"(  { "b" : [ 1 , 2 ] ,
            "a" : { } }  )", true},
      // Members out of order, and repeated keys: the last one counts.
      {R"({"n":1,"b":{"n":2,"a":3},"a":[{"b":4,"n":5}]})", true},
      {R"({"a":1,"b":2,"a":{"n":[3]},"b":null})", true},
      {R"({"a":{"zz":1},"a":2})", true, Text::kUnknownName},
      {R"({"\u0061":"\u00e9\ud83d\ude00\n\"\\\/","b":"caf\u00e9 日本 😀"})", true},
      // Numbers of every kind.
      {R"([0,1,-1,9223372036854775807,9223372036854775808,-9223372036854775808,18446744073709551615])", true},
      // The reader gives the integer 0 for "-0": the text keeps it.
      {R"({"a":[1,-0]})", true, Text::kWideInteger},
      {R"({"a":"-0","b":-0.0,"n":-0e0})", true},
      {R"([0.0,-0.0,1.5,-2.25e-3,1e2,1E+2,5e-324,1.7976931348623157e308,1e-400,123456789012345678901234.5])", true},
      {R"({"a":18446744073709551616})", true, Text::kWideInteger},
      {R"([-9223372036854775809])", true, Text::kWideInteger},
      {R"({"a":"1234567890123456789012345","b":[1e25,-12345678901234567890.0]})", true},
      {wide_object, true},
      {long_array, true},
      {R"({"a":1,"z":2})", false, Text::kUnknownName},
      {R"({"a":[{"b":{"deep":0}}]})", false, Text::kUnknownName},
      {R"([1,{"new":null}])", false, Text::kUnknownName},
      {R"({"zz":{}})", false, Text::kUnknownName},
  };
  for (const bool compress : {false, true}) {
    // One memo for every case: it meets the same keys in many orders.
    TextEncodeMemo memo;
    for (const auto& c : cases) {
      const FieldTable& t = base;
      const json::Value v = json::parse(c.text);
      // Starting from a non-empty buffer shows two things at once: encoders append rather than
      // overwrite, and a refusal leaves the buffer as it was, with no half-written value behind.
      std::string out = "prefix";
      const bool done = encode_known(v, t, compress, out);
      EXPECT_EQ(done, c.known) << c.text;
      EXPECT_EQ(t.size(), base.size()) << c.text;
      // encode may add names, so it works on a copy. `base` has to keep its ids for the later
      // cases and for the memo, which is used with this one table throughout the pass.
      FieldTable grown = t;
      const std::string expected = encode(v, grown, compress);
      if (c.known) {
        EXPECT_EQ(hex(out), hex("prefix" + expected)) << c.text;
        EXPECT_EQ(grown.size(), base.size()) << c.text;
      } else {
        EXPECT_EQ(out, "prefix") << c.text;
        // Once the names are in, the record is the one encode gave.
        std::string again;
        ASSERT_TRUE(encode_known(v, grown, compress, again)) << c.text;
        EXPECT_EQ(hex(again), hex(expected)) << c.text;
      }
      // Twice: the second time finds the ids and the member order it worked
      // out the first time.
      for (int round = 0; round < 2; ++round) {
        std::string from_text = "prefix";
        const TextEncoding r = encode_text_known(c.text, t, compress, from_text, memo);
        switch (c.text_outcome) {
          case Text::kSame:
            EXPECT_EQ(r, TextEncoding::kDone) << c.text;
            EXPECT_EQ(hex(from_text), hex("prefix" + expected)) << c.text;
            break;
          case Text::kUnknownName:
            EXPECT_EQ(r, TextEncoding::kUnknownName) << c.text;
            EXPECT_EQ(from_text, "prefix") << c.text;
            break;
          case Text::kWideInteger:
            EXPECT_EQ(r, TextEncoding::kWideInteger) << c.text;
            EXPECT_EQ(from_text, "prefix") << c.text;
            break;
        }
      }
    }
  }
  // A text that is not JSON fails as the reader fails, leaving `out` alone.
  for (const char* bad : {"", "{", R"({"a":1,})", R"({"a" 1})", "[1 2]", R"("\ud800")", "01", "{\"a\":\"\x01\"}",
                          "\"\xff\"", "1e999", "[1]x"}) {
    std::string out = "prefix";
    TextEncodeMemo memo;
    EXPECT_THROW(encode_text_known(bad, base, false, out, memo), JsonError) << bad;
    EXPECT_EQ(out, "prefix") << bad;
  }
}

TEST(MvbinTest, RecordAsText) {
  FieldTable t;
  const char* texts[] = {
      R"({"a":[1,-2,1.0,2.5e-7,1e300,-0.0,18446744073709551615,-9223372036854775808],"b":"q\"\\\n\u0001é"})",
      R"([{"z":{}},{"y":[]},"",null,true,false])",
      R"("plain")",
      R"(12)",
  };
  for (const char* text : texts) {
    const json::Value v = json::parse(text);
    for (bool compress : {false, true}) {
      const std::string rec = encode(v, t, compress);
      EXPECT_EQ(decode_record_text(rec, t), json::to_string(v)) << text;
    }
  }
  const std::string long_string = "\"" + std::string(500, 'w') + "\"";
  EXPECT_EQ(decode_record_text(encode(json::parse(long_string), t, true), t), long_string);

  // Members out of key order, and a key twice, as only a foreign writer
  // would store them: sorted, the later value kept.
  FieldTable ab;
  ab.intern("a");
  ab.intern("b");
  // Wraps a body in a valid header, so whatever the reader then does is decided by the body and
  // not by a checksum mismatch.
  auto record = [](const std::string& body) {
    std::string r(kRecordHeader, '\0');
    r[0] = static_cast<char>(kRecordKind);
    const uint32_t c = crc32(body);
    std::memcpy(r.data() + 1, &c, 4);
    return r + body;
  };
  // The body stores id 1 ("b") with 1 before id 0 ("a") with 2, and the text must come out with
  // "a" first. The next body stores "a" as 1, "b" as null, then "a" again as 3, and the later
  // value wins. The last one puts the unassigned tag 09 inside an object in an array, so the whole
  // text is refused and no partial output is returned.
  EXPECT_EQ(decode_record_text(record(unhex("08 02 01 03 02 00 03 04")), ab), R"({"a":2,"b":1})");
  EXPECT_EQ(decode_record_text(record(unhex("08 03 00 03 02 01 00 00 03 06")), ab), R"({"a":3,"b":null})");
  EXPECT_EQ(decode_record_text(record(unhex("07 01 08 01 00 09")), ab), std::nullopt);
}

TEST(MvbinTest, CompressedStrings) {
  FieldTable t;
  // 63 and 64 bytes lie on either side of the length at which compression is first tried. Both
  // strings are equally repetitive, so length alone explains the change from tag 6 to tag 11.
  const std::string s63(63, 'a');
  EXPECT_EQ(static_cast<uint8_t>(enc(json::Value(s63), t, true)[0]), 6);
  const std::string s64(64, 'a');
  const std::string c64 = enc(json::Value(s64), t, true);
  EXPECT_EQ(static_cast<uint8_t>(c64[0]), 11);
  auto back = dec_all(c64, t);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->as_string(), s64);
  // Without the option, or when compression does not gain, tag 6.
  EXPECT_EQ(static_cast<uint8_t>(enc(json::Value(s64), t, false)[0]), 6);
  // A fixed-seed generator spreads 100 characters over 90 printable ones. With so little
  // repetition a frame would not be shorter than the text, so the string stays plain although it
  // is long enough to try.
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 100; ++i) {
    x = x * 1103515245 + 12345;
    noise.push_back(static_cast<char>('!' + (x >> 16) % 90));
  }
  EXPECT_EQ(static_cast<uint8_t>(enc(json::Value(noise), t, true)[0]), 6);
}

// A string that compresses more than 64-fold is written plain, and a zstd
// string claiming more than 64 times its frame is refused: a small record
// can never make the reader hold much more than its own size.
TEST(MvbinTest, CompressedStringExpansionIsBounded) {
  FieldTable t;
  const std::string run(100000, 'a');
  // To stay within 64-fold, 100000 bytes would need a frame of at least 1563 bytes, and a run of
  // one letter compresses to far less.
  const std::string plain = enc(json::Value(run), t, true);
  EXPECT_EQ(static_cast<uint8_t>(plain[0]), 6);
  std::string frame;
  ASSERT_TRUE(zstd_compress_append(run, frame));
  // Layout of a compressed string: tag 0b, the length of the text, the length of the frame, then
  // the frame. Both lengths here are true and the frame is intact, so only the expansion limit can
  // cause the refusal.
  std::string bomb(1, '\x0b');
  put_uv(bomb, run.size());
  put_uv(bomb, frame.size());
  bomb += frame;
  EXPECT_FALSE(dec_all(bomb, t).has_value());
  std::string text;
  // Four letters carry about two bits each, so the text compresses, but only to around a quarter
  // of its size. The assertion below confirms the ratio is within the limit before acceptance is
  // tested.
  uint32_t x = 7;
  for (int i = 0; i < 3000; ++i) {
    x = x * 1103515245 + 12345;
    text.push_back(static_cast<char>('a' + (x >> 16) % 4));
  }
  std::string ok_frame;
  ASSERT_TRUE(zstd_compress_append(text, ok_frame));
  ASSERT_LE(text.size(), 64 * ok_frame.size());
  std::string ok(1, '\x0b');
  put_uv(ok, text.size());
  put_uv(ok, ok_frame.size());
  ok += ok_frame;
  auto back = dec_all(ok, t);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->as_string(), text);
}

TEST(MvbinTest, DecodeRefusals) {
  FieldTable one;
  one.intern("a");
  std::string zstd_big;
  ASSERT_TRUE(zstd_compress_append(std::string(100, 'q'), zstd_big));
  std::string nested_deep;
  // Each pair opens an array of one element and the final zero byte is a null, so the bytes are
  // well formed and 1000 levels deep. Depth is the only ground for refusing them.
  for (int i = 0; i < 1000; ++i) nested_deep += "\x07\x01";
  nested_deep += '\0';
  // A null `table` selects the empty table. The huge counts exceed what the remaining bytes could
  // hold, as an element takes at least one byte. The overflowing string length is 2^64-1, which
  // would wrap round if added to the position. The case that inflates past its stated length
  // claims 16 bytes for a frame holding 100, and writes the frame size as a single byte, which
  // works only below 128.
  const struct {
    const char* what;
    std::string bytes;
    const FieldTable* table;
  } cases[] = {
      {"empty", "", &one},
      {"NaN", unhex("04 00 00 00 00 00 00 f8 7f"), &one},
      {"infinity", unhex("04 00 00 00 00 00 00 f0 7f"), &one},
      {"short float", unhex("04 00 00 00"), &one},
      {"tag 9", unhex("09"), &one},
      {"tag 10", unhex("0a"), &one},
      {"tag 12", unhex("0c"), &one},
      {"tag 255", unhex("ff"), &one},
      {"uv runs out", unhex("03 80"), &one},
      {"eleven-byte uv", unhex("03 80 80 80 80 80 80 80 80 80 80 01"), &one},
      {"tenth byte high bit", unhex("03 80 80 80 80 80 80 80 80 80 81"), &one},
      {"string past end", unhex("06 05 61 62"), &one},
      {"string length overflow", unhex("06 ff ff ff ff ff ff ff ff ff 01"), &one},
      {"invalid utf-8", unhex("06 02 c3 28"), &one},
      {"field id not in table", unhex("08 01 01 00"), &one},
      {"object with empty table", unhex("08 01 00 00"), nullptr},
      {"huge array count", unhex("07 ff ff ff ff ff ff ff ff 7f 00"), &one},
      {"huge object count", unhex("08 ff ff ff ff 0f 00 00"), &one},
      {"array element missing", unhex("07 02 00"), &one},
      {"deep nesting", nested_deep, &one},
      {"zstd content over stated length", "\x0b\x10" + std::string(1, static_cast<char>(zstd_big.size())) + zstd_big,
       &one},
      {"zstd garbage", unhex("0b 04 03 01 02 03"), &one},
      {"zstd data past end", unhex("0b 04 09 01 02 03"), &one},
  };
  FieldTable empty;
  for (const auto& c : cases) {
    const FieldTable& t = c.table ? *c.table : empty;
    size_t pos = 0;
    EXPECT_FALSE(dec_value(c.bytes, pos, t).has_value()) << c.what;
    // A refusal leaves the position where it was, even when part of the value had already been
    // read.
    EXPECT_EQ(pos, 0u) << c.what;
  }
}

TEST(MvbinTest, UvEdges) {
  // The tenth byte contributes only bit 63; its bits 1..6 are ignored.
  size_t pos = 0;
  auto v = get_uv(unhex("ff ff ff ff ff ff ff ff ff 7f"), pos);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(pos, 10u);
  // 127 is the last one-byte value and 128 the first of two bytes. 2^35 is the first to need six
  // bytes and would be lost if the shifting were done in 32 bits.
  for (uint64_t x : {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{1} << 35, ~uint64_t{0}}) {
    std::string b;
    put_uv(b, x);
    pos = 0;
    EXPECT_EQ(get_uv(b, pos), x);
    EXPECT_EQ(pos, b.size());
  }
}

TEST(MvbinTest, SkipValue) {
  FieldTable t;
  json::Value v = json::parse(R"([{"a":[1,2,{"b":"cc"}],"d":1.5},"s",-7,18446744073709551615])");
  // The extra zero byte is a complete null value of its own. The skip must stop just before it,
  // which shows that it finds the end of the value by structure and not by running out of input.
  std::string b = enc(v, t, false) + std::string(1, '\0');
  size_t pos = 0;
  ASSERT_TRUE(skip_value(b, pos));
  EXPECT_EQ(pos, b.size() - 1);
  // Ids are not checked when skipping.
  pos = 0;
  EXPECT_TRUE(skip_value(unhex("08 01 63 00"), pos));
  for (const char* bad : {"", "09", "04 00", "06 03 61", "07 02 00", "0b 01 05 00"}) {
    pos = 0;
    EXPECT_FALSE(skip_value(unhex(bad), pos)) << bad;
  }
}

TEST(MvbinTest, RecordDecodesOnlyWithEveryIdNamed) {
  FieldTable t;
  const std::string rec = encode(json::parse(R"({"balance":100,"nested":[{"owner":"alice"}]})"), t, false);
  EXPECT_TRUE(record_decodes(rec, t));
  // A table missing the last name (as after losing every saved copy) cannot
  // name the nested member; an empty table names nothing.
  FieldTable shorter;
  // Writing the bound as i + 1 < size drops the last name and avoids the unsigned wrap that size -
  // 1 would give for an empty table.
  for (size_t i = 0; i + 1 < t.size(); ++i) shorter.intern(t.names()[i]);
  EXPECT_FALSE(record_decodes(rec, shorter));
  EXPECT_FALSE(record_decodes(rec, FieldTable()));
  std::string damaged = rec;
  // This turns the final "e" of "alice" into "d", which is still valid text, so only the checksum
  // reveals the damage.
  damaged.back() ^= 1;
  EXPECT_FALSE(record_decodes(damaged, t));
}

TEST(MvbinTest, GetField) {
  FieldTable t;
  json::Value v = json::parse(R"({"a":1,"b":{"c":[true]},"d":"x"})");
  std::string rec = encode(v, t, false);
  EXPECT_EQ(get_field(rec, "a", t), json::Value(1));
  EXPECT_EQ(json::to_string(*get_field(rec, "b", t)), R"({"c":[true]})");
  EXPECT_EQ(get_field(rec, "d", t), json::Value("x"));
  EXPECT_FALSE(get_field(rec, "c", t).has_value());  // nested only
  EXPECT_FALSE(get_field(rec, "zz", t).has_value());  // not in the table

  // A name in the table that this record lacks.
  t.intern("q");
  EXPECT_FALSE(get_field(rec, "q", t).has_value());

  std::string bad = rec;
  // The changed byte belongs to "d", yet reading "a" must fail too: the checksum is verified over
  // the whole body before a member is returned.
  bad.back() ^= 1;
  EXPECT_FALSE(get_field(bad, "a", t).has_value());
  EXPECT_FALSE(decode_record(bad, t).has_value());
  std::string arr = encode(json::parse("[1,2]"), t, false);
  EXPECT_FALSE(get_field(arr, "a", t).has_value());
  EXPECT_FALSE(get_field(rec.substr(0, 4), "a", t).has_value());
}

TEST(MvbinTest, FieldTableFrames) {
  FieldTable empty;
  // The checksum of a frame covers the bytes from offset 9 on. For an empty table that is just the
  // zero count.
  const std::string crc_of_zero = [] {
    const uint32_t c = crc32(std::string_view("\0", 1));
    std::string b(4, '\0');
    std::memcpy(b.data(), &c, 4);
    return b;
  }();
  EXPECT_EQ(empty.to_frame(), std::string("MVFT\x01", 5) + crc_of_zero + std::string(1, '\0'));
  EXPECT_EQ(empty.to_frame().size(), 10u);
  EXPECT_TRUE(FieldTable::from_frame(empty.to_frame()).has_value());

  FieldTable t;
  t.intern("alpha");
  t.intern("β");
  t.intern("");
  const std::string frame = t.to_frame();
  // Recomputes the checksum at offset 5 after an edit, so that parsing reaches the count and
  // names. Needs at least the nine header bytes: magic, version and checksum.
  auto with_crc = [](std::string f) {
    const uint32_t c = crc32(std::string_view(f).substr(9));
    std::memcpy(f.data() + 5, &c, 4);
    return f;
  };
  auto back = FieldTable::from_frame(frame);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->names(), t.names());
  EXPECT_EQ(back->id_of("β"), 1u);
  // Checksummed bytes after the last name are ignored.
  auto trailing = FieldTable::from_frame(with_crc(frame + "trailing"));
  ASSERT_TRUE(trailing.has_value());
  EXPECT_EQ(trailing->names(), t.names());
  std::string v2 = frame;
  // Magic and version lie outside the checksum, so these two frames still have a matching one and
  // must be refused on the header bytes themselves.
  v2[4] = 2;
  std::string flipped = frame;
  // Offset 9 is the count, 10 the length of "alpha" and 11 its first letter, so this changes "l"
  // to "L". The name stays valid UTF-8 and only the checksum can tell.
  flipped[12] ^= 0x20;
  std::string magic = frame;
  magic[0] = 'X';
  const std::string refused[] = {
      frame.substr(0, 8),
      v2,
      flipped,
      magic,
      with_crc(std::string("MVFT\x01", 5) + std::string(4, '\0') + unhex("ff ff ff ff 0f")),  // huge count
      with_crc(std::string("MVFT\x01", 5) + std::string(4, '\0') + unhex("01 05 61")),        // name past end
      with_crc(std::string("MVFT\x01", 5) + std::string(4, '\0') + unhex("01 01 ff")),        // not UTF-8
  };
  for (const auto& f : refused) EXPECT_FALSE(FieldTable::from_frame(f).has_value()) << hex(f);

  // A name listed twice maps to its later position.
  auto dup = FieldTable::from_frame(with_crc(std::string("MVFT\x01", 5) + std::string(4, '\0') + unhex("02 01 61 01 61")));
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->size(), 2u);
  EXPECT_EQ(dup->id_of("a"), 1u);
}

// Damaged records whose checksum still matches: every reader stays inside
// the bytes and answers (run under ASan to catch any stray read).
TEST(MvbinTest, MutatedRecordsNeverReadOutside) {
  FieldTable t;
  json::Value v = json::parse(
      R"({"a":[1,-2,3.5,"str",{"n":null}],"b":{"c":[true,false],"d":"x"},"e":18446744073709551615})");
  std::string body = enc(v, t, false);
  std::string zs;
  enc_value(json::Value(std::string(300, 'z')), t, true, zs);
  body.insert(body.size(), zs);  // a compressed string after the value
  uint32_t x = 99;
  // The seed is fixed, so a failing round repeats on the next run. The shift drops the low bits,
  // which have short cycles in this kind of generator.
  auto next = [&x] {
    x = x * 1664525 + 1013904223;
    return x >> 8;
  };
  for (int round = 0; round < 5000; ++round) {
    std::string b = body;
    const int edits = 1 + next() % 4;
    for (int i = 0; i < edits; ++i) {
      // The buffer never becomes empty, since truncation keeps at least one byte, so the modulo is
      // always defined.
      const size_t at = next() % b.size();
      switch (next() % 3) {
        case 0: b[at] = static_cast<char>(next()); break;
        case 1: b.resize(at + 1); break;
        // An inserted byte with its high bit set can lengthen a varint or break a UTF-8 sequence,
        // and it moves everything behind it.
        default: b.insert(at, 1, static_cast<char>(0x80 | next())); break;
      }
    }
    size_t pos = 0;
    auto d = dec_value(b, pos, t);
    EXPECT_LE(pos, b.size());
    pos = 0;
    // The result is ignored, as damage may leave a valid value. What matters is that the position
    // stays within the buffer on either outcome.
    skip_value(b, pos);
    EXPECT_LE(pos, b.size());
    std::string rec(kRecordHeader, '\0');
    rec[0] = static_cast<char>(kRecordKind);
    const uint32_t crc = crc32(b);
    std::memcpy(rec.data() + 1, &crc, 4);
    rec += b;
    for (const char* name : {"a", "b", "e", "n"}) get_field(rec, name, t);
    // The direct text writer and the value path agree on every record.
    auto text = decode_record_text(rec, t);
    auto value = decode_record(rec, t);
    ASSERT_EQ(text.has_value(), value.has_value()) << hex(b);
    if (text) {
      EXPECT_EQ(*text, json::to_string(*value));
    }
    std::string frame = t.to_frame();
    // Keeps just the nine header bytes of a real frame. The damaged body then stands in for the
    // count and names, and a fresh checksum lets the table parser see it.
    frame.resize(kRecordHeader + 4);
    frame += b;
    const uint32_t fcrc = crc32(std::string_view(frame).substr(9));
    std::memcpy(frame.data() + 5, &fcrc, 4);
    FieldTable::from_frame(frame);
  }
}

TEST(MvbinTest, FirstValidCopyIsLoaded) {
  testutil::ScratchDir dir;
  EXPECT_TRUE(load_field_table(dir.path()).empty());

  FieldTable a;
  a.intern("one");
  FieldTable b;
  b.intern("two");
  save_field_table(dir.path(), a);
  EXPECT_EQ(load_field_table(dir.path()).names(), a.names());
  for (const char* n : kFieldTableFiles) EXPECT_FALSE(path_exists(dir.file(std::string(n) + ".tmp")));

  // First copy damaged: the second is used.
  write_atomic(dir.path(), "field_table.bin", "MVFT\x01garbage");
  write_atomic(dir.path(), "field_table.bin.1", b.to_frame());
  EXPECT_EQ(load_field_table(dir.path()).names(), b.names());
  // First two missing or damaged: the third.
  remove_file(dir.file("field_table.bin"));
  write_atomic(dir.path(), "field_table.bin.1", "");
  // The third copy has not been touched since save_field_table wrote it, so getting the names of
  // `a` also proves that saving filled this file.
  EXPECT_EQ(load_field_table(dir.path()).names(), a.names());
  // None accepted: empty.
  write_atomic(dir.path(), "field_table.bin.2", "nope");
  EXPECT_TRUE(load_field_table(dir.path()).empty());
}

}  // namespace
}  // namespace morvane::storage::mvbin
