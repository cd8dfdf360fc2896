#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>

#include "agents/codex/hooks.hpp"
#include "agents/registry.hpp"
#include "internal/archive/archive.hpp"
#include "internal/common/sink.hpp"
#include "internal/httpclient/loopback_server.hpp"
#include "internal/pipeline/hooks.hpp"
#include "internal/pipeline/provider.hpp"
#include "internal/zstd/zstd.hpp"
#include "support/scratch.hpp"

namespace wyrl::pipeline {
namespace {

// The service side of hook uploads: a signed URL per request, then the PUT
// of the artifact. With `failPuts` every PUT is refused.
class UploadService {
 public:
  UploadService() {
    server.srv().Post(R"(/ai-usage/v1/(\w+)/upload-urls)", [this](const auto& req, auto& res) {
      std::lock_guard lock(mu);
      urlRequests.push_back(req.path + " " + req.body);
      res.set_content(R"({"upload_url":")" + server.url() + R"(/put","method":"PUT","headers":{}})",
                      "application/json");
    });
    server.srv().Put("/put", [this](const auto& req, auto& res) {
      std::lock_guard lock(mu);
      if (failPuts) {
        res.status = 500;
        return;
      }
      bodies.push_back(req.body);
      res.status = 200;
    });
    server.Start();
  }
  types::Config config() const {
    types::Config cfg;
    cfg.PrimaryURL = server.url();
    cfg.BearerToken = "token";
    cfg.MaxStateEntries = 100;
    return cfg;
  }
  size_t uploads() {
    std::lock_guard lock(mu);
    return bodies.size();
  }
  testing::LoopbackServer server;
  std::mutex mu;
  std::atomic<bool> failPuts = false;
  std::vector<std::string> urlRequests;
  std::vector<std::string> bodies;
};

void append(const std::string& path, const char* text) {
  FILE* f = std::fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr);
  std::fputs(text, f);
  std::fclose(f);
}

class CodexStopUploadTest : public ::testing::Test {
 protected:
  CodexStopUploadTest() {
    const Provider* row = FindProvider("codex", agents::Registry());
    codex = *row;
    // The session file's bytes stand for its redaction: these tests are
    // about when a Stop uploads, not what.
    codex.Redactor = [this](const std::string& path, const types::Config&,
                            common::ByteSink& out) -> Result<types::RedactInfo> {
      if (auto r = out.Write(testing::readFile(path)); !r) return fail(r.error());
      if (duringRead) duringRead(path);
      types::RedactInfo info{"2026-04-08T14-02-46Z", ""};
      info.Partial = partial;
      return info;
    };
  }
  testing::ScratchDir dir;
  testing::ScopedEnv data{"WYRL_WYRLHAVEN_DIR", dir.file("data")};
  Provider codex;
  std::function<void(const std::string&)> duringRead;
  bool partial = false;  // the redactor left out a line still being written
  UploadService svc;
  std::string session = dir.write(
      "sessions/2026/04/08/rollout-2026-04-08T22-02-46-s1.jsonl",
      R"({"timestamp":"2026-04-08T14:03:02.439Z","type":"session_meta","payload":{"id":"s1","cwd":"/w/p"}})"
      "\n");
  filestate::Tracker tracker{dir.file("data/.codex-hook-upload-state.json")};
};

// Stop fires at the end of every turn: a session goes again only when it
// changed since its last hook upload, and the sync tracker is left alone.
TEST_F(CodexStopUploadTest, UnchangedSessionIsNotUploadedAgain) {
  const types::Config cfg = svc.config();
  ASSERT_TRUE(codex::UploadStopSession(codex, session, cfg, tracker).has_value());
  ASSERT_EQ(svc.uploads(), 1u);
  {
    std::lock_guard lock(svc.mu);
    EXPECT_TRUE(svc.urlRequests[0].starts_with("/ai-usage/v1/codex/upload-urls "))
        << svc.urlRequests[0];
    EXPECT_NE(svc.urlRequests[0].find("\"raw-hook\""), std::string::npos) << svc.urlRequests[0];
  }
  ASSERT_TRUE(codex::UploadStopSession(codex, session, cfg, tracker).has_value());
  EXPECT_EQ(svc.uploads(), 1u);

  append(session, R"({"type":"event_msg","payload":{"type":"agent_message","message":"next turn"}})"
                  "\n");
  ASSERT_TRUE(codex::UploadStopSession(codex, session, cfg, tracker).has_value());
  EXPECT_EQ(svc.uploads(), 2u);
  EXPECT_EQ(tracker.Keys().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("data/.codex-raw-upload-state.json")));
}

