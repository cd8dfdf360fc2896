#include "internal/pipeline/provider.hpp"

#include "agents/registry.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <tuple>

#include "internal/httpclient/loopback_server.hpp"
#include "internal/pipeline/batch.hpp"
#include "internal/platform/platform.hpp"
#include "support/pyinspect.hpp"
#include "support/scratch.hpp"

namespace wyrl::pipeline {
namespace {

// The service side of one upload: signed URL, then the PUT of the batch.
class MiniService {
 public:
  MiniService() {
    server.srv().Post(R"(/ai-usage/v1/(\w+)/upload-urls)", [this](const auto& req, auto& res) {
      std::lock_guard lock(mu);
      urlRequests.push_back(req.path + " " + req.body);
      res.set_content(R"({"upload_url":")" + server.url() + R"(/put","method":"PUT","headers":{}})",
                      "application/json");
    });
    server.srv().Put("/put", [this](const auto& req, auto& res) {
      std::lock_guard lock(mu);
      bodies.push_back(req.body);
      res.status = 200;
      if (refusals > 0) {
        --refusals;
        res.status = 400;  // refused as malformed
      }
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
  testing::LoopbackServer server;
  std::mutex mu;
  std::vector<std::string> urlRequests;
  std::vector<std::string> bodies;
  int refusals = 0;  // uploads still to refuse
};

// A fourth agent, added the way a new one is: one row. Its logs are the
// *.log files of one directory and its "redaction" upper-cases them.
Provider fakeAgent(const std::string& dir) {
  return {
      .Name = "fake",
      .DisplayName = "Fake Agent",
      .HookAliases = {},
      .HookFile = nullptr,
      .HookShortText = "Fake Agent hook handlers",
      .SessionDirs = [dir](const types::Config&) { return std::vector<std::string>{dir}; },
      .ListRawFiles = [dir](const types::Config&) -> Result<std::vector<types::Candidate>> {
        return types::CandidatesOf({dir + "/one.log", dir + "/two.log"});
      },
      .Redactor = [](const std::string& path, const types::Config&,
                     common::ByteSink& out) -> Result<types::RedactInfo> {
        std::string data = testing::readFile(path);
        for (char& c : data) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (auto r = out.Write(data); !r) return fail(r.error());
        return types::RedactInfo{"2025-01-02T03-04-05Z", ""};
      },
      .SessionCWD = nullptr,
      .SessionIdentifier = nullptr,
      .Uploads = {"raw-sync", "raw-backfill", "raw-hook", "raw-migration"},
      .HookEvents = {},
      .ExtraUploads = nullptr,
      .BuildSkeleton = nullptr,
      .SyncTracker = nullptr,
      .Migration = MigrationPart::None,
      .MigrateExtra = nullptr,
  };
}

TEST(ProviderTable, FlagSelectsRowsOfTheTableGiven) {
  testing::ScratchDir dir;
  const std::vector<Provider> table = {fakeAgent(dir.path())};
  auto all = resolveProviderFlag("", table);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]->Name, "fake");
  auto bad = resolveProviderFlag("claude", table);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unknown provider \"claude\" (valid: fake)");

  auto builtIn = resolveProviderFlag("nope", agents::Registry());
  ASSERT_FALSE(builtIn.has_value());
  EXPECT_EQ(builtIn.error().message(), "unknown provider \"nope\" (valid: claude, codex, cursor)");
}

TEST(ProviderTable, RowsWithoutReadersSayNotImplementedAndShipNothing) {
  testing::ScratchDir dir;
  const std::string f = dir.write("x.jsonl", "secret raw log");
  Provider bare = fakeAgent(dir.path());
  bare.Name = "bare";
  bare.ListRawFiles = nullptr;
  bare.Redactor = nullptr;
  auto list = listProviderRawFiles(bare, types::Config{});
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), "listing bare sessions is not implemented yet in this build");
  common::StringSink sink;
  auto r = RedactorFor(bare)(f, types::Config{}, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "bare redaction is not implemented yet in this build");
  EXPECT_EQ(sink.data(), "");
}

