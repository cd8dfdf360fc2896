// The one table of what each field of a Cursor record becomes when it
// leaves: a text that leaves (secrets scrubbed), the conversation's own words
// (attachments, reminders and reasoning removed, then scrubbed), a tool's
// input (file bodies of writing tools as statistics), or a removed body
// (size statistics for a text, the body stub for anything else). A field the
// table does not name fails closed: numbers, booleans and nulls stay, a short
// value of a naming member stays, every other text becomes its size
// statistics. docs/what-leaves-cursor.md lists this table; a test holds the
// two equal.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wyrl::cursor {

enum class FieldFate {
  Kept,       // leaves as written (member names)
  Scrubbed,   // text leaves with its secrets scrubbed
  Words,      // the conversation's own words: redactContentText
  ToolInput,  // a tool's input: writing tools' bodies as statistics, then scrubbed
  Removed,    // size statistics (a text) or the body stub (anything else)
};

// One row: the record kind ("conversation", "message", "bubble",
// "checkpoint", "agentkv", "transcript", "*" any kind, "name" member names)
// and a path pattern ("." between members, "[]" a list element, "*" any one
// member, "**" any run of members, none included).
struct FieldRule {
  std::string_view Kind;
  std::string_view Path;
  FieldFate Fate;
};

const std::vector<FieldRule>& FieldTable();

// Members whose short values name things (a type, a tool, a status, an id
// steering the rebuilding): kept when at most kMaxNameChars characters on one
// line.
std::span<const std::string_view> NamingMembers();
inline constexpr std::size_t kMaxNameChars = 100;
bool IsNamingMember(std::string_view key);

// A kind's rules, looked up once per record ("*" rules apply to every kind).
struct FieldRules;
const FieldRules& FieldRulesOf(std::string_view kind);
std::optional<FieldFate> FieldFateOf(const FieldRules& rules,
                                     std::span<const std::string_view> path);

// The fate of the value at `path` (members and "[]") of a record of `kind`;
// nullopt when the table does not know it. Rules of any kind ("*") come
// first.
std::optional<FieldFate> FieldFateOf(std::string_view kind, std::span<const std::string_view> path);

// Whether a pattern matches a path.
bool FieldPathMatches(std::string_view pattern, std::span<const std::string_view> path);

}  // namespace wyrl::cursor
