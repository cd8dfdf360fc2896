#include "internal/pipeline/skeletons.hpp"

#include <gtest/gtest.h>

#include "internal/common/fileutil.hpp"
#include "internal/pipeline/batch.hpp"
#include "internal/state/state.hpp"
#include "support/scratch.hpp"

namespace wyrl::pipeline {
namespace {

TEST(SaltedProjectHash, HashesSaltZeroPathAndNeverWithoutSalt) {
  // SHA-256 of the four bytes s, 0, /, p.
  EXPECT_EQ(saltedProjectHash("s", "/p"), "1e8fe137a7b092ac");
  EXPECT_NE(saltedProjectHash("t", "/p"), saltedProjectHash("s", "/p"));
  EXPECT_EQ(saltedProjectHash("s", ""), "");
  // Without a stored salt a hash of the path alone could be reversed by
  // trying likely paths: none is sent.
  EXPECT_EQ(saltedProjectHash("", "/p"), "");
}

class SkeletonsTest : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
  testing::ScopedEnv env{"WYRL_WYRLHAVEN_DIR", dir.file("data")};
  types::Config cfg;
  // A row whose builder reads "<cwd>|<bytes>" from the file; "fail" fails.
  Provider row() const {
    Provider p{};
    p.Name = "claude";
    p.BuildSkeleton = [](const std::string& path, const types::Config&) -> Result<Skeleton> {
      auto data = common::ReadFile(path);
      if (!data) return fail(data.error());
      if (*data == "fail") return fail("cannot build");
      const size_t bar = data->find('|');
      return Skeleton{.Bytes = data->substr(bar + 1),
                      .SessionID = "id-" + path.substr(path.size() - 1),
                      .RecordedAt = "2025-01-01T00:00:00Z",
                      .Project = data->substr(0, bar),
                      .ProjectHash = {}};
    };
    return p;
  }
};

TEST_F(SkeletonsTest, BuildsOnePerFileSkippingFailuresAndEmptyOnes) {
  const std::vector<std::string> files = {
      dir.write("a", "/proj|{\"type\":\"user\"}\n"),
      dir.write("b", "fail"),
      dir.write("c", "/proj| \n"),  // blank skeleton: nothing to send, but built
      dir.write("d", "/proj|{\"type\":\"assistant\"}\n"),
      dir.write("e", "|{}\n"),
      dir.file("missing")};
  auto batch = buildSkeletonSessions(row(), files, cfg);
  EXPECT_EQ(batch.Failed, 2);
  ASSERT_EQ(batch.Sessions.size(), 3u);
  std::vector<std::string> built;
  for (const auto& b : batch.Built) built.push_back(b.Path);
  EXPECT_EQ(built, (std::vector<std::string>{files[0], files[2], files[3], files[4]}));
  EXPECT_FALSE(batch.Built[0].Key.empty());

  const auto& a = batch.Sessions[0];
  EXPECT_EQ(a.SessionID, "id-a");
  EXPECT_EQ(a.RecordedAt, "2025-01-01T00:00:00Z");
  EXPECT_EQ(a.SkeletonGzB64, *uploader::GzipBase64("{\"type\":\"user\"}\n"));
  // One project, one hash, made with the salt stored for this installation.
  const std::string salt = state::ProjectHashSalt();
  ASSERT_EQ(salt.size(), 32u);
  EXPECT_EQ(a.ProjectHash, saltedProjectHash(salt, "/proj"));
  EXPECT_EQ(batch.Sessions[1].ProjectHash, a.ProjectHash);
  EXPECT_EQ(batch.Sessions[2].ProjectHash, "");  // no working directory
}

TEST_F(SkeletonsTest, ProviderGivenHashIsKeptAndMissingBuilderIsUnsupported) {
  Provider p = row();
  p.BuildSkeleton = [](const std::string&, const types::Config&) -> Result<Skeleton> {
    return Skeleton{
        .Bytes = "{}", .SessionID = "", .RecordedAt = "", .Project = "/p", .ProjectHash = "h1"};
  };
  auto s = buildSkeletonSession(p, "f", "salt", cfg);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->ProjectHash, "h1");

  Provider none{};
  none.Name = "other";
  auto u = buildSkeletonSession(none, "f", "salt", cfg);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "unsupported provider \"other\"");
}

TEST_F(SkeletonsTest, OnlyAKnownStatsModeAndAnEligibleTypeAreHandled) {
  const std::vector<std::string> files = {dir.write("a", "/proj|{}\n")};
  // Mode never recorded: content, whatever the type.
  for (const char* t : {"raw-sync", "raw-hook", "raw-backfill"}) {
    EXPECT_FALSE(
        maybeUploadSkeletons(row(), t, types::CandidatesOf(files), cfg, Output::Log).Handled)
        << t;
  }
  ASSERT_TRUE(state::SetStatsMode(false));
  EXPECT_FALSE(maybeUploadSkeletons(row(), "raw-sync", types::CandidatesOf(files), cfg, Output::Log)
                   .Handled);
  ASSERT_TRUE(state::SetStatsMode(true));
  for (const char* t : {"raw-sync-claude-statusline", "raw-migration", "raw-sync-cursor-agentkv"}) {
    EXPECT_FALSE(
        maybeUploadSkeletons(row(), t, types::CandidatesOf(files), cfg, Output::Log).Handled)
        << t;
  }
  // Nothing to send is handled without a request: the files count as shipped.
  const std::vector<std::string> blank = {dir.write("b", "/proj|\n")};
  auto sk = maybeUploadSkeletons(row(), "raw-sync", types::CandidatesOf(blank), cfg, Output::Log);
  EXPECT_TRUE(sk.Handled);
  EXPECT_TRUE(sk.Result);
  ASSERT_EQ(sk.Built.size(), 1u);
  EXPECT_EQ(sk.Built[0].Path, blank[0]);
}

// A file whose skeleton cannot be built stays pending for the next sync;
// one with nothing to send counts as done.
TEST_F(SkeletonsTest, BatchMarksOnlyWhatWasBuilt) {
  ASSERT_TRUE(state::SetStatsMode(true));
  const std::vector<std::string> files = {dir.write("a", "fail"), dir.write("b", "/proj|\n")};
  const filestate::Tracker tracker(dir.file("tracker.json"));
  auto r = uploadRawBatchWith(row(), "raw-sync", files, tracker, nullptr, cfg, Output::Log);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrSessionsSkipped)) << r.error().message();
  EXPECT_EQ(tracker.FilterUnprocessed(files).first, std::vector<std::string>{files[0]});
}

}  // namespace
}  // namespace wyrl::pipeline
