// Acceptance, error texts and raw scanning: the reader must accept exactly
// what Go's decoder accepts and fail with Go's messages.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.hpp"

namespace wyrl::json {
namespace {

using namespace std::string_literals;

std::string nested(int depth, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonScan, AcceptsWhatGoAccepts) {
  const std::vector<std::string> docs = {
      "0",
      "-0",
      "-12.5e+10",
      "1E5",
      "1e-5",
      "123456789012345678901234567890",
      "true",
      "null",
      "\"\"",
      "[]",
      "{}",
      " \t\r\n{ \"a\" :\t[ 1 , 2 , { \"b\" : null } ] }\n ",
      R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")",
      R"("\ud800 lone surrogate escapes decode to U+FFFD")",
      "\"\x7f is not a control character\"",
      // Bytes that are not UTF-8 are accepted inside strings: a stricter
      // reader would let such a log line through unredacted.
      "\"\xff\xfe\"",
      "\"truncated \xe2\x82\"",
      "\"overlong \xc0\xaf and surrogate \xed\xa0\x80\"",
      "{\"key \xff\":\"value \xc3\"}",
      nested(10000),
      nested(9999, "{\"a\":1}"),
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc.substr(0, 80));
    EXPECT_TRUE(Validate(doc).has_value()) << Validate(doc).error().message();
    EXPECT_TRUE(Parse(doc).has_value());
  }
}

TEST(JsonScan, RejectsWithGoMessages) {
  struct Case {
    std::string doc;
    std::string message;
  };
  const std::string end = "unexpected end of JSON input";
  const std::vector<Case> cases = {
      {"", end},
      {" \n\t", end},
      {"{", end},
      {"[1,", end},
      {"{\"a\":", end},
      {"\"abc", end},
      {"\"\\u12", end},
      {"tru", end},
      {"-", end},
      {"1.", end},
      {"1e+", end},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fals", end},
      {"falsy", "invalid character 'y' in literal false (expecting 'e')"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"line\nbreak\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      // Only space, tab, newline and carriage return are whitespace.
      {"\f1", "invalid character '\\f' looking for beginning of value"},
      {"\v1", "invalid character '\\v' looking for beginning of value"},
      {"\x00"s, "invalid character '\\x00' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      // A byte-order mark is not whitespace either; Go shows the byte as a rune.
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"\xa0{}", "invalid character '\\u00a0' looking for beginning of value"},
      {nested(10001), "invalid character '[' exceeded max depth"},
      {"[" + nested(9999, "{\"a\":{}}") + "]", "invalid character '{' exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc.substr(0, 80));
    auto v = Validate(c.doc);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.message);
    auto p = Parse(c.doc);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), c.message);
    auto r = ParseRawTop(c.doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(JsonScan, TypeOfJudgesFirstByte) {
  EXPECT_EQ(TypeOf(" {\"a\":1}"), Type::Object);
  EXPECT_EQ(TypeOf("\n[]"), Type::Array);
  EXPECT_EQ(TypeOf("\"x\""), Type::String);
  EXPECT_EQ(TypeOf("false"), Type::Bool);
  EXPECT_EQ(TypeOf("true"), Type::Bool);
  EXPECT_EQ(TypeOf("null"), Type::Null);
  EXPECT_EQ(TypeOf("-1"), Type::Number);
}

TEST(JsonScan, ScanObjectKeepsLastDuplicateAtItsPosition) {
  const std::string doc =
      " { \"b\" : [1, {\"x\":2}] ,\"a\":\"one\", \"\\u0062\":  true , \"c\":{} } ";
  auto members = ScanObject(doc);
  ASSERT_TRUE(members.has_value()) << members.error().message();
  ASSERT_EQ(members->size(), 3U);
  EXPECT_EQ((*members)[0].key, "a");
  EXPECT_EQ((*members)[0].raw, "\"one\"");
  // "\u0062" decodes to "b": the later one replaces the first.
  EXPECT_EQ((*members)[1].key, "b");
  EXPECT_EQ((*members)[1].raw, "true");
  EXPECT_EQ((*members)[2].key, "c");
  EXPECT_EQ((*members)[2].raw, "{}");
  ASSERT_NE(FindMember(*members, "b"), nullptr);
  EXPECT_EQ(FindMember(*members, "b")->raw, "true");
  EXPECT_EQ(FindMember(*members, "z"), nullptr);
}

TEST(JsonScan, ScanObjectDecodesKeysLikeGo) {
  // Two different invalid bytes both decode to U+FFFD, so they are the same
  // key and the last one wins.
  auto members = ScanObject("{\"\xff\":1,\"\\ud800\":2,\"k\\u00e9\":3,\"\xfe\":4}");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 2U);
  EXPECT_EQ((*members)[0].key, "k\xc3\xa9");
  EXPECT_EQ((*members)[1].key, "\xef\xbf\xbd");
  EXPECT_EQ((*members)[1].raw, "4");
}

TEST(JsonScan, ScanObjectHandlesManyKeysWithDuplicates) {
  // Enough members to leave the pairwise path.
  std::string doc = "{";
  for (int i = 0; i < 100; ++i)
    doc += "\"k" + std::to_string(i % 60) + "\":" + std::to_string(i) + ",";
  doc += "\"k7\":\"last\"}";
  auto members = ScanObject(doc);
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 60U);
  // Order is by last occurrence: k40..k59 (seen once, values 40..59), then
  // k0..k39 from their second pass (values 60..99) minus k7, then k7.
  EXPECT_EQ((*members)[0].key, "k40");
  EXPECT_EQ((*members)[0].raw, "40");
  EXPECT_EQ((*members)[20].key, "k0");
  EXPECT_EQ((*members)[20].raw, "60");
  EXPECT_EQ(members->back().key, "k7");
  EXPECT_EQ(members->back().raw, "\"last\"");
}

TEST(JsonScan, ScanObjectAndArrayKinds) {
  auto nullObject = ScanObject(" null ");
  ASSERT_TRUE(nullObject.has_value());
  EXPECT_TRUE(nullObject->empty());
  auto wrong = ScanObject("[1]");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(),
            "json: cannot unmarshal array into Go value of type map[string]json.RawMessage");
  // A syntax error wins over the kind, as in Go.
  EXPECT_EQ(ScanObject("[1,]").error().message(),
            "invalid character ']' looking for beginning of value");
  EXPECT_EQ(ScanObject("{\"a\":1} x").error().message(),
            "invalid character 'x' after top-level value");

