// The TOML adapter: the only package that includes toml++. Documents are
// parsed here, with the library's exceptions turned into values, and read
// through toml++'s node types with the helpers below, so that type errors
// are worded the same way wherever a TOML file is read (settings.toml, the
// secret rule file, Codex's config.toml).
#pragma once

#include <toml++/toml.h>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace wyrl::tomlread {

// Where and why a document does not parse (line and column from 1; 0 when
// the library gives no position). `syntax` is false for a failure that is
// not the document's fault (memory, for example).
struct ParseError {
  uint32_t line = 0;
  uint32_t column = 0;
  std::string description;
  bool syntax = true;
};

// Parses a whole document; `source` (a path) is recorded in the nodes'
// source regions.
std::expected<toml::table, ParseError> Parse(std::string_view text, std::string_view source = {});

inline const char* TypeName(const toml::node& n) {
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
inline Error Mismatch(const std::string& key, const toml::node& n, const char* want) {
  std::string msg = "toml: ";
  if (const auto src = n.source(); src.begin.line > 0) {
    msg += "line " + std::to_string(src.begin.line) + " ";
  }
  msg += "(key \"" + key + "\"): incompatible types: TOML value has type " + TypeName(n) +
         "; destination has type " + want;
  return Error(std::move(msg));
}

// Reads an optional string member; another type is a type error.
inline Status ReadString(const toml::table& t, const char* key, const std::string& full,
                         std::string& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  if (!n->is_string()) return std::unexpected<Error>(Mismatch(full, *n, "string"));
  out = n->as_string()->get();
  return {};
}

// Looks up an optional sub-table (nullptr when absent); another type is a
// type error naming `destType`, the record the table decodes into.
inline Result<const toml::table*> ReadTable(const toml::table& t, const char* key,
                                            const std::string& full, const char* destType) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return static_cast<const toml::table*>(nullptr);
  if (!n->is_table()) return std::unexpected<Error>(Mismatch(full, *n, destType));
  return n->as_table();
}

}  // namespace wyrl::tomlread
