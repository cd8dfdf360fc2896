// Cursor skeletons: the content-free form of a conversation that an account
// in stats mode receives instead of its sidecar. The same merged
// conversation as the sidecar, written as JSON lines that keep counts,
// sizes, roles, times, models and the shapes of tool calls; no text, tool
// input, file path, title or project name ever appears.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
#include "internal/json/json.hpp"
#include "internal/types/config.hpp"
#include "agents/cursor/conversation.hpp"

namespace wyrl::cursor {

struct SkeletonFile {
  std::string Bytes;           // JSON lines, each followed by "\n"
  std::string ConversationID;  // the ID the candidate path names
  std::string RecordedAt;      // the merged conversation's start, RFC 3339 or ""
  std::string ProjectHash;     // as written in the conversation record
};

// Turns the conversation's own project identity (an unsalted hash, the
// same on every machine) into the value that may leave this one.
using ProjectHasher = std::function<std::string(const std::string& unsalted)>;

// The skeleton of the conversation the candidate `path` stands for, read
// from the three stores as the sidecar reads them. Fails when the path names
// no conversation, when every store fails, or when none holds it.
Result<SkeletonFile> BuildSkeletonSidecar(const std::string& path, const types::Config& cfg,
                                          const ProjectHasher& hashProject);

// ---- Steps (exposed for the tests) ------------------------------------------

// One message record: keys in byte order, text metrics in place of the
// content.
json::Value skeletonMessageRecord(const std::string& sessionID, const SessionMessage& message);

// The tool call with only its counts, names and flags kept, and its file
// path reduced to a placeholder.
ToolCall skeletonToolCall(const ToolCall& call);

// "f" followed by the lower-cased extension of the path's last element (dot
// included), "f" alone when it has none or when it is not one to eight
// ASCII letters and digits, "" for an empty path.
std::string skeletonFilePath(std::string_view path);

}  // namespace wyrl::cursor
