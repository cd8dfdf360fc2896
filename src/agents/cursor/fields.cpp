#include "agents/cursor/fields.hpp"

#include <algorithm>
#include <array>

#include "internal/common/strutil.hpp"

namespace wyrl::cursor {

// One rule with its path split into members.
struct Compiled {
  std::string_view Kind;
  std::vector<std::string_view> Segments;
  FieldFate Fate;
};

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

// Rules bucketed by the length of one of their members, for a lookup that
// compares few names (every value of a record goes through it).
class ByLength {
 public:
  void add(std::string_view member, const Compiled* c) {
    if (member.size() >= buckets_.size()) buckets_.resize(member.size() + 1);
    buckets_[member.size()].push_back(c);
  }
  std::span<const Compiled* const> of(std::string_view member) const {
    if (member.size() >= buckets_.size()) return {};
    return buckets_[member.size()];
  }

 private:
  std::vector<std::vector<const Compiled*>> buckets_;
};

// A kind's rules by their first member, and those beginning with a wildcard.
struct FieldRules {
  ByLength ByFirst;
  std::vector<const Compiled*> WildFirst;
};

namespace {

// The rules indexed: any-kind rules by their last member, a kind's rules by
// their first.
struct Index {
  std::vector<Compiled> Any, Own;
  ByLength AnyByLast;
  std::vector<std::pair<std::string_view, FieldRules>> Kinds;
  FieldRules None;

  FieldRules& kind(std::string_view k) {
    for (auto& [name, rules] : Kinds) {
      if (name == k) return rules;
    }
    return Kinds.emplace_back(k, FieldRules{}).second;
  }

  Index() : Any(compile(anyKindRules())), Own(compile(kindRules())) {
    for (const Compiled& c : Any) AnyByLast.add(c.Segments.back(), &c);
    for (const Compiled& c : Own) {
      const std::string_view first = c.Segments.front();
      FieldRules& k = kind(c.Kind);
      if (first == "*" || first == "**") {
        k.WildFirst.push_back(&c);
      } else {
        k.ByFirst.add(first, &c);
      }
    }
  }
};

const Index& index() {
  static const auto* i = new Index();
  return *i;
}

}  // namespace

const FieldRules& FieldRulesOf(std::string_view kind) {
  for (const auto& [name, rules] : index().Kinds) {
    if (name == kind) return rules;
  }
  return index().None;
}

std::optional<FieldFate> FieldFateOf(const FieldRules& rules,
                                     std::span<const std::string_view> path) {
  if (path.empty()) return std::nullopt;
  for (const Compiled* c : index().AnyByLast.of(path.back())) {
    if (c->Segments.back() == path.back() && matchSegments(c->Segments, path)) return c->Fate;
  }
  // A kind's rules keep their table order: the first that matches decides.
  const Compiled* best = nullptr;
  auto consider = [&](std::span<const Compiled* const> list, bool sameFirst) {
    for (const Compiled* c : list) {
      if (best != nullptr && best < c) break;
      if (sameFirst && c->Segments.front() != path.front()) continue;
      if (matchSegments(c->Segments, path)) {
        best = c;
        break;
      }
    }
  };
  consider(rules.ByFirst.of(path.front()), true);
  consider(rules.WildFirst, false);
  if (best == nullptr) return std::nullopt;
  return best->Fate;
}

std::optional<FieldFate> FieldFateOf(std::string_view kind,
                                     std::span<const std::string_view> path) {
  return FieldFateOf(FieldRulesOf(kind), path);
}

}  // namespace wyrl::cursor
