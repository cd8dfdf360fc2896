// JSON reading and writing that agrees byte for byte with Go's encoding/json.
//
// The files this program writes (redacted JSON-lines logs, agents' config
// files, its own state) are compared with what a Go program emits, so every
// rule here is Go's:
//
// Reading accepts exactly what Go's decoder accepts: RFC 8259, whitespace is
// space/tab/newline/carriage return only, control bytes inside strings are
// rejected, bytes that are not valid UTF-8 inside strings are ACCEPTED (a
// stricter reader would let a log line through unredacted), nesting deeper
// than kMaxDepth is rejected, anything but whitespace after the value is an
// error. Error messages are Go's ("invalid character 'x' looking for
// beginning of value", "unexpected end of JSON input", ...).
//
// Decoding a string follows Go: escapes resolved, a valid escaped surrogate
// pair combined, any other surrogate escape and each byte that is not part
// of valid UTF-8 replaced by U+FFFD. When an object repeats a key (compared
// after decoding), the last occurrence wins.
//
// Writing follows json.Marshal: compact, object keys in byte order for maps
// (or declared order for records), strings with '"' '\\' escaped, \b \f \n \r
// \t for those controls, \u00XX for other controls, "<" ">" "&" as \u003c
// \u003e \u0026, U+2028/U+2029 as \u2028 \u2029, invalid UTF-8 as \ufffd,
// everything else (non-ASCII included) literally. Sub-values kept raw are
// written like a json.RawMessage: whitespace dropped, the HTML characters and
// U+2028/U+2029 inside strings escaped, everything else (numbers, escapes)
// as written.
//
// Nothing here recurses on the C stack in proportion to the input's depth:
// scanning, parsing, encoding, copying and destroying are all iterative.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"

namespace wyrl::json {

// Go's decoder limit on nested arrays/objects; deeper documents are errors.
inline constexpr int kMaxDepth = 10000;

enum class Type { Null, Bool, Number, String, Array, Object };

// The word Go uses for a JSON value's kind in type errors: "null", "bool",
// "number", "string", "array", "object".
std::string_view TypeName(Type t);

// ---- Raw scanning (zero-copy; the hot path of log redaction) ----------------

namespace detail {
class EndIndex;
EndIndex* activeIndex(const char* b, const char* e);
}  // namespace detail

// While a ScanMemo lives, the scans on its thread of `doc`, or of any part of
// it, remember where its long strings and containers end: a later scan of an
// enclosing or overlapping part (a member's value, then that value's own
// members) jumps over them instead of reading them again. Results are the
// same with or without it. The caller keeps `doc`'s bytes alive and unchanged
// while the memo lives. Memos nest; the innermost one covering a text is used.
class ScanMemo {
 public:
  explicit ScanMemo(std::string_view doc);
  ~ScanMemo();
  ScanMemo(const ScanMemo&) = delete;
  ScanMemo& operator=(const ScanMemo&) = delete;

 private:
  friend detail::EndIndex* detail::activeIndex(const char* b, const char* e);
  std::unique_ptr<detail::EndIndex> index_;
  ScanMemo* outer_;
};

// Checks that `doc` is one complete JSON value (surrounding whitespace
// allowed). One linear pass, no allocation.
Status Validate(std::string_view doc);

// The type of a raw value, judged from its first non-whitespace byte.
// Precondition: `raw` is valid JSON (for example a span from ScanObject).
Type TypeOf(std::string_view raw);

// One member of a scanned object: the key decoded with Go's rules and the
// value as a span of the scanned text (whitespace around it trimmed).
struct Member {
  std::string key;
  std::string_view raw;
};

// Validates `raw` as a whole document and splits an object into its members,
// like Go's Unmarshal into map[string]json.RawMessage. Members are in input
// order; when a key repeats, only its last occurrence is kept, at the
// position of that last occurrence. `null` gives no members and no error
// (Go leaves the map nil; use TypeOf if the difference matters). Any other
// non-object is an error. The spans point into `raw`.
Result<std::vector<Member>> ScanObject(std::string_view raw);

// The member with this key, or nullptr.
const Member* FindMember(const std::vector<Member>& members, std::string_view key);

// Validates `raw` as a whole document and splits an array into its element
// spans, like Go's Unmarshal into []json.RawMessage. `null` gives no
// elements; any other non-array is an error. The spans point into `raw`.
Result<std::vector<std::string_view>> ScanArray(std::string_view raw);

// Decodes a JSON string value (quotes included, whitespace around allowed)
// with Go's rules. Anything else is an error.
Result<std::string> DecodeString(std::string_view rawString);

// ---- DOM ----------------------------------------------------------------------

// A JSON value. Besides the six JSON kinds it can hold a raw span: valid
// JSON kept as text (like Go's json.RawMessage), either borrowed from a
// buffer the caller keeps alive or owned. Numbers keep their literal text.
//
// Objects are ordered lists of entries with distinct keys. Each object
// carries a flag: sorted (the default, a Go map: keys written in byte order)
// or ordered (a Go struct: keys written in insertion order).
class Value {
 public:
  struct Entry;

