#include "cmd/sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "cmd/artifacts.hpp"
#include "cmd/load_config.hpp"
#include "cmd/service.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/detach/detach.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/json/json.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/platform.hpp"
#include "internal/state/state.hpp"
#include "internal/uploader/uploader.hpp"
#include "providers/claude/session_files.hpp"

namespace wyrl::cmd {
namespace {

const std::vector<std::string> kProviders = {"claude", "codex", "cursor"};

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

// Inside a hook, standard output belongs to the agent (at most one JSON
// line), so the batch flow's progress lines go to the log instead.
bool gQuiet = false;

template <class... A>
void say(const char* format, A... args) {
  if (gQuiet) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, format, args...);
    std::string line(buf);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    logger::Info(common::TrimSpace(line));
    return;
  }
  std::printf(format, args...);
  std::fflush(stdout);
}

Status uploadStatuslineCaptures(const std::string& uploadType, const std::vector<std::string>& files,
                                const std::optional<filestate::Tracker>& tracker,
                                const types::Config& cfg) {
  return uploadRawBatchWith("claude", uploadType, files, tracker, statuslineRedactor, cfg);
}

Status statuslineSync(const types::Config& cfg, int64_t boundary) {
  auto files = claude::ListStatuslineFiles();
  if (!files) return fail(files.error());
  return uploadStatuslineCaptures(uploader::kUploadRawSyncClaudeStatusline,
                                  filestate::filterByModTime(*files, boundary, false),
                                  filestate::statuslineStateTracker(), cfg);
}

Status statuslineBackfill(const types::Config& cfg, int64_t boundary, bool all) {
  auto files = claude::ListStatuslineFiles();
  if (!files) return fail(files.error());
  return uploadStatuslineCaptures(uploader::kUploadRawBackfillClaudeStatusline,
                                  all ? *files : filestate::filterByModTime(*files, boundary, true),
                                  std::nullopt, cfg);
}

Status uploadRawFiles(const std::string& provider, const types::Config& cfg) {
  startRawLogsMigration();
  auto files = filestate::listProviderRawFiles(provider, cfg);
  if (!files) return fail(files.error());
  auto boundary = filestate::installedAtUnix();
  if (!boundary) return fail(boundary.error());
  auto pending = filestate::filterByModTime(*files, *boundary, false);
  const char* type = provider == "cursor" ? uploader::kUploadRawSyncCursorDB : uploader::kUploadRawSync;
  if (auto r = uploadRawBatch(provider, type, pending, filestate::syncStateTracker(provider), cfg); !r) {
    return r;
  }
  if (provider == "claude") return statuslineSync(cfg, *boundary);
  return {};
}

Status uploadRawBackfill(const std::string& provider, bool all, const types::Config& cfg) {
  auto files = filestate::listProviderRawFiles(provider, cfg);
  if (!files) return fail(files.error());
  auto boundary = filestate::installedAtUnix();
  if (!boundary) return fail(boundary.error());
  auto selected = all ? *files : filestate::filterByModTime(*files, *boundary, true);
  const char* type =
      provider == "cursor" ? uploader::kUploadRawBackfillCursorDB : uploader::kUploadRawBackfill;
  if (auto r = uploadRawBatch(provider, type, selected, std::nullopt, cfg); !r) return r;
  if (provider == "claude") return statuslineBackfill(cfg, *boundary, all);
  return {};
}

// The identifier the service knows a session file by.
std::optional<std::string> sessionIdentifier(const std::string& provider, const std::string& file) {
  if (provider == "claude") return platform::StripExt(platform::BaseName(file));
  // The other providers' identifiers come with their readers.
  return std::nullopt;
}

