// Codex's hook events: SessionStart and Stop.

#include <algorithm>
#include <chrono>

#include "internal/common/datadir.hpp"
#include "internal/common/strutil.hpp"
#include "internal/credentials/credentials.hpp"
#include "internal/detach/detach.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/logger/logger.hpp"
#include "internal/pipeline/batch.hpp"
#include "internal/pipeline/config.hpp"
#include "internal/pipeline/hooks.hpp"
#include "internal/pipeline/provider.hpp"
#include "internal/platform/platform.hpp"
#include "providers/codex/session_files.hpp"

namespace wyrl::pipeline {
namespace {

// True unless the credentials file says plainly that nobody is logged in.
// Cheap on purpose (one file read, no lock, no network): a login that
// cannot be read or needs a refresh is the detached child's business, which
// runs the full check and logs what went wrong.
bool loginMayBeStored() {
  auto c = credentials::Load();
  return c || !is(c.error(), credentials::ErrNotAuthenticated);
}

// The parent half of Stop: hands the input over and returns.
void handOffStop(const Provider& p) {
  if (!loginMayBeStored()) return;
  auto input = ReadRawHookStdin();
  if (!input) {
    logger::Warn("reading codex stop stdin", "err", input.error());
    return;
  }
  if (auto r = detach::spawnDefault({"hook", std::string(p.Name), "Stop"}, *input); !r) {
    logger::Error("spawning detached codex stop", "err", r.error());
  }
}

// The detached half of Stop: finds the session file and uploads it.
Status uploadStoppedSession(const Provider& p) {
  if (!ensureHookAuth()) return {};
  auto cfg = loadConfig();
  if (!cfg) return fail(cfg.error());
  auto in = ReadStdinInput();
  if (!in) return fail(in.error());
  auto path = codex::FindRawSessionFile(*in, *cfg);
  if (!path) {
    logger::Warn("resolving raw Codex hook session", "err", path.error());
    return {};
  }
  if (auto r = uploadCodexStopSession(p, *path, *cfg, codexHookUploadTracker()); !r) {
    logger::Warn("raw Codex hook upload failed", "err", r.error());
  }
  return {};
}

}  // namespace

filestate::Tracker codexHookUploadTracker() {
  return filestate::Tracker(
      platform::JoinPath(common::MustWyrlhavenDir(), ".codex-hook-upload-state.json"));
}

Status uploadCodexStopSession(const Provider& p, const std::string& path, const types::Config& cfg,
                              const filestate::Tracker& uploaded) {
  if (common::TrimSpace(path).empty()) return {};
  // Taken before the upload reads the file, so the recorded key never
  // claims lines the artifact does not hold.
  auto key = filestate::FileStateKey(path);
  if (!key) return fail(key.error());
  const auto keys = uploaded.Keys();
  if (std::find(keys.begin(), keys.end(), *key) != keys.end()) {
    logger::Info("codex stop: session unchanged since its last hook upload", "file", path);
    return {};
  }
  if (auto r = uploadRawHook(p, path, cfg); !r) return r;
  uploaded.markKeys({*key}, cfg.MaxStateEntries);
  logger::Info("codex stop: hook upload finished", "file", path);
  return {};
}

Status RunCodexSessionStart(const Provider& p) {
  httpclient::SetProcessDeadline(std::chrono::steady_clock::now() + kSessionStartBudget);
  if (!ensureHookAuth()) return {};
  printSessionStartWarning(readHookCwd());
  return detach::spawnDefault({"sync", "--provider", std::string(p.Name)});
}

Status RunCodexStop(const Provider& p) {
  if (detach::IsDetachedChild()) return uploadStoppedSession(p);
  handOffStop(p);
  return {};
}

}  // namespace wyrl::pipeline
