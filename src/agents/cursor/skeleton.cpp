/*
 * Builds a "skeleton" sidecar for one Cursor conversation as JSON lines: one conversation record,
 * then one record per merged message. BuildSkeletonSidecar takes the conversation ID from the
 * candidate path and queries the global database, the transcripts and the agent store. It merges
 * whatever they return, salts the project hash through the caller's hasher and encodes each
 * record. Message records keep counts, roles, models and timestamps, but replace content with text
 * metrics. Their tool calls keep only copied scalar fields and a placeholder file path.
 */
#include "agents/cursor/skeleton.hpp"

#include <optional>
#include <utility>

#include "internal/common/strutil.hpp"
#include "internal/common/textmetrics.hpp"
#include "internal/platform/platform.hpp"
#include "internal/types/redactor.hpp"
#include "agents/cursor/db.hpp"
#include "agents/cursor/sidecar.hpp"
#include "agents/cursor/storedb.hpp"
#include "agents/cursor/transcripts.hpp"

namespace wyrl::cursor {
namespace {

using json::Value;

// Emits both conversation_id and session_id with the same ID. projectHash arrives already salted,
// or empty when no hasher was given.
std::string conversationRecord(const ParsedConversation& c, const std::string& projectHash,
                               const types::Config& cfg) {
  Value o = Value::Object();  // keys in byte order
  o.set("cli_version", Value::String(cfg.CLIVersion));
  o.set("conversation_id", Value::String(c.ConversationID));
  o.set("ended_at", Value::String(c.EndedAt));
  o.set("message_count", Value::Int(c.MessageCount));
  o.set("project_hash", Value::String(projectHash));
  o.set("provider", Value::String("cursor"));
  o.set("record_type", Value::String("conversation"));
  o.set("recorded_at", Value::String(c.RecordedAt));
  o.set("session_id", Value::String(c.ConversationID));
  o.set("started_at", Value::String(c.StartedAt));
  o.set("usage_by_model", ToJSON(c.UsageByModel));
  return json::Encode(o);
}

}  // namespace

// An empty path stays empty instead of becoming a placeholder, so a missing path stays
// distinguishable from a hidden one.
std::string skeletonFilePath(std::string_view path) {
  if (path.empty()) return "";
  return common::SkeletonPathPlaceholder(path);
}

// Copies field by field, so any ToolCall member not listed here leaves with its default value.
// Only the file path is transformed.
ToolCall skeletonToolCall(const ToolCall& c) {
  ToolCall out;
  out.ToolName = c.ToolName;
  out.Category = c.Category;
  out.DurationMs = c.DurationMs;
  out.FilePath = skeletonFilePath(c.FilePath);
  out.StartLine = c.StartLine;
  out.LineLimit = c.LineLimit;
  out.OldLen = c.OldLen;
  out.NewLen = c.NewLen;
  out.ReplaceAll = c.ReplaceAll;
  out.ContentLen = c.ContentLen;
  out.OutputMode = c.OutputMode;
  out.SubagentType = c.SubagentType;
  out.PromptLen = c.PromptLen;
  out.BodyLen = c.BodyLen;
  out.TaskStatus = c.TaskStatus;
  out.QuestionCount = c.QuestionCount;
  out.IsOtherAnswer = c.IsOtherAnswer;
  out.Interrupted = c.Interrupted;
  return out;
}

// Zero cache token counts, an empty model, an empty timestamp source and an empty tool call list
// are left out. Input and output tokens are written even when zero.
Value skeletonMessageRecord(const std::string& sessionID, const SessionMessage& m) {
  Value o = Value::Object();  // keys in byte order
  if (m.CacheCreationTokens != 0) o.set("cache_creation_tokens", Value::Int(m.CacheCreationTokens));
  if (m.CacheReadTokens != 0) o.set("cache_read_tokens", Value::Int(m.CacheReadTokens));
  o.set("input_tokens", Value::Int(m.InputTokens));
  if (!m.Model.empty()) o.set("model", Value::String(m.Model));
  o.set("ordinal", Value::Int(m.Ordinal));
  o.set("output_tokens", Value::Int(m.OutputTokens));
  o.set("record_type", Value::String("message"));
  o.set("role", Value::String(m.Role));
  o.set("session_id", Value::String(sessionID));
  o.set("text_metrics", common::SkeletonTextMetricsJSON(m.Content));
  o.set("timestamp", Value::String(m.Timestamp));
  if (!m.TimestampSource.empty()) o.set("timestamp_source", Value::String(m.TimestampSource));
  if (!m.ToolCalls.empty()) {
    Value calls = Value::Array();
    for (const ToolCall& c : m.ToolCalls) calls.push_back(ToJSON(skeletonToolCall(c)));
    o.set("tool_calls", std::move(calls));
  }
  return o;
}

Result<SkeletonFile> BuildSkeletonSidecar(const std::string& path, const types::Config& cfg,
                                          const ProjectHasher& hashProject) {
  const std::string id = sidecarConversationID(path);
  // An ID made only of whitespace is rejected before any source is queried.
  if (common::TrimSpace(id).empty()) return fail("missing cursor conversation id for " + path);
  const WorkspaceMaps maps = BuildWorkspaceMaps(cfg.CursorConfigDir);

  auto global = QueryConversation(cfg.CursorDBPath, id, maps.Names);
  auto transcript = QueryTranscriptConversation(cfg.CursorProjectsDir, id);
  auto store = QueryStoreDBConversationByID(cfg.CursorChatsDir, id);
  // Fails only when all three sources fail. The message carries each source's error, so one
  // failure never hides another.
  if (!global && !transcript && !store) {
    return fail("querying cursor conversation sources: db=" + global.error().message() +
                " transcript=" + transcript.error().message() +
                " store.db=" + store.error().message());
  }
  // A source that failed alone counts as having nothing, as in the sidecar.
  auto value = [](auto& r) { return r ? *r : std::optional<ParsedConversation>(); };
  // The global database is merged with the agent store first, then the result is merged with the
  // transcript.
  std::optional<ParsedConversation> merged =
      MergeConversations(MergeConversations(value(global), value(store)), value(transcript));
  if (!merged) {
    // An agent store read without error but holding no message yet.
    if (store && platform::BaseName(path) == "store.db") {
      return fail(Error("no cursor conversation found for " + id, types::ErrNoContentYet));
    }
    return fail("no cursor conversation found for " + id);
  }

  SkeletonFile out;
  out.ConversationID = id;
  out.RecordedAt = merged->RecordedAt;
  // The conversation's hash is of the folder name alone (a dictionary
  // reverses it): only its salted form leaves.
  out.ProjectHash = hashProject ? hashProject(merged->ProjectHash) : "";
  out.Bytes = conversationRecord(*merged, out.ProjectHash, cfg);
  out.Bytes += '\n';
  for (const SessionMessage& m : merged->Messages) {
    // Message records take their session_id from the merged conversation's ID, not from the ID
    // parsed from the path.
    out.Bytes += json::Encode(skeletonMessageRecord(merged->ConversationID, m));
    out.Bytes += '\n';
  }
  return out;
}

}  // namespace wyrl::cursor
