#include "internal/common/textmetrics.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <re2/re2.h>
#include <unordered_map>

#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::common {

Status WalkJSONL(const std::string& dir, std::vector<std::string>& out) {
  auto names = ListDir(dir);
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    std::string full = platform::JoinPath(dir, name);
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (void)WalkJSONL(full, out);
      continue;
    }
    if (name.size() >= 6 && name.ends_with(".jsonl")) out.push_back(full);
  }
  return {};
}

Result<std::vector<std::string>> ReadAllLines(std::istream& in) {
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  if (in.bad()) return fail("read error");
  return lines;
}

int64_t CountLines(std::string_view text) {
  if (text.empty()) return 0;
  int64_t n = 1 + static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));
  if (text.back() == '\n') --n;
  return n;
}

int64_t CountChars(std::string_view text) {
  int64_t n = 0;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
    } else {
      size_t w;
      DecodeRune(text, i, w);
      i += w;
    }
    ++n;
  }
  return n;
}

int64_t CountWords(std::string_view text) {
  int64_t words = 0;
  bool inWord = false;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    char32_t r;
    size_t w = 1;
    if (b < 0x80) {
      r = b;
    } else {
      r = DecodeRune(text, i, w);
    }
    i += w;
    if (IsSpaceRune(r)) {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++words;
    }
  }
  return words;
}

SizeStats TextSizeStats(std::string_view text) {
  return SizeStats{CountChars(text), CountLines(text), CountWords(text)};
}

namespace {
const RE2& fencePattern() {
  static const RE2 re("(?s)```[^\\n`]*\\n?(.*?)```");
  return re;
}
}  // namespace

SkeletonMetrics SkeletonTextMetrics(std::string_view text) {
  SkeletonMetrics m;
  m.CharCount = CountChars(text);
  m.WordCount = CountWords(text);
  m.LineCount = 1 + static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));
  if (text.find("```") == std::string_view::npos) return m;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece body;
  const RE2& re = fencePattern();
  while (RE2::FindAndConsume(&input, re, &body)) {
    ++m.CodeBlockCount;
    m.CodeCharCount += CountChars(std::string_view(body.data(), body.size()));
  }
  return m;
}

std::string TrimFailureSnippet(std::string_view text) {
  // Byte offsets of each character.
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    size_t w;
    DecodeRune(text, i, w);
    i += w;
  }
  if (starts.size() <= 200) return std::string(text);
  for (size_t idx = 200; idx < starts.size(); ++idx) {
    size_t w;
    char32_t r = DecodeRune(text, starts[idx], w);
    if (!IsSpaceRune(r)) {
      if (idx + 1 >= starts.size()) return std::string(text);
      return std::string(text.substr(0, starts[idx + 1]));
    }
  }
  return std::string(text);
}

std::string NormalizeToolCategory(std::string_view name) {
  static const std::unordered_map<std::string_view, const char*> table = {
      {"Bash", "Bash"},         {"Shell", "Bash"},       {"shell", "Bash"},
      {"exec_command", "Bash"}, {"shell_command", "Bash"}, {"RunTerminalCmd", "Bash"},
      {"Read", "Read"},         {"ReadFile", "Read"},    {"read_file", "Read"},
      {"read_file_v2", "Read"}, {"Edit", "Edit"},        {"EditFile", "Edit"},
      {"edit_file_v2", "Edit"}, {"ApplyPatch", "Edit"},  {"apply_patch", "Edit"},
      {"CreateFile", "Edit"},   {"DeleteFile", "Edit"},  {"RevertFile", "Edit"},
      {"Write", "Write"},       {"NotebookEdit", "Write"}, {"Grep", "Grep"},
      {"rg", "Grep"},           {"GrepSearch", "Grep"},  {"ripgrep_raw_search", "Grep"},
      {"Glob", "Glob"},         {"ListDir", "Glob"},     {"FileSearch", "Glob"},
      {"glob_file_search", "Glob"}, {"Task", "Task"},    {"Agent", "Task"},
      {"Skill", "Tool"},
  };
  auto it = table.find(name);
  return it == table.end() ? "Other" : it->second;
}

}  // namespace wyrl::common
