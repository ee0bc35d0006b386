/*
 * Checks the write-ahead log at two levels: how a WalEntry turns into binary or JSON bytes and
 * back, and how WalWriter and WalReader treat the file that holds such entries. Many of the file
 * tests write a log in a scratch directory, let the writer go out of scope so that its zero tail
 * is cut, then put altered bytes in place and replay them. ReplayEnd tells where the good frames
 * stop and whether a zero tail or damage follows. The offsets used count an eight-byte file
 * header, then per frame a four-byte checksum, a four-byte length and the payload.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <filesystem>
#include <string>
#include <vector>

#include "common/crc.h"
#include "common/file.h"
#include "storage/wal/entry.h"
#include "storage/wal/log_file.h"

namespace morvane::storage::wal {
namespace {

// Two lowercase digits a byte, high half first. The loop variable is unsigned because a plain char
// such as 0xC0 may be negative and would then index before the digits.
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// A scratch directory that goes away with all its files. Declare it before any writer on a file in
// it, so that the writer is destroyed first and still finds its file.
class TempDir {
 public:
  TempDir() {
    // An array and not a pointer to the literal, since mkdtemp writes the chosen name over the
    // X's.
    char tmpl[] = "/tmp/morvane-wal-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(std::string_view name) const { return join_path(path_, name); }

 private:
  std::string path_;
};

// One entry of each kind but Unknown, shared by the binary, JSON and log round trips. A new kind
// has to be added here to be covered by them. The values are picked to be awkward: a negative
// time, and 16777217, which a float can't hold and rounds to 16777216 before anything is encoded.
std::vector<WalEntry> every_variant() {
  return {
      Put{"c/k", R"({"a":1})"},
      Remove{"c/k"},
      Link{"a/1", "b/2", "knows"},
      LinkMeta{"a/1", "b/2", "knows", R"({"w":0.5})"},
      Unlink{"a/1", "b/2", "knows"},
      CreateTable{"c", R"({"collection":"c"})"},
      PutVector{"c/k", "emb", {1.0f, -0.5f, 3.25e-7f, 16777217.0f}},
      CreateIndex{"c", "btree", {"x", "y"}},
      DropTable{"c"},
      DropIndex{"c", "gin", "x"},
      AlterTable{"c", R"({"AddColumn":{}})"},
      Update{"[]", R"([["x",1]])", -42},
      TxnBegin{},
      TxnEnd{},
  };
}

TEST(WalEntry, BinaryRoundTripEveryVariant) {
  for (const auto& e : every_variant()) {
    auto back = binary_decode(binary_encode(e));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, e) << hex(binary_encode(e));
    // The same trip through the calls that take the format as a flag, true for binary; these throw
    // on bad input where binary_decode returns no value.
    EXPECT_EQ(decode_entry(encode_entry(e, true), true), e);
  }
  // Non-finite components travel as raw bits in the binary form.
  PutVector nan{"c/k", "v", {std::numeric_limits<float>::quiet_NaN(), INFINITY}};
  // NaN is unequal to itself under float comparison, so this holds only because WalEntry equality
  // does not rest on that for vector components.
  EXPECT_EQ(*binary_decode(binary_encode(nan)), WalEntry(nan));
}

TEST(WalEntry, BinaryBytes) {
  // Update with empty texts and now_ms -1: tag, two zero lengths, eight 0xFF.
  EXPECT_EQ(hex(binary_encode(Update{"", "", -1})), "0d" "00000000" "00000000" "ffffffffffffffff");
  EXPECT_EQ(hex(binary_encode(TxnBegin{})), "0b");
  // A tag byte, the length 2 as four bytes with the lowest first, then the text itself.
  EXPECT_EQ(hex(binary_encode(Remove{"ab"})), "01" "02000000" "6162");
}

TEST(WalEntry, BinaryDecodeRefusalsAndUnknown) {
  // The tag, 4 + 3 bytes of slug and 4 + 2 bytes of payload make 14. With the last byte gone, the
  // second length still says 2 but one byte is left.
  std::string put = binary_encode(Put{"c/k", "{}"});
  // Second length runs one byte past the end.
  std::string cut = put.substr(0, put.size() - 1);
  EXPECT_FALSE(binary_decode(cut).has_value());
  EXPECT_THROW(decode_entry(cut, true), IoError);
  // Calls again just to read the message. If nothing were thrown this block would pass silently,
  // so the EXPECT_THROW above is what catches that.
  try {
    decode_entry(cut, true);
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "bad binary WAL frame");
  }
  // Extra bytes after the last field are ignored.
  EXPECT_EQ(*binary_decode(put + "xyz"), WalEntry(Put{"c/k", "{}"}));
  // Invalid UTF-8 in a text.
  std::string bad = binary_encode(Remove{"ab"});
  // Byte 5 is the first of the text, after the tag and four length bytes. The length stays right,
  // so only the UTF-8 check can refuse the entry; 0xC0 never occurs in valid UTF-8.
  bad[5] = static_cast<char>(0xC0);
  EXPECT_FALSE(binary_decode(bad).has_value());
  // No tag at all is an error, while a tag that is not known, as in the next two lines, gives
  // Unknown whatever follows it.
  EXPECT_FALSE(binary_decode("").has_value());
  EXPECT_EQ(*binary_decode(std::string(1, static_cast<char>(200))), WalEntry(Unknown{}));
  EXPECT_EQ(*binary_decode(std::string("\x0e garbage")), WalEntry(Unknown{}));
  EXPECT_EQ(*binary_decode(std::string(1, '\x0b')), WalEntry(TxnBegin{}));
  // A count whose items cannot fit is refused before anything is reserved.
  std::string huge("\x06\x01\x00\x00\x00" "a" "\x01\x00\x00\x00" "f" "\xff\xff\xff\x7f", 15);
  // Two one-letter texts, then a count of 2147483647 with no bytes behind it. The literal is split
  // because a hex escape would swallow a following letter such as "a", and the length 15 is given
  // because the bytes contain zeros.
  EXPECT_FALSE(binary_decode(huge).has_value());
  std::string huge_strs("\x07\x01\x00\x00\x00" "c" "\x01\x00\x00\x00" "m" "\xff\xff\xff\xff", 15);
  EXPECT_FALSE(binary_decode(huge_strs).has_value());
}

TEST(WalFile, HeaderOfNewLog) {
  TempDir d;
  {
    auto w = WalWriter::open_with_format(d.file("b.log"), true);
    EXPECT_TRUE(w.binary());
  }
  // Read after the writer's block has ended; the file is the bare header, with no frame and no
  // tail.
  EXPECT_EQ(hex(read_file(d.file("b.log"))), hex("MVWB") + "01000000");
  {
    auto w = WalWriter::open_with_format(d.file("j.log"), false);
    EXPECT_FALSE(w.binary());
  }
  EXPECT_EQ(read_file(d.file("j.log")).substr(0, 4), "MVWJ");
  // An existing JSON log keeps its format and gets nothing written.
  {
    auto w = WalWriter::open_with_format(d.file("j.log"), true);
    EXPECT_FALSE(w.binary());
  }
  EXPECT_EQ(read_file(d.file("j.log")).size(), 8u);
}

TEST(WalFile, FrameSizeAndChecksumCoversLength) {
  TempDir d;
  std::string path = d.file("wal.log");
  auto w = WalWriter::open_with_format(path, true);
  // Eight x's: 20 less the tag, the slug's length, the slug's three bytes and the payload's
  // length. The frame is then 8 + 20 = 28 bytes.
  Put p{"c/k", std::string(20 - 1 - 4 - 3 - 4, 'x')};
  ASSERT_EQ(binary_encode(p).size(), 20u);
  w.append(p);
  EXPECT_EQ(w.logical_end(), 8u + 28u);
  // The writer is still open, so the file goes on with zeros after the frame, and they are cut off
  // here.
  std::string bytes = read_file(path).substr(0, 8 + 28);
  std::string frame = bytes.substr(8);
  // Put together lowest byte first. Going through uint8_t stops a negative char from setting the
  // higher bits, and the top byte is widened to unsigned before the shift so that it can't reach a
  // sign bit.
  uint32_t stored = static_cast<uint8_t>(frame[0]) | static_cast<uint8_t>(frame[1]) << 8 |
                    static_cast<uint8_t>(frame[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(frame[3])) << 24;
  EXPECT_EQ(stored, crc32(std::string_view(frame).substr(4)));
  // A checksum over the payload alone must not match, or a damaged length would go unnoticed.
  EXPECT_NE(stored, crc32(std::string_view(frame).substr(8)));
}

// Three bytes are too few even for the magic, which both formats begin with the same way. They
// must not stay in front of the new header, or the frame would not lie where the reader looks for
// it.
TEST(WalFile, TornHeaderIsRepaired) {
  TempDir d;
  std::string path = d.file("wal.log");
  {
    File f = File::create(path);
    f.write_all("MVW");
  }
  {
    auto w = WalWriter::open_with_format(path, true);
    w.append(Remove{"a/b"});
  }
  std::vector<WalEntry> got;
  auto end = WalReader::open(path).replay_all([&](WalEntry&& e, uint64_t) { got.push_back(std::move(e)); });
  EXPECT_FALSE(end.corrupted);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], WalEntry(Remove{"a/b"}));
}

// Declared early for the zero tail tests. The default argument comes only with the definition
// below, so calls before that must pass both arguments.
std::vector<WalEntry> replay(const std::string& path, ReplayEnd* end_out);

// The file as a crash would leave it: the writer's zero tail still there.
std::string crash_image(const WalWriter& w) {
  // Call this while the writer is open and has appended, since closing cuts the tail. EXPECT is
  // needed here because a failed ASSERT returns without a value, which a function returning a
  // string can't do.
  EXPECT_EQ(file_size(w.path()), WalWriter::kGrowStep);
  return read_file(w.path());
}

TEST(WalZeroTail, ReadAsTheCleanEndAndFilledByTheNextWriter) {
  TempDir d;
  std::string path = d.file("wal.log");
  const WalEntry a = Put{"c/a", "{}"}, b = Remove{"c/a"};
  std::string image;
  uint64_t end_a = 0;
  {
    auto w = WalWriter::open_with_format(path, true);
    w.append(a);
    w.sync();
    end_a = w.logical_end();
    image = crash_image(w);
  }
  // A clean close cuts the tail.
  EXPECT_EQ(file_size(path), end_a);
  // Puts the tail back that the close has just cut.
  write_atomic(std::filesystem::path(path).parent_path(), "wal.log", image);
  ReplayEnd end;
  EXPECT_EQ(replay(path, &end), std::vector<WalEntry>{a});
  EXPECT_FALSE(end.corrupted);
  EXPECT_TRUE(end.zero_tail);
  EXPECT_EQ(end.good_end, end_a);
  // Reopened with and without the replay's end, the writer appends right
  // after the last frame, inside the tail, without growing the file.
  for (std::optional<uint64_t> hint : {std::optional<uint64_t>(end_a), std::optional<uint64_t>()}) {
    // Written anew each round, as the round before appended b and cut the tail on closing.
    write_atomic(std::filesystem::path(path).parent_path(), "wal.log", image);
    auto w = WalWriter::open_with_format(path, true, hint);
    EXPECT_EQ(w.logical_end(), end_a);
    w.append(b);
    w.sync();
    EXPECT_EQ(file_size(path), WalWriter::kGrowStep);
    // Replayed with the writer still open, so the tail is there to be reported after b.
    EXPECT_EQ(replay(path, &end), (std::vector<WalEntry>{a, b}));
    EXPECT_TRUE(end.zero_tail);
  }
}

// Once anything but zeros follows the last frame, the end is damage and not a tail, yet the frame
// before it is still replayed and good_end stays at its end.
TEST(WalZeroTail, DamageInsideTheTailIsNoCleanEnd) {
  TempDir d;
  std::string path = d.file("wal.log");
  std::string image;
  uint64_t end_a = 0;
  {
    auto w = WalWriter::open_with_format(path, true);
    w.append(Put{"c/a", "{}"});
    end_a = w.logical_end();
    image = crash_image(w);
  }
  // Put{"c/a", "{}"} takes 14 bytes, so its frame is 22 and end_a is 30. The payload case below
  // starts at 38 and leaves eight zeros at 30, just as a real tail begins; only the bytes beyond
  // them give it away. The stray byte needs a look at the whole tail.
  const std::string frame_b = image.substr(8, end_a - 8);  // the first frame's bytes
  // (what lands after the last frame, where)
  const std::vector<std::pair<std::string, uint64_t>> damage{
      {frame_b.substr(0, frame_b.size() - 1), end_a},  // a frame torn before its last byte
      {frame_b.substr(0, 8), end_a},                   // only its header
      {frame_b.substr(0, 3), end_a},                   // part of its header
      {frame_b.substr(8), end_a + 8},                  // its payload without the header
      {std::string(1, '\x01'), image.size() - 1},     // one stray byte at the very end
  };
  for (const auto& [bytes, at] : damage) {
    std::string damaged = image;
    // Replaces as many bytes as it writes, so the file keeps its size.
    damaged.replace(at, bytes.size(), bytes);
    write_atomic(std::filesystem::path(path).parent_path(), "wal.log", damaged);
    ReplayEnd end;
    EXPECT_EQ(replay(path, &end).size(), 1u) << at;
    EXPECT_TRUE(end.corrupted) << at;
    EXPECT_FALSE(end.zero_tail) << at;
    EXPECT_EQ(end.good_end, end_a) << at;
  }
}

TEST(WalZeroTail, GrowsInStepsAndOlderLogsWithoutATailStillAppend) {
  TempDir d;
  std::string path = d.file("wal.log");
  const std::string big(1 << 20, 'x');
  {
    auto w = WalWriter::open_with_format(path, true);
    EXPECT_EQ(file_size(path), kHeaderSize);  // a bare header is not grown
    // Five entries of a little over 1 MiB each outgrow one step and fit in two.
    for (int i = 0; i < 5; ++i) w.append(Put{"c/" + std::to_string(i), big});
    EXPECT_EQ(file_size(path), 2 * WalWriter::kGrowStep);
  }
  const uint64_t closed = *file_size(path);
  {
    auto w = WalWriter::open_with_format(path, true);  // a log that ends at its last frame
    EXPECT_EQ(w.logical_end(), closed);
    w.append(Remove{"c/0"});
  }
  ReplayEnd end;
  auto got = replay(path, &end);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got.back(), WalEntry(Remove{"c/0"}));
  EXPECT_FALSE(end.corrupted);
  // The writer added a tail for this append and cut it again on closing, so the replay ends right
  // at the last frame.
  EXPECT_FALSE(end.zero_tail);
}

TEST(WalFile, OversizedAndNonFiniteEntriesAreRefused) {
  TempDir d;
  std::string path = d.file("wal.log");
  for (bool binary : {true, false}) {
    // An existing log keeps its format, so the second round would stay binary without this.
    remove_file_if_exists(path);
    auto w = WalWriter::open_with_format(path, binary);
    // The text alone fills the limit; the tag, lengths and slug push the payload over it.
    EXPECT_THROW(w.append(Put{"c/k", std::string(kMaxFramePayload, 'x')}), EntryRefused);
    EXPECT_THROW(w.append(PutVector{"c/k", "v", {1.0f, NAN}}), EntryRefused);
    // The first entry is fine, but a batch is refused whole: the size check below shows that not
    // even the Remove was written.
    std::vector<WalEntry> batch{Remove{"a/b"}, PutVector{"c/k", "v", {INFINITY}}};
    EXPECT_THROW(w.append_batch(batch), EntryRefused);
    w.flush();
    EXPECT_EQ(read_file(path).size(), kHeaderSize);
  }
}

// Writes the entries as one batch to a fresh log. The writer is closed on return, so the file ends
// at its last frame and its size can be used to work out offsets.
std::string log_of(const std::vector<WalEntry>& entries, TempDir& d, bool binary = true) {
  std::string path = d.file("wal.log");
  remove_file_if_exists(path);
  auto w = WalWriter::open_with_format(path, binary);
  w.append_batch(entries);
  return path;
}

// Collects the entries replayed before the log's good part ends; damage is reported through
// end_out and not as a failure, so a caller that passes none won't see it.
std::vector<WalEntry> replay(const std::string& path, ReplayEnd* end_out = nullptr) {
  std::vector<WalEntry> got;
  auto end = WalReader::open(path).replay_all([&](WalEntry&& e, uint64_t) { got.push_back(std::move(e)); });
  if (end_out) *end_out = end;
  return got;
}

TEST(WalReplay, CutAtEveryOffsetOfTheLastFrame) {
  TempDir d;
  std::vector<WalEntry> entries{Put{"c/a", "{}"}, Link{"c/a", "c/b", "t"}, Put{"c/b", R"({"x":[1,2]})"}};
  std::string path = log_of(entries, d);
  std::string full = read_file(path);
  // Start of the last frame, found from the end: its payload and eight bytes of frame header
  // before that.
  size_t last = full.size() - 8 - binary_encode(entries.back()).size();
  // The last payload is 1 + 4 + 3 + 4 + 11 = 23 bytes and the frame 31, so this makes 31 cuts. The
  // first, at 0, leaves a log that stops on a frame boundary; 1 to 7 tear the header, and 8 to 30
  // leave it whole with too little payload.
  for (size_t cut = last; cut < full.size(); ++cut) {
    write_atomic(std::filesystem::path(path).parent_path(), "wal.log", full.substr(0, cut));
    ReplayEnd end;
    auto got = replay(path, &end);
    ASSERT_EQ(got.size(), 2u) << cut;
    EXPECT_EQ(got[1], entries[1]);
    // A torn frame header is a clean end; a torn payload is corruption.
    EXPECT_EQ(end.corrupted, cut - last >= 8) << cut;
    EXPECT_EQ(end.good_end, last);
  }
}

TEST(WalReplay, DamagedFramesStopTheReplay) {
  TempDir d;
  std::vector<WalEntry> entries{Put{"c/a", "{}"}, Put{"c/b", "{}"}, Put{"c/c", "{}"}};
  std::string path = log_of(entries, d);
  std::string full = read_file(path);
  // The file header, then the first frame's header and 14 bytes of payload: 30. From here the
  // checksum is at 0, the length at 4 and the payload at 8.
  size_t second = 8 + 8 + binary_encode(entries[0]).size();
  struct Case {
    const char* name;
    size_t offset;
    std::string bytes;
  };
  std::string zero_len;
  {
    // A zero-length frame with a correct checksum decodes in neither form.
    char len0[4] = {0, 0, 0, 0};
    // The checksum covers the length, so for an empty payload it is taken over the four zero bytes
    // alone. It matches, which leaves decoding as the step that must refuse the frame.
    uint32_t c = crc32(std::string_view(len0, 4));
    char head[8] = {static_cast<char>(c), static_cast<char>(c >> 8), static_cast<char>(c >> 16),
                    static_cast<char>(c >> 24), 0, 0, 0, 0};
    zero_len.assign(head, 8);
  }
  // Each case harms only the second frame. "length" turns 14 into 127, more than the file has
  // left, and "oversized" makes it 0x04000001. The third frame is intact but must not be reached,
  // so one entry comes back.
  std::vector<Case> cases{
      {"checksum", second, "\x01"},
      {"length", second + 4, "\x7f"},
      {"payload", second + 9, "\xee"},
      {"oversized", second + 4, std::string("\x01\x00\x00\x04", 4)},
  };
  for (const auto& c : cases) {
    std::string mangled = full;
    mangled.replace(c.offset, c.bytes.size(), c.bytes);
    write_atomic(std::filesystem::path(path).parent_path(), "wal.log", mangled);
    ReplayEnd end;
    auto got = replay(path, &end);
    EXPECT_TRUE(end.corrupted) << c.name;
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(end.good_end, second) << c.name;
  }
  // Slipped in between two good frames; the replay stops there and does not skip ahead to the ones
  // after it.
  std::string with_empty = full.substr(0, second) + zero_len + full.substr(second);
  write_atomic(std::filesystem::path(path).parent_path(), "wal.log", with_empty);
  ReplayEnd end;
  EXPECT_EQ(replay(path, &end).size(), 1u);
  EXPECT_TRUE(end.corrupted);
}

// Neither file holds a full header, yet both open without an error and count as logs with no
// entries.
TEST(WalReplay, HeaderlessAndEmptyLogs) {
  TempDir d;
  std::string path = d.file("wal.log");
  {
    File f = File::create(path);
  }
  ReplayEnd end;
  EXPECT_TRUE(replay(path, &end).empty());
  EXPECT_FALSE(end.corrupted);
  {
    // A log of 4 to 7 bytes that starts with a magic reads as empty.
    File f = File::create(path);
    f.write_all("MVWB\x01");
  }
  EXPECT_TRUE(replay(path, &end).empty());
  EXPECT_FALSE(end.corrupted);
}

}  // namespace
}  // namespace morvane::storage::wal

namespace morvane::storage::wal {
namespace {

TEST(WalEntryJson, RoundTripAndForm) {
  for (const auto& e : every_variant()) {
    // Vector components pass through decimal text here, so it must carry enough digits to give
    // back the same float.
    EXPECT_EQ(decode_entry(encode_entry(e, false), false), e) << encode_entry(e, false);
  }
  EXPECT_EQ(encode_entry(Link{"a/1", "b/2", "knows"}, false),
            R"({"op":"link","from":"a/1","to":"b/2","edge_type":"knows"})");
  // The payload is a string inside the JSON and not a nested object, so its quotes and its
  // backslash are escaped once more.
  EXPECT_EQ(encode_entry(Put{"c/k", R"({"a":"\n"})"}, false),
            R"({"op":"put","slug":"c/k","payload":"{\"a\":\"\\n\"}"})");
  EXPECT_EQ(encode_entry(TxnEnd{}, false), R"({"op":"txn_end"})");
  EXPECT_EQ(encode_entry(Unknown{}, false), R"({"op":"unknown"})");
  EXPECT_EQ(encode_entry(PutVector{"a/b", "v", {}}, false), R"({"op":"put_vector","slug":"a/b","field":"v","data":[]})");
  EXPECT_EQ(encode_entry(Update{"[]", "[]", -5}, false),
            R"({"op":"update","steps_json":"[]","updates_json":"[]","now_ms":-5})");
}

TEST(WalEntryJson, DecodeRules) {
  struct Case {
    const char* text;
    std::optional<WalEntry> want;  // none: rejected
  };
  // Keys may come in any order and extra ones are ignored, but a repeated known key is an error.
  // The op is case-sensitive, and one that is not known gives Unknown without its other fields
  // being checked. Types are strict: now_ms refuses 1e3 although that is a whole number, and a
  // payload must be a string. Spaces around the object are fine, other text after it is not.
  std::vector<Case> cases{
      {R"({"op":"txn_begin"})", TxnBegin{}},
      {R"({"op":"txn_begin","x":[1,{"y":2}]})", TxnBegin{}},
      {R"({"op":"mystery","slug":5})", Unknown{}},
      {R"({"op":"unknown"})", Unknown{}},
      {R"({"op":"Put","slug":"a"})", Unknown{}},
      {R"({"slug":"c/k","op":"remove"})", Remove{"c/k"}},
      {R"( {"op":"remove","slug":"c/k","extra":[1,2]} )", Remove{"c/k"}},
      {R"({"op":"remove"})", std::nullopt},
      {R"({"op":"remove","slug":"a","slug":"b"})", std::nullopt},
      {R"({"op":"remove","op":"remove","slug":"a"})", std::nullopt},
      {R"({"op":7,"slug":"a"})", std::nullopt},
      {R"({"op":"put","slug":"a","payload":{"x":1}})", std::nullopt},
      {R"({"op":"update","steps_json":"[]","updates_json":"[]","now_ms":1.5})", std::nullopt},
      {R"({"op":"update","steps_json":"[]","updates_json":"[]","now_ms":1e3})", std::nullopt},
      {R"({"op":"update","steps_json":"[]","updates_json":"[]","now_ms":-9})", Update{"[]", "[]", -9}},
      {R"({"op":"put_vector","slug":"a","field":"f","data":[1,2.5,-3]})", PutVector{"a", "f", {1.0f, 2.5f, -3.0f}}},
      {R"({"op":"put_vector","slug":"a","field":"f","data":[]})", PutVector{"a", "f", {}}},
      {R"({"op":"put_vector","slug":"a","field":"f","data":["1"]})", std::nullopt},
      {R"({"op":"create_index","collection":"c","method":"gin","fields":["a",1]})", std::nullopt},
      {R"({"op":"remove","slug":"a"} x)", std::nullopt},
      {R"(["remove","a"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.want) {
      EXPECT_EQ(decode_entry(c.text, false), *c.want) << c.text;
    } else {
      EXPECT_THROW(decode_entry(c.text, false), IoError) << c.text;
    }
  }
}

// TxnBegin and TxnEnd are in the list too, so this also shows that replay hands them on like other
// entries and leaves their meaning to the caller.
TEST(WalReplay, JsonLogRoundTrip) {
  TempDir d;
  auto entries = every_variant();
  std::string path = log_of(entries, d, false);
  ReplayEnd end;
  auto got = replay(path, &end);
  EXPECT_FALSE(end.corrupted);
  EXPECT_EQ(got, entries);
}

}  // namespace
}  // namespace morvane::storage::wal
