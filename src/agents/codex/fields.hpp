// What the Codex redactor knows of a rollout: every record kind and member
// it has a rule for, and the fate of each. Whatever this table does not name
// leaves only as size statistics (see gateRecord in redact.cpp), so a field
// a newer Codex adds cannot leave verbatim. docs/what-leaves-codex.md lists
// the same table (a unit test holds the two equal).
#pragma once

#include <span>
#include <string_view>

namespace wyrl::codex {

enum class Fate {
  Name,        // a short name or identifier: as it is up to kMaxNameBytes, else statistics
  Kept,        // as it is, whatever its length (encrypted reasoning)
  Scrubbed,    // text that leaves with its secrets replaced
  Statistics,  // size statistics
  Stub,        // a stub the redactor builds (instructions hash, image, patch statistics,
               // tool-output head)
  Removed,     // the member is dropped
};

// The longest text a Name member keeps.
inline constexpr size_t kMaxNameBytes = 256;

// One row: the record kind it applies to and the member's path inside the
// record (the payload of an enveloped line, the line itself for older
// rollouts).
//
// Kinds: "session_meta", "turn_context", "compacted", "state" (their records
// carry no item type), "response_item/<type>", "event_msg/<type>"; a
// trailing "*" matches any run of characters, and "*" alone every known
// kind. The kind "line" names the members of the envelope itself.
//
// Paths: members joined by ".", "[]" for every element of a list, "*" for
// any one member, and a last segment "**" for everything below (whatever
// its shape).
struct Field {
  std::string_view Kind;
  std::string_view Path;
  Fate What;
};

// The whole table, in the order the document lists it.
std::span<const Field> Fields();

// The word the document uses for a fate: "name", "kept", "scrubbed",
// "statistics", "stub", "removed".
std::string_view FateWord(Fate f);

}  // namespace wyrl::codex
