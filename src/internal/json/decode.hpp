// Typed decoding with Go's rules, for records read from JSON (hook input,
// state and credentials files, service responses).
//
// It mirrors json.Unmarshal into typed Go variables:
// - null leaves a string, number or bool target unchanged, empties a list or
//   map, resets an optional (a Go pointer) and makes a Value null;
// - a value of another kind is a type error; so is a number that the target
//   cannot hold exactly: an integer target rejects "1.5", "1e3" and anything
//   out of range, an unsigned one rejects negatives, a float64 target accepts
//   any number within float64 range;
// - decoding does not stop at a type error: the other fields are still
//   filled, and the first error is the one reported;
// - messages are Go's: "json: cannot unmarshal string into Go struct field
//   State.installed_at of type int64" inside a record, "json: cannot
//   unmarshal number 1.5 into Go value of type int64" outside one.
//
// Supported targets: std::string, bool, signed and unsigned integers (named
// int8..int64 / uint8..uint64 by width), double (float64), Value (Go's any
// or json.RawMessage: kept as given), std::optional<T>, std::vector<T>,
// std::map<std::string, T>, and records through RecordDecoder. Both parsed
// and raw values can be decoded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/json/json.hpp"

namespace wyrl::json {

namespace detail {

// Where a value sits inside a record, for messages: `record` is the innermost
// record's type name, `path` the dotted field path from the outermost record.
struct FieldPath {
  std::string_view record;
  std::string_view path;
};

Error typeError(std::string_view what, std::string_view goType, const FieldPath* at);

Status decodeString(const Value& v, std::string& out, const FieldPath* at);
Status decodeBool(const Value& v, bool& out, const FieldPath* at);
Status decodeSigned(const Value& v, std::int64_t& out, int bits, const FieldPath* at);
Status decodeUnsigned(const Value& v, std::uint64_t& out, int bits, const FieldPath* at);
Status decodeFloat64(const Value& v, double& out, const FieldPath* at);
// The children of an array or object, parsing a raw one into `holder`.
Result<const std::vector<Value>*> arrayItems(const Value& v, Value& holder);
Result<const std::vector<Value::Entry>*> objectEntries(const Value& v, Value& holder);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
template <class T>
inline constexpr bool kAlwaysFalse = false;

// The Go spelling of a target type, as type errors name it.
template <class T>
std::string goTypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, Value>) {
    return "interface {}";
  } else if constexpr (IsOptional<T>::value) {
    return "*" + goTypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + goTypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + goTypeName<typename T::mapped_type>();
  } else {
    static_assert(kAlwaysFalse<T>, "no JSON decoding for this type");
  }
}

template <class T>
Status decodeInto(const Value& v, T& out, const FieldPath* at) {
  if constexpr (std::is_same_v<T, std::string>) {
    return decodeString(v, out, at);
  } else if constexpr (std::is_same_v<T, bool>) {
    return decodeBool(v, out, at);
  } else if constexpr (std::is_same_v<T, double>) {
    return decodeFloat64(v, out, at);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t n = out;
    Status st = decodeSigned(v, n, static_cast<int>(sizeof(T) * 8), at);
    if (st) out = static_cast<T>(n);
    return st;
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t n = out;
    Status st = decodeUnsigned(v, n, static_cast<int>(sizeof(T) * 8), at);
    if (st) out = static_cast<T>(n);
    return st;
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (v.isNull()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return decodeInto(v, *out, at);
  } else if constexpr (IsVector<T>::value) {
    if (v.isNull()) {
      out.clear();
      return {};
    }
    if (!v.isArray()) return fail(typeError(TypeName(v.type()), goTypeName<T>(), at));
    Value holder;
    auto items = arrayItems(v, holder);
    if (!items) return fail(items.error());
    out.clear();
    out.resize((*items)->size());
    Status first;
    for (std::size_t i = 0; i < out.size(); ++i) {
      Status st = decodeInto((**items)[i], out[i], at);
      if (!st && first) first = std::move(st);
    }
    return first;
  } else if constexpr (IsStringMap<T>::value) {
    if (v.isNull()) {
      out.clear();
      return {};
    }
    if (!v.isObject()) return fail(typeError(TypeName(v.type()), goTypeName<T>(), at));
    Value holder;
    auto entries = objectEntries(v, holder);
    if (!entries) return fail(entries.error());
    Status first;
    for (const Value::Entry& e : **entries) {
      typename T::mapped_type elem{};
      Status st = decodeInto(e.value, elem, at);
      if (!st && first) first = std::move(st);
      out[e.key] = std::move(elem);
    }
    return first;
  } else {
    static_assert(kAlwaysFalse<T>, "no JSON decoding for this type");
  }
}

}  // namespace detail

// Unmarshal of one value into a variable of type T (no enclosing record).
template <class T>
Status Decode(const Value& v, T& out) {
  return detail::decodeInto(v, out, nullptr);
}

// Fills a record from a JSON object the way Go fills a struct:
//
//   json::RecordDecoder d(doc, "HookInput");
//   d.field("session_id", in.sessionId).field("cwd", in.cwd);
//   if (auto st = d.status(); !st) return failWrap("parsing stdin JSON", st.error());
//
// A member matches a field when its key equals the field name, or failing
// that equals it ignoring case (Go's folding, which also maps the Kelvin sign
// to 'K' and the long s to 'S'); when several members match, the last one in
// the document wins. Members matching no field are ignored; a field with no
// member keeps its value. Field names are assumed ASCII and distinct
// ignoring case, as Go struct tags in practice are.
class RecordDecoder {
 public:
  // `value` should be an object: null decodes nothing; any other kind is a
  // type error naming `recordType`. A raw object is scanned here (its
  // members stay raw until decoded).
  // The decoder refers to `value`, which must outlive it (hence no temporaries).
  RecordDecoder(const Value& value, std::string_view recordType);
  RecordDecoder(Value&& value, std::string_view recordType) = delete;
  RecordDecoder(const RecordDecoder&) = delete;
  RecordDecoder& operator=(const RecordDecoder&) = delete;

  template <class T>
  RecordDecoder& field(std::string_view name, T& out) {
    if (const Value* v = get(name)) {
      const std::string path = childPath(name);
      const detail::FieldPath at{recordType_, path};
      record(detail::decodeInto(*v, out, &at));
    }
    return *this;
  }

  // A nested record: `fill` receives a RecordDecoder for the member's
  // object. Null or a missing member leaves the record alone, like Go.
  template <class Fill>
  RecordDecoder& nested(std::string_view name, std::string_view recordType, Fill&& fill) {
    if (const Value* v = get(name); v != nullptr && !v->isNull()) {
      RecordDecoder child(*v, recordType, *this, name);
      std::forward<Fill>(fill)(child);
    }
    return *this;
  }

  // The member that field(name, ...) would decode, or nullptr.
  const Value* get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name) != nullptr; }

  // The first error met so far (this record and everything nested in it).
  Status status() const;

 private:
  RecordDecoder(const Value& value, std::string_view recordType, RecordDecoder& parent,
                std::string_view name);
  void init(const Value& value, const detail::FieldPath* at);
  std::string childPath(std::string_view name) const;
  void record(Status st);

  std::string recordType_;
  std::string path_;  // dotted path of this record from the outermost one
  const Value* object_ = nullptr;
  Value holder_;  // the scanned form of a raw object
  std::optional<Error> ownError_;
  std::optional<Error>* firstError_ = &ownError_;
};

}  // namespace wyrl::json
