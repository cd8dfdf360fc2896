// Claude Code session logs: finding the log of a hooked session, listing the
// logs to upload (sub-agent transcripts grouped under their parent), and
// reading a log's working directory and start time. Also the names of the
// status-line capture files.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/types/candidate.hpp"
#include "internal/types/config.hpp"
#include "internal/types/hook_input.hpp"

namespace wyrl::claude {

inline constexpr Sentinel ErrSessionFileNotFound{"session file not found"};

// A session id as a file name part: letters, digits, '_' and '-' only, so an
// id can never name a path outside the directory it is joined to.
bool ValidSessionID(std::string_view id);

// The log of a hooked session, by either route held to one check: the
// transcript path of the input is used only when it resolves to a regular
// "*.jsonl" file inside a project folder of one of cfg.ClaudeSessionDirs
// (real paths compared); otherwise it is logged and the session id is
// looked up instead, and a file the lookup finds must pass the same check.
Result<std::string> FindRawSessionFile(const types::HookInput& input, const types::Config& cfg);
Result<std::string> findFileBySessionIDInAny(const std::string& sessionID,
                                             const std::vector<std::string>& dirs);
Result<std::string> findFileBySessionIDIn(const std::string& sessionID, const std::string& dir);

// Every log that may be uploaded: regular files only, none outside the real
// path of its projects directory (symbolic links leading out are skipped).
Result<std::vector<std::string>> ListRawUploadFiles(const types::Config& cfg);
// The same as upload candidates, each named by its session id (the file
// name without its extension), with the status the walk took and, under an
// active filter, the working directory it was judged by.
Result<std::vector<types::Candidate>> ListUploadCandidates(const types::Config& cfg);
Result<std::vector<std::string>> findAllSessionFiles(const std::vector<std::string>& dirs);

// (parent log, true) for a file below a "subagents" directory.
std::pair<std::string, bool> subagentParentSessionFile(const std::string& path);

// The first non-blank "cwd" of the log, else the decoded project directory.
Result<std::string> rawSessionCWD(const std::string& path);

// The dashed time stamp of the first line with a usable "timestamp".
std::string rawSessionStart(const std::vector<std::string>& lines);
// The same for one line: "" when the line has no usable time stamp.
std::string lineSessionStart(std::string_view line);

std::string StatuslineDir();
// StatuslineDir relative to the data directory.
inline constexpr const char* kStatuslineDir = "claude/statusline";
// The capture file of a session; an error for an id ValidSessionID refuses.
Result<std::string> StatuslinePath(const std::string& sessionID);
Result<std::vector<std::string>> ListStatuslineFiles();
std::string StatuslineSessionStart(std::string_view fileBytes);
std::string dashedStatuslineTimestamp(std::string_view rawValue);

}  // namespace wyrl::claude
