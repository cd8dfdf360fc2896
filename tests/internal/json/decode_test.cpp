// Typed decoding: Go's matching of keys to fields, its null handling and
// its type-error messages.
#include "internal/json/decode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/json/json.hpp"

namespace wyrl::json {
namespace {

struct Inner {
  std::int64_t x = 0;
};

struct Rec {
  std::string name = "unset";
  std::int64_t installedAt = -1;
  bool enabled = false;
  double ratio = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags = {"old"};
  std::map<std::string, std::int32_t> counts;
  std::uint64_t size = 0;
  Value extra;
  Inner inner;
};

Status decodeRec(const Value& v, Rec& r) {
  RecordDecoder d(v, "Rec");
  d.field("name", r.name)
      .field("installed_at", r.installedAt)
      .field("enabled", r.enabled)
      .field("ratio", r.ratio)
      .field("note", r.note)
      .field("tags", r.tags)
      .field("counts", r.counts)
      .field("size", r.size)
      .field("extra", r.extra)
      .nested("inner", "Inner", [&](RecordDecoder& in) { in.field("x", r.inner.x); });
  return d.status();
}

// Every case is decoded from a full DOM and from a raw-children DOM: the
// results must not depend on how the document was read.
std::vector<Value> bothForms(const std::string& doc) {
  std::vector<Value> forms;
  auto full = Parse(doc);
  EXPECT_TRUE(full.has_value()) << doc;
  auto raw = ParseRawTop(doc);
  EXPECT_TRUE(raw.has_value()) << doc;
  if (full && raw) {
    forms.push_back(std::move(*full));
    forms.push_back(std::move(*raw));
  }
  return forms;
}

TEST(JsonDecode, FillsRecordsLikeGo) {
  const std::string doc = R"({
    "NAME": "first", "name": "second", "Installed_At": 1700000000, "enabled": true,
    "ratio": 1e-400, "note": "n", "tags": ["a", null, "c"], "counts": {"x": 1, "y": -2},
    "size": 18446744073709551615, "extra": {"k": [1, "<"]}, "inner": {"x": 7},
    "unknown": [1, 2, 3]
  })";
  for (const Value& v : bothForms(doc)) {
    SCOPED_TRACE(v.find("name")->isRaw() ? "raw" : "parsed");
    Rec r;
    r.counts["kept"] = 9;  // Go keeps existing map entries
    ASSERT_TRUE(decodeRec(v, r).has_value()) << decodeRec(v, r).error().message();
    EXPECT_EQ(r.name, "second");  // the last matching key wins
    EXPECT_EQ(r.installedAt, 1700000000);
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.ratio, 0.0);
    EXPECT_EQ(r.note, "n");
    EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "", "c"}));
    EXPECT_EQ(r.counts, (std::map<std::string, std::int32_t>{{"kept", 9}, {"x", 1}, {"y", -2}}));
    EXPECT_EQ(r.size, 18446744073709551615ULL);
    EXPECT_EQ(Encode(r.extra), R"({"k":[1,"\u003c"]})");
    EXPECT_EQ(r.inner.x, 7);
  }
}

TEST(JsonDecode, NullAndMissingMembers) {
  for (
      const Value& v : bothForms(
          R"({"name": null, "installed_at": null, "note": null, "tags": null, "extra": null, "inner": null})")) {
    Rec r;
    r.note = "old";
    r.extra = Value::Int(1);
    ASSERT_TRUE(decodeRec(v, r).has_value());
    EXPECT_EQ(r.name, "unset");  // null leaves scalars alone
    EXPECT_EQ(r.installedAt, -1);
    EXPECT_FALSE(r.note.has_value());  // and resets pointers, slices and any
    EXPECT_TRUE(r.tags.empty());
    EXPECT_TRUE(r.extra.isNull());
  }
  Rec untouched;
  ASSERT_TRUE(decodeRec(Parse("null").value(), untouched).has_value());
  ASSERT_TRUE(decodeRec(Parse("{}").value(), untouched).has_value());
  EXPECT_EQ(untouched.name, "unset");
  EXPECT_EQ(untouched.tags, std::vector<std::string>{"old"});
}

