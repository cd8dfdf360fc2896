#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/dedupe.hpp"
#include "internal/json/json.hpp"
#include "internal/json/lexer.hpp"
#include "internal/json/value_access.hpp"

namespace wyrl::json {
namespace {

using A = ValueAccess;

// Builds a DOM in one pass with an explicit stack of open containers, so the
// depth of the document costs heap, not C stack. A container on the stack is
// always the last child of the container below it, and a container's child
// list only grows while it is on top, so the pointers stay valid.
class Parser {
 public:
  Parser(std::string_view doc, const ParseOptions& options) : lx_(doc), options_(options) {}

  Result<Value> run() {
    Value root;
    Value* slot = &root;
    for (;;) {
      bool opened = false;
      if (!readValue(*slot, opened)) return fail(detail::toError(lx_.fail));
      if (opened) {
        slot = nextSlot();
        if (slot == nullptr) return fail(detail::toError(lx_.fail));
        continue;
      }
      // A value ended: close containers until one takes another value.
      for (;;) {
        if (open_.empty()) {
          if (!lx_.finishTop()) return fail(detail::toError(lx_.fail));
          // Like Go, a number out of float64 range only counts once the whole
          // document is known to be well-formed.
          if (rangeError_) return fail(*rangeError_);
          return root;
        }
        lx_.skipSpace();
        if (lx_.atEnd()) return fail(detail::toError({detail::ScanFailure::Kind::End}));
        Value& top = *open_.back();
        const unsigned char d = lx_.peek();
        const bool inObject = top.isObject();
        if (d == ',') {
          ++lx_.p;
          slot = nextSlot();
          if (slot == nullptr) return fail(detail::toError(lx_.fail));
          break;
        }
        if (d == (inObject ? '}' : ']')) {
          ++lx_.p;
          if (inObject) {
            detail::keepLastOccurrences(
                A::entries(top), [](const Value::Entry& e) -> const std::string& { return e.key; });
          }
          open_.pop_back();
          continue;
        }
        lx_.failChar(d, inObject ? "after object key:value pair" : "after array element");
        return fail(detail::toError(lx_.fail));
      }
    }
  }

 private:
  // Reads the value at the cursor into `v`. For a non-empty container it
  // only opens it (pushes it) and sets `opened`.
  bool readValue(Value& v, bool& opened) {
    lx_.skipSpace();
    if (lx_.atEnd()) return lx_.failEnd();
    const unsigned char c = lx_.peek();
    switch (c) {
      case '{':
      case '[': {
        if (static_cast<int>(open_.size()) + 1 > kMaxDepth) return lx_.failDepth(c);
        ++lx_.p;
        v = c == '{' ? Value::Object() : Value::Array();
        lx_.skipSpace();
        if (lx_.atEnd()) return lx_.failEnd();
        if (lx_.peek() == (c == '{' ? '}' : ']')) {
          ++lx_.p;
          return true;
        }
        open_.push_back(&v);
        opened = true;
        return true;
      }
      case '"': {
        A::setKind(v, Type::String);
        return readString(A::text(v));
      }
      case 't':
      case 'f':
      case 'n':
        if (!lx_.scanLiteral()) return false;
        if (c == 'n') {
          v = Value();
        } else {
          A::setBool(v, c == 't');
        }
        return true;
      default:
        if (c == '-' || detail::isDigit(c)) return readNumber(v);
        return lx_.failChar(c, "looking for beginning of value");
    }
  }

  bool readNumber(Value& v) {
    const char* start = lx_.p;
    if (!lx_.scanNumber()) return false;
    const std::string_view literal(start, static_cast<std::size_t>(lx_.p - start));
    A::setKind(v, Type::Number);
    std::string& text = A::text(v);
    if (!options_.float64Numbers) {
      text.assign(literal);
      return true;
    }
    double f = 0;
    if (detail::parseFloat64(literal, f)) {
      detail::appendFloat64(text, f);
    } else {
      text.assign(literal);
      if (!rangeError_) {
        rangeError_ = Error("json: cannot unmarshal number " + std::string(literal) +
                            " into Go value of type float64");
      }
    }
    return true;
  }

  // Object keys skip the index, being short.
  bool readString(std::string& out, bool key = false) {
    const char* start = lx_.p + 1;
    bool plain = false;
    if (!(key ? lx_.readString(plain) : lx_.scanString(plain))) return false;
    const std::string_view body(start, static_cast<std::size_t>(lx_.p - 1 - start));
    if (plain) {
      out.assign(body);
    } else {
      detail::appendDecoded(out, body);
    }
    return true;
  }

  // Makes room for the next child of the open container on top (after its
  // opening bracket or a comma) and returns where it goes; for an object this
  // reads the key and the colon first.
  Value* nextSlot() {
    Value& top = *open_.back();
    if (top.isArray()) return &top.items().emplace_back();
    lx_.skipSpace();
    if (lx_.atEnd()) {
      lx_.failEnd();
      return nullptr;
    }
    if (lx_.peek() != '"') {
      lx_.failChar(lx_.peek(), "looking for beginning of object key string");
      return nullptr;
    }
    auto& entries = A::entries(top);
    entries.emplace_back();
    if (!readString(entries.back().key, true)) return nullptr;
    lx_.skipSpace();
    if (lx_.atEnd()) {
      lx_.failEnd();
      return nullptr;
    }
    if (lx_.peek() != ':') {
      lx_.failChar(lx_.peek(), "after object key");
      return nullptr;
    }
    ++lx_.p;
    return &entries.back().value;
  }

  detail::Lexer lx_;
  const ParseOptions& options_;
  std::vector<Value*> open_;
  std::optional<Error> rangeError_;
};

}  // namespace

Result<Value> Parse(std::string_view doc, const ParseOptions& options) {
  return Parser(doc, options).run();
}

Result<Value> ParseRawTop(std::string_view doc) {
  switch (TypeOf(doc)) {
    case Type::Object: {
      auto members = ScanObject(doc);
      if (!members) return fail(members.error());
      Value obj = Value::Object();
      auto& entries = A::entries(obj);
      entries.reserve(members->size());
      for (Member& m : *members) entries.push_back({std::move(m.key), Value::Raw(m.raw)});
      return obj;
    }
    case Type::Array: {
      auto items = ScanArray(doc);
      if (!items) return fail(items.error());
      Value arr = Value::Array();
      arr.items().reserve(items->size());
      for (std::string_view raw : *items) arr.items().push_back(Value::Raw(raw));
      return arr;
    }
    default:
      return Parse(doc);
  }
}

}  // namespace wyrl::json
