// Codex's hook events: SessionStart and Stop.

#include <algorithm>
#include <chrono>

#include "agents/codex/hooks.hpp"
#include "agents/codex/session_files.hpp"
#include "internal/common/datadir.hpp"
#include "internal/common/strutil.hpp"
#include "internal/detach/detach.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/logger/logger.hpp"
#include "internal/pipeline/batch.hpp"
#include "internal/pipeline/config.hpp"
#include "internal/pipeline/hooks.hpp"
#include "internal/pipeline/provider.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::codex {

using namespace wyrl::pipeline;  // NOLINT: the hook machinery these handlers are built on

namespace {

// The parent half of Stop: hands the input over and returns.
void handOffStop(const Provider& p) {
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
  auto path = FindRawSessionFile(*in, *cfg);
  if (!path) {
    logger::Warn("resolving raw Codex hook session", "err", path.error());
    return {};
  }
  if (auto r = UploadStopSession(p, *path, *cfg, HookUploadTracker()); !r) {
    logger::Warn("raw Codex hook upload failed", "err", r.error());
  }
  return {};
}

}  // namespace

filestate::Tracker HookUploadTracker() {
  return filestate::Tracker(platform::JoinPath(common::MustWyrlhavenDir(), kHookStateFile));
}

Status UploadStopSession(const Provider& p, const std::string& path, const types::Config& cfg,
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
  auto whole = uploadRawHook(p, path, cfg);
  if (!whole) return fail(whole.error());
  if (!*whole) {
    // The last line was still being written and stayed home: the next
    // Stop (or sync) sends the session again with it.
    logger::Info("codex stop: hook upload left out a line still being written", "file", path);
    return {};
  }
  uploaded.markKeys({*key}, cfg.MaxStateEntries);
  logger::Info("codex stop: hook upload finished", "file", path);
  return {};
}

Status RunStop(const Provider& p) {
  const auto now = std::chrono::steady_clock::now();
  if (detach::IsDetachedChild()) {
    httpclient::SetProcessDeadline(now + kDetachedUploadBudget);
    return uploadStoppedSession(p);
  }
  // The login check (a refresh at most, within the hook's time), then the
  // hand-over: the agent waits for nothing else.
  httpclient::SetProcessDeadline(now + kSessionStartBudget);
  if (!ensureHookAuth()) return {};
  handOffStop(p);
  return {};
}

}  // namespace wyrl::codex