// A Stop that came while the last line was still being written sends what
// is complete, but the session is not recorded: the next Stop sends it
// again, with that line, though the file did not change meanwhile.
TEST_F(CodexStopUploadTest, PartialUploadRecordsNothing) {
  const types::Config cfg = svc.config();
  partial = true;
  ASSERT_TRUE(codex::UploadStopSession(codex, session, cfg, tracker).has_value());
  EXPECT_EQ(svc.uploads(), 1u);
  EXPECT_TRUE(tracker.Keys().empty());
  partial = false;
  ASSERT_TRUE(codex::UploadStopSession(codex, session, cfg, tracker).has_value());
  EXPECT_EQ(svc.uploads(), 2u);
  EXPECT_EQ(tracker.Keys().size(), 1u);
  ASSERT_TRUE(codex::UploadStopSession(codex, session, cfg, tracker).has_value());
  EXPECT_EQ(svc.uploads(), 2u);
}

TEST_F(CodexStopUploadTest, FailedUploadRecordsNothing) {
  const types::Config cfg = svc.config();
  svc.failPuts = true;
  EXPECT_FALSE(codex::UploadStopSession(codex, session, cfg, tracker).has_value());
  EXPECT_TRUE(tracker.Keys().empty());
  svc.failPuts = false;
  ASSERT_TRUE(codex::UploadStopSession(codex, session, cfg, tracker).has_value());
  EXPECT_EQ(svc.uploads(), 1u);
}

// The recorded key describes the file as it was before the upload read it:
// a line the agent appends meanwhile makes the next Stop upload again.
TEST_F(CodexStopUploadTest, LineAppendedDuringTheUploadGoesNextTime) {
  const types::Config cfg = svc.config();
  duringRead = [&](const std::string& path) {
    duringRead = nullptr;
    append(path, R"({"type":"event_msg","payload":{"type":"agent_message","message":"late"}})"
                 "\n");
  };
  ASSERT_TRUE(codex::UploadStopSession(codex, session, cfg, tracker).has_value());
  ASSERT_TRUE(codex::UploadStopSession(codex, session, cfg, tracker).has_value());
  ASSERT_EQ(svc.uploads(), 2u);
  ASSERT_TRUE(codex::UploadStopSession(codex, session, cfg, tracker).has_value());
  EXPECT_EQ(svc.uploads(), 2u);
}

TEST_F(CodexStopUploadTest, DeniedDirectoryAndMissingFileUploadNothing) {
  types::Config cfg = svc.config();
  cfg.DirectoryDenylist = {"/w"};
  ASSERT_TRUE(codex::UploadStopSession(codex, session, cfg, tracker).has_value());
  EXPECT_EQ(svc.uploads(), 0u);
  EXPECT_TRUE(codex::UploadStopSession(codex, "", cfg, tracker).has_value());
  EXPECT_FALSE(
      codex::UploadStopSession(codex, dir.file("gone.jsonl"), svc.config(), tracker).has_value());
  EXPECT_EQ(svc.uploads(), 0u);
}

// A Stop whose transcript is a rollout Codex has compressed uploads the
// redaction of the text it holds, named after the plain rollout: the
// compressed bytes never leave as they are.
TEST_F(CodexStopUploadTest, CompressedTranscriptGoesRedactedAsItsText) {
  const std::string token = "ghp_" + std::string(36, 'w');
  const std::string text =
      R"({"timestamp":"2026-04-08T14:03:02.439Z","type":"session_meta","payload":{"id":"s2","cwd":"/w/p"}})"
      "\n"
      R"({"type":"event_msg","payload":{"type":"user_message","message":"use )" +
      token + R"("}})" + "\n";
  auto z = zstd::Compress(text);
  ASSERT_TRUE(z.has_value());
  const std::string name = "rollout-2026-04-08T22-02-46-s2";
  const std::string packed = dir.write("sessions/2026/04/08/" + name + ".jsonl.zst", *z);
  const std::string plain = dir.write("plain/" + name + ".jsonl", text);
  const Provider& row = *FindProvider("codex", agents::Registry());
  ASSERT_TRUE(codex::UploadStopSession(row, packed, svc.config(), tracker).has_value());
  ASSERT_EQ(svc.uploads(), 1u);

  common::StringSink want;
  ASSERT_TRUE(row.Redactor(plain, svc.config(), want).has_value());
  std::lock_guard lock(svc.mu);
  EXPECT_NE(svc.urlRequests[0].find("-" + name + ".jsonl.tar.gz\""), std::string::npos)
      << svc.urlRequests[0];
  auto tar = archive::Gunzip(svc.bodies[0]);
  ASSERT_TRUE(tar.has_value());
  EXPECT_NE(tar->find(std::string(name + ".jsonl") + '\0'), std::string::npos);
  EXPECT_NE(tar->find(want.data()), std::string::npos);
  EXPECT_EQ(tar->find(token), std::string::npos);
  EXPECT_EQ(tar->find(z->substr(0, 4)), std::string::npos);
}

}  // namespace
}  // namespace wyrl::pipeline
