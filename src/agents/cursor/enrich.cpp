/*
 * Reduces a tool call's recorded input to what may be kept, and reads a few details out of it into
 * the ToolCall. setToolInput and enrichToolCall drive the path: a shell command loses the file
 * bodies it writes, a table keyed by the exact tool name fills fields from the input object, and
 * an edit tool's file bodies are then replaced by size statistics. apply_patch and edit_file_v2
 * inputs become compact statistics objects, which hasStatsShape recognises byte for byte.
 * Rejections mark a call failed with a reason cut to 200 code points, and two helpers format epoch
 * milliseconds and pick a session title.
 */
#include "agents/cursor/enrich.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "internal/common/strutil.hpp"
#include "internal/common/textmetrics.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/json/decode.hpp"
#include "internal/patchstats/shellwrite.hpp"
#include "internal/regex/regex.hpp"

namespace wyrl::cursor {

namespace {

// The input as a JSON object ready for RecordDecoder; nullopt when it is not
// one.
std::optional<json::Value> inputObject(std::string_view input) {
  auto v = json::Parse(input);
  if (!v || !v->isObject()) return std::nullopt;
  return std::move(*v);
}

using Enricher = std::function<bool(json::RecordDecoder&, ToolCall&)>;

// "path" wins over "target_file" when it is non-empty. The line span is inclusive: start_line 10
// and end_line 14 give StartLine 10 and LineLimit 5. An end of 0, or one below the start, leaves
// LineLimit unset.
bool enrichReadFile(json::RecordDecoder& d, ToolCall& c) {
  std::string path, target;
  int64_t start = 0, end = 0;
  d.field("path", path)
      .field("target_file", target)
      .field("start_line", start)
      .field("end_line", end);
  // A member of the wrong type fails the decoder, and the caller then keeps its call unchanged.
  if (!d.status()) return false;
  c.FilePath = path.empty() ? target : path;
  if (start > 0) c.StartLine = start;
  if (end >= 1 && end >= start) c.LineLimit = end - start + 1;
  return true;
}

// One text member into one field.
Enricher textField(const char* key, std::string ToolCall::*field) {
  // The key and the member pointer are captured by value, and the table passes only string
  // literals, so the key outlives the lambda.
  return [key, field](json::RecordDecoder& d, ToolCall& c) {
    std::string v;
    d.field(key, v);
    if (!d.status()) return false;
    c.*field = std::move(v);
    return true;
  };
}

bool enrichEditOrCreateFile(json::RecordDecoder& d, ToolCall& c) {
  std::string target, edit;
  d.field("target_file", target).field("code_edit", edit);
  if (!d.status()) return false;
  c.FilePath = std::move(target);
  // ContentLen is the edit text's length as common::CountChars counts it, not the JSON member's
  // byte length.
  c.ContentLen = common::CountChars(edit);
  return true;
}

bool enrichGrepSearch(json::RecordDecoder& d, ToolCall& c) {
  std::string query, include;
  d.field("query", query).field("include_pattern", include);
  if (!d.status()) return false;
  c.Pattern = std::move(query);
  c.GlobDir = std::move(include);
  return true;
}

bool enrichGlobTool(json::RecordDecoder& d, ToolCall& c) {
  std::string pattern, dir;
  d.field("glob_pattern", pattern).field("target_directory", dir);
  if (!d.status()) return false;
  c.Pattern = std::move(pattern);
  c.GlobDir = std::move(dir);
  return true;
}

bool enrichRg(json::RecordDecoder& d, ToolCall& c) {
  std::string pattern, glob, mode;
  d.field("pattern", pattern).field("glob", glob).field("output_mode", mode);
  if (!d.status()) return false;
  c.Pattern = std::move(pattern);
  c.GlobDir = std::move(glob);
  c.OutputMode = std::move(mode);
  return true;
}

bool enrichApplyPatch(json::RecordDecoder& d, ToolCall& c) {
  std::string file;
  int64_t lines = 0;
  d.field("file", file).field("num_lines", lines);
  if (!d.status()) return false;
  c.FilePath = std::move(file);
  // This reads the statistics object sanitizeApplyPatchInput writes, so NewLen holds a patch line
  // count here, not a character count.
  c.NewLen = lines;
  return true;
}

bool enrichEditFileV2(json::RecordDecoder& d, ToolCall& c) {
  std::string file;
  int64_t chars = 0;
  d.field("file", file).field("num_chars", chars);
  if (!d.status()) return false;
  c.FilePath = std::move(file);
  // num_chars, as sanitizeEditFileV2Input writes it, is the byte size of streamingContent.
  c.ContentLen = chars;
  return true;
}

const std::unordered_map<std::string_view, Enricher>& enrichers() {
  // Allocated once and never freed, so the table stays usable during static destruction. Its
  // string_view keys point at literals. Lookup is exact and case-sensitive, so "read_file" and
  // "ReadFile" read different members.
  static const auto* table = new std::unordered_map<std::string_view, Enricher>{
      {"read_file", enrichReadFile},
      {"ReadFile", textField("path", &ToolCall::FilePath)},
      {"EditFile", enrichEditOrCreateFile},
      {"CreateFile", enrichEditOrCreateFile},
      {"DeleteFile", textField("target_file", &ToolCall::FilePath)},
      {"RevertFile", textField("target_file", &ToolCall::FilePath)},
      {"ListDir", textField("relative_workspace_path", &ToolCall::FilePath)},
      {"RunTerminalCmd", textField("command", &ToolCall::Description)},
      {"Shell", textField("command", &ToolCall::Description)},
      {"CodebaseSearch", textField("query", &ToolCall::Query)},
      {"WebSearch", textField("query", &ToolCall::Query)},
      {"GrepSearch", enrichGrepSearch},
      {"FileSearch", textField("query", &ToolCall::Pattern)},
      {"Glob", enrichGlobTool},
      {"rg", enrichRg},
      {"ApplyPatch", enrichApplyPatch},
      {"apply_patch", enrichApplyPatch},
      {"edit_file_v2", enrichEditFileV2},
  };
  return *table;
}

// Members of an edit tool's input that carry file content.
const std::set<std::string, std::less<>>& editBodyKeys() {
  static const auto* keys = new std::set<std::string, std::less<>>{
      "code_edit", "contents", "content", "streamingContent", "old_string", "new_string", "old_str",
      "new_str", "file_text", "newContent", "oldContent", "diff", "patch", "text",
      // Notebook cells and the edits of file-system tools.
      "new_source", "old_source", "source", "cell_content", "newText", "oldText"};
  return *keys;
}

// Replaces every string under a body key, at any depth, by its statistics.
void stripBodies(json::Value& v) {
  // Uses an explicit stack instead of recursion, so deeply nested input does not deepen the call
  // stack.
  std::vector<json::Value*> stack{&v};
  while (!stack.empty()) {
    json::Value* cur = stack.back();
    stack.pop_back();
    if (cur->isArray()) {
      for (json::Value& item : cur->items()) stack.push_back(&item);
    } else if (cur->isObject()) {
      for (const json::Value::Entry& e : cur->entries()) {
        json::Value* child = cur->find(e.key);
        // Only a string directly under a body key is replaced. A body key holding an object or
        // array is walked like any other member, so strings inside it survive unless their own key
        // is a body key.
        if (editBodyKeys().contains(e.key) && child->isString()) {
          *child = common::TextSizeStatsJSON(child->str());
        } else {
          stack.push_back(child);
        }
      }
    }
  }
}

const regex::Regexp& patchFileLine() {
  // Matches headers such as "*** Update File: src/a.cc": group 1 is the action word, group 2 the
  // path.
  static const auto* re =
      new regex::Regexp(*regex::Regexp::Compile(R"(^\*\*\* (\S+) File: (.+)$)"));
  return *re;
}

// Whether `raw` is a JSON object with exactly these members, each a string
// or a non-negative integer as named, written as the readers write it
// (compact, keys in order, no repeated key): the statistics objects the
// readers write, and nothing else.
bool hasStatsShape(std::string_view raw,
                   std::initializer_list<std::pair<std::string_view, json::Type>> shape) {
  // This cheap check rejects anything that is not an object before the members are scanned.
  if (!raw.starts_with('{')) return false;
  auto members = json::ScanObject(raw);
  if (!members || members->size() != shape.size()) return false;
  json::Value canonical = json::Value::Object();
  for (const auto& [key, type] : shape) {
    const json::Member* m = json::FindMember(*members, key);
    if (m == nullptr || json::TypeOf(m->raw) != type) return false;
    // Only plain digits pass, so "-1", "1.5" and "1e3" are refused even though they are numbers.
    if (type == json::Type::Number &&
        !std::all_of(m->raw.begin(), m->raw.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    canonical.set(std::string(key), json::Value::Raw(m->raw));
  }
  // A repeated key leaves only its last value in the members, but every
  // value in the text.
  return json::Encode(canonical) == raw;
}

}  // namespace

bool isApplyPatchStats(std::string_view input) {
  // The shape lists its keys in the order sanitizeApplyPatchInput sets them, so that function's
  // own output passes.
  return hasStatsShape(input, {{"file", json::Type::String},
                               {"num_lines", json::Type::Number},
                               {"num_words", json::Type::Number},
                               {"patch_type", json::Type::String}});
}

bool isEditFileV2Stats(std::string_view input) {
  return hasStatsShape(input, {{"file", json::Type::String},
                               {"num_chars", json::Type::Number},
                               {"num_lines", json::Type::Number},
                               {"num_words", json::Type::Number}});
}

void enrichToolCall(ToolCall& call) {
  // An empty input is left entirely as is: it is neither enriched nor sanitized.
  if (call.InputJSON.empty()) return;
  // A command's file bodies go before anything is read from it.
  if (isShellTool(call.ToolName)) call.InputJSON = stripShellInput(call.InputJSON);
  auto it = enrichers().find(call.ToolName);
  if (it != enrichers().end()) {
    if (auto obj = inputObject(call.InputJSON)) {
      // Enrichment fills a copy, so a decoder that fails partway leaves none of its fields on the
      // call.
      ToolCall enriched = call;
      json::RecordDecoder d(*obj, "input");
      if (it->second(d, enriched)) call = std::move(enriched);
    }
  }
  // What an edit tool writes never stays in its input, whichever reader
  // built the call: the details above are read first.
  if (isEditTool(call.ToolName)) call.InputJSON = sanitizeEditInput(call.InputJSON);
}

void applyCursorRejection(ToolCall& call, std::string_view result) {
  auto v = json::Parse(result);
  if (!v || !v->isObject()) return;
  bool rejected = false;
  std::string output;
  json::RecordDecoder d(*v, "rejection");
  d.field("rejected", rejected).field("output", output);
  if (!d.status() || !rejected) return;
  std::string reason(common::TrimSpace(output));
  // Every stored reason therefore begins with "Rejected:". Blank or differently worded output gets
  // the fixed default text.
  if (!reason.starts_with("Rejected:")) reason = "Rejected: user rejected the tool call";
  call.Success = false;
  if (common::CountChars(reason) > 200) {
    // Cut after the 200th code point (an invalid byte counts as one).
    std::size_t pos = 0;
    for (int n = 0; n < 200 && pos < reason.size(); ++n) {
      const auto b = static_cast<unsigned char>(reason[pos]);
      // The lead byte sets the expected length: under 0x80 one byte, 0xC0–0xDF two, 0xE0–0xEF
      // three, 0xF0 and up four. A stray continuation byte counts as one character on its own.
      std::size_t len = b < 0x80 ? 1 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
      std::size_t k = 1;
      // Stops at the first byte that is not a continuation, or at the end. A sequence cut short
      // therefore consumes only the bytes it has, and the next lead byte starts a new character.
      while (k < len && pos + k < reason.size() &&
             (static_cast<unsigned char>(reason[pos + k]) & 0xc0) == 0x80) {
        ++k;
      }
      pos += k;
    }
    reason.resize(pos);
    call.FailureReasonTrimmed = true;
  }
  call.FailureReason = std::move(reason);
}

std::string sanitizeApplyPatchInput(std::string_view input) {
  std::vector<std::string> files;
  std::string patchType;
  std::vector<std::string_view> body;
  bool inHunk = false;
  const std::vector<std::string> lines = common::Split(input, '\n');
  for (std::string_view line : lines) {
    // "*** End Patch" ends the scan only once a hunk has begun; earlier lines of that text are
    // simply skipped.
    if (inHunk && line.starts_with("*** End Patch")) break;
    // Every file section counts, also those after the first hunk; a
    // section's header is not one of its patch lines.
    if (auto m = patchFileLine().FindSubmatch(line); !m.empty() && m[1] && m[2]) {
      patchType = std::string(*m[1]);
      files.emplace_back(common::TrimSpace(*m[2]));
      continue;
    }
    // The body starts at the first line that is exactly "@@". A line with trailing characters does
    // not open a hunk.
    if (!inHunk && line == "@@") inHunk = true;
    if (inHunk) body.push_back(line);
  }
  std::string joinedFiles;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) joinedFiles += ", ";
    joinedFiles += files[i];
  }
  std::string joinedBody;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i > 0) joinedBody += '\n';
    joinedBody += body[i];
  }
  json::Value out = json::Value::Object();
  out.set("file", json::Value::String(joinedFiles));
  out.set("num_lines", json::Value::Int(static_cast<int64_t>(body.size())));
  out.set("num_words", json::Value::Int(common::CountWords(joinedBody)));
  out.set("patch_type", json::Value::String(patchType));
  return json::Encode(out);
}

