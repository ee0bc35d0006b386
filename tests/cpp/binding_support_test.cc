/*
 * Pins down how the binding helpers turn doubles into parameter values and search hits into
 * printable text. The tests share no state and compare exact results, down to escapes and byte
 * counts.
 */
#include "core/binding_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace morvane::binding {
namespace {

TEST(BindingSupport, ParamNumbers) {
  EXPECT_TRUE(param_from_double(std::nan("")).is_null());
  EXPECT_TRUE(param_from_double(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_EQ(param_from_double(1.5).as_f64_raw(), 1.5);
  // The item is narrowed to a float and widened again, so 0.1 comes back as about 0.10000000149.
  EXPECT_EQ(param_vector_item(0.1).as_f64_raw(), static_cast<double>(0.1f));
  EXPECT_NE(param_vector_item(0.1).as_f64_raw(), 0.1);
  // Finite as a double, but past the float range of about 3.4e38, so it turns null like an
  // infinity.
  EXPECT_TRUE(param_vector_item(1e300).is_null());
  EXPECT_TRUE(param_vector_item(-std::numeric_limits<double>::infinity()).is_null());
}

TEST(BindingSupport, QuotedText) {
  EXPECT_EQ(quote_text("a/b"), "\"a/b\"");
  EXPECT_EQ(quote_text("say \"hi\" \\"), R"("say \"hi\" \\")");
  // The explicit length 8 keeps the trailing NUL, where a plain C string would end.
  EXPECT_EQ(quote_text(std::string("t\tr\rn\n0\0", 8)), R"("t\tr\rn\n0\0")");
  EXPECT_EQ(quote_text("\x01\x7f"), R"("\u{1}\u{7f}")");
  EXPECT_EQ(quote_text("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(quote_text("e\xcc\x81"), R"("e\u{301}")");           // combining acute accent
  EXPECT_EQ(quote_text("\xe2\x80\x8b"), R"("\u{200b}")");       // zero-width space (format)
  EXPECT_EQ(quote_text("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\"");  // emoji stays
}

TEST(BindingSupport, HitRepr) {
  EXPECT_EQ(hit_repr("c/k", std::string(R"({"a":1})")), R"(Hit(slug="c/k", payload={"a":1}))");
  EXPECT_EQ(hit_repr("", std::nullopt), R"(Hit(slug="", payload=None))");
  EXPECT_EQ(hit_repr("q\"s", std::nullopt), R"(Hit(slug="q\"s", payload=None))");
  std::string long_text(100, 'x');
  // The payload is cut to 80 bytes with no mark that text was dropped.
  EXPECT_EQ(hit_repr("k", long_text), "Hit(slug=\"k\", payload=" + std::string(80, 'x') + ")");
  // A three-byte character on bytes 79..81 is left out whole.
  std::string straddle = std::string(78, 'y') + "\xe2\x82\xac" + "zzzz";
  EXPECT_EQ(hit_repr("k", straddle), "Hit(slug=\"k\", payload=" + std::string(78, 'y') + ")");
  // Exactly at the limit, nothing is cut.
  std::string exact = std::string(80, 'w');
  EXPECT_EQ(hit_repr("k", exact), "Hit(slug=\"k\", payload=" + exact + ")");
}

TEST(BindingSupport, EdgeHitRepr) {
  // Optional fields print as Some("...") or None.
  EXPECT_EQ(edge_hit_repr(std::string("a/1"), std::nullopt, std::string("knows")),
            R"(EdgeHit(from=Some("a/1"), to=None, type=Some("knows")))");
}

}  // namespace
}  // namespace morvane::binding
