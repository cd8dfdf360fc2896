// A ScanMemo only saves reading: every scan of a text it covers must give
// what the same scan gives without it, on the first pass (which fills the
// memo) and on the later ones (which jump over what it learnt).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.hpp"

namespace wyrl::json {
namespace {

std::string longText(char c) { return std::string(80, c); }

// Every result of scanning `doc` level by level, the way the redactor and
// the scrubber do: the document, each member and element of each container,
// and each string decoded; errors as their messages.
std::string walk(std::string_view doc) {
  std::string out;
  std::vector<std::string_view> todo{doc};
  while (!todo.empty()) {
    std::string_view v = todo.back();
    todo.pop_back();
    if (auto st = Validate(v); !st) {
      out += "invalid: " + st.error().message() + "\n";
      continue;
    }
    switch (TypeOf(v)) {
      case Type::Object: {
        auto members = ScanObject(v);
        if (!members) {
          out += "object error: " + members.error().message() + "\n";
          break;
        }
        for (const Member& m : *members) {
          out += "key " + m.key + "\n";
          todo.push_back(m.raw);
        }
        break;
      }
      case Type::Array: {
        auto items = ScanArray(v);
        if (!items) {
          out += "array error: " + items.error().message() + "\n";
          break;
        }
        for (std::string_view item : *items) todo.push_back(item);
        break;
      }
      case Type::String: {
        auto s = DecodeString(v);
        out += s ? "string " + *s + "\n" : "string error: " + s.error().message() + "\n";
        break;
      }
      default:
        out += "scalar " + std::string(v) + "\n";
    }
  }
  return out;
}

TEST(JsonScanMemo, ScansGiveTheSameResultsWithAMemo) {
  const std::string plain = "\"" + longText('a') + "\"";
  const std::string escaped = "\"" + longText('b') + "\\n\\u00e9\\ud83d\\ude00\"";
  const std::string badUtf8 = "\"" + longText('c') + "\xff\xfe\"";
  const std::vector<std::string> docs = {
      "{\"message\":{\"content\":[{\"type\":\"text\",\"text\":" + plain +
          "},{\"type\":\"tool_result\",\"content\":" + escaped + "}]},\"n\":1}",
      "[" + badUtf8 + "," + plain + ",{\"k\":[" + escaped + ",[[[" + plain + "]]]]}]",
      "{\"a\":" + plain + ",\"a\":" + escaped + "}",              // a repeated key: the last wins
      "{\"a\":{\"b\":" + plain + "},\"c\":[" + plain + ",tru]}",  // broken after long values
      "{\"a\":[" + plain + "," + plain + "],\"b\":" + plain,      // cut short
      plain,
  };
  for (const std::string& doc : docs) {
    const std::string expected = walk(doc);
    ScanMemo memo(doc);
    EXPECT_EQ(walk(doc), expected) << doc;  // fills the memo
    EXPECT_EQ(walk(doc), expected) << doc;  // reads it
  }
}

TEST(JsonScanMemo, PartsScannedFirstThenTheWhole) {
  // Inner values are met before their containers (a step that looks at a
  // member before anything scans the line), then the whole line is checked.
  const std::string doc =
      "{\"x\":{\"y\":[\"" + longText('d') + "\\t\"]},\"z\":\"" + longText('e') + "\"}";
  const std::string expected = walk(doc);
  ScanMemo memo(doc);
  const std::size_t inner = doc.find("{\"y\"");
  ASSERT_TRUE(ScanObject(std::string_view(doc).substr(inner, doc.find("]}") + 2 - inner)));
  EXPECT_EQ(walk(doc), expected);
}

TEST(JsonScanMemo, AKnownValueCutShortByTheScannedPartStillFails) {
  // The memo knows where the string ends, but this scan's text stops first.
  const std::string doc = "{\"a\":\"" + longText('f') + "\"}";
  ScanMemo memo(doc);
  ASSERT_TRUE(ScanObject(doc));
  const std::string_view cut = std::string_view(doc).substr(5, 40);
  const std::string cutCopy(cut);
  auto withMemo = DecodeString(cut);
  auto without = DecodeString(cutCopy);
  ASSERT_FALSE(withMemo);
  ASSERT_FALSE(without);
  EXPECT_EQ(withMemo.error().message(), without.error().message());

  const std::string list = "[[\"" + longText('g') + "\"],1]";
  ScanMemo listMemo(list);
  ASSERT_TRUE(ScanArray(list));
  const std::string_view open = std::string_view(list).substr(0, list.find("],") - 3);
  auto cutList = ScanArray(open);
  auto cutListCopy = ScanArray(std::string(open));
  ASSERT_FALSE(cutList);
  ASSERT_FALSE(cutListCopy);
  EXPECT_EQ(cutList.error().message(), cutListCopy.error().message());
}

TEST(JsonScanMemo, AKnownContainerStillCountsTowardTheDepthLimit) {
  // A container first validated alone, then met inside enough others that
  // its inner levels pass the limit.
  const std::string inner =
      std::string(20, '[') + "\"" + longText('h') + "\"" + std::string(20, ']');
  const int outer = kMaxDepth - 10;
  const std::string doc = std::string(static_cast<std::size_t>(outer), '[') + inner +
                          std::string(static_cast<std::size_t>(outer), ']');
  const auto plainResult = Validate(doc);
  ASSERT_FALSE(plainResult);
  ScanMemo memo(doc);
  ASSERT_TRUE(
      Validate(std::string_view(doc).substr(static_cast<std::size_t>(outer), inner.size())));
  const auto memoResult = Validate(doc);
  ASSERT_FALSE(memoResult);
  EXPECT_EQ(memoResult.error().message(), plainResult.error().message());

  // Just inside the limit it stays valid with the jump.
  const std::string fits = std::string(static_cast<std::size_t>(kMaxDepth - 21), '[') + inner +
                           std::string(static_cast<std::size_t>(kMaxDepth - 21), ']');
  ASSERT_TRUE(Validate(fits));
  ScanMemo fitsMemo(fits);
  ASSERT_TRUE(Validate(
      std::string_view(fits).substr(static_cast<std::size_t>(kMaxDepth - 21), inner.size())));
  EXPECT_TRUE(Validate(fits));
}

TEST(JsonScanMemo, MemosNestAndEndWithTheirScope) {
  const std::string line = "{\"a\":\"" + longText('i') + "\\n\"}";
  std::string rebuilt = line;
  {
    ScanMemo outer(line);
    ASSERT_TRUE(ScanObject(line));
    {
      ScanMemo inner(rebuilt);
      EXPECT_EQ(walk(rebuilt), walk(line));
    }
    EXPECT_EQ(walk(line), walk(rebuilt));
  }
  // The memo has ended: the same bytes changed are read afresh.
  rebuilt[7] = '"';
  EXPECT_FALSE(ScanObject(rebuilt));
}

}  // namespace
}  // namespace wyrl::json