  auto items = ScanArray(" [ 1 ,\"two\", [3] ,{\"f\": 4} ] ");
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(*items, (std::vector<std::string_view>{"1", "\"two\"", "[3]", "{\"f\": 4}"}));
  ASSERT_TRUE(ScanArray("[]").has_value());
  EXPECT_TRUE(ScanArray("[]")->empty());
  EXPECT_TRUE(ScanArray("null")->empty());
  EXPECT_EQ(ScanArray("{}").error().message(),
            "json: cannot unmarshal object into Go value of type []json.RawMessage");
  EXPECT_EQ(ScanArray("[1 2]").error().message(), "invalid character '2' after array element");
}

TEST(JsonScan, DecodeStringFollowsGo) {
  struct Case {
    std::string raw;
    std::string decoded;
  };
  const std::string fffd = "\xef\xbf\xbd";
  const std::vector<Case> cases = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", "\0"s},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", fffd},
      {R"("\udc00\ud800")", fffd + fffd},
      // A bad pair replaces only the first escape; the second is decoded anew.
      {R"("\ud800\ud800\udc00")", fffd + "\xf0\x90\x80\x80"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800x")", fffd + "x"},
      // Each byte that is not part of valid UTF-8 becomes one U+FFFD.
      {"\"\xff\"", fffd},
      {"\"\xe2\x82"
       "A\"",
       fffd + fffd + "A"},
      {"\"\xc0\xaf\"", fffd + fffd},
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},
      {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
      {"\"\xf0\x9f\x98\x80 \xef\xbf\xbd\"", "\xf0\x9f\x98\x80 " + fffd},
      {" \"padded\"\n", "padded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto s = DecodeString(c.raw);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(*s, c.decoded);
    // The DOM decodes strings the same way.
    auto v = Parse(c.raw);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->str(), c.decoded);
  }
  EXPECT_EQ(DecodeString("12").error().message(),
            "json: cannot unmarshal number into Go value of type string");
  EXPECT_EQ(DecodeString("\"a").error().message(), "unexpected end of JSON input");
}

// The scanner takes plain runs many bytes at a time: a byte that needs
// decoding, and the quote, escape or control byte that ends the run, must be
// seen at every offset within a step, with any bytes after the string.
TEST(JsonScan, StringRunsEndAtEveryOffset) {
  const std::string fffd = "\xef\xbf\xbd";
  for (std::size_t before = 0; before < 40; ++before) {
    for (std::size_t gap = 0; gap < 20; ++gap) {
      SCOPED_TRACE(testing::Message() << "before " << before << " gap " << gap);
      const std::string head(before, 'a'), tail(gap, 'b');
      auto s = DecodeString("\"" + head + "\xff" + tail + "\"");
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(*s, head + fffd + tail);
      // A key, then a value whose bytes have their high bit set.
      auto members = ScanObject("{\"" + head + "\xff" + tail + "\":\"\xc3\xa9\xc3\xa9\xc3\xa9\"}");
      ASSERT_TRUE(members.has_value());
      EXPECT_EQ(members->at(0).key, head + fffd + tail);
      auto escaped = DecodeString("\"" + head + "\\n" + tail + "\"");
      ASSERT_TRUE(escaped.has_value());
      EXPECT_EQ(*escaped, head + "\n" + tail);
      EXPECT_EQ(DecodeString("\"" + head + "\t" + tail + "\"").error().message(),
                "invalid character '\\t' in string literal");
    }
  }
}

}  // namespace
}  // namespace wyrl::json
