// Tool-call details shared by every Cursor reader: the enrichment table that
// reads a few fields out of a tool's input, the statistics that replace edit
// bodies, rejections, and the time and title helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/cursor/conversation.hpp"

namespace wyrl::cursor {

// Sets the details the tool's table row names from its input (a JSON
// object). Unknown names, empty or undecodable input: unchanged.
void enrichToolCall(ToolCall& call);

// Marks the call failed when `result` is a JSON object with "rejected": true.
void applyCursorRejection(ToolCall& call, std::string_view result);

// {"file", "num_lines", "num_words", "patch_type"} of an apply-patch text:
// no patch content remains.
std::string sanitizeApplyPatchInput(std::string_view input);

// {"file", "num_chars", "num_lines", "num_words"} of an edit_file_v2 input
// object; the input unchanged when it is not a JSON object.
std::string sanitizeEditFileV2Input(std::string_view input);

// Whether an input is exactly the statistics object that
// sanitizeApplyPatchInput, or sanitizeEditFileV2Input, writes: the only
// shapes of those tools' inputs that hold no file content.
bool isApplyPatchStats(std::string_view input);
bool isEditFileV2Stats(std::string_view input);

// Whether a tool writes file content through its input (edit_file, write,
// search_replace and their kin).
bool isEditTool(std::string_view toolName);

// An edit tool's input object with every file-body member (code_edit,
// contents, old_string, new_string, ...) replaced by its size statistics
// {"num_chars", "num_lines", "num_words"}; paths and other members kept.
// Input that is not a JSON object becomes the statistics of the whole text.
std::string sanitizeEditInput(std::string_view input);

// Whether a tool runs a shell command given in its input's "command".
bool isShellTool(std::string_view toolName);

// A shell tool's input with the file bodies its command writes (here-
// documents, echo into a file, apply_patch arguments) replaced by their
// statistics; anything else unchanged.
std::string stripShellInput(std::string_view input);

// The input a reader keeps for a tool: the statistics objects above for
// apply-patch and edit tools, a shell tool's command without the file
// bodies it writes, the input itself for every other tool.
std::string sanitizeToolInput(std::string_view toolName, std::string_view input);

// Sets the call's input as a reader keeps it and enriches the call from it:
// an apply-patch text becomes its statistics before enrichment; any other
// input is read as written, and an edit tool's file body is then replaced by
// its statistics.
void setToolInput(ToolCall& call, std::string input);

// Milliseconds since the epoch as YYYY-MM-DDTHH:MM:SSZ (UTC); "" for 0 or less.
std::string formatEpochMs(int64_t ms);

// The first non-blank user message's content (else the first non-blank
// message's), newlines as blanks, cut to at most 200 bytes on a character
// boundary.
std::string extractTitle(const std::vector<SessionMessage>& messages);

}  // namespace wyrl::cursor
