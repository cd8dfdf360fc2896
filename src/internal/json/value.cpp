/*
 * Implements the DOM Value: factory functions, accessors, array and object mutation, and lifetime
 * operations. Copy and destruction are written without recursion, so a deeply nested tree costs
 * heap rather than C stack. A value is either built (type plus text, bool, items or entries) or
 * raw, where raw_ says whether its text is borrowed in view_ or owned in text_. The typed
 * accessors return empty results for raw values. Mutators turn a value of the wrong kind into a
 * fresh empty container before changing it.
 */
#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "internal/json/json.hpp"
#include "internal/json/lexer.hpp"

namespace wyrl::json {

// Reached only for a value outside the enum.
std::string_view TypeName(Type t) {
  switch (t) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "bool";
    case Type::Number:
      return "number";
    case Type::String:
      return "string";
    case Type::Array:
      return "array";
    case Type::Object:
      return "object";
  }
  return "value";
}

namespace {

// Both lists are checked whatever the type.
bool hasChildren(const Value& v) { return !v.items().empty() || !v.entries().empty(); }

}  // namespace

Value::Value(Value&& other) noexcept = default;

// Destroying a deep tree through nested vector destructors would recurse once
// per level; instead the descendants are detached onto a work list so every
// value is destroyed childless.
Value::~Value() {
  // Fast path: when no child has children of its own, plain vector destruction goes only one level
  // deep.
  bool nested = false;
  for (const Value& c : items_) nested = nested || hasChildren(c);
  for (const Entry& e : entries_) nested = nested || hasChildren(e.value);
  if (!nested) return;
  std::vector<Value> pending;
  auto detach = [&pending](Value& v) {
    // Move construction leaves each child's vectors empty, so clear() below destroys only
    // childless shells.
    for (Value& c : v.items_) pending.push_back(std::move(c));
    for (Entry& e : v.entries_) pending.push_back(std::move(e.value));
    v.items_.clear();
    v.entries_.clear();
  };
  detach(*this);
  while (!pending.empty()) {
    // v has been detached before it leaves scope, so its own destructor takes the fast path.
    Value v = std::move(pending.back());
    pending.pop_back();
    detach(v);
  }
}

// Copies one level only. Children become default shells of the same count with keys copied; the
// caller fills their content.
void Value::copyShallow(const Value& other) {
  type_ = other.type_;
  raw_ = other.raw_;
  bool_ = other.bool_;
  sortKeys_ = other.sortKeys_;
  text_ = other.text_;
  view_ = other.view_;
  items_.clear();
  entries_.clear();
  // These sizes never change again during the copy, so the child addresses pushed into the work
  // list stay valid.
  items_.resize(other.items_.size());
  entries_.resize(other.entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i].key = other.entries_[i].key;
}

// Iterative deep copy: each level's children are created as empty shells
// (their addresses are stable from then on) and filled from a work list.
Value::Value(const Value& other) {
  copyShallow(other);
  if (items_.empty() && entries_.empty()) return;
  std::vector<std::pair<const Value*, Value*>> work;
  auto pushChildren = [&work](const Value& src, Value& dst) {
    for (std::size_t i = 0; i < src.items_.size(); ++i)
      work.emplace_back(&src.items_[i], &dst.items_[i]);
    for (std::size_t i = 0; i < src.entries_.size(); ++i)
      work.emplace_back(&src.entries_[i].value, &dst.entries_[i].value);
  };
  pushChildren(other, *this);
  while (!work.empty()) {
    // Pairs are independent, so the last-in-first-out order does not matter.
    auto [src, dst] = work.back();
    work.pop_back();
    dst->copyShallow(*src);
    pushChildren(*src, *dst);
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is built before *this is touched, so a failed allocation leaves *this unchanged.
    // The old content then goes out through the move assignment's temporary.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Moving through a temporary keeps `v = std::move(v.items()[0])` safe and
// lets the old content go through the iterative destructor.
Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // taken takes other's content first. After the swaps it holds the old content, which is
    // destroyed iteratively on return. So in v = std::move(v.items()[0]) the child is moved out
    // before v's items are dropped.
    Value taken(std::move(other));
    std::swap(type_, taken.type_);
    std::swap(raw_, taken.raw_);
    std::swap(bool_, taken.bool_);
    std::swap(sortKeys_, taken.sortKeys_);
    text_.swap(taken.text_);
    std::swap(view_, taken.view_);
    items_.swap(taken.items_);
    entries_.swap(taken.entries_);
  }
  return *this;
}

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.bool_ = b;
  return v;
}

Value Value::Int(std::int64_t n) {
  // 24 bytes fit the longest results: "-9223372036854775808" and 18446744073709551615, each 20
  // characters.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  return Number(std::string(buf, r.ptr));
}

Value Value::Uint(std::uint64_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  return Number(std::string(buf, r.ptr));
}

Value Value::Float(double f) {
  // NaN and the infinities have no JSON number form, so they become null.
  if (!std::isfinite(f)) return Value();
  return Number(FormatFloat64(f));
}

Value Value::Number(std::string literal) {
  Value v;
  v.type_ = Type::Number;
  v.text_ = std::move(literal);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.type_ = Type::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array() {
  Value v;
  v.type_ = Type::Array;
  return v;
}

Value Value::Object() {
  Value v;
  v.type_ = Type::Object;
  return v;
}

Value Value::OrderedObject() {
  Value v = Object();
  v.sortKeys_ = false;
  return v;
}

Value Value::Raw(std::string_view json) {
  Value v;
  v.raw_ = RawKind::Borrowed;
  v.view_ = json;
  v.type_ = TypeOf(json);
  return v;
}

Value Value::RawOwned(std::string json) {
  Value v;
  v.raw_ = RawKind::Owned;
  v.text_ = std::move(json);
  v.type_ = TypeOf(v.text_);
  return v;
}

std::string_view Value::numberText() const {
  // Raw numbers give an empty view here and must be read through rawText.
  return type_ == Type::Number && !isRaw() ? std::string_view(text_) : std::string_view();
}

const std::string& Value::str() const {
  static const std::string kEmpty;
  // A static empty string lets a reference be returned for non-strings and raw values.
  return type_ == Type::String && !isRaw() ? text_ : kEmpty;
}

std::string_view Value::rawText() const {
  switch (raw_) {
    case RawKind::Borrowed:
      return view_;
    case RawKind::Owned:
      return text_;
    case RawKind::None:
      break;
  }
  return {};
}

Value& Value::push_back(Value v) {
  // Pushing onto a non-array or raw value first replaces it with an empty array, dropping the old
  // content: a string value becomes a one-element array.
  if (type_ != Type::Array || isRaw()) *this = Array();
  items_.push_back(std::move(v));
  return items_.back();
}

const Value* Value::find(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

Value& Value::set(std::string_view key, Value v) {
  // A key already present is overwritten in place and keeps its position; a new key is appended at
  // the end.
  if (type_ != Type::Object || isRaw()) *this = Object();
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  entries_.push_back(Entry{std::string(key), std::move(v)});
  return entries_.back().value;
}

bool Value::erase(std::string_view key) {
  // Only the first matching entry is removed.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

std::size_t Value::size() const {
  // A raw array or object reports 0, because its children are not parsed into items_ or entries_.
  if (isRaw()) return 0;
  if (type_ == Type::Array) return items_.size();
  if (type_ == Type::Object) return entries_.size();
  return 0;
}

}  // namespace wyrl::json
