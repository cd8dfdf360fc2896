/*
 * Implements the helpers that decode.hpp's templates call, plus the out-of-line RecordDecoder
 * members. Each scalar decoder leaves its target alone on null, rejects a value of another kind
 * with a Go-style type error, and reads a raw value from its own text. Arrays and objects that are
 * still raw are parsed into a holder the caller supplies. RecordDecoder finds members with Go's
 * key folding, builds the dotted path that messages name, and keeps only the first error, in a
 * slot that nested decoders share with their parent.
 */
#include "internal/json/decode.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/json/lexer.hpp"

namespace wyrl::json {
namespace detail {
namespace {

// A raw value's text can carry the whitespace around it; literals are inspected and quoted in
// messages without it.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Either way this is the literal exactly as written, so a message quotes it unchanged, e.g.
// "number 1.5".
std::string_view numberLiteral(const Value& v) {
  return v.isRaw() ? trimmed(v.rawText()) : v.numberText();
}

Error kindError(const Value& v, std::string_view goType, const FieldPath* at) {
  return typeError(TypeName(v.type()), goType, at);
}

Error numberError(std::string_view literal, std::string_view goType, const FieldPath* at) {
  std::string what = "number ";
  what += literal;
  return typeError(what, goType, at);
}

// e.g. (true, 16) gives "int16", (false, 8) gives "uint8".
std::string intTypeName(bool isSigned, int bits) {
  return (isSigned ? "int" : "uint") + std::to_string(bits);
}

// Go's folding of one rune for field-name matching: ASCII letters to upper
// case, and the two non-ASCII runes whose fold class holds an ASCII letter.
char32_t foldNext(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // ASCII is folded without decoding: 'a' through 'z' become 'A' through 'Z', and every other byte
  // is kept as it is.
  if (c < 0x80) {
    ++i;
    return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  // `i` advances by the decoded length, so the two strings may move at different byte rates: "k"
  // (one byte) and the Kelvin sign (three bytes) both yield 'K'.
  const Rune r = utf8::Decode(p, reinterpret_cast<const unsigned char*>(s.data()) + s.size());
  i += static_cast<std::size_t>(r.size);
  if (r.value == 0x212A) return 'K';  // Kelvin sign
  if (r.value == 0x017F) return 'S';  // long s
  return r.value;
}

bool foldEqual(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  // Compares one folded rune per step; the strings are equal only when both run out together, so
  // "id" against "ids" is false.
  while (i < a.size() && j < b.size()) {
    if (foldNext(a, i) != foldNext(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

// The value of the last member matching `name` the way Go matches keys to
// struct fields.
const Value* findField(const Value& object, std::string_view name) {
  const Value* found = nullptr;
  for (const Value::Entry& e : object.entries()) {
    // A later member that matches either way replaces an earlier one: in {"Cwd":1,"cwd":2}, the
    // field "cwd" gets 2.
    if (e.key == name || foldEqual(e.key, name)) found = &e.value;
  }
  return found;
}

}  // namespace

Error typeError(std::string_view what, std::string_view goType, const FieldPath* at) {
  std::string msg = "json: cannot unmarshal ";
  msg += what;
  // Inside a record, the record's name and the dotted path are joined by '.', e.g. record "Config"
  // with path "hook.timeout" gives "Go struct field Config.hook.timeout".
  if (at != nullptr) {
    msg += " into Go struct field ";
    msg += at->record;
    msg += '.';
    msg += at->path;
  } else {
    msg += " into Go value";
  }
  msg += " of type ";
  msg += goType;
  return Error(std::move(msg));
}

Status decodeString(const Value& v, std::string& out, const FieldPath* at) {
  if (v.isNull()) return {};
  if (!v.isString()) return fail(kindError(v, "string", at));
  if (!v.isRaw()) {
    out = v.str();
    return {};
  }
  // A raw string is unescaped from its text, and a failure there is returned unchanged.
  auto s = DecodeString(v.rawText());
  if (!s) return fail(s.error());
  out = std::move(*s);
  return {};
}

Status decodeBool(const Value& v, bool& out, const FieldPath* at) {
  if (v.isNull()) return {};
  if (!v.isBool()) return fail(kindError(v, "bool", at));
  // The kind check above leaves only true or false, so the first letter of the trimmed text
  // decides.
  out = v.isRaw() ? trimmed(v.rawText()).front() == 't' : v.boolean();
  return {};
}

Status decodeSigned(const Value& v, std::int64_t& out, int bits, const FieldPath* at) {
  if (v.isNull()) return {};
  if (!v.isNumber()) return fail(kindError(v, intTypeName(true, bits), at));
  const std::string_view lit = numberLiteral(v);
  std::int64_t n = 0;
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), n);
  // The 64-bit case is separate because 1 << 63 overflows int64; for 8 bits the range is -128 to
  // 127.
  const std::int64_t hi =
      bits >= 64 ? std::numeric_limits<std::int64_t>::max() : (std::int64_t{1} << (bits - 1)) - 1;
  const std::int64_t lo = -hi - 1;
  // from_chars stops at '.' or 'e', so "1.5" and "1e3" leave r.ptr short of the end; a value too
  // large for int64 sets r.ec; narrower widths are caught by the range check.
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size() || n < lo || n > hi) {
    return fail(numberError(lit, intTypeName(true, bits), at));
  }
  out = n;
  return {};
}

Status decodeUnsigned(const Value& v, std::uint64_t& out, int bits, const FieldPath* at) {
  if (v.isNull()) return {};
  if (!v.isNumber()) return fail(kindError(v, intTypeName(false, bits), at));
  const std::string_view lit = numberLiteral(v);
  std::uint64_t n = 0;
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), n);
  // The 64-bit case avoids shifting by the full width; for 8 bits hi is 255. from_chars takes no
  // '-' for an unsigned type, so a negative literal fails below.
  const std::uint64_t hi =
      bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size() || n > hi) {
    return fail(numberError(lit, intTypeName(false, bits), at));
  }
  out = n;
  return {};
}

Status decodeFloat64(const Value& v, double& out, const FieldPath* at) {
  if (v.isNull()) return {};
  if (!v.isNumber()) return fail(kindError(v, "float64", at));
  const std::string_view lit = numberLiteral(v);
  double f = 0;
  // A literal that parseFloat64 will not take becomes a "number ..." type error naming float64.
  if (!parseFloat64(lit, f)) return fail(numberError(lit, "float64", at));
  out = f;
  return {};
}

// A parsed array's own items are returned; a raw one is parsed into `holder`, and the returned
// pointer points into it, so it is good only while `holder` lives.
Result<const std::vector<Value>*> arrayItems(const Value& v, Value& holder) {
  if (!v.isRaw()) return &v.items();
  auto parsed = ParseRawTop(v.rawText());
  if (!parsed) return fail(parsed.error());
  holder = std::move(*parsed);
  return &holder.items();
}

Result<const std::vector<Value::Entry>*> objectEntries(const Value& v, Value& holder) {
  if (!v.isRaw()) return &v.entries();
  auto parsed = ParseRawTop(v.rawText());
  if (!parsed) return fail(parsed.error());
  holder = std::move(*parsed);
  return &holder.entries();
}

}  // namespace detail

