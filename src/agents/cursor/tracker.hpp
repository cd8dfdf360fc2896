// What Cursor has shipped: the sync tracker of its conversations and the
// set of shipped agentKv blobs.
#pragma once

#include <string>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/filestate/filestate.hpp"
#include "internal/types/candidate.hpp"
#include "internal/types/config.hpp"

namespace wyrl::cursor {

// Cursor's sync tracker: a conversation's key folds its file's key with the
// state of every store its sidecar is built from, so an edit in the editor's
// database makes it pending even when its candidate file did not change.
filestate::Tracker SyncTracker(const types::Config& cfg);
// The key SyncTracker gives a Cursor candidate file.
Result<std::string> StateKey(const std::string& path, const types::Config& cfg);
// StateKey of many candidates, from one open global database, each from the
// conversation id and status its listing recorded (a candidate without an
// id is named by its file).
std::vector<Result<std::string>> StateKeys(const std::vector<types::Candidate>& files,
                                           const types::Config& cfg);
std::vector<Result<std::string>> StateKeys(const std::vector<std::string>& paths,
                                           const types::Config& cfg);
// The content hashes of the agentKv blobs already shipped.
filestate::HashSet AgentKvShipped();
// The file of AgentKvShipped, in the data directory.
inline constexpr const char* kAgentKvStateFile = ".cursor-agentkv-upload-state.json";

}  // namespace wyrl::cursor
