#include "text_index/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <cstdint>
#include <cstring>

#include "common/errors.h"
#include "common/utf8.h"

namespace morvane::text_index::unicode {
namespace {

// One root-locale case mapper per thread; ICU mappers are not shareable
// between threads while in use.
class CaseMap {
 public:
  CaseMap() {
    UErrorCode err = U_ZERO_ERROR;
    map_ = ucasemap_open("", 0, &err);
    if (U_FAILURE(err)) map_ = nullptr;
  }
  ~CaseMap() {
    if (map_ != nullptr) ucasemap_close(map_);
  }
  CaseMap(const CaseMap&) = delete;
  CaseMap& operator=(const CaseMap&) = delete;
  UCaseMap* get() const { return map_; }

 private:
  UCaseMap* map_ = nullptr;
};

UCaseMap* case_map() {
  thread_local CaseMap map;
  if (map.get() == nullptr) throw FatalError("morvane: ICU case mapping is unavailable");
  return map.get();
}

}  // namespace

bool is_ascii(std::string_view text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i)
    if (p[i] & 0x80) return false;
  return true;
}

namespace {

using Mapper = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// The full root-locale mapping of `text` through one of ICU's UTF-8 mappers;
// `ascii` is the one-byte mapping it agrees with on ASCII text.
void case_into(std::string_view text, std::string& out, Mapper map, char (*ascii)(char), const char* what) {
  if (is_ascii(text)) {
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = ascii(text[i]);
    return;
  }
  std::string clean;
  if (!utf8::is_valid(text)) {
    clean = utf8::to_lossy(text);
    text = clean;
  }
  // ICU takes int32_t lengths; no payload string comes near this.
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    throw Error(std::string("text too long for ") + what);
  }
  // Case mapping rarely grows UTF-8 text by more than half; retry once with
  // the exact size ICU reports when the first guess is short.
  out.resize(text.size() + text.size() / 2 + 16);
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = map(case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                    static_cast<int32_t>(text.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(len));
    err = U_ZERO_ERROR;
    len = map(case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
              static_cast<int32_t>(text.size()), &err);
  }
  if (U_FAILURE(err)) throw FatalError(std::string("morvane: ICU ") + what + " failed");
  out.resize(static_cast<std::size_t>(len));
}

char ascii_lower(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch; }
char ascii_upper(char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch; }

}  // namespace

void lower_case_into(std::string_view text, std::string& out) {
  case_into(text, out, ucasemap_utf8ToLower, ascii_lower, "lower-casing");
}

void upper_case_into(std::string_view text, std::string& out) {
  case_into(text, out, ucasemap_utf8ToUpper, ascii_upper, "upper-casing");
}

std::string lower_case(std::string_view text) {
  std::string out;
  lower_case_into(text, out);
  return out;
}

void match_form_into(std::string_view text, std::string& out) {
  lower_case_into(text, out);
  // 'ς' is CF 82 and 'σ' is CF 83; in well-formed UTF-8 a CF byte always
  // starts a character, so patching the second byte is safe.
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) == 0xCF && static_cast<unsigned char>(out[i + 1]) == 0x82) {
      out[i + 1] = static_cast<char>(0x83);
      ++i;
    }
  }
}

std::string match_form(std::string_view text) {
  std::string out;
  match_form_into(text, out);
  return out;
}

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  UChar32 u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  int8_t t = u_charType(u);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

}  // namespace morvane::text_index::unicode
