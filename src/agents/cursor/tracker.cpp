#include "agents/cursor/tracker.hpp"

#include "agents/cursor/candidates.hpp"
#include "internal/common/datadir.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::cursor {

Result<std::string> StateKey(const std::string& path, const types::Config& cfg) {
  auto fileKey = filestate::FileStateKey(path);
  if (!fileKey) return fail(fileKey.error());
  auto sidecar = SidecarStateKey(cfg.CursorDBPath, cfg.CursorChatsDir,
                                         ConversationIDOfFile(path));
  if (!sidecar) return fail(sidecar.error());
  return crypto::Sha256Hex(*fileKey + std::string(1, '\0') + *sidecar);
}

std::vector<Result<std::string>> StateKeys(const std::vector<std::string>& paths,
                                                 const types::Config& cfg) {
  std::vector<std::string> ids;
  ids.reserve(paths.size());
  for (const auto& p : paths) ids.push_back(ConversationIDOfFile(p));
  const auto sidecars = SidecarStateKeys(cfg.CursorDBPath, cfg.CursorChatsDir, ids);
  std::vector<Result<std::string>> out;
  out.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    auto fileKey = filestate::FileStateKey(paths[i]);
    if (!fileKey) {
      out.push_back(fail(fileKey.error()));
      continue;
    }
    auto it = sidecars.find(ids[i]);
    const Result<std::string> sidecar =
        it != sidecars.end() ? it->second : Result<std::string>(std::string(kNoStateKey));
    if (!sidecar) {
      out.push_back(fail(sidecar.error()));
      continue;
    }
    out.push_back(crypto::Sha256Hex(*fileKey + std::string(1, '\0') + *sidecar));
  }
  return out;
}

filestate::Tracker SyncTracker(const types::Config& cfg) {
  return filestate::Tracker(
      platform::JoinPath(common::MustWyrlhavenDir(), filestate::syncStateFileName("cursor")),
      [cfg](const std::string& path) { return StateKey(path, cfg); },
      [cfg](const std::vector<std::string>& paths) { return StateKeys(paths, cfg); });
}

filestate::HashSet AgentKvShipped() {
  return filestate::HashSet(platform::JoinPath(common::MustWyrlhavenDir(), kAgentKvStateFile));
}

}  // namespace wyrl::cursor
