/*
 * Holds the Codex redactor's field table as one constant array and hands it out read-only, along
 * with the word written for each fate. Rows are plain kind, path and fate triples with no logic in
 * this file. Matching them against records is left to callers, which walk the span in array order.
 * Every row is a string view into a literal, so the table and anything taken from it live for the
 * whole program.
 */
#include "agents/codex/fields.hpp"

#include <iterator>

namespace wyrl::codex {
namespace {

using enum Fate;

// Rows are grouped by record kind. Some kinds get a row both for a member and for its parts, as
// with "output" and "output.[]" or "duration" and "duration.secs". A wildcard kind such as
// "event_msg/exec_command_*" gives one rule set to every kind with that prefix. Deleting a row
// demotes its member to size statistics rather than letting it through; adding a row is how a new
// member leaves in any other form. A Name row keeps at most kMaxNameBytes (256), so a 300-byte
// value of such a member also leaves only as statistics.
constexpr Field kFields[] = {
    // The envelope of every current-format line.
    {"line", "timestamp", Name},
    {"line", "type", Name},
    // Every record names its kind.
    {"*", "type", Name},

    // Session start (also the first line of an older rollout).
    {"session_meta", "id", Name},
    {"session_meta", "timestamp", Name},
    {"session_meta", "cwd", Scrubbed},
    {"session_meta", "originator", Name},
    {"session_meta", "cli_version", Name},
    {"session_meta", "source", Name},
    {"session_meta", "source.**", Scrubbed},
    {"session_meta", "thread_source", Name},
    {"session_meta", "model_provider", Name},
    {"session_meta", "git.branch", Name},
    {"session_meta", "git.commit_hash", Name},
    {"session_meta", "git.repository_url", Removed},
    {"session_meta", "base_instructions.text", Stub},
    {"session_meta", "instructions", Stub},
    {"session_meta", "dynamic_tools.**", Scrubbed},

    // Turn settings.
    {"turn_context", "turn_id", Name},
    {"turn_context", "cwd", Scrubbed},
    {"turn_context", "current_date", Name},
    {"turn_context", "timezone", Name},
    {"turn_context", "approval_policy", Name},
    {"turn_context", "sandbox_policy.**", Scrubbed},
    {"turn_context", "file_system_sandbox_policy.**", Scrubbed},
    {"turn_context", "permission_profile.**", Scrubbed},
    {"turn_context", "model", Name},
    {"turn_context", "effort", Name},
    {"turn_context", "personality", Name},
    {"turn_context", "realtime_active", Name},
    {"turn_context", "summary", Name},
    {"turn_context", "truncation_policy.mode", Name},
    {"turn_context", "truncation_policy.limit", Name},
    {"turn_context", "collaboration_mode.mode", Name},
    {"turn_context", "collaboration_mode.settings.model", Name},
    {"turn_context", "collaboration_mode.settings.reasoning_effort", Name},
    {"turn_context", "collaboration_mode.settings.developer_instructions", Stub},
    {"turn_context", "user_instructions", Stub},
    {"turn_context", "developer_instructions", Stub},

    // Older rollouts' state lines.
    {"state", "record_type", Name},

    // Conversation items.
    {"response_item/message", "id", Name},
    {"response_item/message", "role", Name},
    {"response_item/message", "phase", Name},
    {"response_item/message", "status", Name},
    {"response_item/message", "end_turn", Name},
    {"response_item/message", "content.[].type", Name},
    {"response_item/message", "content.[].text", Scrubbed},
    {"response_item/message", "content.[].image_url", Stub},
    {"response_item/message", "content.[].detail", Name},
    {"response_item/reasoning", "id", Name},
    {"response_item/reasoning", "summary.**", Removed},
    {"response_item/reasoning", "content.**", Removed},
    {"response_item/reasoning", "encrypted_content", Kept},
    {"response_item/function_call", "id", Name},
    {"response_item/function_call", "name", Name},
    {"response_item/function_call", "call_id", Name},
    {"response_item/function_call", "status", Name},
    {"response_item/function_call", "arguments", Scrubbed},
    {"response_item/function_call_output", "id", Name},
    {"response_item/function_call_output", "call_id", Name},
    {"response_item/function_call_output", "output", Stub},
    {"response_item/function_call_output", "output.[]", Stub},
    {"response_item/function_call_output", "output.[].type", Name},
    {"response_item/function_call_output", "output.[].text", Stub},
    {"response_item/function_call_output", "output.[].image_url", Stub},
    {"response_item/function_call_output", "output.[].detail", Name},
    {"response_item/custom_tool_call", "id", Name},
    {"response_item/custom_tool_call", "name", Name},
    {"response_item/custom_tool_call", "call_id", Name},
    {"response_item/custom_tool_call", "status", Name},
    {"response_item/custom_tool_call", "input", Scrubbed},
    {"response_item/custom_tool_call_output", "id", Name},
    {"response_item/custom_tool_call_output", "call_id", Name},
    {"response_item/custom_tool_call_output", "output", Stub},
    {"response_item/ghost_snapshot", "id", Name},
    {"response_item/ghost_snapshot", "ghost_commit.id", Name},
    {"response_item/ghost_snapshot", "ghost_commit.parent", Name},
    {"response_item/ghost_snapshot", "ghost_commit.preexisting_untracked_files.[]", Scrubbed},
    {"response_item/ghost_snapshot", "ghost_commit.preexisting_untracked_dirs.[]", Scrubbed},

    // Events.
    {"event_msg/user_message", "message", Scrubbed},
    {"event_msg/user_message", "images.[]", Stub},
    {"event_msg/user_message", "local_images.[]", Stub},
    {"event_msg/user_message", "text_elements.**", Statistics},
    {"event_msg/agent_message", "message", Scrubbed},
    {"event_msg/agent_message", "phase", Name},
    {"event_msg/agent_message", "memory_citation.**", Statistics},
    {"event_msg/agent_reasoning*", "text", Removed},
    {"event_msg/agent_reasoning*", "delta", Removed},
    {"event_msg/task_started", "turn_id", Name},
    {"event_msg/task_started", "started_at", Name},
    {"event_msg/task_started", "model_context_window", Name},
    {"event_msg/task_started", "collaboration_mode_kind", Name},
    {"event_msg/task_complete", "turn_id", Name},
    {"event_msg/task_complete", "completed_at", Name},
    {"event_msg/task_complete", "duration_ms", Name},
    {"event_msg/task_complete", "time_to_first_token_ms", Name},
    {"event_msg/task_complete", "last_agent_message", Scrubbed},
    {"event_msg/turn_aborted", "turn_id", Name},
    {"event_msg/turn_aborted", "completed_at", Name},
    {"event_msg/turn_aborted", "duration_ms", Name},
    {"event_msg/turn_aborted", "reason", Name},
    {"event_msg/token_count", "info.**", Name},
    {"event_msg/token_count", "rate_limits.**", Name},
    {"event_msg/exec_command_*", "call_id", Name},
    {"event_msg/exec_command_*", "process_id", Name},
    {"event_msg/exec_command_*", "turn_id", Name},
    {"event_msg/exec_command_*", "command.[]", Scrubbed},
    {"event_msg/exec_command_*", "parsed_cmd.[].type", Name},
    {"event_msg/exec_command_*", "parsed_cmd.[].cmd", Scrubbed},
    {"event_msg/exec_command_*", "parsed_cmd.[].name", Scrubbed},
    {"event_msg/exec_command_*", "parsed_cmd.[].path", Scrubbed},
    {"event_msg/exec_command_*", "parsed_cmd.[].query", Scrubbed},
    {"event_msg/exec_command_*", "cwd", Scrubbed},
    {"event_msg/exec_command_*", "source", Name},
    {"event_msg/exec_command_*", "status", Name},
    {"event_msg/exec_command_*", "exit_code", Name},
    {"event_msg/exec_command_*", "duration", Name},
    {"event_msg/exec_command_*", "duration.secs", Name},
    {"event_msg/exec_command_*", "duration.nanos", Name},
    {"event_msg/exec_command_*", "stream", Name},
    {"event_msg/exec_command_*", "stdout", Statistics},
    {"event_msg/exec_command_*", "stderr", Statistics},
    {"event_msg/exec_command_*", "aggregated_output", Statistics},
    {"event_msg/exec_command_*", "formatted_output", Statistics},
    {"event_msg/exec_command_*", "chunk", Statistics},
    {"event_msg/patch_apply_*", "call_id", Name},
    {"event_msg/patch_apply_*", "turn_id", Name},
    {"event_msg/patch_apply_*", "status", Name},
    {"event_msg/patch_apply_*", "success", Name},
    {"event_msg/patch_apply_*", "auto_approved", Name},
    {"event_msg/patch_apply_*", "stdout", Removed},
    {"event_msg/patch_apply_*", "stderr", Removed},
    {"event_msg/patch_apply_*", "changes.**", Stub},
    {"event_msg/turn_diff", "unified_diff", Stub},
    {"event_msg/mcp_tool_call_*", "call_id", Name},
    {"event_msg/mcp_tool_call_*", "turn_id", Name},
    {"event_msg/mcp_tool_call_*", "invocation.server", Name},
    {"event_msg/mcp_tool_call_*", "invocation.tool", Name},
    {"event_msg/mcp_tool_call_*", "invocation.arguments.**", Scrubbed},
    {"event_msg/mcp_tool_call_*", "duration", Name},
    {"event_msg/mcp_tool_call_*", "duration.secs", Name},
    {"event_msg/mcp_tool_call_*", "duration.nanos", Name},
    {"event_msg/mcp_tool_call_*", "result.**", Statistics},
    {"event_msg/hook_*", "turn_id", Name},
    {"event_msg/hook_*", "run.**", Statistics},
    {"event_msg/hook_*", "result.**", Statistics},
    {"event_msg/hook_*", "output.**", Statistics},

    // A compacted history is the conversation retold.
    {"compacted", "message", Statistics},
    {"compacted", "replacement_history.**", Stub},
};

}  // namespace

// Wraps the whole array in a span without copying. The span's size is the row count and its order
// is the order above, which the document's table must match.
std::span<const Field> Fields() { return {std::begin(kFields), std::end(kFields)}; }

// Maps a fate to the word the document uses. The switch has no default, so compilers that warn on
// unhandled enumerators will flag a new Fate that has no case here.
std::string_view FateWord(Fate f) {
  switch (f) {
    case Fate::Name:
      return "name";
    case Fate::Kept:
      return "kept";
    case Fate::Scrubbed:
      return "scrubbed";
    // Statistics rows include the exec_command outputs, MCP results, hook runs and a compacted
    // message, so these leave only as sizes.
    case Fate::Statistics:
      return "statistics";
    // For Stub, the redactor builds a replacement value. The rows choose which members get one
    // (instructions, image URLs, tool output, patch changes, diffs, replacement history), but the
    // stub's shape is not defined in this table.
    case Fate::Stub:
      return "stub";
    // The members dropped outright are git.repository_url, the reasoning summary, content, text
    // and delta, and the patch_apply stdout and stderr. Encrypted reasoning is the only row marked
    // Kept.
    case Fate::Removed:
      return "removed";
  }
  // Reached only for a value outside the six enumerators, such as an integer cast to Fate. The
  // caller then gets an empty view instead of the undefined behavior of falling off the end of the
  // function.
  return "";
}

}  // namespace wyrl::codex
