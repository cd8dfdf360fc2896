/*
 * Measures text for reports. CountChars, CountLines and CountWords feed the size stats and their
 * JSON form, and SkeletonTextMetrics adds code-fence counts found with a regex compiled once.
 * Smaller helpers pick .jsonl files, shorten failure snippets, reduce paths to extension
 * placeholders and map tool names to categories. Counts are per rune, with ASCII bytes taken on
 * fast paths.
 */
#include "internal/common/textmetrics.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <unordered_map>

#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/regex/regex.hpp"
#include "internal/utf8/utf8.hpp"

namespace wyrl::common {

// A name that is only ".jsonl" also qualifies, and matching is case-sensitive.
bool IsJSONLName(std::string_view name) { return name.size() >= 6 && name.ends_with(".jsonl"); }

Status WalkJSONL(const std::string& dir, std::vector<std::string>& out) {
  return WalkFiles(dir, IsJSONLName, out);
}

Result<std::vector<std::string>> ReadAllLines(std::istream& in) {
  // The whole stream is read into memory. Only bad() counts as failure, so reaching the end of
  // input is normal.
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return fail("read error");
  std::vector<std::string> lines;
  for (std::string_view line : SplitLines(text)) lines.emplace_back(line);
  return lines;
}

int64_t CountLines(std::string_view text) {
  if (text.empty()) return 0;
  int64_t n = 1 + static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));
  // A trailing newline ends the last line rather than starting a new one, so "a\nb" and "a\nb\n"
  // both count 2.
  if (text.back() == '\n') --n;
  return n;
}

namespace {

// Eight bytes at a time: true when none has its high bit set (all ASCII).
bool asciiWord(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return (x & 0x8080808080808080ULL) == 0;
}

bool asciiSpace(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

}  // namespace

int64_t CountChars(std::string_view text) {
  int64_t n = 0;
  for (size_t i = 0; i < text.size();) {
    // Eight ASCII bytes are eight runes, skipped in one step. Any other byte starts a rune whose
    // decoded width is skipped, and that rune counts as one.
    if (text.size() - i >= 8 && asciiWord(text.data() + i)) {
      i += 8;
      n += 8;
      continue;
    }
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
    } else {
      size_t w;
      utf8::DecodeAt(text, i, w);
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
    bool space;
    if (b < 0x80) {
      // The ASCII spaces are tab, line feed, vertical tab, form feed, carriage return and space;
      // runes above ASCII go to IsSpaceRune.
      space = asciiSpace(b);
      ++i;
    } else {
      size_t w = 1;
      space = IsSpaceRune(utf8::DecodeAt(text, i, w));
      i += w;
    }
    if (space) {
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

std::string UnparsedLineJSON(std::string_view line) {
  json::Value v = json::Value::Object();
  v.set("unparsed_line", TextSizeStatsJSON(line));
  return json::Encode(v);
}

json::Value TextSizeStatsJSON(std::string_view text) {
  const SizeStats s = TextSizeStats(text);
  json::Value v = json::Value::Object();
  v.set("num_chars", json::Value::Int(s.NumChars));
  v.set("num_lines", json::Value::Int(s.NumLines));
  v.set("num_words", json::Value::Int(s.NumWords));
  return v;
}

namespace {
const regex::Regexp& fencePattern() {
  // Group 1 is the fence body, lazily matched up to the next ```. The opening fence's info text
  // and one newline after it are left out. The pattern is compiled once, on first use.
  static const regex::Regexp re = *regex::Regexp::Compile("(?s)```[^\\n`]*\\n?(.*?)```");
  return re;
}
}  // namespace

SkeletonMetrics SkeletonTextMetrics(std::string_view text) {
  SkeletonMetrics m;
  m.CharCount = CountChars(text);
  m.WordCount = CountWords(text);
  // Unlike CountLines, this is one more than the newline count, so "" gives 1 and "a\n" gives 2.
  m.LineCount = 1 + static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));
  if (text.find("```") == std::string_view::npos) return m;
  const regex::Regexp& re = fencePattern();
  for (std::string_view rest = text;;) {
    const auto groups = re.FindSubmatch(rest);
    if (groups.empty()) break;
    ++m.CodeBlockCount;
    m.CodeCharCount += CountChars(groups[1].value_or(std::string_view()));
    const std::string_view whole = *groups[0];
    // Searching resumes after the whole match, so a closing fence never opens the next block; an
    // opening fence with no closing one is not counted.
    rest.remove_prefix(static_cast<size_t>(whole.data() - rest.data()) + whole.size());
  }
  return m;
}

constexpr size_t kMaxPlaceholderExtension = 8;

std::string SkeletonPathPlaceholder(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  // Only the last dot of the last path element counts: "src/Main.CPP" gives "f.cpp", "a.tar.gz"
  // gives "f.gz", and "README" gives "f".
  if (dot == std::string_view::npos) return "f";
  const std::string_view ext = base.substr(dot + 1);
  if (ext.empty() || ext.size() > kMaxPlaceholderExtension) return "f";
  for (char c : ext) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain) return "f";
  }
  return "f." + AsciiLower(ext);
}

