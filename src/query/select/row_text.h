// Whole-document rows straight from stored records: the compact text with
// sorted keys that decoding the record and rendering the value would give,
// without building the value.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/read_view.h"

namespace morvane::query {

// Appends to `out` the compact, key-sorted rendering of the JSON text `text`
// and returns true, or returns false with `out` as it was when the text holds
// anything this reader does not vouch for (escapes, non-ASCII strings,
// duplicate keys, deep nesting, malformed text); the caller then decodes the
// record whole.
bool append_canonical_text(std::string_view text, std::string& out);

// Whether `text` is already in that form: compact, keys unique and sorted,
// strings and numbers spelled as the writer spells them.
bool is_canonical_text(std::string_view text);

// The rendered payloads of stored records (raw, compressed or binary), one
// after another, or none for a record the caller must decode whole: the
// buffers are kept from record to record, and so is what one record's
// layout tells of the next.
class RecordRowWriter {
 public:
  explicit RecordRowWriter(const core::ReadView& db);
  ~RecordRowWriter();
  RecordRowWriter(const RecordRowWriter&) = delete;
  RecordRowWriter& operator=(const RecordRowWriter&) = delete;

  // Appends the rendered payload of `record` to `out` and returns true, or
  // returns false with `out` as it was when the caller must decode it
  // whole. `ascii` tells that every byte appended is below 0x80 (false: not
  // known).
  bool append(std::string_view record, std::string& out, bool& ascii);

 private:
  struct Readers;
  core::ReadView db_;  // a view, copied: a caller may pass the engine itself
  std::unique_ptr<Readers> readers_;
  std::string hold_;
};

// The row of plain top-level members `names` (sorted, each once) of a raw
// JSON text record, as the compact text of the object holding the members
// found (the last of repeated keys, as the field search reads them); none
// when the caller must take the decoding road (other record kinds, escapes,
// values this reader does not vouch for).
std::optional<std::string> record_fields_row_text(std::string_view record, std::span<const std::string_view> names);

}  // namespace morvane::query