// A sync of the fake row goes through the whole pipeline: its own listing,
// its redactor, its upload path and its tracker, with no other code aware
// of it.
TEST(ProviderTable, AFourthAgentSyncsThroughItsRowAlone) {
  testing::ScratchDir dir;
  testing::ScopedEnv home("WYRL_WYRLHAVEN_DIR", dir.file("data"));
  dir.write("logs/one.log", "first session\n");
  dir.write("logs/two.log", "second session\n");
  const Provider fake = fakeAgent(dir.file("logs"));
  MiniService svc;
  const types::Config cfg = svc.config();

  ASSERT_TRUE(uploadRawFiles(fake, cfg, Output::Log).has_value());
  {
    std::lock_guard lock(svc.mu);
    ASSERT_EQ(svc.urlRequests.size(), 1u);
    EXPECT_TRUE(svc.urlRequests[0].starts_with("/ai-usage/v1/fake/upload-urls "))
        << svc.urlRequests[0];
    EXPECT_NE(svc.urlRequests[0].find("\"raw-sync\""), std::string::npos);
    ASSERT_EQ(svc.bodies.size(), 1u);
  }
  // The batch holds one artifact per file, named after the redactor's start.
  const std::string batch = dir.write("got.tar", svc.bodies[0]);
  const std::string members = testing::describeTar(batch);
  EXPECT_NE(members.find("2025-01-02T03-04-05Z-one.jsonl.tar.gz"), std::string::npos) << members;
  EXPECT_NE(members.find("2025-01-02T03-04-05Z-two.jsonl.tar.gz"), std::string::npos) << members;

  // The row's tracker remembers both files: a second sync uploads nothing.
  ASSERT_TRUE(uploadRawFiles(fake, cfg, Output::Log).has_value());
  std::lock_guard lock(svc.mu);
  EXPECT_EQ(svc.bodies.size(), 1u);
}

// A line the agent appends while the sync reads the file is never covered
// by the key the sync records: the file stays pending and goes next time.
TEST(ProviderTable, LinesAppendedDuringASyncGoNextTime) {
  testing::ScratchDir dir;
  testing::ScopedEnv home("WYRL_WYRLHAVEN_DIR", dir.file("data"));
  dir.write("logs/one.log", "first\n");
  dir.write("logs/two.log", "second\n");
  Provider fake = fakeAgent(dir.file("logs"));
  const types::Redactor upper = fake.Redactor;
  bool appended = false;
  fake.Redactor = [&](const std::string& path, const types::Config& c,
                      common::ByteSink& out) -> Result<types::RedactInfo> {
    auto r = upper(path, c, out);
    if (!appended && path.ends_with("one.log")) {
      appended = true;
      FILE* f = std::fopen(path.c_str(), "a");
      std::fputs("written while the sync ran\n", f);
      std::fclose(f);
    }
    return r;
  };
  MiniService svc;
  const types::Config cfg = svc.config();
  ASSERT_TRUE(uploadRawFiles(fake, cfg, Output::Log).has_value());
  ASSERT_TRUE(uploadRawFiles(fake, cfg, Output::Log).has_value());
  std::lock_guard lock(svc.mu);
  ASSERT_EQ(svc.bodies.size(), 2u);
  const std::string second = testing::describeTar(dir.write("second.tar", svc.bodies[1]));
  EXPECT_NE(second.find("-one.jsonl.tar.gz"), std::string::npos) << second;
  EXPECT_EQ(second.find("-two.jsonl.tar.gz"), std::string::npos) << second;
}

// A row whose keys fold in state kept outside the file (Cursor's databases):
// the key is taken before the redactor reads, so a change made while the
// sync runs leaves the session pending.
TEST(ProviderTable, OutsideStateChangedDuringASyncGoesNextTime) {
  testing::ScratchDir dir;
  testing::ScopedEnv home("WYRL_WYRLHAVEN_DIR", dir.file("data"));
  dir.write("logs/one.log", "first\n");
  dir.write("logs/two.log", "second\n");
  const std::string store = dir.write("store", "v1");
  Provider fake = fakeAgent(dir.file("logs"));
  fake.SyncTracker = [&](const types::Config&) {
    return filestate::Tracker(dir.file("data/.fake-keys.json"),
                              [&](const std::string& path) -> Result<std::string> {
                                return platform::BaseName(path) + "@" + testing::readFile(store);
                              });
  };
  const types::Redactor upper = fake.Redactor;
  fake.Redactor = [&](const std::string& path, const types::Config& c,
                      common::ByteSink& out) -> Result<types::RedactInfo> {
    if (path.ends_with("one.log") && testing::readFile(store) == "v1") dir.write("store", "v2");
    return upper(path, c, out);
  };
  MiniService svc;
  const types::Config cfg = svc.config();
  ASSERT_TRUE(uploadRawFiles(fake, cfg, Output::Log).has_value());
  // Both went with the keys of v1; the store now says v2: both pending.
  EXPECT_EQ(filestate::Tracker(dir.file("data/.fake-keys.json")).Keys(),
            (std::vector<std::string>{"one.log@v1", "two.log@v1"}));
  ASSERT_TRUE(uploadRawFiles(fake, cfg, Output::Log).has_value());
  ASSERT_TRUE(uploadRawFiles(fake, cfg, Output::Log).has_value());
  std::lock_guard lock(svc.mu);
  EXPECT_EQ(svc.bodies.size(), 2u);
}

