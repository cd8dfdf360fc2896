/*
 * Turns toml::parse's exceptions into a ParseError value: a parse_error keeps its line and column,
 * and any other exception gets position 0 and syntax false.
 */
#include "internal/tomlread/tomlread.hpp"

#include <exception>

namespace wyrl::tomlread {

std::expected<toml::table, ParseError> Parse(std::string_view text, std::string_view source) {
  try {
    return toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    return std::unexpected(
        ParseError{e.source().begin.line, e.source().begin.column, std::string(e.description())});
  } catch (const std::exception& e) {
    return std::unexpected(ParseError{0, 0, e.what(), false});
  }
}

}  // namespace wyrl::tomlread
