#include "internal/filestate/filestate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include "internal/json/json.hpp"
#include "support/scratch.hpp"

namespace wyrl::filestate {
namespace {

void setMtime(const std::string& path, int64_t sec, int64_t usec = 0) {
  struct timeval tv[2] = {{sec, usec}, {sec, usec}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

TEST(FileState, KeyAndKeyPath) {
  testing::ScratchDir dir;
  std::string f = dir.write("a:b/s.jsonl", "12345");
  setMtime(f, 1700000000, 123456);
  EXPECT_EQ(*FileStateKey(f), f + ":1700000000123:5");
  EXPECT_FALSE(FileStateKey(dir.file("missing")).has_value());

  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/a/b:1:2", "/a/b"},
      {"C:/x/y.jsonl:1:2", "C:/x/y.jsonl"},
      {"/dir:with:colons/f:10:20", "/dir:with:colons/f"},
      {"deadbeef", std::nullopt},
      {":1:2", std::nullopt},
      {"x:1", std::nullopt},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(keyPath(key), want) << key;
}

class TrackerTest : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
  Tracker tracker{dir.file("state/.claude-raw-upload-state.json")};
  std::string file(const std::string& name, const std::string& content = "x") {
    return dir.write(name, content);
  }
};

TEST_F(TrackerTest, PendingUntilMarkedAndAgainAfterChange) {
  std::string a = file("a.jsonl"), b = file("b.jsonl");
  auto [pending, skipped] = tracker.FilterUnprocessed({b, a});
  EXPECT_EQ(pending, (std::vector<std::string>{b, a}));
  EXPECT_EQ(skipped, 0);

  tracker.markBatch({a, b, a}, 100);  // the duplicate records one key
  EXPECT_EQ(tracker.Keys().size(), 2u);
  struct stat st;
  ASSERT_EQ(::stat(tracker.StateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(tracker.FilterUnprocessed({a, b}).second, 2);

  // Same size, new modification time: pending again; after marking only the
  // newest key remains.
  setMtime(a, 1800000000);
  auto again = tracker.FilterUnprocessed({a, b});
  EXPECT_EQ(again.first, (std::vector<std::string>{a}));
  tracker.markBatch({a}, 100);
  auto keys = tracker.Keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], *FileStateKey(b));
  EXPECT_EQ(keys[1], *FileStateKey(a));
}

TEST_F(TrackerTest, CapDeletedFilesAndPathlessKeys) {
  std::vector<std::string> old{file("1"), file("2"), file("3")};
  tracker.markBatch(old, 100);
  std::string n1 = file("n1"), n2 = file("n2");
  tracker.markBatch({n1, n2}, 3);
  EXPECT_EQ(tracker.Keys(), (std::vector<std::string>{*FileStateKey(old[2]), *FileStateKey(n1),
                                                      *FileStateKey(n2)}));
  // A deleted file's key vanishes at the next mark even when not re-marked;
  // a key without a path part (a content digest) is kept.
  std::filesystem::remove(n1);
  json::Value keys = json::Value::Array();
  for (const auto& k : tracker.Keys()) keys.push_back(json::Value::String(k));
  keys.push_back(json::Value::String("0123abcd"));
  json::Value doc = json::Value::Object();
  doc.set("processed", keys);
  dir.write("state/.claude-raw-upload-state.json", json::Encode(doc));
  std::string n3 = file("n3");
  tracker.markBatch({n3}, 100);
  EXPECT_EQ(tracker.Keys(), (std::vector<std::string>{*FileStateKey(old[2]), *FileStateKey(n2),
                                                      "0123abcd", *FileStateKey(n3)}));
}

TEST_F(TrackerTest, CorruptStateMeansEverythingPending) {
  std::string a = file("a.jsonl");
  dir.write("state/.claude-raw-upload-state.json", "{\"processed\": [1, 2");
  EXPECT_EQ(tracker.FilterUnprocessed({a}).first.size(), 1u);
  tracker.markBatch({a}, 10);
  EXPECT_EQ(tracker.Keys(), (std::vector<std::string>{*FileStateKey(a)}));
  EXPECT_EQ(testing::readFile(tracker.StateFile()),
            "{\n  \"processed\": [\n    " + json::Quote(*FileStateKey(a)) + "\n  ]\n}");
}

TEST(FileStateHashSet, AddSortsAndEmptyAddWritesNothing) {
  testing::ScratchDir dir;
  HashSet set(dir.file("h/.cursor-agentkv-upload-state.json"));
  set.Add({});
  EXPECT_FALSE(std::filesystem::exists(dir.file("h")));
  set.Add({"b", "a"});
  set.Add({"c", "a"});
  EXPECT_EQ(set.Load(), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(testing::readFile(dir.file("h/.cursor-agentkv-upload-state.json")),
            "{\n  \"shipped\": [\n    \"a\",\n    \"b\",\n    \"c\"\n  ]\n}");
}

TEST(FileStateBoundary, FilterByModTime) {
  testing::ScratchDir dir;
  std::string before = dir.write("before", ""), at = dir.write("at", ""), after = dir.write("after", "");
  setMtime(before, 999, 999999);
  setMtime(at, 1000, 500000);
  setMtime(after, 2000);
  std::vector<std::string> files{before, at, dir.file("gone"), after};
  EXPECT_EQ(filterByModTime(files, 0, true), files);  // no boundary: untouched
  EXPECT_EQ(filterByModTime(files, 1000, false), (std::vector<std::string>{at, after}));
  EXPECT_EQ(filterByModTime(files, 1000, true), (std::vector<std::string>{before}));
}

}  // namespace
}  // namespace wyrl::filestate
