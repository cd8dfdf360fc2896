// One Cursor conversation rebuilt from its stores: normalized messages with
// their tool calls, a title, a time span, token usage per model and the
// project it belongs to. The readers of every Cursor store (global database,
// agent store, transcripts) produce these records; the sidecar and the
// skeleton consume them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/json/json.hpp"
#include "agents/cursor/db.hpp"

namespace wyrl::cursor {

// One tool step. Its JSON form writes the members in declaration order;
// every member but "tool_name" and "category" is left out when empty, zero,
// false or absent.
struct ToolCall {
  std::string ToolName;                     // "tool_name"
  std::string Category;                     // "category"
  std::string InputJSON;                    // "input_json"
  std::string ToolUseID;                    // "tool_use_id"
  std::optional<bool> Success;              // "success"
  std::string FailureReason;                // "failure_reason", at most 200 characters
  bool FailureReasonTrimmed = false;        // "failure_reason_trimmed"
  std::optional<int64_t> DurationMs;        // "duration_ms"
  std::string FilePath;                     // "file_path"
  int64_t StartLine = 0;                    // "start_line"
  int64_t LineLimit = 0;                    // "line_limit"
  int64_t OldLen = 0;                       // "old_len"
  int64_t NewLen = 0;                       // "new_len"
  bool ReplaceAll = false;                  // "replace_all"
  int64_t ContentLen = 0;                   // "content_len"
  std::string Pattern;                      // "pattern"
  std::string GlobDir;                      // "glob_dir"
  std::string OutputMode;                   // "output_mode"
  std::string Description;                  // "description"
  std::string SubagentType;                 // "subagent_type"
  std::string AgentDesc;                    // "agent_desc"
  int64_t PromptLen = 0;                    // "prompt_len"
  std::string URL;                          // "url"
  std::string Query;                        // "query"
  std::string Subject;                      // "subject"
  int64_t BodyLen = 0;                      // "body_len"
  std::string TaskID;                       // "task_id"
  std::string TaskStatus;                   // "task_status"
  int64_t QuestionCount = 0;                // "question_count"
  std::string AnswerText;                   // "answer_text"
  std::vector<std::string> OfferedOptions;  // "offered_options"
  bool IsOtherAnswer = false;               // "is_other_answer"
  bool Interrupted = false;                 // "interrupted"
};

// One normalized message. JSON form in declaration order; "ordinal",
// "role", "content" and "timestamp" always written, the rest left out when
// empty or zero.
struct SessionMessage {
  int64_t Ordinal = 0;              // "ordinal"
  std::string Role;                 // "role": user, assistant, system, compaction
  std::string Content;              // "content"
  std::string Timestamp;            // "timestamp"
  std::string TimestampSource;      // "timestamp_source": vendor, inferred_session_ordinal
  std::string Model;                // "model"
  std::vector<ToolCall> ToolCalls;  // "tool_calls"
  int64_t InputTokens = 0;          // "input_tokens"
  int64_t OutputTokens = 0;         // "output_tokens"
  int64_t CacheCreationTokens = 0;  // "cache_creation_tokens"
  int64_t CacheReadTokens = 0;      // "cache_read_tokens"
};

struct CursorModelUsage {
  int64_t InputTokens = 0;   // "input_tokens"
  int64_t OutputTokens = 0;  // "output_tokens"
  int64_t Count = 0;         // "count": assistant messages counted
};
// Written as an object keyed by model name, keys in byte order.
using CursorUsageByModel = std::map<std::string, CursorModelUsage>;

struct ParsedConversation {
  std::string ConversationID;
  std::string RecordedAt;  // RFC 3339 UTC, "" when unknown
  std::string ModelName;   // "" when unset or "default"
  std::string ProjectHash;
  std::string ProjectName;
  std::vector<SessionMessage> Messages;
  CursorUsageByModel UsageByModel;
  int64_t MessageCount = 0;
  std::string Title;  // at most 200 bytes, cut on a character boundary
  std::string StartedAt;
  std::string EndedAt;
};

json::Value ToJSON(const ToolCall& call);
json::Value ToJSON(const SessionMessage& message);
json::Value ToJSON(const CursorUsageByModel& usage);

// One conversation of the global database; nullopt when the composer is
// missing or has no usable bubble, or the store has no conversation table.
Result<std::optional<ParsedConversation>> QueryConversation(const std::string& dbPath,
                                                            const std::string& composerID,
                                                            const WorkspaceMap& names);

// The same on a database already open (inside the caller's read
// transaction); the caller has checked that the conversation table exists.
Result<std::optional<ParsedConversation>> queryConversation(const DB& db,
                                                            const std::string& composerID,
                                                            const WorkspaceMap& names);

// Every conversation created at or after `since` (seconds; 0 or less: all),
// plus the undated ones, in ascending composer-ID order.
Result<std::vector<ParsedConversation>> QueryConversationsSince(const std::string& dbPath,
                                                                int64_t since,
                                                                const WorkspaceMap& names);

// A conversation as the upload listing sees it: the conversations
// QueryConversationsSince(0) gives, learnt from their composer rows and the
// first bubble of each that gives a message, without rebuilding any.
struct ListedConversation {
  std::string ID;
  int64_t CreatedAt = 0;
  int64_t LastUpdatedAt = 0;
};

// Every listed conversation, in ascending composer-ID order; an empty list
// when the store has no conversation table.
Result<std::vector<ListedConversation>> ListConversations(const std::string& dbPath);

// The primary with its empty parts filled from the secondary (either may be
// absent).
std::optional<ParsedConversation> MergeConversations(
    const std::optional<ParsedConversation>& primary,
    const std::optional<ParsedConversation>& secondary);

// ---- Reconstruction steps (exposed for the tests) ----------------------------

// The message a bubble gives, or nullopt when it is dropped.
std::optional<SessionMessage> bubbleToMessage(const CursorBubble& bubble,
                                              std::string_view conversationModel);

struct ComposerContext {
  int64_t CreatedAt = 0;
  int64_t LastUpdatedAt = 0;
  std::string Status;
  std::string ModelName;
  std::string ConversationState;
};
std::optional<ParsedConversation> buildConversation(
    const std::string& composerID, std::vector<CursorBubbleEntry> entries,
    const WorkspaceMap& names, const std::map<std::string, std::string>& summaries,
    const ComposerContext& composer);

bool isCursorInterruptionStatus(std::string_view status);
bool hasCursorInterruptionMessage(const std::vector<SessionMessage>& messages);
void appendCursorInterruptionMessage(std::vector<SessionMessage>& messages,
                                     const std::string& timestamp);

Result<std::map<std::string, std::string>> loadCompactionSummaryBlobs(
    const DB& db, const std::vector<std::string>& hashes);
std::string extractCompactionSummaryText(std::string_view blob);
std::vector<std::string> orderedCompactionSummaries(
    std::string_view state, const std::map<std::string, std::string>& summaries);

}  // namespace wyrl::cursor
