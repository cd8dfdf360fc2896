// The DOM: building, lookup, duplicate keys, raw children and deep documents.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "internal/json/json.hpp"

namespace wyrl::json {
namespace {

// The map encodes its keys in sorted order whatever the insertion order, as the expected text
// shows (alpha, gone, list, mid, zeta). Int and Uint hold the int64 minimum and the uint64
// maximum, and both are printed digit for digit.
TEST(JsonValue, BuildsMapsAndRecords) {
  Value map = Value::Object();
  map.set("zeta", Value::Int(-9223372036854775807LL - 1));
  map.set("alpha", Value::Uint(18446744073709551615ULL));
  map.set("mid", Value::Float(0.5));
  map.set("alpha", Value::Bool(true));  // replaces in place
  map.set("list", Value::Array()).push_back(Value::String("a<b"));
  map.find("list")->push_back(Value::Null());
  // 1e300 * 1e300 overflows to infinity, and the expected text shows it encoded as null.
  map.set("gone", Value::Float(1e300 * 1e300));  // infinity has no JSON form
  EXPECT_EQ(Encode(map),
            "{\"alpha\":true,\"gone\":null,\"list\":[\"a\\u003cb\",null],\"mid\":0.5,"
            "\"zeta\":-9223372036854775808}");
  // erase reports whether a key was actually removed, so the second call on the same key gives
  // false. Four of the five keys remain.
  EXPECT_TRUE(map.erase("gone"));
  EXPECT_FALSE(map.erase("gone"));
  EXPECT_EQ(map.size(), 4U);
  ASSERT_NE(map.find("mid"), nullptr);
  EXPECT_EQ(map.find("mid")->numberText(), "0.5");
  EXPECT_EQ(map.find("nope"), nullptr);

  // OrderedObject keeps first-insertion order. Setting "zeta" again updates its value but not its
  // position, so zeta still comes before alpha. Only after setSortKeys(true) does the output
  // switch to sorted order.
  Value record = Value::OrderedObject();
  record.set("zeta", Value::Int(1));
  record.set("alpha", Value::Int(2));
  record.set("zeta", Value::Int(3));
  EXPECT_EQ(Encode(record), "{\"zeta\":3,\"alpha\":2}");
  record.setSortKeys(true);
  EXPECT_EQ(Encode(record), "{\"alpha\":2,\"zeta\":3}");

  // Building on a null turns it into the container.
  Value fresh;
  // Number keeps its literal text, so "1.0" is encoded as given rather than as 1.
  fresh.set("k", Value::Number("1.0"));
  EXPECT_EQ(Encode(fresh), "{\"k\":1.0}");
}

TEST(JsonValue, ParseResolvesDuplicatesAfterDecoding) {
  auto v = Parse(R"({"a":1,"b":2,"\u0061":3,"c":{"x":1,"x":[2]}})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->entries().size(), 3U);
  EXPECT_EQ(v->entries()[0].key, "b");
  EXPECT_EQ(v->entries()[1].key, "a");
  EXPECT_EQ(v->find("a")->numberText(), "3");
  EXPECT_EQ(Encode(*v), R"({"a":3,"b":2,"c":{"x":[2]}})");
  EXPECT_TRUE(v->sortKeys());
}

TEST(JsonValue, ParseRawTopBorrowsChildSpans) {
  const std::string doc = R"( {"a" : [1, 2] , "s":"\u0041", "a2":null} )";
  auto v = ParseRawTop(doc);
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(v->isObject());
  EXPECT_FALSE(v->isRaw());
  const Value* a = v->find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->isRaw());
  EXPECT_EQ(a->type(), Type::Array);
  EXPECT_EQ(a->rawText(), "[1, 2]");
  EXPECT_EQ(a->rawText().data(), doc.data() + doc.find('['));
  EXPECT_EQ(v->find("s")->asString().value(), "A");
  EXPECT_TRUE(v->find("a2")->isNull());

  auto arr = ParseRawTop("[ {\"k\":1} , \"x\" ]");
  ASSERT_TRUE(arr.has_value());
  ASSERT_EQ(arr->items().size(), 2U);
  EXPECT_EQ(arr->items()[0].rawText(), "{\"k\":1}");
  EXPECT_EQ(arr->items()[0].type(), Type::Object);

  // A top-level scalar is returned without its surrounding spaces.
  auto scalar = ParseRawTop(" 12 ");
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(scalar->numberText(), "12");
}

TEST(JsonValue, CopiesAreDeepAndMovesSafe) {
  auto v = Parse(R"({"a":[1,{"b":"c"}]})");
  ASSERT_TRUE(v.has_value());
  Value copy = *v;
  // The original still encodes unchanged after the copy's nested child is edited, which proves the
  // copy is deep.
  copy.find("a")->items()[1].set("b", Value::String("changed"));
  EXPECT_EQ(Encode(*v), R"({"a":[1,{"b":"c"}]})");
  EXPECT_EQ(Encode(copy), R"({"a":[1,{"b":"changed"}]})");

  // Assigning a value's own child to it.
  Value tree = *v;
  // The source of this move lives inside tree itself, and the result must be exactly that inner
  // object. The same holds for copy-assignment from an own child below.
  tree = std::move(tree.find("a")->items()[1]);
  EXPECT_EQ(Encode(tree), R"({"b":"c"})");
  Value again = *v;
  again = again.find("a")->items()[1];
  EXPECT_EQ(Encode(again), R"({"b":"c"})");

  // An owned raw value stays valid when the value moves.
  Value raw = Value::RawOwned("[1]");
  Value moved = std::move(raw);
  Value arr = Value::Array();
  for (int i = 0; i < 100; ++i) arr.push_back(moved);
  EXPECT_EQ(Encode(arr.items()[99]), "[1]");
}

// Go accepts 10000 levels; every operation on such a document must work
// without deep recursion (the test also runs under AddressSanitizer).
TEST(JsonValue, DeepDocumentsNeedNoDeepRecursion) {
  const int depth = 10000;
  const std::string doc = std::string(depth, '[') + std::string(depth, ']');
  auto v = Parse(doc);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(Encode(*v), doc);
  Value copy = *v;
  EXPECT_EQ(Encode(copy), doc);

  std::string objects;
  // Each of the 10000 levels is an object with one key "k". ScanObject reports only the outer
  // member. One more enclosing array makes 10001 levels, which both Parse and ScanArray reject.
  for (int i = 0; i < depth; ++i) objects += "{\"k\":";
  objects += "1";
  objects += std::string(depth, '}');
  auto o = Parse(objects);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(Encode(*o), objects);
  auto members = ScanObject(objects);
  ASSERT_TRUE(members.has_value());
  EXPECT_EQ(members->size(), 1U);
  EXPECT_FALSE(Parse("[" + objects + "]").has_value());
  EXPECT_FALSE(ScanArray("[" + objects + "]").has_value());
}

}  // namespace
}  // namespace wyrl::json