Result<std::vector<std::string>> idList(const json::Value& doc, const char* provider) {
  std::vector<std::string> out;
  const json::Value* p = doc.find(provider);
  if (p == nullptr || p->isNull()) return out;
  if (!p->isObject()) return fail(std::string("json: cannot unmarshal into field ") + provider);
  const json::Value* ids = p->find("session_ids");
  if (ids == nullptr || ids->isNull()) return out;
  if (!ids->isArray()) return fail(std::string("json: cannot unmarshal into field ") + provider + ".session_ids");
  for (const auto& id : ids->items()) {
    auto s = id.asString();
    if (!s) return fail(s.error());
    out.push_back(*s);
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> resolveProviderFlag(const std::string& flag) {
  if (flag.empty()) return kProviders;
  for (const auto& p : kProviders) {
    if (p == flag) return std::vector<std::string>{p};
  }
  return fail("unknown provider " + common::Quote(flag) + " (valid: claude, codex, cursor)");
}

Status runForProviders(const std::vector<std::string>& providers, const std::string& label,
                       const ProviderFunc& fn) {
  if (providers.size() == 1) return fn(providers[0]);
  for (const auto& p : providers) {
    if (auto r = fn(p); !r) {
      logger::Error(label + " failed", "provider", p, "err", r.error());
      std::fprintf(stderr, "%s %s: %s\n", p.c_str(), label.c_str(), r.error().message().c_str());
    }
  }
  return {};
}

Status runRawSync(const std::string& providerFlag, const std::string& label) {
  auto providers = resolveProviderFlag(providerFlag);
  if (!providers) return fail(providers.error());
  auto cfg = loadConfig();
  if (!cfg) return fail(cfg.error());
  (void)fetchStatsMode();
  return runForProviders(*providers, label,
                         [&](const std::string& p) { return uploadRawFiles(p, *cfg); });
}

Status runRawBackfill(const std::string& providerFlag, bool all) {
  auto providers = resolveProviderFlag(providerFlag);
  if (!providers) return fail(providers.error());
  auto cfg = loadConfig();
  if (!cfg) return fail(cfg.error());
  (void)fetchStatsMode();
  return runForProviders(*providers, "raw backfill",
                         [&](const std::string& p) { return uploadRawBackfill(p, all, *cfg); });
}

Result<ExistingSessions> fetchExistingSessions(const types::Config& cfg) {
  auto req = httpclient::NewAuthRequest(
      "GET", trimTrailingSlash(cfg.PrimaryURL) + "/ai-usage/v1/sessions/existing", cfg.BearerToken, "");
  if (!req) return failWrap("fetching existing sessions", req.error());
  // A generous bound so a stalled service never hangs the command.
  httpclient::Client client({.Timeout = std::chrono::seconds(120)});
  auto resp = client.Do(*req);
  if (!resp) return failWrap("fetching existing sessions", resp.error());
  if (resp->Status != 200) return fail("sessions/existing returned " + std::to_string(resp->Status));
  auto doc = json::Parse(resp->Body);
  if (!doc) return failWrap("decoding existing sessions", doc.error());
  ExistingSessions out;
  if (doc->isNull()) return out;
  if (!doc->isObject()) return fail("decoding existing sessions: json: cannot unmarshal " +
                                    std::string(json::TypeName(doc->type())) + " into Go value");
  for (auto [name, target] : {std::pair{"claude", &out.claude}, std::pair{"codex", &out.codex},
                              std::pair{"cursor", &out.cursor}}) {
    auto ids = idList(*doc, name);
    if (!ids) return failWrap("decoding existing sessions", ids.error());
    *target = std::move(*ids);
  }
  return out;
}

Status runRawSyncExisting(const std::string& providerFlag) {
  auto providers = resolveProviderFlag(providerFlag);
  if (!providers) return fail(providers.error());
  auto cfg = loadConfig();
  if (!cfg) return fail(cfg.error());
  (void)fetchStatsMode();
  auto existing = fetchExistingSessions(*cfg);
  if (!existing) return fail(existing.error());
  return runForProviders(*providers, "sync --existing", [&](const std::string& p) -> Status {
    const auto& ids = p == "claude" ? existing->claude : p == "codex" ? existing->codex : existing->cursor;
    if (ids.empty()) {
      std::printf("No existing %s sessions on the server; nothing to upload\n", p.c_str());
      return {};
    }
    auto files = filestate::listProviderRawFiles(p, *cfg);
    if (!files) return fail(files.error());
    std::set<std::string> idSet(ids.begin(), ids.end());
    std::vector<std::string> keep;
    for (const auto& f : *files) {
      auto id = sessionIdentifier(p, f);
      if (id && idSet.count(*id) != 0) keep.push_back(f);
    }
    if (keep.empty()) {
      std::printf("No local %s session files match the server's existing sessions\n", p.c_str());
      return {};
    }
    std::printf("Re-uploading %zu existing %s session(s) in full...\n", keep.size(), p.c_str());
    std::fflush(stdout);
    return uploadRawBatch(p, p == "cursor" ? uploader::kUploadRawBackfillCursorDB : uploader::kUploadRawBackfill,
                          keep, std::nullopt, *cfg);
  });
}

Status uploadRawBatch(const std::string& provider, const std::string& uploadType,
                      const std::vector<std::string>& files,
                      const std::optional<filestate::Tracker>& tracker, const types::Config& cfg) {
  return uploadRawBatchWith(provider, uploadType, files, tracker, RedactorFor(provider), cfg);
}

Status uploadRawBatchWith(const std::string& provider, const std::string& uploadType,
                          const std::vector<std::string>& files,
                          const std::optional<filestate::Tracker>& tracker,
                          const types::Redactor& redactor, const types::Config& cfg) {
  std::vector<std::string> pending = files;
  if (tracker) {
    auto [p, skipped] = tracker->FilterUnprocessed(files);
    pending = std::move(p);
    if (skipped > 0) {
      say("%s %s: skipped %d unchanged raw files\n", provider.c_str(), uploadType.c_str(), skipped);
    }
  }
  if (pending.empty()) {
    say("No pending raw %s files for %s\n", uploadType.c_str(), provider.c_str());
    return {};
  }
  const std::string staging = filestate::rawUploadStagingDir(provider);
  if (auto r = common::MkdirAll(staging, 0755); !r) return failWrap("creating raw upload staging dir", r.error());
  const std::string batchName = uploadType + "-" + std::to_string(common::NowUnix()) + "-" +
                                std::to_string(static_cast<long>(::getpid())) + ".tar";
  const std::string batch = platform::JoinPath(staging, batchName);
  std::fflush(stdout);
  auto included = writeRawSessionBundle(batch, provider, pending, redactor, cfg);
  if (!included) {
    removeFile(batch);
    return failWrap("bundling raw files", included.error());
  }
  if (included->empty()) {
    removeFile(batch);
    say("No raw files readable for %s\n", provider.c_str());
    return {};
  }
  logger::Info("uploading raw batch", "provider", provider, "file_count",
               static_cast<int64_t>(included->size()), "batch", batchName);
  say("Uploading raw batch %s [%s, %zu files]...\n", batchName.c_str(), provider.c_str(), included->size());
  auto up = uploader::UploadFile(provider, batch, uploadType, cfg);
  if (up) {
    if (tracker) tracker->markBatch(*included, cfg.MaxStateEntries);
    removeFile(batch);
    say("  Done.\n");
    return {};
  }
  removeFile(batch);
  Error err = up.error();
  if (is(err, uploader::ErrUploadBlocked) && uploader::IsSkeletonEligible(uploadType)) {
    err = recordStatsModeRefusal(err);
  }
  logger::Error("raw batch upload failed", "provider", provider, "batch", batchName, "err", err);
  if (!gQuiet) std::fprintf(stderr, "  Failed: %s\n", err.message().c_str());
  return fail(err);
}

Result<types::RedactInfo> statuslineRedactor(const std::string& path, const types::Config&,
                                             common::ByteSink& out) {
  auto data = common::ReadFile(path);
  if (!data) return fail(data.error());
  if (auto r = out.Write(*data); !r) return fail(r.error());
  return types::RedactInfo{claude::StatuslineSessionStart(*data), ""};
}

Status uploadClaudeStatuslineSession(const std::string& sessionID, const types::Config& cfg) {
  std::string id(common::TrimSpace(sessionID));
  if (id.empty()) return {};
  std::string path = claude::StatuslineFilePath(id);
  if (!common::Exists(path)) return {};
  return uploadStatuslineCaptures(uploader::kUploadRawSyncClaudeStatusline, {path},
                                  filestate::statuslineStateTracker(), cfg);
}

void SetBatchOutputQuiet(bool quiet) { gQuiet = quiet; }

Error recordStatsModeRefusal(const Error& cause) {
  (void)state::SetStatsMode(true);
  return Error(cause.message() +
                   " (the account is in stats mode; this build cannot send stats-only skeletons yet, "
                   "so nothing was uploaded)",
               cause);
}

void startRawLogsMigration() { (void)detach::spawnDefault({"__raw-logs-migration"}); }

}  // namespace wyrl::cmd
