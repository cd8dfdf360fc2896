/*
 * Splits, trims, quotes and compares text. Runes are decoded with utf8::DecodeAt wherever white
 * space or printability is judged per character, while SplitLines, Split and ReplaceAll work on
 * bytes.
 */
#include "internal/common/strutil.hpp"

#include <cstdio>

#include "internal/utf8/utf8.hpp"

namespace wyrl::common {

std::vector<std::string_view> SplitLines(std::string_view text, bool keepEnds) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    // Without a newline the line runs to the end. keepEnds adds one byte only when a newline was
    // found, so "a\nb" gives "a\n" and "b".
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    lines.push_back(text.substr(start, end - start + (keepEnds && end < text.size() ? 1 : 0)));
    start = end + 1;
  }
  return lines;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The search resumes after the inserted text: replacing "a" with "aa" in "aa" gives "aaaa" and
  // stops.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // These are U+2000 through U+200A, the typographic spaces.
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {
// Go's unicode.IsPrint approximation: letters, marks, numbers, punctuation,
// symbols and the ASCII space. Control characters, surrogates, private-use
// and unassigned-looking ranges are not printable.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;  // soft hyphen (format character)
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and format characters
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  if (r == 0x3000 || r == 0xA0 || r == 0x1680) return false;
  return true;
}
}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  char buf[16];
  while (i < s.size()) {
    size_t w;
    char32_t r = utf8::DecodeAt(s, i, w);
    // Only an undecodable byte yields U+FFFD with width 1 and a high byte. A real U+FFFD in the
    // text is three bytes wide and is kept as a printable rune.
    if (r == 0xFFFD && w == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i += 1;
      continue;
    }
    i += w;
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (isPrint(r)) {
      utf8::Append(out, r);
    } else if (r < 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
      out += buf;
    } else if (r < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      out += buf;
    }
  }
  out += '"';
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t w;
    char32_t r = utf8::DecodeAt(s, b, w);
    if (!IsSpaceRune(r)) break;
    b += w;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last rune.
    size_t start = e - 1;
    // At most three continuation bytes are stepped over, the most a UTF-8 rune carries. For U+3000
    // (E3 80 80), start lands on E3.
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) {
      --start;
    }
    size_t w;
    char32_t r = utf8::DecodeAt(s, start, w);
    // If the decoded rune does not end exactly at e, the tail is invalid UTF-8 and trimming stops
    // there.
    if (start + w != e || !IsSpaceRune(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      // The piece after the last separator is always added, so "" gives one empty string and "a,"
      // gives "a" and "".
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace wyrl::common
