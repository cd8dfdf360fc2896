/*
 * Turns Values into JSON text. An Encoder writes compact output without recursion; Encode then
 * re-indents it if asked and adds a trailing newline. Strings are quoted in Go's HTML-safe style
 * by AppendQuoted: it skips safe bytes eight at a time, then escapes one special byte or rune. Raw
 * values are copied through appendCompactRaw. A number keeps its literal unless float64Numbers is
 * set, in which case it is rewritten as a float64.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.hpp"
#include "internal/json/lexer.hpp"

namespace wyrl::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that Go's HTML-safe string encoder writes unchanged.
constexpr std::array<bool, 128> kSafe = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// The literal is copied as written when float64Numbers is off or when parseFloat64 does not accept
// it.
void appendNumber(std::string& out, std::string_view literal, bool float64Numbers) {
  double f = 0;
  if (float64Numbers && detail::parseFloat64(literal, f)) {
    detail::appendFloat64(out, f);
  } else {
    out += literal;
  }
}

// Compact encoding, iterative over an explicit stack.
class Encoder {
 public:
  Encoder(std::string& out, bool float64Numbers) : out_(out), float64Numbers_(float64Numbers) {}

  // emit writes a scalar whole, or opens a container by pushing a frame; each loop pass writes one
  // child of the top frame and closes the container once `next` reaches its size, so nesting depth
  // never grows the call stack.
  void run(const Value& root) {
    emit(root);
    while (!stack_.empty()) {
      const std::size_t top = stack_.size() - 1;
      // `v` refers to the Value and `i` is a copy, so both stay valid when emit below reallocates
      // stack_.
      const Value& v = *stack_[top].value;
      const std::size_t i = stack_[top].next++;
      if (v.isArray()) {
        if (i == v.items().size()) {
          out_ += ']';
          stack_.pop_back();
          continue;
        }
        if (i > 0) out_ += ',';
        emit(v.items()[i]);
      } else {
        const auto& entries = v.entries();
        if (i == entries.size()) {
          out_ += '}';
          stack_.pop_back();
          continue;
        }
        if (i > 0) out_ += ',';
        const auto& order = stack_[top].order;
        // `order` maps output position to storage index when keys must be sorted; empty means
        // storage order.
        const Value::Entry& e = entries[order.empty() ? i : order[i]];
        AppendQuoted(out_, e.key);
        out_ += ':';
        emit(e.value);  // may grow stack_: nothing above holds a reference into it
      }
    }
  }

 private:
  // `next` is the index of the child the next loop pass writes.
  struct Frame {
    const Value* value;
    std::size_t next = 0;
    std::vector<std::uint32_t> order;  // entry order when it differs from storage order
  };

  void emit(const Value& v) {
    // A raw value is written from its own text and never gets a frame.
    if (v.isRaw()) {
      detail::appendCompactRaw(out_, v.rawText());
      return;
    }
    switch (v.type()) {
      case Type::Null:
        out_ += "null";
        return;
      case Type::Bool:
        out_ += v.boolean() ? "true" : "false";
        return;
      case Type::Number:
        appendNumber(out_, v.numberText(), float64Numbers_);
        return;
      case Type::String:
        AppendQuoted(out_, v.str());
        return;
      case Type::Array:
        // An empty container is written whole and gets no frame.
        if (v.items().empty()) {
          out_ += "[]";
          return;
        }
        out_ += '[';
        stack_.push_back(Frame{&v, 0, {}});
        return;
      case Type::Object: {
        const auto& entries = v.entries();
        if (entries.empty()) {
          out_ += "{}";
          return;
        }
        out_ += '{';
        Frame f{&v, 0, {}};
        auto byKey = [](const Value::Entry& a, const Value::Entry& b) { return a.key < b.key; };
        // Entries are never moved: a sorted index permutation is built only when sortKeys is set
        // and the storage is out of order, e.g. keys "b","a" give order {1,0}.
        if (v.sortKeys() && !std::is_sorted(entries.begin(), entries.end(), byKey)) {
          f.order.resize(entries.size());
          for (std::uint32_t k = 0; k < f.order.size(); ++k) f.order[k] = k;
          std::sort(f.order.begin(), f.order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return entries[a].key < entries[b].key;
          });
        }
        stack_.push_back(std::move(f));
        return;
      }
    }
  }

  std::string& out_;
  bool float64Numbers_;
  std::vector<Frame> stack_;
};

void appendNewline(std::string& out, std::string_view indent, int depth) {
  out += '\n';
  for (int i = 0; i < depth; ++i) out += indent;
}

// Go's Indent applied to compact JSON (which is how MarshalIndent works):
// a newline and indentation after '{', '[' and ',' and before '}' and ']',
// ": " after keys, and empty containers left as {} and [].
std::string indentCompact(std::string_view src, std::string_view indent) {
  std::string out;
  out.reserve(src.size() + src.size() / 2);
  int depth = 0;
  bool needIndent = false;
  for (std::size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      ++depth;
      appendNewline(out, indent, depth);
    }
    switch (c) {
      case '"': {
        // Copy the whole string; only an escape can hide a quote.
        std::size_t j = i + 1;
        while (j < src.size() && src[j] != '"') j += src[j] == '\\' ? 2 : 1;
        // The clamp keeps the copy inside `src` when a string runs to its end.
        j = std::min(j, src.size() - 1);
        out.append(src.substr(i, j - i + 1));
        i = j;
        break;
      }
      case '{':
      case '[':
        needIndent = true;
        out += c;
        break;
      case ',':
        out += c;
        appendNewline(out, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;
        } else {
          --depth;
          appendNewline(out, indent, depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const e = p + s.size();
  out += '"';
  while (p < e) {
    const auto* run = p;
    // A whole 8-byte word is skipped when none of its bytes is non-ASCII, a control byte or one of
    // the five special characters; the first word holding one falls through to the byte loop.
    while (e - p >= 8) {
      const std::uint64_t x = detail::load8(p);
      const std::uint64_t special = (x & detail::kHighBits) | detail::lanesBelow(x, 0x20) |
                                    detail::lanesEqual(x, '"') | detail::lanesEqual(x, '\\') |
                                    detail::lanesEqual(x, '<') | detail::lanesEqual(x, '>') |
                                    detail::lanesEqual(x, '&');
      if (special != 0) break;
      p += 8;
    }
    while (p < e && *p < 0x80 && kSafe[*p]) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == e) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++p;
      continue;
    }
    const detail::Rune r = utf8::Decode(p, e);
    if (r.value == detail::kRuneError && r.size == 1) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      // U+2028 and U+2029 are escaped even though they are valid UTF-8, as Go's encoder does.
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(r.size));
    }
    p += r.size;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string Encode(const Value& v, const EncodeOptions& options) {
  std::string out;
  Encoder(out, options.float64Numbers).run(v);
  // Indentation runs over the finished compact text, and the newline is appended after it.
  if (!options.indent.empty()) out = indentCompact(out, options.indent);
  if (options.trailingNewline) out += '\n';
  return out;
}

Result<std::string> CompactRaw(std::string_view raw) {
  // Input is validated first, so invalid text returns Validate's error and produces no output.
  if (auto st = Validate(raw); !st) return fail(st.error());
  std::string out;
  out.reserve(raw.size());
  detail::appendCompactRaw(out, raw);
  return out;
}

std::string FormatFloat64(double f) {
  std::string out;
  detail::appendFloat64(out, f);
  return out;
}

}  // namespace wyrl::json
