/*
 * Keeps parsed read statements so that a repeated one skips tokenizing and parsing. A lookup tries
 * the last statement answered, then the stored parses by text and parameters, then the stored
 * tokens of the text alone. Entries are stored only once seen_ has met their hash before, so
 * statements run once take little room. One mutex guards all of this state, while tokenizing and
 * parsing happen outside it.
 */
#include "engine/read_cache.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "absl/hash/hash.h"
#include "sql/lexer/lexer.h"
#include "sql/lexer/parser.h"

namespace morvane::engine {

namespace {

void put_u64(std::string& out, uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

// Appends the kind, then the content, with a length before strings, keys, arrays and objects, so
// that neighbouring values cannot run together: "ab","c" and "a","bc" give different bytes. The
// integer 1 and the double 1.0 differ by kind.
void put_value(std::string& out, const json::Value& v) {
  out.push_back(static_cast<char>(v.kind()));
  switch (v.kind()) {
    case json::Kind::Null:
      break;
    case json::Kind::Bool:
      out.push_back(v.as_bool() ? '1' : '0');
      break;
    case json::Kind::U64:
      put_u64(out, v.as_u64());
      break;
    case json::Kind::I64:
      put_u64(out, static_cast<uint64_t>(v.as_i64()));
      break;
    case json::Kind::F64: {
      uint64_t bits;
      const double d = v.as_f64_raw();
      // Doubles are compared by their bits, so 0.0 and -0.0 make different keys.
      std::memcpy(&bits, &d, 8);
      put_u64(out, bits);
      break;
    }
    case json::Kind::String:
      put_u64(out, v.as_string().size());
      out += v.as_string();
      break;
    case json::Kind::Array:
      put_u64(out, v.as_array().size());
      for (const json::Value& x : v.as_array()) put_value(out, x);
      break;
    case json::Kind::Object:
      put_u64(out, v.as_object().size());
      for (const auto& [k, x] : v.as_object()) {
        put_u64(out, k.size());
        out += k;
        put_value(out, x);
      }
      break;
  }
}

// Any identifier spelled NOW counts, in either case, even one that is not a call; that costs only
// the reuse of the parse.
bool reads_clock(const std::vector<sql::Tok>& tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [](const sql::Tok& t) {
    return t.kind == sql::TokKind::Ident && sql::ascii_iequals(t.text, "NOW");
  });
}

void put_params(std::string& key, const std::vector<json::Value>& params, uint64_t late) {
  for (size_t i = 0; i < params.size(); ++i) {
    // A parameter marked in late adds only its kind, so calls that differ just in its value share
    // one parse. With late = 2, parameter 0 goes in whole and parameter 1 by kind. The bound on i
    // keeps the shift within 64 bits.
    if (i < 64 && (late >> i & 1)) {
      // Never the first byte of put_value's kinds, so a kind alone never
      // reads as a value.
      key.push_back(static_cast<char>(0x80 | static_cast<int>(params[i].kind())));
    } else {
      put_value(key, params[i]);
    }
  }
}

// The text and the parameters' part of a key read_cache_key made.
std::pair<std::string_view, std::string_view> split_key(std::string_view key) {
  // The key must start with the 8-byte text length that put_u64 wrote. For the text "ab" the key
  // holds 8 bytes of length, 2 of text, and then the parameters.
  uint64_t n;
  std::memcpy(&n, key.data(), 8);
  return {key.substr(8, n), key.substr(8 + n)};
}

size_t mix_key_hash(size_t text_hash, std::string_view params) { return absl::HashOf(text_hash, params); }

}  // namespace

std::string read_cache_key(std::string_view sql, const std::vector<json::Value>& params, uint64_t late) {
  std::string key;
  key.reserve(sql.size() + 8 + params.size() * 16);
  put_u64(key, sql.size());
  key += sql;
  put_params(key, params, late);
  return key;
}

std::string read_cache_params_key(const std::vector<json::Value>& params, uint64_t late) {
  std::string key;
  put_params(key, params, late);
  return key;
}

size_t ReadCache::KeyHash::operator()(std::string_view key) const {
  const auto [text, params] = split_key(key);
  return mix_key_hash(StrHash{}(text), params);
}

// Must give the same hash as the overload for a whole key, or lookups would miss stored entries;
// so the probe's text_hash has to come from StrHash.
size_t ReadCache::KeyHash::operator()(const KeyProbe& p) const { return mix_key_hash(p.text_hash, p.params); }

bool ReadCache::KeyEq::operator()(const KeyProbe& p, std::string_view key) const {
  if (key.size() != 8 + p.text.size() + p.params.size()) return false;
  const auto [text, params] = split_key(key);
  return text == p.text && params == p.params;
}

// Records the hash and tells whether it was there already. The caller holds mu_. Clearing a full
// set, or two inputs sharing a hash, only shifts when something is stored, since this never
// decides which parse is returned.
bool ReadCache::seen_before(size_t hash) {
  if (!seen_.insert(hash).second) return true;
  if (seen_.size() > kSeenCapacity) seen_.clear();
  return false;
}

// For a text without NOW and within the size limit, the first run normally leaves only hashes in
// seen_, the second stores tokens and parse, and an immediate third is answered from last_.
std::shared_ptr<const sql::MatchOrAgg> ReadCache::parse(std::string_view sql, const std::vector<json::Value>& params) {
  if (sql.size() > kMaxKeyBytes)
    return std::make_shared<const sql::MatchOrAgg>(sql::parse_match_or_agg_inner(sql, params));
  // A statement run again: one lock, and one hash of its text unless the
  // last call ran it. The parameters' part of the key is made once (long
  // vectors make it long) and serves every lookup of this call.
  Text text;
  std::string params_key;
  std::optional<uint64_t> params_late;
  const auto params_key_for = [&](uint64_t late) -> const std::string& {
    if (params_late != late) {
      params_key = read_cache_params_key(params, late);
      params_late = late;
    }
    return params_key;
  };
  {
    std::lock_guard lock(mu_);
    // The text is compared first, so the parameters' key is built only when it matches. The order
    // of lru_ needs no update, as the places that call note_last also put that entry at the front.
    if (last_.parse && last_.text == sql && params_key_for(last_.late) == last_.params) return last_.parse;
    const size_t text_hash = StrHash{}(sql);
    if (auto it = texts_.find(TextProbe{sql, text_hash}); it != texts_.end()) {
      if (it->second.late_known) {
        const std::string& probe = params_key_for(it->second.late);
        if (8 + sql.size() + probe.size() <= kMaxKeyBytes)
          if (auto hit = by_key_.find(KeyProbe{sql, probe, text_hash}); hit != by_key_.end()) {
            // splice relinks the node without moving it, so the iterator stored in by_key_ stays
            // valid.
            lru_.splice(lru_.begin(), lru_, hit->second);
            note_last(sql, probe, it->second.late, hit->second->second);
            return hit->second->second;
          }
      }
      // A copy that shares the tokens, so they outlive the lock even if another thread clears
      // texts_ meanwhile.
      text = it->second;
    }
  }
  // The whole key: the text's length and bytes, then the parameters' part.
  const auto whole_key = [&](uint64_t late) {
    const std::string& tail = params_key_for(late);
    std::string key;
    key.reserve(8 + sql.size() + tail.size());
    put_u64(key, sql.size());
    key += sql;
    key += tail;
    return key;
  };
  std::string key;
  if (text.late_known) key = whole_key(text.late);
  // Read outside the lock: a failing text throws here and leaves no trace.
  if (!text.tokens) {
    auto fresh = std::make_shared<const std::vector<sql::Tok>>(sql::tokenize(sql));
    text.reads_clock = reads_clock(*fresh);
    std::lock_guard lock(mu_);
    if (seen_before(absl::HashOf(sql, 0))) {
      // A full table is emptied as a whole rather than by age; a text dropped this way is
      // tokenized again when it next runs.
      if (texts_.size() >= kCapacity) texts_.clear();
      texts_.try_emplace(std::string(sql), Text{fresh, text.reads_clock});
    }
    text.tokens = std::move(fresh);
  }
  uint64_t late = 0;
  auto parsed = std::make_shared<const sql::MatchOrAgg>(sql::parse_match_or_agg_tokens(*text.tokens, params, &late));
  // A statement naming NOW is parsed anew on every call and only its tokens are reused. As
  // late_known is never set for it, the lookups above skip by_key_ too.
  if (text.reads_clock) return parsed;
  if (text.late_known) {
    // A text's late parameters follow from its tokens; should a parse ever
    // tell otherwise, it is not kept under a key made for the others.
    if (late != text.late) return parsed;
  } else {
    key = whole_key(late);
  }
  if (key.size() > kMaxKeyBytes) return parsed;
  const size_t hash = absl::HashOf(key);
  std::lock_guard lock(mu_);
  if (!text.late_known)
    if (auto it = texts_.find(sql); it != texts_.end() && !it->second.late_known) {
      it->second.late = late;
      it->second.late_known = true;
    }
  // Another thread may have stored the same key during this parse; its entry then stays and this
  // call returns its own result.
  if (!seen_before(hash) || by_key_.contains(key)) return parsed;
  // Must come before the next line, which moves the key away while this still reads the
  // parameters' part out of it.
  note_last(sql, std::string_view(key).substr(8 + sql.size()), late, parsed);
  lru_.emplace_front(std::move(key), parsed);
  by_key_.emplace(lru_.front().first, lru_.begin());
  if (lru_.size() > kCapacity) {
    // The erase reads the key from the list's last node, so it must come before pop_back destroys
    // that node. One insertion adds one entry, so one removal is enough.
    by_key_.erase(lru_.back().first);
    lru_.pop_back();
  }
  return parsed;
}

// Copies text and parameters, since the views belong to the caller. The caller holds mu_.
void ReadCache::note_last(std::string_view text, std::string_view params, uint64_t late,
                          const std::shared_ptr<const sql::MatchOrAgg>& parse) {
  // The memo answers nothing while it changes, should a copy fail midway.
  last_.parse.reset();
  last_.text.assign(text);
  last_.params.assign(params);
  last_.late = late;
  last_.parse = parse;
}

void ReadCache::clear() {
  std::lock_guard lock(mu_);
  last_ = Last();
  // Emptied before lru_, because it holds iterators into that list.
  by_key_.clear();
  lru_.clear();
  texts_.clear();
  seen_.clear();
}

size_t ReadCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace morvane::engine
