#include "internal/filestate/filestate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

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
  // A deleted file's key vanishes at the next mark even when not re-marked;
  // a key without a path part (a content digest) is kept.
  std::string n1 = file("n1"), n2 = file("n2");
  tracker.markBatch({n1, n2}, 100);
  std::filesystem::remove(n1);
  json::Value keys = json::Value::Array();
  keys.push_back(json::Value::String("0123abcd"));
  for (const auto& k : tracker.Keys()) keys.push_back(json::Value::String(k));
  keys.push_back(json::Value::String("4567ef01"));
  json::Value doc = json::Value::Object();
  doc.set("processed", keys);
  dir.write("state/.claude-raw-upload-state.json", json::Encode(doc));
  std::string n3 = file("n3");
  tracker.markBatch({n3}, 100);
  EXPECT_EQ(tracker.Keys(),
            (std::vector<std::string>{"0123abcd", *FileStateKey(old[0]), *FileStateKey(old[1]),
                                      *FileStateKey(old[2]), *FileStateKey(n2), "4567ef01",
                                      *FileStateKey(n3)}));
  // Over the cap, digests go first (oldest first); keys of files still
  // present stay even when that leaves the list above the cap.
  tracker.markBatch({n3}, 6);
  EXPECT_EQ(tracker.Keys(), (std::vector<std::string>{*FileStateKey(old[0]), *FileStateKey(old[1]),
                                                      *FileStateKey(old[2]), *FileStateKey(n2),
                                                      "4567ef01", *FileStateKey(n3)}));
  tracker.markBatch({n3}, 3);
  EXPECT_EQ(tracker.Keys(), (std::vector<std::string>{*FileStateKey(old[0]), *FileStateKey(old[1]),
                                                      *FileStateKey(old[2]), *FileStateKey(n2),
                                                      *FileStateKey(n3)}));
}

TEST_F(TrackerTest, MoreFilesThanTheCapAreAllSkippedNextTime) {
  std::vector<std::string> files;
  for (int i = 0; i < 11; ++i) files.push_back(file("s" + std::to_string(i) + ".jsonl"));
  tracker.markBatch(files, 10);
  auto [pending, skipped] = tracker.FilterUnprocessed(files);
  EXPECT_TRUE(pending.empty()) << pending.size() << " pending, first " << pending.front();
  EXPECT_EQ(skipped, 11);
}

TEST_F(TrackerTest, NamesThatAreNotUtf8MatchTheirStoredKeys) {
  // Invalid bytes of several kinds, a literal '%' and a name that merely
  // looks like an escape; each must be skipped after one mark and keep its
  // key across a mark of other files (which checks that it still exists).
  std::vector<std::string> names{"bad\xff.jsonl", "lone\xc3.jsonl", "pct%41\xfe.jsonl", "%FF.jsonl",
                                 "caf\xc3\xa9.jsonl"};
  std::vector<std::string> files;
  for (const auto& n : names) files.push_back(file(n));
  tracker.markBatch(files, 100);
  EXPECT_TRUE(tracker.FilterUnprocessed(files).first.empty());
  std::string other = file("other.jsonl");
  tracker.markBatch({other}, 100);
  files.push_back(other);
  auto [pending, skipped] = tracker.FilterUnprocessed(files);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(skipped, 6);
  std::vector<std::string> want;
  for (const auto& f : files) want.push_back(*FileStateKey(f));
  EXPECT_EQ(tracker.Keys(), want);
  // The state file stays valid UTF-8 JSON (valid names are stored as is).
  auto text = testing::readFile(tracker.StateFile());
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc.has_value()) << text;
  EXPECT_NE(text.find("caf\xc3\xa9.jsonl"), std::string::npos);
}

TEST_F(TrackerTest, MarkKeysRecordsTheKeysTakenAtReadTime) {
  std::string a = file("a.jsonl", "one\n"), b = file("b.jsonl", "x");
  setMtime(a, 1700000000);
  int fd = ::open(a.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto readKey = FileStateKeyFd(a, fd);
  ::close(fd);
  ASSERT_TRUE(readKey.has_value());
  EXPECT_EQ(*readKey, a + ":1700000000000:4");
  // A line appended after the read: the file stays pending after marking
  // with the key taken at read time.
  dir.write("a.jsonl", "one\ntwo\n");
  tracker.markKeys({*readKey, FileStateKeyOf(b, 5, 1), *readKey}, 100);
  EXPECT_EQ(tracker.Keys(), (std::vector<std::string>{*readKey, b + ":5:1"}));
  EXPECT_EQ(tracker.FilterUnprocessed({a}).first, (std::vector<std::string>{a}));
  tracker.markBatch({a}, 100);
  EXPECT_EQ(tracker.Keys(), (std::vector<std::string>{b + ":5:1", *FileStateKey(a)}));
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
  std::string before = dir.write("before", ""), at = dir.write("at", ""),
              after = dir.write("after", "");
  setMtime(before, 999, 999999);
  setMtime(at, 1000, 500000);
  setMtime(after, 2000);
  std::vector<std::string> files{before, at, dir.file("gone"), after};
  EXPECT_EQ(filterByModTime(files, 0, true), files);  // no boundary: untouched
  EXPECT_EQ(filterByModTime(files, 1000, false), (std::vector<std::string>{at, after}));
  EXPECT_EQ(filterByModTime(files, 1000, true), (std::vector<std::string>{before}));
}

// A candidate is judged by the status its listing recorded: neither the age
// filter nor the tracker examines the file again, and a key the candidate
// already carries is not taken again.
TEST(FileStateCandidates, JudgedByWhatTheListingRecorded) {
  testing::ScratchDir dir;
  const std::string f = dir.write("s.jsonl", "12345");
  setMtime(f, 2000);
  const types::FileStatus listed{999, 250000000, 3};
  const types::Candidate c{.Path = f, .Status = listed};
  EXPECT_EQ(*FileStateKeyOf(c), f + ":999250:3");
  EXPECT_EQ(*FileStateKeyOf(types::Candidate{.Path = f}), f + ":2000000:5");

  // Listed before the install second: backfill's, not sync's.
  EXPECT_TRUE(filterByModTime(std::vector<types::Candidate>{c}, 1000, false).empty());
  EXPECT_EQ(filterByModTime(std::vector<types::Candidate>{c}, 1000, true).size(), 1u);

  int keyed = 0;
  const Tracker counting(dir.file("state.json"),
                         [&](const std::string& path) -> Result<std::string> {
                           ++keyed;
                           return path + "@now";
                         });
  counting.markKeys({f + "@listed"}, 100);
  types::Candidate carried = c;
  carried.Key = f + "@listed";
  auto pending = counting.FilterUnprocessedKeyed({carried, c});
  EXPECT_EQ(keyed, 1);  // only the candidate without a key
  EXPECT_EQ(pending.Skipped, 1);
  ASSERT_EQ(pending.Files.size(), 1u);
  EXPECT_EQ(pending.Files[0].Key, f + "@now");

  const Tracker byFile(dir.file("files.json"));
  byFile.markKeys({f + ":999250:3"}, 100);
  auto unchanged = byFile.FilterUnprocessedKeyed({c, types::Candidate{.Path = f}});
  EXPECT_EQ(unchanged.Skipped, 1);
  ASSERT_EQ(unchanged.Files.size(), 1u);
  EXPECT_EQ(unchanged.Files[0].Key, f + ":2000000:5");
}

// A Cursor conversation is pending again when its file changes or when a
// row its sidecar is built from changes; a sync over an unchanged one skips
// it, and the keys survive later batches.
}  // namespace
}  // namespace wyrl::filestate
