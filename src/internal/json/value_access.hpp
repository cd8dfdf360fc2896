// Internal to the json package: direct construction of Value internals for
// the parser and the encoder, which must not pay for the public checks.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/json/json.hpp"

namespace wyrl::json {

struct ValueAccess {
  static void setKind(Value& v, Type t) { v.type_ = t; }
  static void setBool(Value& v, bool b) {
    v.type_ = Type::Bool;
    v.bool_ = b;
  }
  // The string content or number literal, to be filled in place.
  static std::string& text(Value& v) { return v.text_; }
  static std::vector<Value::Entry>& entries(Value& v) { return v.entries_; }
};

}  // namespace wyrl::json
