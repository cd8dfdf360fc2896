// What a sync would send, without sending it: the artifacts are written to a
// directory of the user's choice, and each session gets a line saying how
// much was read, how much would leave and what was replaced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/types/candidate.hpp"
#include "internal/types/config.hpp"
#include "internal/types/redactor.hpp"

namespace wyrl::pipeline {

// Counted over a session file and its sub-agent transcripts, line by line
// (each redacted line against the line it came from).
struct PreviewCounts {
  int64_t Lines = 0;      // lines that would leave
  int64_t BytesRead = 0;  // bytes of the files read
  int64_t BytesOut = 0;   // bytes of the redacted lines
  int64_t Bodies = 0;     // file bodies replaced (tool inputs, file reads)
  int64_t Outputs = 0;    // outputs replaced (commands, tools, hooks)
  int64_t Images = 0;     // images replaced
  int64_t Secrets = 0;    // secrets replaced
  int64_t Unparsed = 0;   // lines that did not parse, replaced by their size
};

// The redactor, counting what it does into `counts`.
types::Redactor CountingRedactor(const types::Redactor& inner, PreviewCounts& counts);

// Writes each file's artifact into dir (created 0700 if missing) and prints
// one line per session to standard output.
Status writePreview(const std::string& provider, const std::string& uploadType,
                    const std::vector<types::Candidate>& files, const types::Redactor& redactor,
                    const types::Config& cfg, const std::string& dir);

}  // namespace wyrl::pipeline