std::string sanitizeEditFileV2Input(std::string_view input) {
  auto v = json::Parse(input);
  if (!v || !v->isObject()) return std::string(input);
  std::string content, path;
  if (const json::Value* c = v->find("streamingContent"); c != nullptr && c->isString())
    content = c->str();
  if (const json::Value* p = v->find("relativeWorkspacePath"); p != nullptr && p->isString())
    path = p->str();
  // Counts newlines plus one: "" gives 1 and "a\nb\n" gives 3.
  int64_t lines = 1;
  for (char ch : content) {
    if (ch == '\n') ++lines;
  }
  json::Value out = json::Value::Object();
  out.set("file", json::Value::String(path));
  // This is a byte count, so "é" counts as 2.
  out.set("num_chars", json::Value::Int(static_cast<int64_t>(content.size())));
  out.set("num_lines", json::Value::Int(lines));
  out.set("num_words", json::Value::Int(common::CountWords(content)));
  return json::Encode(out);
}

bool isEditTool(std::string_view toolName) {
  static const auto* names = new std::set<std::string, std::less<>>{
      "edit_file",  "write",      "search_replace", "create_file",  "write_file",
      "multi_edit", "Write",      "Edit",           "MultiEdit",    "StrReplace",
      "EditFile",   "CreateFile", "edit_notebook",  "EditNotebook", "NotebookEdit"};
  if (names->contains(toolName)) return true;
  // A tool of an MCP server ("mcp_<server>_<tool>", "mcp__<server>__<tool>")
  // that writes or edits files.
  if (!toolName.starts_with("mcp")) return false;
  for (std::string_view suffix : {"write_file", "edit_file", "create_file", "edit_notebook"}) {
    // The length test leaves room for a separator. "mcp_fs_write_file" matches through its '_',
    // while "mcp_fs_rewrite_file" does not, because 'e' precedes the suffix.
    if (toolName.size() > suffix.size() && toolName.ends_with(suffix)) {
      const char sep = toolName[toolName.size() - suffix.size() - 1];
      if (sep == '_' || sep == '-' || sep == '.') return true;
    }
  }
  return false;
}