// The as* accessors decode with no enclosing record, so their errors read "into Go value".
Result<std::string> Value::asString() const {
  std::string out;
  if (auto st = detail::decodeString(*this, out, nullptr); !st) return fail(st.error());
  return out;
}

Result<bool> Value::asBool() const {
  bool out = false;
  if (auto st = detail::decodeBool(*this, out, nullptr); !st) return fail(st.error());
  return out;
}

Result<std::int64_t> Value::asInt64() const {
  std::int64_t out = 0;
  if (auto st = detail::decodeSigned(*this, out, 64, nullptr); !st) return fail(st.error());
  return out;
}

Result<double> Value::asFloat64() const {
  double out = 0;
  if (auto st = detail::decodeFloat64(*this, out, nullptr); !st) return fail(st.error());
  return out;
}

RecordDecoder::RecordDecoder(const Value& value, std::string_view recordType)
    : recordType_(recordType) {
  init(value, nullptr);
}

// The child shares the parent's error slot, so the parent's status() also sees errors from inside
// it; its path extends the parent's ("hook" plus "env" gives "hook.env").
RecordDecoder::RecordDecoder(const Value& value, std::string_view recordType, RecordDecoder& parent,
                             std::string_view name)
    : recordType_(recordType), path_(parent.childPath(name)), firstError_(parent.firstError_) {
  // A member of the wrong kind is reported against the enclosing record.
  const detail::FieldPath at{parent.recordType_, path_};
  init(value, &at);
}

void RecordDecoder::init(const Value& value, const detail::FieldPath* at) {
  if (value.isNull()) return;
  if (!value.isObject()) {
    record(fail(detail::typeError(TypeName(value.type()), recordType_, at)));
    return;
  }
  auto entries = detail::objectEntries(value, holder_);
  if (!entries) {
    record(fail(entries.error()));
    return;
  }
  // A raw object's scanned members live in holder_; a parsed object is used in place, which is why
  // `value` must outlive the decoder. After an early return object_ stays null and every field
  // keeps its value.
  object_ = value.isRaw() ? &holder_ : &value;
}

std::string RecordDecoder::childPath(std::string_view name) const {
  // The outermost record has an empty path, so its fields are named "cwd" rather than ".cwd".
  if (path_.empty()) return std::string(name);
  std::string p = path_;
  p += '.';
  p += name;
  return p;
}

void RecordDecoder::record(Status st) {
  // Only the first failure is stored; later ones are dropped.
  if (!st && !*firstError_) *firstError_ = std::move(st.error());
}

const Value* RecordDecoder::get(std::string_view name) const {
  return object_ == nullptr ? nullptr : detail::findField(*object_, name);
}

Status RecordDecoder::status() const {
  if (*firstError_) return fail(**firstError_);
  return {};
}

}  // namespace wyrl::json
