// Parsed read statements kept by their text and parameter values, so a
// statement run again skips the lexer, the grammar and the compilation.
//
// Parsing a read statement is a pure function of its text and its parameter
// values (the grammar reads no database state; index roads are chosen when
// the plan runs), so an entry can never describe another database than the
// one it runs against. The cache is still emptied by every statement that
// changes a schema, an index or a table, and it dies with its CoreDB, so a
// reopened database starts empty.
//
// Two levels: the whole parse by text and parameters, and the text's tokens
// by the text alone, so a statement run with new parameter values each time
// skips the lexer at least. A MATCH select's parameters that are only
// compared with (or anchor the start at) a variable's field are keyed by
// their kind alone, once the text's first parse has told which they are: the
// kept parse may then hold another run's values there, and a caller runs it
// only after query::bind_late_params has put its own in. So are a plain
// select's query vector of a parameter and the string of its `_key = $n`,
// which sql::bind_plan puts in.
//
// Only what succeeded is kept: a failing text is read again on every call
// and throws its own error each time. A key is kept only from its second
// sighting on, so a stream of statements that never repeat pays a hash
// lookup per call and never fills the cache.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/json.h"
#include "common/str_map.h"
#include "core/statement_cache.h"
#include "sql/lexer/token.h"
#include "sql/select/select_stmt.h"

namespace morvane::engine {

class ReadCache final : public StatementCache {
 public:
  // Parsed statements kept at most, least recently used dropped first.
  static constexpr size_t kCapacity = 256;
  // Keys remembered as seen once, forgotten all at once when exceeded.
  static constexpr size_t kSeenCapacity = 4096;
  // Longer texts (with their parameters) are never kept, so the cache stays
  // small however large the statements run through it.
  static constexpr size_t kMaxKeyBytes = 16 * 1024;

  // The parse of (sql, params): the cached one, or a fresh one (kept when
  // the key was seen before). Throws the parser's error for a text that does
  // not parse.
  std::shared_ptr<const sql::MatchOrAgg> parse(std::string_view sql, const std::vector<json::Value>& params);

  // Forgets every entry (schema, index or table change).
  void clear() override;

  size_t size() const;

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const sql::MatchOrAgg>>;
  using Tokens = std::shared_ptr<const std::vector<sql::Tok>>;
  struct Text {
    Tokens tokens;
    // NOW() is read while parsing, so a parse holding it is out of date by
    // the next call: such a text keeps its tokens and is parsed every time.
    bool reads_clock = false;
    // The late parameters (parse_match_or_agg_tokens), once a parse told.
    uint64_t late = 0;
    bool late_known = false;
  };

  // True when `hash` was seen before (and so is worth keeping); remembers it.
  bool seen_before(size_t hash);

  // A lookup by a text whose hash is already known, and by a key given as
  // its text and its parameters' part: a call hashes its text once.
  struct TextProbe {
    std::string_view text;
    size_t hash;
  };
  struct KeyProbe {
    std::string_view text;
    std::string_view params;  // the key after its text
    size_t text_hash;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return StrHash{}(text); }
    size_t operator()(const TextProbe& p) const { return p.hash; }
  };
  struct TextEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const TextProbe& p, std::string_view b) const { return p.text == b; }
    bool operator()(std::string_view a, const TextProbe& p) const { return a == p.text; }
  };
  // A key's hash mixes its text's hash with its parameters' part, so that a
  // probe needs only the latter hashed.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const;
    size_t operator()(const KeyProbe& p) const;
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const KeyProbe& p, std::string_view key) const;
    bool operator()(std::string_view key, const KeyProbe& p) const { return (*this)(p, key); }
  };

  // The entry the last call was answered from, tried first: a loop running
  // one statement over and over finds it with neither a hash nor a probe.
  // It may have left the table since; its parse still answers its key.
  struct Last {
    std::string text;
    std::string params;  // the key's parameters' part
    uint64_t late = 0;
    std::shared_ptr<const sql::MatchOrAgg> parse;
  };
  // Remembers (text, params) as the last call's key; `mu_` held.
  void note_last(std::string_view text, std::string_view params, uint64_t late,
                 const std::shared_ptr<const sql::MatchOrAgg>& parse);

  mutable std::mutex mu_;
  Last last_;
  std::list<Entry> lru_;  // most recent first
  absl::flat_hash_map<std::string_view, std::list<Entry>::iterator, KeyHash, KeyEq> by_key_;
  absl::flat_hash_map<std::string, Text, TextHash, TextEq> texts_;  // emptied when full
  absl::flat_hash_set<size_t> seen_;
};


// The cache key of (sql, params): the text, then each parameter's kind and
// exact value (numbers by their bits, so 1, 1.0 and -0.0 stay apart); only
// the kind of a parameter in `late` (bit i for parameter i + 1).
std::string read_cache_key(std::string_view sql, const std::vector<json::Value>& params, uint64_t late = 0);
// The part of that key after the text.
std::string read_cache_params_key(const std::vector<json::Value>& params, uint64_t late = 0);

}  // namespace morvane::engine
