/*
 * Reads Cursor agent transcripts: JSONL files under <projects>/<project>/agent-transcripts/, one
 * role-and-content line per message. Text items and tool_use items become session messages,
 * stamped with the file's modification time plus each message's ordinal in seconds. The project
 * name comes from the project's worker.log "workspacePath=" line, or else from the directory name
 * after its last dash, and is cached per project directory for one query. The by-id lookup
 * searches the direct layout first and then subagents.
 */
#include "agents/cursor/transcripts.hpp"

#include <sys/stat.h>

#include <map>

#include "internal/anonymize/anonymize.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/common/linereader.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/textmetrics.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/json/json.hpp"
#include "internal/platform/platform.hpp"
#include "agents/cursor/conversation.hpp"
#include "agents/cursor/enrich.hpp"
#include "agents/cursor/fsglob.hpp"

namespace wyrl::cursor {
namespace {

// Transcript lines may reach 10 MiB, while worker-log lines are capped at 1 MiB.
constexpr size_t kTranscriptMaxLine = 10u << 20;
constexpr size_t kWorkerLogMaxLine = 1u << 20;
constexpr std::string_view kWorkspaceMarker = "workspacePath=";

using ProjectCache = std::map<std::string, std::pair<std::string, std::string>>;

// Requires exactly 36 lowercase hex digits or dashes, then ".jsonl". Where the dashes fall is not
// checked, and an upper-case digit is rejected.
bool isTranscriptName(std::string_view name) {
  constexpr std::string_view ext = ".jsonl";
  if (name.size() != 36 + ext.size() || !name.ends_with(ext)) return false;
  for (char c : name.substr(0, 36)) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The value of the first usable "workspacePath=" line of a worker log: the
// text after the marker up to the first blank or tab; "" when none. Reading
// stops at a line over 1 MiB or a read error; an error when the log cannot
// be opened.
Result<std::string> workerLogWorkspace(const std::string& logPath) {
  common::LineReader lines(logPath, kWorkerLogMaxLine);
  if (!lines.ok()) return fail(lines.error());
  std::string_view line;
  while (lines.Next(line)) {
    auto at = line.find(kWorkspaceMarker);
    if (at == std::string_view::npos) continue;
    std::string_view v = common::TrimSpace(line.substr(at + kWorkspaceMarker.size()));
    // For example, "info workspacePath= /src/app extra" gives "/src/app". A marker with nothing
    // after it is skipped, and the search goes on to the next line.
    v = common::TrimSpace(v.substr(0, v.find_first_of(" \t")));
    if (!v.empty()) return std::string(v);
  }
  return std::string();
}

// The elements of `path` below `root` (both cleaned lexically); an error
// when the path does not lie strictly below the root.
Result<std::vector<std::string>> relativeElements(const std::string& root,
                                                  const std::string& path) {
  const std::string r = platform::CleanPath(root);
  const std::string p = platform::CleanPath(path);
  // For example, root "/a" and path "/a/b/c" give the prefix "/a/" and the elements b and c. "/ab"
  // and "/a" itself are rejected. A "/" root gets no second slash.
  const std::string prefix = r == "/" ? r : r + "/";
  if (!p.starts_with(prefix) || p.size() == prefix.size()) {
    return fail(common::Quote(path) + " is not under " + common::Quote(root));
  }
  return common::Split(std::string_view(p).substr(prefix.size()), '/');
}

// Reads a text member into `out`: absent and null leave it alone; any other
// kind is a type error (false), which makes the whole record undecodable.
bool textMember(const std::vector<json::Member>& members, std::string_view key, std::string& out) {
  const json::Member* m = json::FindMember(members, key);
  if (m == nullptr || json::TypeOf(m->raw) == json::Type::Null) return true;
  auto s = json::DecodeString(m->raw);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

// Input points into the line that was decoded, and is copied when the tool call is built.
struct TranscriptItem {
  std::string Type, Text, Name;
  std::string_view Input;  // raw JSON, "" when absent
};

// One transcript line: its role and content items; nullopt when the line
// does not decode as a transcript line.
std::optional<std::pair<std::string, std::vector<TranscriptItem>>> decodeTranscriptLine(
    std::string_view line) {
  // Expects {"role":…,"message":{"content":[…]}}. A missing message or content gives the role with
  // no items, which yields no message later. Anything that does not scan, or a non-string field,
  // drops the line.
  auto members = json::ScanObject(line);
  if (!members) return std::nullopt;
  std::string role;
  if (!textMember(*members, "role", role)) return std::nullopt;
  std::vector<TranscriptItem> items;
  const json::Member* message = json::FindMember(*members, "message");
  if (message == nullptr) return std::make_pair(role, items);
  auto msg = json::ScanObject(message->raw);
  if (!msg) return std::nullopt;
  const json::Member* content = json::FindMember(*msg, "content");
  if (content == nullptr) return std::make_pair(role, items);
  auto elems = json::ScanArray(content->raw);
  if (!elems) return std::nullopt;
  for (auto raw : *elems) {
    auto fields = json::ScanObject(raw);
    if (!fields) return std::nullopt;
    TranscriptItem item;
    if (!textMember(*fields, "type", item.Type) || !textMember(*fields, "text", item.Text) ||
        !textMember(*fields, "name", item.Name)) {
      return std::nullopt;
    }
    if (const json::Member* in = json::FindMember(*fields, "input")) item.Input = in->raw;
    items.push_back(std::move(item));
  }
  return std::make_pair(role, items);
}

// Works like the store.db conversion, but tool calls get no id, result or model here. Their input
// is the trimmed raw JSON.
std::optional<SessionMessage> transcriptLineToMessage(std::string_view roleText,
                                                      const std::vector<TranscriptItem>& items) {
  const std::string role(common::TrimSpace(roleText));
  if (role != "user" && role != "assistant") return std::nullopt;
  SessionMessage msg;
  std::string content;
  for (const auto& item : items) {
    if (item.Type == "text") {
      std::string text = role == "user" ? normalizeTranscriptUserText(item.Text)
                                        : std::string(common::TrimSpace(item.Text));
      if (text.empty()) continue;
      if (!content.empty()) content += "\n\n";
      content += text;
    } else if (item.Type == "tool_use") {
      ToolCall call;
      call.ToolName = std::string(common::TrimSpace(item.Name));
      if (call.ToolName.empty()) call.ToolName = "unknown";
      call.Category = common::NormalizeToolCategory(call.ToolName);
      setToolInput(call, std::string(common::TrimSpace(item.Input)));
      msg.ToolCalls.push_back(std::move(call));
    }
  }
  if (content.empty() && msg.ToolCalls.empty()) return std::nullopt;
  msg.Role = role;
  msg.Content = std::move(content);
  return msg;
}

std::pair<std::string, std::string> transcriptProjectMetadata(const std::string& projectsDir,
                                                              const std::string& projectDir,
                                                              ProjectCache& cache) {
  // The cache is keyed by project directory, so each worker.log is read once per query. An empty
  // name caches an empty hash.
  if (auto it = cache.find(projectDir); it != cache.end()) return it->second;
  std::string name = inferTranscriptProjectName(projectsDir, projectDir);
  std::string hash = name.empty() ? "" : anonymize::HashString(name);
  return cache[projectDir] = {name, hash};
}

Result<std::optional<ParsedConversation>> parseTranscriptConversationFile(
    const std::string& projectsDir, const std::string& path, ProjectCache& cache) {
  struct stat st;
  // A missing, empty or non-regular file gives no conversation rather than an error.
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  auto parts = relativeElements(projectsDir, path);
  // At least three elements below the root are needed; the first is the project directory. For
  // example, "p/agent-transcripts/x/id.jsonl" has four, with "p" as the project.
  if (!parts || parts->size() < 3) return std::nullopt;
  auto [projectName, projectHash] = transcriptProjectMetadata(projectsDir, parts->front(), cache);
  std::string id = platform::BaseName(path);
  if (id.ends_with(".jsonl")) id.resize(id.size() - 6);
  // The file's modification time is the base. For example, with base 100 the third kept message is
  // stamped 102.
  const int64_t base = static_cast<int64_t>(st.st_mtim.tv_sec);

  common::LineReader lines(path, kTranscriptMaxLine);
  if (!lines.ok()) return failWrap("opening transcript " + path, lines.error());
  std::vector<SessionMessage> messages;
  std::string_view line;
  while (lines.Next(line)) {
    auto decoded = decodeTranscriptLine(line);
    // Lines that do not decode, or that carry no text or tool call, are skipped without error.
    if (!decoded) continue;
    auto msg = transcriptLineToMessage(decoded->first, decoded->second);
    if (!msg) continue;
    msg->Ordinal = static_cast<int>(messages.size());
    msg->Timestamp = common::FormatUTC(base + msg->Ordinal, "%Y-%m-%dT%H:%M:%SZ");
    msg->TimestampSource = "inferred_session_ordinal";
    messages.push_back(std::move(*msg));
  }
  // A read failure discards everything read so far and fails the file.
  if (lines.failed()) return failWrap("reading transcript " + path, lines.error());
  if (messages.empty()) return std::nullopt;

  ParsedConversation conv;
  conv.ConversationID = id;
  conv.RecordedAt = common::FormatUTC(base, "%Y-%m-%dT%H:%M:%SZ");
  // Without a project name, the transcript id is hashed, so the hash is never left empty.
  conv.ProjectHash = projectHash.empty() ? anonymize::HashString(id) : projectHash;
  conv.ProjectName = projectName;
  conv.UsageByModel["unknown"] = CursorModelUsage{};
  conv.MessageCount = static_cast<int>(messages.size());
  conv.Title = extractTitle(messages);
  conv.Messages = std::move(messages);
  conv.StartedAt = conv.RecordedAt;
  conv.EndedAt = conv.RecordedAt;
  return conv;
}

}  // namespace

bool looksLikeTranscriptFile(std::string_view path) {
  // The path must contain "/agent-transcripts/", and its last element must pass isTranscriptName.
  if (path.find("/agent-transcripts/") == std::string_view::npos) return false;
  return isTranscriptName(platform::BaseName(path));
}

// For example, "<user_query> fix it </user_query> more" gives "fix it". The first close tag is
// used, so if it comes before the open tag's end the whole trimmed text is kept.
std::string normalizeTranscriptUserText(std::string_view text) {
  std::string_view t = common::TrimSpace(text);
  constexpr std::string_view open = "<user_query>", close = "</user_query>";
  const auto start = t.find(open);
  if (start == std::string_view::npos) return std::string(t);
  const auto end = t.find(close);
  if (end == std::string_view::npos || end < start + open.size()) return std::string(t);
  return std::string(common::TrimSpace(t.substr(start + open.size(), end - start - open.size())));
}

std::string inferTranscriptProjectName(const std::string& projectsDir,
                                       const std::string& projectDir) {
  // An unreadable worker.log, or one with no usable marker, falls back to the directory name. For
  // example, "home-dev-app" gives "app", and a name without a dash is kept whole.
  auto ws = workerLogWorkspace(
      platform::JoinPath(platform::JoinPath(projectsDir, projectDir), "worker.log"));
  if (ws && !ws->empty()) return platform::BaseName(*ws);
  std::string_view name = common::TrimSpace(projectDir);
  auto dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::string(name);
  return std::string(name.substr(dash + 1));
}

Result<std::string> transcriptWorkspacePath(const std::string& projectsDir,
                                            const std::string& path) {
  // Errors only when the path is not below projectsDir. When no marker is found, the result is "".
  auto parts = relativeElements(projectsDir, path);
  if (!parts) return fail(parts.error());
  const std::string log =
      platform::JoinPath(platform::JoinPath(projectsDir, parts->front()), "worker.log");
  return workerLogWorkspace(log);
}

Result<std::optional<ParsedConversation>> QueryTranscriptFile(const std::string& projectsDir,
                                                              const std::string& path) {
  ProjectCache cache;
  return parseTranscriptConversationFile(projectsDir, path, cache);
}

Result<std::optional<ParsedConversation>> QueryTranscriptConversation(
    const std::string& projectsDir, const std::string& id) {
  const std::string& want = id;
  if (common::TrimSpace(projectsDir).empty() || common::TrimSpace(id).empty()) return std::nullopt;
  // The id is a file name here, never a pattern: one that is not a plain
  // name matches nothing.
  if (!plainPathElement(want)) return std::nullopt;
  const std::string file = want + ".jsonl";
  ProjectCache cache;
  // The direct layout is searched before the subagents layout, and one cache is shared by every
  // matched path. Unlike store.db copies, the first parse error aborts the search.
  for (const auto& elements :
       {std::vector<PathElement>{kAnyName, "agent-transcripts", kAnyName, file},
        std::vector<PathElement>{kAnyName, "agent-transcripts", kAnyName, "subagents", file}}) {
    for (const auto& path : matchPaths(projectsDir, elements)) {
      auto conv = parseTranscriptConversationFile(projectsDir, path, cache);
      if (!conv) return fail(conv.error());
      if (*conv) return conv;
    }
  }
  return std::nullopt;
}

}  // namespace wyrl::cursor
