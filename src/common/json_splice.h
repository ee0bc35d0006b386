// Byte-level reads and edits of stored JSON object texts.
//
// The node write path and the payload readers touch one or a few members of a
// large object text without parsing it whole: they locate the member's key,
// measure the value that follows it with a small scanner, and parse (or
// replace) only that value.
//
// Only members of the outermost object are matched. A key of the same name in
// a nested object, or text inside a string value that spells the key, is never
// taken for the top-level member. A whole text and a tail piece (the last bytes
// of a record) are scanned backwards from their closing "}", a head piece (the
// first bytes of a record) forwards from its opening "{"; a match in a piece
// that cannot be shown to sit at the top level is left out, and the caller
// reads the whole record instead.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "absl/functional/function_ref.h"
#include "common/json.h"

namespace morvane::json {

// Which part of a record a text holds.
enum class TextPiece : uint8_t {
  kWhole,  // the whole record
  kHead,   // the first bytes of a record (may be cut anywhere at the end)
  kTail,   // the last bytes of a record (may be cut anywhere at the start)
};

// Whether the caller knows that a text holds no backslash, so that no key in
// it is written with escapes. Otherwise a search that crosses one compares
// keys by the names they spell, as decoding the text reads them.
enum class KeyEscapes : uint8_t { kMaybe, kNone };

// Values of the named top-level members found in `text`; names that are not
// found, or whose value cannot be read (cut off, not JSON), have no entry.
std::map<std::string, json::Value> extract_fields_by_search(
    std::string_view text, std::span<const std::string> fields,
    TextPiece piece = TextPiece::kWhole);

// Where the values of the named top-level members start in `text`, one
// position per name (`at` is as long as `fields`; npos where a name is not
// found); the last occurrence in the text wins. Reading them one by one
// with read_located_value gives what extract_fields_by_search gives, so a
// caller may read only the values it comes to need.
void locate_fields(std::string_view text, std::span<const std::string> fields, std::span<size_t> at,
                   TextPiece piece = TextPiece::kWhole, KeyEscapes escapes = KeyEscapes::kMaybe);
// The value at a position locate_fields gave; none for npos or a value that
// cannot be read.
std::optional<json::Value> read_located_value(std::string_view text, size_t at, TextPiece piece = TextPiece::kWhole);

// The same values, one slot per name (`out` is as long as `fields`): a name
// not found, or whose value cannot be read, leaves its slot empty.
void extract_fields_into(std::string_view text, std::span<const std::string> fields,
                         std::span<std::optional<json::Value>> out, TextPiece piece = TextPiece::kWhole,
                         KeyEscapes escapes = KeyEscapes::kMaybe);

// A number read from its JSON text as the reader reads it: its kind (U64,
// I64 or F64) and its bits (a double's bit pattern). None for a text that
// is not exactly one JSON number, and for one out of a double's range,
// whose reading the reader decides.
struct PlainNumber {
  Kind kind;
  uint64_t bits;
};
std::optional<PlainNumber> read_plain_number(std::string_view text);

// The text of top-level member `field`'s value in the whole record `text`,
// as far as the quick key search settles it: kFound with the value's text,
// kAbsent when the record has no such member and no backslash anywhere
// (so no key can spell it with escapes), kUnsure when only
// extract_field_by_search can tell.
struct MemberText {
  enum class State : uint8_t { kFound, kAbsent, kUnsure } state;
  std::string_view value;
};
MemberText find_member_text(std::string_view text, std::string_view field);

// Whether a quick read of the records of one read is worth trying before
// the member walk: the key search from the end (find_member_text's), or a
// test answered from the bytes that rests on it. Both give the walk's
// answer, but records the quick read cannot settle (a bracket after the
// member, say) pay for both: after 64 tries, it is given up once a quarter
// of its tries or more were unsettled.
class QuickSearchTrial {
 public:
  bool worth() const { return !given_up_ && (tries_ < kTrial || unsure_ * 4 < tries_); }
  void note(bool settled) {
    ++tries_;
    unsure_ += !settled;
  }
  void give_up() { given_up_ = true; }

 private:
  static constexpr uint64_t kTrial = 64;
  uint64_t tries_ = 0, unsure_ = 0;
  bool given_up_ = false;
};

// One member; none when absent or unreadable. With `trial`, the quick key
// search is tried only while the trial finds it worth it, and its outcome
// noted there.
std::optional<json::Value> extract_field_by_search(std::string_view text, std::string_view field,
                                                   TextPiece piece = TextPiece::kWhole,
                                                   QuickSearchTrial* trial = nullptr);

// The value of `field` when the object text `text` (valid JSON) ends with it
// as its last member, written `"field":"value"}` with no white space and a
// value of printable ASCII without quote or backslash: the string as decoding
// the text would read it (the last of repeated keys wins). None otherwise.
// The stamped `_key` of a stored record takes this form, so reading it skips
// the walk over the record.
std::optional<std::string_view> last_member_plain_string(std::string_view text, std::string_view field);

// Sets the top-level member `field` of the object text `text` to the raw JSON
// text `value`: replaces the value in place when the member exists (the bytes
// around it survive), otherwise appends the member before the last "}", its
// name escaped as the writer escapes it. None when the member's value cannot
// be measured or the text has no "}".
std::optional<std::string> splice_json_field(std::string_view text, std::string_view field,
                                             std::string_view value);

// Several splices in one pass; the result equals applying splice_json_field
// for each (field, value) pair in order, keeping the text unchanged for a pair
// that gives none. The fields must be distinct. With `absent` the caller
// knows that no field is a top-level member of the text (it parsed the text),
// and the members are appended without searching for them. `all_placed`,
// when given, tells whether every pair was placed.
std::string splice_json_fields(std::string_view text,
                               std::span<const std::pair<std::string_view, std::string_view>> edits,
                               bool absent = false, bool* all_placed = nullptr);

// Sets members of `text`, the compact JSON text of an object as the writer
// makes it (keys unique and in sorted order, no white space), keeping it so:
// each (key, raw JSON value) of `edits`, sorted by key and distinct, replaces
// the member of that key or is inserted in key order. Only the members up to
// the last edit's place are walked; the rest is copied whole. None when the
// text is not such an object.
std::optional<std::string> set_sorted_members(
    std::string_view text, std::span<const std::pair<std::string_view, std::string_view>> edits);

// Calls visit(key, value) for each top-level member of `text`, an object in
// the writer's compact form, in order: the key as written (escapes kept; the
// writer escapes only quotes, backslashes and control characters) and the
// value's text. Stops when visit returns false. False when the text is not
// an object in that form.
bool walk_writer_members(std::string_view text,
                         absl::FunctionRef<bool(std::string_view key, std::string_view value)> visit);

// Position of the first byte of the value of top-level member `field`, after
// white space; npos when the member is not found or nothing follows it.
size_t find_top_level_value(std::string_view text, std::string_view field, TextPiece piece);

// Length of the JSON value starting at text[pos] by the scanner's rules; none
// when it cannot be measured (cut off, unknown first byte).
std::optional<size_t> measure_value(std::string_view text, size_t pos);

}  // namespace morvane::json