json::Value SkeletonTextMetricsJSON(std::string_view text) {
  const auto m = SkeletonTextMetrics(text);
  json::Value v = json::Value::Object();
  v.set("char_count", json::Value::Int(m.CharCount));
  v.set("word_count", json::Value::Int(m.WordCount));
  v.set("line_count", json::Value::Int(m.LineCount));
  v.set("code_block_count", json::Value::Int(m.CodeBlockCount));
  v.set("code_char_count", json::Value::Int(m.CodeCharCount));
  return v;
}

std::string TrimFailureSnippet(std::string_view text) {
  // Byte offsets of each character.
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    size_t w;
    utf8::DecodeAt(text, i, w);
    i += w;
  }
  // Text of at most 200 runes is returned whole.
  if (starts.size() <= 200) return std::string(text);
  for (size_t idx = 200; idx < starts.size(); ++idx) {
    size_t w;
    char32_t r = utf8::DecodeAt(text, starts[idx], w);
    if (!IsSpaceRune(r)) {
      if (idx + 1 >= starts.size()) return std::string(text);
      // Past 200 runes, the cut goes just after the first non-space rune at or after rune 200. For
      // example, 200 runes followed by "  xyz" give the 200 runes, the two spaces and "x". Text
      // whose remaining runes are all space is returned whole.
      return std::string(text.substr(0, starts[idx + 1]));
    }
  }
  return std::string(text);
}

std::string NormalizeToolCategory(std::string_view name) {
  static const std::unordered_map<std::string_view, const char*> table = {
      {"Bash", "Bash"},          {"Shell", "Bash"},
      {"shell", "Bash"},         {"exec_command", "Bash"},
      {"shell_command", "Bash"}, {"RunTerminalCmd", "Bash"},
      {"Read", "Read"},          {"ReadFile", "Read"},
      {"read_file", "Read"},     {"read_file_v2", "Read"},
      {"Edit", "Edit"},          {"EditFile", "Edit"},
      {"edit_file_v2", "Edit"},  {"ApplyPatch", "Edit"},
      {"apply_patch", "Edit"},   {"CreateFile", "Edit"},
      {"DeleteFile", "Edit"},    {"RevertFile", "Edit"},
      {"Write", "Write"},        {"NotebookEdit", "Write"},
      {"Grep", "Grep"},          {"rg", "Grep"},
      {"GrepSearch", "Grep"},    {"ripgrep_raw_search", "Grep"},
      {"Glob", "Glob"},          {"ListDir", "Glob"},
      {"FileSearch", "Glob"},    {"glob_file_search", "Glob"},
      {"Task", "Task"},          {"Agent", "Task"},
      {"Skill", "Tool"},
  };
  auto it = table.find(name);
  // Lookup is exact and case-sensitive; any name not in the table, including the empty one, gives
  // "Other".
  return it == table.end() ? "Other" : it->second;
}

}  // namespace wyrl::common