std::string sanitizeEditInput(std::string_view input) {
  auto v = json::Parse(input);
  // Text that is not JSON at all becomes the statistics of the whole raw text.
  if (!v) return json::Encode(common::TextSizeStatsJSON(input));
  if (v->isString()) {
    // An input written as a JSON string holding the object.
    auto inner = json::Parse(v->str());
    // A string holding an object or array comes back as that object or array itself, no longer
    // wrapped in a string. Any other string becomes the statistics of its decoded text.
    if (inner && (inner->isObject() || inner->isArray())) {
      stripBodies(*inner);
      return json::Encode(*inner);
    }
    return json::Encode(common::TextSizeStatsJSON(v->str()));
  }
  // Objects and arrays are stripped in place. Numbers, booleans and null pass through stripBodies
  // unchanged.
  stripBodies(*v);
  return json::Encode(*v);
}

bool isShellTool(std::string_view toolName) {
  static const auto* names = new std::set<std::string, std::less<>>{
      "run_terminal_cmd", "run_terminal_command", "run_terminal_command_v2", "RunTerminalCmd",
      "Shell"};
  return names->contains(toolName);
}

std::string stripShellInput(std::string_view input) {
  auto v = json::Parse(input);
  if (!v) return std::string(input);
  json::Value* obj = &*v;
  std::optional<json::Value> inner;
  if (v->isString()) {
    // An input written as a JSON string holding the object.
    auto parsed = json::Parse(v->str());
    if (!parsed || !parsed->isObject()) return std::string(input);
    inner = std::move(*parsed);
    obj = &*inner;
  }
  if (!obj->isObject()) return std::string(input);
  const json::Value* command = obj->find("command");
  if (command == nullptr || !command->isString()) return std::string(input);
  auto stripped = patchstats::StripShellBodies(command->str());
  // When nothing was replaced, the original bytes are returned rather than a re-encoding.
  if (stripped.Replaced == 0) return std::string(input);
  obj->set("command", json::Value::String(std::move(stripped.Command)));
  // The edited object is wrapped back into a JSON string, so the stored input keeps the form it
  // arrived in.
  if (inner) return json::Encode(json::Value::String(json::Encode(*inner)));
  return json::Encode(*v);
}

