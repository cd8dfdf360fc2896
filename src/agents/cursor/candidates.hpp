// Which file stands for each Cursor conversation in the upload pipeline, and
// the state key that says whether it changed.
//
// A conversation may live in three stores at once. It is uploaded through
// exactly one file: its agent transcript when there is one, else the first
// non-empty copy of its agent store (store.db), else an empty marker file
// <data dir>/cursor/vscdb-only/<id>.vscdb for a conversation known only to
// the global state database. Each candidate names its conversation by its
// file name; the redactor rebuilds the conversation from every store.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/pathcheck.hpp"
#include "internal/errors/errors.hpp"
#include "internal/types/candidate.hpp"
#include "internal/types/config.hpp"

namespace wyrl::cursor {

// The state key of a conversation no store knows.
inline constexpr std::string_view kNoStateKey = "nodb";

// Every candidate file, in ascending byte order. A denied transcript hides
// its conversation from the other stores too. Workspace lookups that fail
// skip their candidate (debug log); a global database that cannot be read
// skips only the marker part.
Result<std::vector<std::string>> ListRawUploadFiles(const types::Config& cfg);
// The same as upload candidates, each named by its conversation id, with
// its status and, under an active filter, the workspace folder it was
// judged by. Nothing downstream works the id out of the path again.
Result<std::vector<types::Candidate>> ListUploadCandidates(const types::Config& cfg);

// The conversation a candidate stands for: the directory name of a
// store.db, else the file name without its extension.
std::string ConversationIDOfFile(const std::string& path);

// The conversation id of an agent-store copy (the name of the directory
// holding it), or nullopt when the file is not named "store.db".
std::optional<std::string> storeDBConversationID(std::string_view path);

// Cursor's folders a session-end hook uploads from, each with the names the
// listing takes there: agent transcripts below the projects directory, and
// agent-store copies below the chats directory. Blank settings give none.
std::vector<common::AgentFolder> HookFolders(const types::Config& cfg);

// The file a session-end hook uploads: the transcript path when given (the
// caller has checked it), else the first of the conversation's transcripts
// or agent-store copies found by its id that CheckAgentFile takes with
// HookFolders (the others are logged), else "".
std::string ResolveHookUploadPath(const std::string& transcriptPath,
                                  const std::string& conversationID, const types::Config& cfg);

// The workspace folder a candidate belongs to (a transcript's worker.log, an
// agent store's root blob, a marker's workspace databases); an error when it
// cannot be found.
Result<std::string> CandidateWorkspacePath(const std::string& path, const types::Config& cfg);

// A digest of everything the conversation's sidecar is built from: its rows
// in the global database and the state of its agent-store copies. "nodb"
// when no store knows it. A configured global database that does not exist
// counts as holding no rows.
Result<std::string> SidecarStateKey(const std::string& dbPath, const std::string& chatsDir,
                                    const std::string& conversationID);

// SidecarStateKey of many conversations, keyed by id (an empty id has no
// entry), from one open global database read in one snapshot and one walk
// of the chats directory. A database that cannot be opened fails every key.
std::map<std::string, Result<std::string>> SidecarStateKeys(
    const std::string& dbPath, const std::string& chatsDir,
    const std::vector<std::string>& conversationIDs);

// The agent-store part of the key: "nodb" without a copy.
Result<std::string> storeDBStateKey(const std::string& chatsDir, const std::string& conversationID);

// The marker of a conversation known only to the global database, created
// empty (mode 0644, directory 0755) when missing. Its modification time is
// the conversation's last update (milliseconds since the epoch), set again
// whenever it differs; 0 leaves the time as it is. Ids that could name
// another file are refused.
Result<std::string> ensureVscdbMarker(const std::string& markerDir, const std::string& id,
                                      int64_t lastUpdateMs);

// <data dir>/cursor/vscdb-only
std::string vscdbMarkerDir();
// vscdbMarkerDir relative to the data directory.
inline constexpr const char* kVscdbOnlyDir = "cursor/vscdb-only";

}  // namespace wyrl::cursor
