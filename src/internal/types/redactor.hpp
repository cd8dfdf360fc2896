// A provider's redactor: reads one session file and streams its redacted
// form to a sink.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/common/sink.hpp"
#include "internal/errors/errors.hpp"
#include "internal/types/config.hpp"

namespace wyrl::types {

struct RedactInfo {
  std::string SessionStart;  // dashed time stamp, or ""
  std::string SessionID;     // artifact base-name override, or ""
  // Something the file will still hold was left out (a line being written):
  // the file must not be recorded as shipped.
  bool Partial = false;
  // Lines that did not parse and went as their size statistics only.
  int64_t UnparsedLines = 0;
};

// The kind of a redactor's error for a session file that holds nothing yet
// (a conversation store created before its first message): the file is not
// sent and not marked, and it goes once it has content. It is no failure.
inline constexpr Sentinel ErrNoContentYet{"session has no content yet"};

using Redactor = std::function<Result<RedactInfo>(const std::string& path, const Config& cfg,
                                                  common::ByteSink& out)>;

}  // namespace wyrl::types
