#include "agents/cursor/fields.hpp"

#include <algorithm>
#include <array>

#include "internal/common/strutil.hpp"

namespace wyrl::cursor {

namespace {

using F = FieldFate;

// Bodies removed wherever they appear, in every kind of record.
const std::vector<FieldRule>& anyKindRules() {
  static const auto* rules = new std::vector<FieldRule>{
      // Tool results and reasoning.
      {"*", "**.result", F::Removed},
      {"*", "**.toolCallBinary", F::Removed},
      {"*", "**.streamingContent", F::Removed},
      {"*", "**.thinking", F::Removed},
      {"*", "**.thinkingStyle", F::Removed},
      {"*", "**.reasoning", F::Removed},
      {"*", "**.allThinkingBlocks", F::Removed},
      // Rich-text and code-block bodies, original file states, histories.
      {"*", "**.richText", F::Removed},
      {"*", "**.codeBlockData", F::Removed},
      {"*", "**.originalFileStates", F::Removed},
      {"*", "**.diffsSinceLastApply", F::Removed},
      {"*", "**.diffHistory", F::Removed},
      {"*", "**.diffHistories", F::Removed},
      {"*", "**.recentlyViewedFiles", F::Removed},
      // Tool, command and linter output a turn carries besides "result".
      {"*", "**.toolResults", F::Removed},
      {"*", "**.interpreterResults", F::Removed},
      {"*", "**.consoleLogs", F::Removed},
      {"*", "**.attachedFoldersListDirResults", F::Removed},
      {"*", "**.lints", F::Removed},
      {"*", "**.approximateLintErrors", F::Removed},
      {"*", "**.multiFileLinterErrors", F::Removed},
      // File content attached to or produced by a turn, and images.
      {"*", "**.attachedCodeChunks", F::Removed},
      {"*", "**.codebaseContextChunks", F::Removed},
      {"*", "**.contextPieces", F::Removed},
      {"*", "**.gitDiffs", F::Removed},
      {"*", "**.diffsForCompressingFiles", F::Removed},
      {"*", "**.fileDiffTrajectories", F::Removed},
      {"*", "**.humanChanges", F::Removed},
      {"*", "**.assistantSuggestedDiffs", F::Removed},
      {"*", "**.suggestedCodeBlocks", F::Removed},
      {"*", "**.editTrailContexts", F::Removed},
      {"*", "**.cursorRules", F::Removed},
      {"*", "**.images", F::Removed},
      // File bodies and the bodies of edit tool inputs.
      {"*", "**.originalModelDiffWrtV0", F::Removed},
      {"*", "**.activeInlineDiffs", F::Removed},
      {"*", "**.originalModelLines", F::Removed},
      {"*", "**.code_edit", F::Removed},
      {"*", "**.contents", F::Removed},
      {"*", "**.old_string", F::Removed},
      {"*", "**.new_string", F::Removed},
      {"*", "**.file_text", F::Removed},
      // Members that hold file content under a name used for readable text
      // elsewhere: code blocks, the current file, a failed tool's output,
      // code and terminal text attached to a prompt.
      {"*", "**.codeBlocks.[].content", F::Removed},
      {"*", "**.currentFileLocationData.text", F::Removed},
      {"*", "**.toolFormerData.error", F::Removed},
      {"*", "**.selections.[].text", F::Removed},
      {"*", "**.selections.[].rawText", F::Removed},
      {"*", "**.selections.[].content", F::Removed},
      {"*", "**.terminalSelections.[].text", F::Removed},
      {"*", "**.terminalSelections.[].rawText", F::Removed},
      {"*", "**.terminalSelections.[].content", F::Removed},
      {"*", "**.terminalFiles.[].text", F::Removed},
      {"*", "**.terminalFiles.[].rawText", F::Removed},
      {"*", "**.terminalFiles.[].content", F::Removed},
      {"*", "**.fileSelections.[].text", F::Removed},
      {"*", "**.fileSelections.[].rawText", F::Removed},
      {"*", "**.fileSelections.[].content", F::Removed},
  };
  return *rules;
}

// Fields of one kind of record.
const std::vector<FieldRule>& kindRules() {
  static const auto* rules = new std::vector<FieldRule>{
      // Member names of every record.
      {"name", "**", F::Kept},
      // The conversation record: your first prompt as its title.
      {"conversation", "title", F::Words},
      // Cursor's composer record: ids, modes, draft text, attached file URIs.
      {"conversation", "rich.composerId", F::Scrubbed},
      {"conversation", "rich.editingBubbleId", F::Scrubbed},
      {"conversation", "rich.latestChatGenerationUUID", F::Scrubbed},
      {"conversation", "rich.fullConversationHeadersOnly.[].serverBubbleId", F::Scrubbed},
      {"conversation", "rich.forceMode", F::Scrubbed},
      {"conversation", "rich.unifiedMode", F::Scrubbed},
      {"conversation", "rich.text", F::Words},
      {"conversation", "rich.allAttachedFileCodeChunksUris.[]", F::Scrubbed},
      {"conversation", "rich.context.fileSelections.[].uri.*", F::Scrubbed},
      // Tool state Cursor keeps per bubble as one JSON text: tool output.
      {"conversation", "rich.capabilities.[].data.bubbleDataMap", F::Removed},
      // Messages: your words, the assistant's, tool inputs.
      {"message", "content", F::Words},
      {"message", "tool_calls.[].input_json", F::ToolInput},
      // Bubbles: the turn's text and ids.
      {"bubble", "text", F::Words},
      {"bubble", "serverBubbleId", F::Scrubbed},
      {"bubble", "checkpointId", F::Scrubbed},
      {"bubble", "afterCheckpointId", F::Scrubbed},
      {"bubble", "usageUuid", F::Scrubbed},
      {"bubble", "lastTerminalCwd", F::Scrubbed},
      // The compaction summary and the context a request was priced on (code
      // chunks of the workspace).
      {"bubble", "cachedConversationSummary", F::Removed},
      {"bubble", "promptDryRunInfo", F::Removed},
      // Files and folders the turn names: paths, URIs, languages.
      {"bubble", "attachedFileCodeChunksUris.[].*", F::Scrubbed},
      {"bubble", "codeBlocks.[].languageId", F::Scrubbed},
      {"bubble", "codeBlocks.[].uri.*", F::Scrubbed},
      {"bubble", "context.fileSelections.[].uri.*", F::Scrubbed},
      {"bubble", "context.fileSelections.[].uuid", F::Scrubbed},
      {"bubble", "context.folderSelections.[].relativePath", F::Scrubbed},
      {"bubble", "context.folderSelections.[].uuid", F::Scrubbed},
      {"bubble", "context.mentions.*.*.[].uuid", F::Scrubbed},
      {"bubble", "context.selections.[].uri.*", F::Scrubbed},
      {"bubble", "context.terminalFiles.[].uri.*", F::Scrubbed},
      {"bubble", "currentFileLocationData.relativeWorkspacePath", F::Scrubbed},
      {"bubble", "fileLinks.[]", F::Scrubbed},
      {"bubble", "relevantFiles.[]", F::Scrubbed},
      {"bubble", "symbolLinks.[]", F::Scrubbed},
      // Tool steps: parameters (bodies of writing tools as statistics), ids,
      // the user's decision.
      {"bubble", "toolFormerData.params", F::ToolInput},
      {"bubble", "toolFormerData.params.**", F::Scrubbed},
      {"bubble", "toolFormerData.rawArgs", F::ToolInput},
      {"bubble", "toolFormerData.toolCallId", F::Scrubbed},
      {"bubble", "toolFormerData.userDecision", F::Scrubbed},
      {"bubble", "toolFormerData.additionalData.lintingStatus", F::Scrubbed},
      {"bubble", "toolFormerData.additionalData.sessionId", F::Scrubbed},
      // Checkpoints: which files they cover.
      {"checkpoint", "files.[].uri.*", F::Scrubbed},
      // The blob stream's message records.
      {"agentkv", "provider_message_id", F::Scrubbed},
      {"agentkv", "tool_call_ids.[]", F::Scrubbed},
      {"agentkv", "content.[].text", F::Words},
      {"agentkv", "content.[].toolCallId", F::Scrubbed},
      {"agentkv", "content.[].failure", F::Scrubbed},
      // A transcript no store knows, redacted line by line.
      {"transcript", "message.content", F::Words},
      {"transcript", "message.content.[].text", F::Words},
      {"transcript", "message.content.[].input", F::ToolInput},
      {"transcript", "message.content.[].input.**", F::Scrubbed},
  };
  return *rules;
}

constexpr std::array<std::string_view, 6> kNamingMembers = {"type", "name",     "status",
                                                            "role", "bubbleId", "modelName"};

bool matchSegments(std::span<const std::string_view> pat, std::span<const std::string_view> path) {
  if (pat.empty()) return path.empty();
  if (pat.front() == "**") {
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (matchSegments(pat.subspan(1), path.subspan(i))) return true;
    }
    return false;
  }
  if (path.empty()) return false;
  if (pat.front() != "*" && pat.front() != path.front()) return false;
  return matchSegments(pat.subspan(1), path.subspan(1));
}

struct Compiled {
  std::string_view Kind;
  std::vector<std::string_view> Segments;
  FieldFate Fate;
};

std::vector<Compiled> compile(const std::vector<FieldRule>& rules) {
  std::vector<Compiled> out;
  for (const FieldRule& r : rules) {
    Compiled c{r.Kind, {}, r.Fate};
    std::string_view p = r.Path;
    while (true) {
      const std::size_t dot = p.find('.');
      c.Segments.push_back(p.substr(0, dot));
      if (dot == std::string_view::npos) break;
      p.remove_prefix(dot + 1);
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

const std::vector<FieldRule>& FieldTable() {
  static const auto* all = [] {
    auto* v = new std::vector<FieldRule>(anyKindRules());
    v->insert(v->end(), kindRules().begin(), kindRules().end());
    return v;
  }();
  return *all;
}

std::span<const std::string_view> NamingMembers() { return kNamingMembers; }

bool IsNamingMember(std::string_view key) {
  return std::find(kNamingMembers.begin(), kNamingMembers.end(), key) != kNamingMembers.end();
}

bool FieldPathMatches(std::string_view pattern, std::span<const std::string_view> path) {
  const auto c = compile({FieldRule{"", pattern, F::Kept}});
  return matchSegments(c.front().Segments, path);
}

std::optional<FieldFate> FieldFateOf(std::string_view kind,
                                     std::span<const std::string_view> path) {
  static const auto* any = new std::vector<Compiled>(compile(anyKindRules()));
  static const auto* own = new std::vector<Compiled>(compile(kindRules()));
  if (path.empty()) return std::nullopt;
  // Any-kind rules all end in a member name: only those naming the last
  // member (or its parent's) can match.
  for (const Compiled& c : *any) {
    if (c.Segments.back() != path.back()) continue;
    if (matchSegments(c.Segments, path)) return c.Fate;
  }
  for (const Compiled& c : *own) {
    if (c.Kind != kind) continue;
    if (matchSegments(c.Segments, path)) return c.Fate;
  }
  return std::nullopt;
}

}  // namespace wyrl::cursor
