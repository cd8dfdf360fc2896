/*
 * Checks and splits raw JSON texts without building a DOM. Each entry point runs one detail::Lexer
 * over the whole text and calls finishTop, so bytes after the value fail. Nested values are
 * skipped with skipValue, so object members and array elements come back as views into the
 * caller's text. For a text of the wrong kind, the whole text is validated first, so a syntax
 * error is reported before the "cannot unmarshal" message. A valid top-level null gives an empty
 * result rather than an error.
 */
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/dedupe.hpp"
#include "internal/json/json.hpp"
#include "internal/json/lexer.hpp"

namespace wyrl::json {
namespace {

// Reads a string at the lexer (p at the opening quote) and returns its
// decoded text. Object keys skip the index, being short.
bool readString(detail::Lexer& lx, std::string& out, bool key = false) {
  // The body starts after the opening quote. After the scan p sits just past the closing quote, so
  // lx.p - 1 - start is the body length: for "ab" that is 2.
  const char* start = lx.p + 1;
  bool plain = false;
  if (!(key ? lx.readString(plain) : lx.scanString(plain))) return false;
  const std::string_view body(start, static_cast<std::size_t>(lx.p - 1 - start));
  if (plain) {
    out.assign(body);
  } else {
    // appendDecoded appends, so a reused string would otherwise keep its old text; the plain
    // branch's assign already replaces it.
    out.clear();
    detail::appendDecoded(out, body);
  }
  return true;
}

Error unexpectedEnd() { return detail::toError({detail::ScanFailure::Kind::End}); }

// Go's error for a document of the wrong kind, checked only once the whole
// document is known to be valid (Go reports syntax errors first).
Error wrongKind(std::string_view doc, std::string_view goType) {
  detail::Lexer lx(doc);
  // Any syntax error in the text wins over the kind mismatch.
  if (!lx.skipValue(0) || !lx.finishTop()) return detail::toError(lx.fail);
  std::string msg = "json: cannot unmarshal ";
  // For "[1]" read as a string this gives "json: cannot unmarshal array into Go value of type
  // string".
  msg += TypeName(TypeOf(doc));
  msg += " into Go value of type ";
  msg += goType;
  return Error(std::move(msg));
}

}  // namespace

Status Validate(std::string_view doc) {
  detail::Lexer lx(doc);
  if (!lx.skipValue(0) || !lx.finishTop()) return fail(detail::toError(lx.fail));
  return {};
}

Type TypeOf(std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size() && detail::isSpace(static_cast<unsigned char>(raw[i]))) ++i;
  // An empty or all-whitespace text counts as Null. Nothing is validated here: any unrecognised
  // first byte, such as 'x', reports Number.
  if (i == raw.size()) return Type::Null;
  switch (raw[i]) {
    case '{':
      return Type::Object;
    case '[':
      return Type::Array;
    case '"':
      return Type::String;
    case 't':
    case 'f':
      return Type::Bool;
    case 'n':
      return Type::Null;
    default:
      return Type::Number;
  }
}

Result<std::vector<Member>> ScanObject(std::string_view raw) {
  detail::Lexer lx(raw);
  lx.skipSpace();
  if (lx.atEnd()) return fail(unexpectedEnd());
  if (lx.peek() != '{') {
    // Validate fails for a truncated literal like "nul", which then falls through to wrongKind and
    // so gets the syntax error.
    if (lx.peek() == 'n' && Validate(raw)) return std::vector<Member>{};
    return fail(wrongKind(raw, "map[string]json.RawMessage"));
  }
  ++lx.p;
  std::vector<Member> members;
  auto failed = [&lx]() { return fail(detail::toError(lx.fail)); };
  lx.skipSpace();
  if (lx.atEnd()) return fail(unexpectedEnd());
  if (lx.peek() == '}') {
    ++lx.p;
  } else {
    for (;;) {
      // Each pass starts at a byte that is neither whitespace nor past the end; the checks after
      // '{' and after each comma ensure this.
      if (lx.peek() != '"') {
        lx.failChar(lx.peek(), "looking for beginning of object key string");
        return failed();
      }
      Member m;
      if (!readString(lx, m.key, true)) return failed();
      lx.skipSpace();
      if (lx.atEnd()) return fail(unexpectedEnd());
      if (lx.peek() != ':') {
        lx.failChar(lx.peek(), "after object key");
        return failed();
      }
      ++lx.p;
      lx.skipSpace();
      const char* valueStart = lx.p;
      // Depth 1 counts this object, so the member's nesting is limited together with it.
      if (!lx.skipValue(1)) return failed();
      // The view points into raw and is only usable while the caller's text lives.
      m.raw = std::string_view(valueStart, static_cast<std::size_t>(lx.p - valueStart));
      members.push_back(std::move(m));
      lx.skipSpace();
      if (lx.atEnd()) return fail(unexpectedEnd());
      if (lx.peek() == '}') {
        ++lx.p;
        break;
      }
      if (lx.peek() != ',') {
        lx.failChar(lx.peek(), "after object key:value pair");
        return failed();
      }
      ++lx.p;
      lx.skipSpace();
      if (lx.atEnd()) return fail(unexpectedEnd());
    }
  }
  if (!lx.finishTop()) return failed();
  // Only the last occurrence of a repeated key survives: for {"a":1,"a":2}, one member a remains,
  // with raw text "2".
  detail::keepLastOccurrences(members, [](const Member& m) -> const std::string& { return m.key; });
  return members;
}

// Linear search returning the first match; keys from ScanObject are already unique.
const Member* FindMember(const std::vector<Member>& members, std::string_view key) {
  for (const Member& m : members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

Result<std::vector<std::string_view>> ScanArray(std::string_view raw) {
  detail::Lexer lx(raw);
  lx.skipSpace();
  if (lx.atEnd()) return fail(unexpectedEnd());
  if (lx.peek() != '[') {
    if (lx.peek() == 'n' && Validate(raw)) return std::vector<std::string_view>{};
    return fail(wrongKind(raw, "[]json.RawMessage"));
  }
  ++lx.p;
  std::vector<std::string_view> items;
  auto failed = [&lx]() { return fail(detail::toError(lx.fail)); };
  lx.skipSpace();
  if (lx.atEnd()) return fail(unexpectedEnd());
  if (lx.peek() == ']') {
    ++lx.p;
  } else {
    for (;;) {
      const char* valueStart = lx.p;
      // No end check follows a comma here; an end right after ',' is left to skipValue to report.
      if (!lx.skipValue(1)) return failed();
      items.emplace_back(valueStart, static_cast<std::size_t>(lx.p - valueStart));
      lx.skipSpace();
      if (lx.atEnd()) return fail(unexpectedEnd());
      if (lx.peek() == ']') {
        ++lx.p;
        break;
      }
      if (lx.peek() != ',') {
        lx.failChar(lx.peek(), "after array element");
        return failed();
      }
      ++lx.p;
      lx.skipSpace();
    }
  }
  if (!lx.finishTop()) return failed();
  return items;
}

Result<std::string> DecodeString(std::string_view rawString) {
  detail::Lexer lx(rawString);
  lx.skipSpace();
  if (lx.atEnd()) return fail(unexpectedEnd());
  // Non-string texts get the wrong-kind message only after full validation inside wrongKind.
  if (lx.peek() != '"') return fail(wrongKind(rawString, "string"));
  std::string out;
  // Without the key flag the read uses scanString, so a long string can be skipped through the
  // memo index.
  if (!readString(lx, out) || !lx.finishTop()) return fail(detail::toError(lx.fail));
  return out;
}

}  // namespace wyrl::json
