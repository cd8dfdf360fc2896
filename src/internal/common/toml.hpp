// Type errors of TOML files decoded into fixed records, worded the same way
// wherever a TOML file is read (settings.toml, Codex's config.toml).
#pragma once

#include <string>
#include <toml++/toml.h>

#include "internal/errors/errors.hpp"

namespace wyrl::common {

inline const char* TomlTypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "bool";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "datetime";
  }
}

// "toml: line N (key "k"): incompatible types: TOML value has type T;
// destination has type W".
inline Error TomlMismatch(const std::string& key, const toml::node& n, const char* want) {
  std::string msg = "toml: ";
  if (const auto src = n.source(); src.begin.line > 0) {
    msg += "line " + std::to_string(src.begin.line) + " ";
  }
  msg += "(key \"" + key + "\"): incompatible types: TOML value has type " + TomlTypeName(n) +
         "; destination has type " + want;
  return Error(std::move(msg));
}

// Reads an optional string member; another type is a type error.
inline Status TomlReadString(const toml::table& t, const char* key, const std::string& full,
                             std::string& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  if (!n->is_string()) return std::unexpected<Error>(TomlMismatch(full, *n, "string"));
  out = n->as_string()->get();
  return {};
}

}  // namespace wyrl::common
