// Cursor's agent transcripts: one JSON-lines file per conversation under the
// projects directory (<projects>/<project>/agent-transcripts/<dir>/<id>.jsonl,
// sub-agents one level deeper under subagents/), and one worker.log per
// project directory whose "workspacePath=" line names the workspace folder.
// A transcript carries no times: message times are inferred from the file's
// modification second, one second per message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace wyrl::cursor {

struct ParsedConversation;

// The transcript of the conversation `id` under `projectsDir`: a main
// transcript first, then a sub-agent's; none (no error) when there is no
// such file or it holds no usable message. An over-long line (over 10 MiB)
// or a read error fails the lookup.
Result<std::optional<ParsedConversation>> QueryTranscriptConversation(
    const std::string& projectsDir, const std::string& id);

// One transcript file; none when it is empty, outside the projects layout or
// holds no usable message.
Result<std::optional<ParsedConversation>> QueryTranscriptFile(const std::string& projectsDir,
                                                              const std::string& path);

// A ".jsonl" file inside an "agent-transcripts" directory whose name is a
// conversation id (36 lowercase hex digits or dashes).
bool looksLikeTranscriptFile(std::string_view path);

// The workspace folder the transcript's project directory names in its
// worker.log; "" when the log names none. An error when the path is not
// under `projectsDir` or the project has no readable worker.log.
Result<std::string> transcriptWorkspacePath(const std::string& projectsDir,
                                            const std::string& path);

// The text between the first "<user_query>" and the first "</user_query>"
// after it, trimmed; otherwise the whole text, trimmed.
std::string normalizeTranscriptUserText(std::string_view text);

// The project name of a project directory: the last element of the
// worker.log's workspace path, else the part of the directory name after
// its last "-".
std::string inferTranscriptProjectName(const std::string& projectsDir,
                                       const std::string& projectDir);

}  // namespace wyrl::cursor
