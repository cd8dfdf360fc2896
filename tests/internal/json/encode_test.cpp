// Output must be byte-identical to Go's json.Marshal / MarshalIndent.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/json/json.hpp"

namespace wyrl::json {
namespace {

using namespace std::string_literals;

// Parses with default options and records a non-fatal failure if parsing fails; it then returns an
// empty string, so the caller's EXPECT_EQ still runs and shows a diff instead of dereferencing an
// empty result.
std::string reencode(std::string_view doc, const EncodeOptions& options = {}) {
  auto v = Parse(doc);
  EXPECT_TRUE(v.has_value()) << v.error().message();
  return v ? Encode(*v, options) : "";
}

TEST(JsonEncode, QuotesStringsLikeGo) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain / slash", R"("plain / slash")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x00\x01\x0b\x1f"s, R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

TEST(JsonEncode, FormatsFloat64LikeGo) {
  struct Case {
    double f;
    std::string out;
  };
  // The layout switches at the edges of 1e-6 ≤ |f| < 1e21, with plain decimals inside that range
  // and exponent form outside it. Exponents carry no zero padding (1e-7, not 1e-07), and the sign
  // of negative zero is kept. 123456789012345678901 prints its shortest round-trip digits,
  // 12345678901234568, padded with zeros up to the decimal point.
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {100, "100"},
      {0.1, "0.1"},
      {12345.678, "12345.678"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},  // just below 1e21
      {1e21, "1e+21"},
      {2.5e21, "2.5e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {9.999999999999997e-7, "9.999999999999997e-7"},  // the double just below 1e-6
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(FormatFloat64(c.f), c.out);
  }
  // Non-finite values have no JSON form, so they are written as null.
  EXPECT_EQ(FormatFloat64(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(FormatFloat64(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonEncode, CompactWithMapKeysInByteOrder) {
  const std::string doc =
      "{ \"b\": 1, \"a\": { \"d\": [1, 2, {\"z\": null, \"y\": true}], \"c\": \"x\" },"
      " \"\xc3\xa9\": 0, \"B\": false, \"<k>\": [] , \"e\":{}}";
  // Keys are ordered by their raw bytes before escaping: "<k>" (0x3C) comes before "B" (0x42),
  // then "a", "b", "e", and "é" (leading byte 0xC3) comes last. Nested objects are sorted too, and
  // array order is kept.
  EXPECT_EQ(reencode(doc),
            "{\"\\u003ck\\u003e\":[],\"B\":false,\"a\":{\"c\":\"x\",\"d\":[1,2,{\"y\":true,"
            "\"z\":null}]},\"b\":1,\"e\":{},\"\xc3\xa9\":0}");
}

TEST(JsonEncode, NumbersKeepTheirTextUnlessFloat64) {
  const std::string doc = "[1.50, 1E2, -0, -0.0, 123456789012345678901, 1e-7, 0.000001, 5]";
  // By default each number is written back exactly as its source text.
  EXPECT_EQ(reencode(doc), "[1.50,1E2,-0,-0.0,123456789012345678901,1e-7,0.000001,5]");
  EncodeOptions f64;
  f64.float64Numbers = true;
  // float64Numbers on the encoder gives the same output as parsing with float64Numbers, shown
  // below.
  EXPECT_EQ(reencode(doc, f64), "[1.5,100,-0,-0,123456789012345680000,1e-7,0.000001,5]");
  ParseOptions generic;
  generic.float64Numbers = true;
  auto v = Parse(doc, generic);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Encode(*v), "[1.5,100,-0,-0,123456789012345680000,1e-7,0.000001,5]");
  // Too small for a float64 rounds to zero, too large is Go's range error.
  auto tiny = Parse("[1e-400,-1e-400]", generic);
  ASSERT_TRUE(tiny.has_value());
  // Underflow keeps its sign: -1e-400 becomes -0.
  EXPECT_EQ(Encode(*tiny), "[0,-0]");
  auto huge = Parse("{\"a\":[1e400]}", generic);
  ASSERT_FALSE(huge.has_value());
  // Overflow fails the parse and reports the number as written.
  EXPECT_EQ(huge.error().message(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
  // A syntax error later in the document is reported first, as in Go.
  EXPECT_EQ(Parse("[1e400,]", generic).error().message(),
            "invalid character ']' looking for beginning of value");
}

TEST(JsonEncode, RawValuesAreCompactedLikeRawMessage) {
  // Literal U+2028 inside a string, HTML characters, escapes as written,
  // numbers as written, a byte that is not UTF-8 left alone.
  const std::string raw =
      "{ \"s\" : \"<b>&\xe2\x80\xa8\\u0041\\n\xff\" ,\n \"n\" : [ 1.50 , -0 , 1E+2 ] }";
  const std::string expected =
      "{\"s\":\"\\u003cb\\u003e\\u0026\\u2028\\u0041\\n\xff\",\"n\":[1.50,-0,1E+2]}";
  // Whitespace is removed and HTML characters and U+2028 are escaped, but the escapes already
  // present, the number text and the invalid byte all stay as written.
  auto compact = CompactRaw(raw);
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(*compact, expected);

  Value top = Value::Object();
  top.set("raw", Value::Raw(raw));
  top.set("owned", Value::RawOwned(" \"x\" "));
  // Value::Object output is key-sorted, so "owned" comes before "raw" even though it was set
  // later, and both raw members are compacted.
  EXPECT_EQ(Encode(top), "{\"owned\":\"x\",\"raw\":" + expected + "}");

  EXPECT_EQ(CompactRaw("[1,]").error().message(),
            "invalid character ']' looking for beginning of value");
}

TEST(JsonEncode, ParseRawTopReencodesUntouchedMembersAsWritten) {
  const std::string line =
      "{\"type\":\"user\", \"message\":{\"content\":\"\\u0041 <secret>\"},\"n\":1.0}";
  auto v = ParseRawTop(line);
  ASSERT_TRUE(v.has_value());
  v->set("type", Value::String("redacted"));
  EXPECT_EQ(Encode(*v),
            "{\"message\":{\"content\":\"\\u0041 \\u003csecret\\u003e\"},\"n\":1.0,"
            "\"type\":\"redacted\"}");
}

TEST(JsonEncode, IndentsLikeMarshalIndent) {
  const std::string doc = R"({"d":{"e":"<"},"a":[1,2],"b":{},"c":[],"f":[{}]})";
  const std::string expected =
      "{\n"
      "  \"a\": [\n"
      "    1,\n"
      "    2\n"
      "  ],\n"
      "  \"b\": {},\n"
      "  \"c\": [],\n"
      "  \"d\": {\n"
      "    \"e\": \"\\u003c\"\n"
      "  },\n"
      "  \"f\": [\n"
      "    {}\n"
      "  ]\n"
      "}";
  EncodeOptions pretty;
  pretty.indent = "  ";
  // Empty containers stay on one line as {} and [], and there is a ": " after each key.
  EXPECT_EQ(reencode(doc, pretty), expected);
  pretty.trailingNewline = true;
  EXPECT_EQ(reencode(doc, pretty), expected + "\n");
  pretty.trailingNewline = false;
  // Commas, colons and braces inside a string are not treated as structure.
  EXPECT_EQ(reencode("\"a,b:{c}\"", pretty), "\"a,b:{c}\"");
  EXPECT_EQ(reencode("[]", pretty), "[]");

  // Raw members are re-indented with the rest, as MarshalIndent does.
  Value obj = Value::OrderedObject();
  obj.set("z", Value::Raw("{ \"k\" : [ 1 , \"x,:\" ] }"));
  obj.set("a", Value::Int(-3));
  EXPECT_EQ(Encode(obj, pretty),
            "{\n  \"z\": {\n    \"k\": [\n      1,\n      \"x,:\"\n    ]\n  },\n  \"a\": -3\n}");
}

}  // namespace
}  // namespace wyrl::json