// Each session is keyed once per sync, whatever road its upload takes: the
// sessions of a batch the service refuses go again one by one with the keys
// their candidates carry.
TEST(ProviderTable, EachSessionIsKeyedOncePerSync) {
  testing::ScratchDir dir;
  testing::ScopedEnv home("WYRL_WYRLHAVEN_DIR", dir.file("data"));
  dir.write("logs/one.log", "first\n");
  dir.write("logs/two.log", "second\n");
  Provider fake = fakeAgent(dir.file("logs"));
  std::map<std::string, int> keyed;
  fake.SyncTracker = [&](const types::Config&) {
    return filestate::Tracker(dir.file("data/.fake-keys.json"),
                              [&](const std::string& path) -> Result<std::string> {
                                ++keyed[platform::BaseName(path)];
                                return platform::BaseName(path) + "@v1";
                              });
  };
  MiniService svc;
  svc.refusals = 1;
  const types::Config cfg = svc.config();
  ASSERT_TRUE(uploadRawFiles(fake, cfg, Output::Log).has_value());
  {
    std::lock_guard lock(svc.mu);
    EXPECT_EQ(svc.bodies.size(), 3u);  // the refused batch, then one per session
  }
  EXPECT_EQ(keyed, (std::map<std::string, int>{{"one.log", 1}, {"two.log", 1}}));
  EXPECT_EQ(filestate::Tracker(dir.file("data/.fake-keys.json")).Keys(),
            (std::vector<std::string>{"one.log@v1", "two.log@v1"}));
}

}  // namespace
}  // namespace wyrl::pipeline

namespace wyrl::pipeline {
namespace {

Status noop(const Provider&) { return {}; }

// A row's hook events are both its commands and the registrations its hook
// file writes: in table order, `hook <row> <command>` under the agent's
// event, a command without an agent event registering nothing.
TEST(ProviderHookEvents, RegistrationsComeFromTheRowsTable) {
  Provider row = fakeAgent("/nowhere");
  row.HookEvents = {
      {.Name = "End", .ShortText = "", .Run = noop, .AgentEvent = "stop", .Async = true},
      {.Name = "Manual", .ShortText = "", .Run = noop},
      {.Name = "Start", .ShortText = "", .Run = noop, .AgentEvent = "start"},
      {.Name = "Status", .ShortText = "", .Run = nullptr, .AgentEvent = "status", .Optional = true},
      {.Name = "Auth", .ShortText = "", .Run = noop, .AgentEvent = "start"},
  };
  const auto regs = HookRegistrationsOf(row, "/opt/wyrl");
  ASSERT_EQ(regs.size(), 4u);
  const std::vector<std::tuple<std::string, std::string, bool>> want = {{"stop", "End", true},
                                                                        {"start", "Start", false},
                                                                        {"status", "Status", false},
                                                                        {"start", "Auth", false}};
  for (size_t i = 0; i < regs.size(); ++i) {
    EXPECT_EQ(regs[i].Event, std::get<0>(want[i])) << i;
    EXPECT_EQ(regs[i].Executable, "/opt/wyrl") << i;
    EXPECT_EQ(regs[i].Args, (std::vector<std::string>{"hook", "fake", std::get<1>(want[i])})) << i;
    EXPECT_EQ(regs[i].Async, std::get<2>(want[i])) << i;
  }
  EXPECT_EQ(regs[0].CommandString(), "/opt/wyrl hook fake End");
  EXPECT_EQ(OptionalAgentEvents(row), std::vector<std::string>{"status"});
}

// What uninstall deletes for a row: the generic sync state and lock, named
// as the trackers and the batch name them, and whatever the row adds.
TEST(ProviderDataFiles, GenericFilesFirstThenTheRowsOwn) {
  Provider row = fakeAgent("/nowhere");
  EXPECT_EQ(DataFileNames(row),
            (std::vector<std::string>{".fake-raw-upload-state.json", ".fake-sync.lock"}));
  row.StateFiles = {".fake-extra.json"};
  EXPECT_EQ(DataFileNames(row), (std::vector<std::string>{".fake-raw-upload-state.json",
                                                          ".fake-sync.lock", ".fake-extra.json"}));
  testing::ScratchDir home;
  testing::ScopedEnv env("WYRL_WYRLHAVEN_DIR", home.path());
  EXPECT_EQ(platform::BaseName(filestate::syncStateTracker("fake").StateFile()),
            DataFileNames(row)[0]);
}

}  // namespace
}  // namespace wyrl::pipeline
