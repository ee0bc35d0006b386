/*
 * Cuts document texts and LIKE patterns into windows of three characters over their match form.
 * Documents are padded at both ends, patterns only where they are anchored, and both sides count
 * characters before padding and use the same window walker, so a pattern's trigrams can be
 * compared with a document's. Repeats stay until dedup_trigrams removes them.
 */
#include "text_index/trigram.h"

#include "absl/container/flat_hash_set.h"
#include "common/utf8.h"
#include "text_index/query.h"
#include "text_index/unicode.h"

namespace morvane::text_index::trigram {
namespace {

// Byte offsets of the character starts of a well-formed UTF-8 text, plus
// its length as a final entry.
void char_starts(std::string_view s, std::vector<std::uint32_t>& starts) {
  starts.clear();
  for (std::size_t i = 0; i < s.size();) {
    starts.push_back(static_cast<std::uint32_t>(i));
    i += utf8::decode(s, i).len;
  }
  starts.push_back(static_cast<std::uint32_t>(s.size()));
}

// Every window of 3 characters of `s`, passed to fn as a byte view.
template <typename Fn>
void for_each_window(std::string_view s, bool ascii, std::vector<std::uint32_t>& starts, Fn&& fn) {
  if (ascii) {
    for (std::size_t i = 0; i + 3 <= s.size(); ++i) fn(s.substr(i, 3));
    return;
  }
  char_starts(s, starts);
  // The closing length entry is there even for an empty text, so this cannot wrap below zero. For
  // " aéb " the starts are 0, 1, 2, 4, 5, 6: five characters, three windows, the first covering
  // bytes 0 to 3.
  std::size_t chars = starts.size() - 1;
  for (std::size_t i = 0; i + 3 <= chars; ++i) fn(s.substr(starts[i], starts[i + 3] - starts[i]));
}

std::size_t char_count(std::string_view s, bool ascii) {
  return ascii ? s.size() : utf8::count_code_points(s);
}

}  // namespace

std::size_t for_each_trigram_key(std::string_view text, absl::FunctionRef<void(std::uint32_t)> fn) {
  // The buffers keep their capacity between calls on a thread. fn must not call this function
  // again, since that would overwrite the padded text still being walked.
  thread_local std::string padded;
  thread_local std::vector<std::uint32_t> starts;
  thread_local std::string form;
  unicode::match_form_into(text, form);
  bool ascii = unicode::is_ascii(form);
  std::size_t chars = char_count(form, ascii);
  if (chars < 3) return chars;
  padded.clear();
  padded.reserve(form.size() + 2);
  padded.push_back(' ');
  padded.append(form);
  padded.push_back(' ');
  for_each_window(padded, ascii, starts, [&](std::string_view w) { fn(trigram_key(w)); });
  return chars;
}

std::vector<std::string> extract_trigrams(std::string_view text) {
  std::string form = unicode::match_form(text);
  bool ascii = unicode::is_ascii(form);
  std::vector<std::string> out;
  if (char_count(form, ascii) < 3) return out;
  std::string padded = " " + form + " ";
  std::vector<std::uint32_t> starts;
  for_each_window(padded, ascii, starts, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

std::vector<std::string> extract_pattern_trigrams(std::string_view pattern) {
  std::vector<std::string> out;
  if (!utf8::is_valid(pattern)) return out;
  const query::LikePattern parsed = query::parse_like_pattern(pattern);
  std::vector<std::string> forms;
  std::size_t chars = 0;
  for (std::string_view piece : parsed.pieces) {
    forms.push_back(unicode::match_form(piece));
    chars += utf8::count_code_points(forms.back());
  }
  // Pieces match without overlapping, so their lengths add up to a minimum for the text. 'a%b%c'
  // passes with 3 but still gives no trigram, as " a", "b" and "c " are each too short.
  if (chars < 3) return out;
  std::vector<std::uint32_t> starts;
  std::string padded;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    padded.clear();
    if (i == 0 && parsed.anchor_start) padded.push_back(' ');
    padded.append(forms[i]);
    if (i + 1 == forms.size() && parsed.anchor_end) padded.push_back(' ');
    for_each_window(padded, unicode::is_ascii(padded), starts, [&](std::string_view w) { out.emplace_back(w); });
  }
  return out;
}

std::vector<std::string> dedup_trigrams(const std::vector<std::string>& trigrams) {
  std::vector<std::string> out;
  // The views point into the input strings, which stay put; views into out could dangle when it
  // grows.
  absl::flat_hash_set<std::string_view> seen;
  for (const std::string& t : trigrams) {
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

}  // namespace morvane::text_index::trigram