std::string sanitizeToolInput(std::string_view toolName, std::string_view input) {
  if (isShellTool(toolName)) return stripShellInput(input);
  // These two names get their statistics objects instead of the generic body stripping of
  // sanitizeEditInput.
  if (toolName == "edit_file_v2") return sanitizeEditFileV2Input(input);
  if (toolName == "apply_patch") return sanitizeApplyPatchInput(input);
  if (isEditTool(toolName)) return sanitizeEditInput(input);
  return std::string(input);
}

void setToolInput(ToolCall& call, std::string input) {
  // An ApplyPatch input written as a JSON string is taken as the raw patch text. It becomes
  // statistics that enrichApplyPatch then reads; if the string cannot be decoded, the input is
  // kept as written.
  if (call.ToolName == "ApplyPatch" && !input.empty() &&
      json::TypeOf(input) == json::Type::String) {
    auto patch = json::DecodeString(input);
    call.InputJSON = patch ? sanitizeApplyPatchInput(*patch) : std::move(input);
    enrichToolCall(call);
    return;
  }
  call.InputJSON = input;
  enrichToolCall(call);
  // The stored input is rebuilt from the original text, so the result does not depend on what
  // enrichment left in InputJSON.
  if (isEditTool(call.ToolName) && !input.empty()) call.InputJSON = sanitizeEditInput(input);
}

std::string formatEpochMs(int64_t ms) {
  if (ms <= 0) return "";
  // Integer division drops the sub-second part, so 1999 ms formats as the epoch plus one second.
  return common::FormatUTC(ms / 1000, "%Y-%m-%dT%H:%M:%SZ");
}

std::string extractTitle(const std::vector<SessionMessage>& messages) {
  const SessionMessage* pick = nullptr;
  for (const SessionMessage& m : messages) {
    if (m.Role == "user" && !common::TrimSpace(m.Content).empty()) {
      pick = &m;
      break;
    }
  }
  if (pick == nullptr) {
    for (const SessionMessage& m : messages) {
      if (!common::TrimSpace(m.Content).empty()) {
        pick = &m;
        break;
      }
    }
  }
  if (pick == nullptr) return "";
  std::string title = pick->Content;
  common::ReplaceAll(title, "\n", " ");
  if (title.size() > 200) {
    // Never split a character: back off over continuation bytes.
    std::size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xc0) == 0x80) --cut;
    title.resize(cut);
  }
  return title;
}

}  // namespace wyrl::cursor
