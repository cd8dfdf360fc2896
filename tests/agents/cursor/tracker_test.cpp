#include "agents/cursor/tracker.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include "agents/cursor/sources_fixtures.hpp"
#include "support/scratch.hpp"

namespace wyrl::cursor {
namespace {

using filestate::Tracker;

void setMtime(const std::string& path, int64_t sec) {
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

TEST(CursorTracker, KeysFollowTheFileAndTheDatabase) {
  wyrl::testing::ScratchDir dir;
  wyrl::testing::ScopedEnv home("WYRL_WYRLHAVEN_DIR", dir.file("data"));
  types::Config cfg;
  cfg.CursorDBPath = dir.file("state.vscdb");
  cfg.CursorChatsDir = dir.file("chats");
  const std::string a = dir.write("vscdb-only/aaa.vscdb", "");
  const std::string b = dir.write("vscdb-only/bbb.vscdb", "");
  setMtime(a, 1700000000);
  {
    testing::FixtureDB db(cfg.CursorDBPath);
    db.kv("composerData:aaa", "{}");
    db.kv("composerData:bbb", "{}");
  }
  const Tracker t = SyncTracker(cfg);
  t.markBatch({a}, 100);
  t.markBatch({b}, 100);
  EXPECT_EQ(t.FilterUnprocessed({a, b}).second, 2);

  testing::FixtureDB(cfg.CursorDBPath).kv("bubbleId:aaa:1", R"({"text":"new"})");
  EXPECT_EQ(t.FilterUnprocessed({a, b}).first, std::vector<std::string>{a});
  t.markBatch({a}, 100);
  EXPECT_EQ(t.FilterUnprocessed({a, b}).second, 2);
  setMtime(a, 1700000001);
  EXPECT_EQ(t.FilterUnprocessed({a, b}).first, std::vector<std::string>{a});
  // A key that cannot be computed (the file is gone) leaves the file pending.
  EXPECT_EQ(t.FilterUnprocessed({dir.file("vscdb-only/gone.vscdb")}).second, 0);

  // The keys of a whole sync, taken together, are each file's own key.
  const std::vector<std::string> files{b, dir.file("vscdb-only/gone.vscdb"), a, a};
  const auto together = StateKeys(files, cfg);
  ASSERT_EQ(together.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const auto alone = StateKey(files[i], cfg);
    EXPECT_EQ(together[i].has_value(), alone.has_value()) << files[i];
    if (alone) {
      EXPECT_EQ(together[i].value_or(""), *alone) << files[i];
    }
  }
}

// A candidate's key comes from the conversation id and the status its
// listing recorded: nothing works the id out of the path again, and the
// file is not examined again.
TEST(CursorTracker, KeysComeFromWhatTheListingRecorded) {
  wyrl::testing::ScratchDir dir;
  wyrl::testing::ScopedEnv home("WYRL_WYRLHAVEN_DIR", dir.file("data"));
  types::Config cfg;
  cfg.CursorDBPath = dir.file("state.vscdb");
  cfg.CursorChatsDir = dir.file("chats");
  const std::string a = dir.write("vscdb-only/aaa.vscdb", "");
  setMtime(a, 1700000000);
  {
    testing::FixtureDB db(cfg.CursorDBPath);
    db.kv("composerData:aaa", "{}");
    db.kv("composerData:bbb", R"({"other":true})");
  }
  const types::FileStatus listed{1700000000, 0, 0};
  const auto byPath = StateKeys(std::vector<std::string>{a}, cfg);
  ASSERT_TRUE(byPath[0].has_value());

  // The id the listing gave, not the file name, picks the conversation.
  const auto named =
      StateKeys({types::Candidate{.Path = a, .SessionID = "bbb", .Status = listed}}, cfg);
  ASSERT_TRUE(named[0].has_value());
  EXPECT_NE(*named[0], *byPath[0]);
  const auto same =
      StateKeys({types::Candidate{.Path = a, .SessionID = "aaa", .Status = listed}}, cfg);
  ASSERT_TRUE(same[0].has_value());
  EXPECT_EQ(*same[0], *byPath[0]);

  // The status the listing took stands, even once the file has moved on
  // (or is gone): the change is seen at the next listing.
  setMtime(a, 1700000005);
  ASSERT_EQ(::unlink(a.c_str()), 0);
  const auto later =
      StateKeys({types::Candidate{.Path = a, .SessionID = "aaa", .Status = listed}}, cfg);
  ASSERT_TRUE(later[0].has_value());
  EXPECT_EQ(*later[0], *byPath[0]);
  EXPECT_FALSE(StateKeys(std::vector<std::string>{a}, cfg)[0].has_value());
}

}  // namespace
}  // namespace wyrl::cursor
