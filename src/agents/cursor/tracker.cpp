/*
 * Derives Cursor sync-state keys. Each candidate's file key is joined with a NUL byte to its
 * conversation's sidecar state key and hashed with SHA-256, so a change to either one changes the
 * key. StateKeys fetches the sidecar keys for all candidates in one SidecarStateKeys call.
 * SyncTracker wires the single and batch forms into a tracker whose state file is in the data
 * directory, and AgentKvShipped opens the shipped agentKv hash set stored there.
 */
#include "agents/cursor/tracker.hpp"

#include "agents/cursor/candidates.hpp"
#include "internal/common/datadir.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::cursor {

Result<std::string> StateKey(const std::string& path, const types::Config& cfg) {
  auto fileKey = filestate::FileStateKey(path);
  if (!fileKey) return fail(fileKey.error());
  auto sidecar = SidecarStateKey(cfg.CursorDBPath, cfg.CursorChatsDir, ConversationIDOfFile(path));
  if (!sidecar) return fail(sidecar.error());
  // The NUL byte fixes the boundary between the two keys before hashing.
  return crypto::Sha256Hex(*fileKey + std::string(1, '\0') + *sidecar);
}

std::vector<Result<std::string>> StateKeys(const std::vector<std::string>& paths,
                                           const types::Config& cfg) {
  return StateKeys(types::CandidatesOf(paths), cfg);
}

std::vector<Result<std::string>> StateKeys(const std::vector<types::Candidate>& files,
                                           const types::Config& cfg) {
  std::vector<std::string> ids;
  ids.reserve(files.size());
  for (const auto& c : files)
    ids.push_back(c.SessionID.empty() ? ConversationIDOfFile(c.Path) : c.SessionID);
  const auto sidecars = SidecarStateKeys(cfg.CursorDBPath, cfg.CursorChatsDir, ids);
  std::vector<Result<std::string>> out;
  out.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    auto fileKey = filestate::FileStateKeyOf(files[i]);
    if (!fileKey) {
      out.push_back(fail(fileKey.error()));
      continue;
    }
    auto it = sidecars.find(ids[i]);
    // An id the batch lookup did not return falls back to kNoStateKey instead of failing. A
    // file-key error is reported for its own candidate and does not stop the others.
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
      [cfg](const std::vector<types::Candidate>& files) { return StateKeys(files, cfg); });
}

filestate::HashSet AgentKvShipped() {
  return filestate::HashSet(platform::JoinPath(common::MustWyrlhavenDir(), kAgentKvStateFile));
}

}  // namespace wyrl::cursor