  Value() = default;  // null
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value Null();
  static Value Bool(bool b);
  static Value Int(std::int64_t n);
  static Value Uint(std::uint64_t n);
  // Written as Go writes a float64. NaN and infinities have no JSON form and
  // become null.
  static Value Float(double f);
  // A number given as literal JSON number text, written as is.
  // Precondition: `literal` is a valid JSON number.
  static Value Number(std::string literal);
  static Value String(std::string s);
  static Value Array();
  // An empty object written with keys in byte order (a Go map).
  static Value Object();
  // An empty object written with keys in insertion order (a Go struct).
  static Value OrderedObject();
  // Valid JSON text borrowed from the caller, who keeps it alive while this
  // value (or a copy) is in use. Precondition: `json` is valid JSON, as the
  // spans from ScanObject/ScanArray/ParseRawTop are.
  static Value Raw(std::string_view json);
  // Valid JSON text owned by the value. Same precondition.
  static Value RawOwned(std::string json);

  // The JSON kind; for a raw value, the kind of the JSON it holds.
  Type type() const { return type_; }
  bool isRaw() const { return raw_ != RawKind::None; }
  bool isNull() const { return type_ == Type::Null; }
  bool isBool() const { return type_ == Type::Bool; }
  bool isNumber() const { return type_ == Type::Number; }
  bool isString() const { return type_ == Type::String; }
  bool isArray() const { return type_ == Type::Array; }
  bool isObject() const { return type_ == Type::Object; }

  // Direct access to a parsed (non-raw) value of the matching kind; on any
  // other value they return false / "" / an empty list. For checked reads
  // with Go's type errors, use the as...() readers or decode.hpp.
  bool boolean() const { return bool_; }
  // The number's literal text.
  std::string_view numberText() const;
  // The decoded string.
  const std::string& str() const;
  // The JSON text of a raw value ("" otherwise).
  std::string_view rawText() const;

  // Arrays (parsed). push_back on anything but a parsed array first turns
  // the value into an empty array.
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  Value& push_back(Value v);

  // Objects (parsed). set replaces the value of an existing key in place or
  // appends a new entry; on anything but a parsed object it first turns the
  // value into an empty (sorted) object. find/set/erase compare keys exactly.
  const std::vector<Entry>& entries() const { return entries_; }
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  Value& set(std::string_view key, Value v);
  bool erase(std::string_view key);
  bool sortKeys() const { return sortKeys_; }
  void setSortKeys(bool sorted) { sortKeys_ = sorted; }

  // Element or entry count of a parsed array/object; 0 otherwise.
  std::size_t size() const;

  // Go-style reads into a scalar, working on parsed and raw values alike.
  // They mirror Unmarshal into a fresh variable of the Go type: null gives
  // the zero value; a different kind or a number that does not fit is an
  // error such as "json: cannot unmarshal string into Go value of type int64".
  Result<std::string> asString() const;
  Result<bool> asBool() const;
  Result<std::int64_t> asInt64() const;
  Result<double> asFloat64() const;

 private:
  friend struct ValueAccess;
  enum class RawKind : std::uint8_t { None, Borrowed, Owned };

  void copyShallow(const Value& other);
  void becomeObjectIfNull();

  Type type_ = Type::Null;
  RawKind raw_ = RawKind::None;
  bool bool_ = false;
  bool sortKeys_ = true;
  std::string text_;       // string content, number literal or owned raw text
  std::string_view view_;  // borrowed raw text
  std::vector<Value> items_;
  std::vector<Entry> entries_;
};

struct Value::Entry {
  std::string key;
  Value value;
};

inline Value Value::Null() { return Value(); }

struct ParseOptions {
  // Decode numbers as Go decodes them into `any` (a float64): a number out of
  // float64 range is an error ("json: cannot unmarshal number 1e400 into Go
  // value of type float64"), and every number's text becomes Go's float64
  // form, so re-encoding writes what a Go program holding the document as
  // map[string]any would write.
  bool float64Numbers = false;
};

// Parses a whole document into a DOM. Objects come out sorted-flagged (Go
// maps), entries in input order with repeated keys resolved to their last
// occurrence. Numbers keep their literal text unless options say otherwise.
Result<Value> Parse(std::string_view doc, const ParseOptions& options = {});

// Cheap parse of the top level only: an object or array whose children are
// borrowed raw spans of `doc` (which must outlive the result). A scalar
// document is parsed as Parse would. Same validation as Parse.
Result<Value> ParseRawTop(std::string_view doc);

// ---- Encoding -----------------------------------------------------------------

struct EncodeOptions {
  // "" writes compact JSON (json.Marshal); "  " writes
  // json.MarshalIndent(v, "", "  "): one member or element per line, ": "
  // after keys, empty containers as {} and [].
  std::string indent{};
  // Write every parsed number as Go writes a float64 (a document decoded as
  // Go's `any`). Raw spans are never reformatted.
  bool float64Numbers = false;
  // End the output with "\n", as Go's json.Encoder does.
  bool trailingNewline = false;
};

std::string Encode(const Value& v, const EncodeOptions& options = {});

// Appends `s` as a quoted JSON string with Go's escaping (HTML-safe).
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// Validates `raw` and returns it as Go's Marshal writes a json.RawMessage:
// compact, with "<" ">" "&" and U+2028/U+2029 inside strings escaped.
Result<std::string> CompactRaw(std::string_view raw);

// Go's JSON text of a float64: strconv.FormatFloat(f, 'f', -1, 64), or 'e'
// format when |f| < 1e-6 or |f| >= 1e21 (f != 0) with a one-digit negative
// exponent written without its leading zero ("1e-7", "1e+21"). Shortest
// digits that round-trip. NaN and infinities (which Go refuses to encode)
// give "null".
std::string FormatFloat64(double f);

}  // namespace wyrl::json