TEST(JsonDecode, FieldNamesMatchIgnoringCaseWithGoFolding) {
  struct Case {
    std::string doc;
    std::string field;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"Name":"a"})", "name", "a"},
      {R"({"name":"b","NAME":"c"})", "name", "c"},
      {R"({"NAME":"c","name":"b"})", "name", "b"},
      // U+017F (long s) folds to 'S', U+212A (Kelvin sign) to 'K'.
      {"{\"\xc5\xbfize\":\"s\"}", "size", "s"},
      {"{\"\xe2\x84\xaa"
       "ey\":\"k\"}",
       "key", "k"},
      {"{\"nam\xc3\xa9\":\"x\"}", "name", "unset"},
      {R"({"na_me":"x"})", "name", "unset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string got = "unset";
    const Value doc = Parse(c.doc).value();
    RecordDecoder d(doc, "T");
    d.field(c.field, got);
    ASSERT_TRUE(d.status().has_value());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(d.has(c.field), c.want != "unset");
  }
}

TEST(JsonDecode, TypeErrorsUseGoMessages) {
  struct Case {
    std::string doc;
    std::string message;
  };
  const std::string pre = "json: cannot unmarshal ";
  const std::vector<Case> cases = {
      {R"({"installed_at":"1"})",
       pre + "string into Go struct field Rec.installed_at of type int64"},
      {R"({"installed_at":1.5})",
       pre + "number 1.5 into Go struct field Rec.installed_at of type int64"},
      {R"({"installed_at":1e3})",
       pre + "number 1e3 into Go struct field Rec.installed_at of type int64"},
      {R"({"installed_at":9223372036854775808})",
       pre + "number 9223372036854775808 into Go struct field Rec.installed_at of type int64"},
      {R"({"size":-1})", pre + "number -1 into Go struct field Rec.size of type uint64"},
      {R"({"counts":{"a":3000000000}})",
       pre + "number 3000000000 into Go struct field Rec.counts of type int32"},
      {R"({"name":true})", pre + "bool into Go struct field Rec.name of type string"},
      {R"({"name":{}})", pre + "object into Go struct field Rec.name of type string"},
      {R"({"enabled":"true"})", pre + "string into Go struct field Rec.enabled of type bool"},
      {R"({"ratio":1e400})", pre + "number 1e400 into Go struct field Rec.ratio of type float64"},
      {R"({"tags":"a"})", pre + "string into Go struct field Rec.tags of type []string"},
      {R"({"tags":["a",2]})", pre + "number into Go struct field Rec.tags of type string"},
      {R"({"counts":[]})", pre + "array into Go struct field Rec.counts of type map[string]int32"},
      {R"({"note":5})", pre + "number into Go struct field Rec.note of type string"},
      {R"({"inner":{"x":"7"}})", pre + "string into Go struct field Inner.inner.x of type int64"},
      {R"({"inner":[1]})", pre + "array into Go struct field Rec.inner of type Inner"},
      {R"([1])", pre + "array into Go value of type Rec"},
  };
  for (const Case& c : cases) {
    for (const Value& v : bothForms(c.doc)) {
      SCOPED_TRACE(c.doc);
      Rec r;
      auto st = decodeRec(v, r);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
}

TEST(JsonDecode, KeepsDecodingAfterAnErrorAndReportsTheFirst) {
  Rec r;
  auto st = decodeRec(
      Parse(R"({"name":1,"installed_at":"x","enabled":true,"tags":["a",false,"c"]})").value(), r);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal number into Go struct field Rec.name of type string");
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "", "c"}));
}

TEST(JsonDecode, ScalarReadersAndPlainDecode) {
  EXPECT_EQ(Parse("-42").value().asInt64().value(), -42);
  EXPECT_EQ(Parse("null").value().asInt64().value(), 0);
  EXPECT_EQ(Parse("1.5").value().asInt64().error().message(),
            "json: cannot unmarshal number 1.5 into Go value of type int64");
  EXPECT_EQ(Parse("\"s\"").value().asBool().error().message(),
            "json: cannot unmarshal string into Go value of type bool");
  EXPECT_EQ(Parse("2.5e-3").value().asFloat64().value(), 2.5e-3);
  EXPECT_EQ(Value::Raw(" 1e400 ").asFloat64().error().message(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
  EXPECT_EQ(Value::Raw("\"\\u00e9\"").asString().value(), "\xc3\xa9");
  EXPECT_TRUE(Value::Raw("true").asBool().value());

  std::vector<std::optional<std::int64_t>> list;
  ASSERT_TRUE(Decode(Value::Raw("[1,null,3]"), list).has_value());
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[0], 1);
  EXPECT_FALSE(list[1].has_value());
  std::vector<std::string> strings;
  EXPECT_EQ(Decode(Value::Raw("{}"), strings).error().message(),
            "json: cannot unmarshal object into Go value of type []string");
}

}  // namespace
}  // namespace wyrl::json
