// The working-directory allow/deny filter every provider listing and hook
// passes through.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/types/candidate.hpp"

namespace wyrl::dirfilter {

enum Verdict : int {
  VerdictDisabled = 0,
  VerdictAllowlisted = 1,
  VerdictAllowed = 2,
  VerdictDenylisted = 3,
  VerdictNotAllowlisted = 4,
};

class Filter {
 public:
  Filter() = default;
  Filter(std::vector<std::string> allowed, std::vector<std::string> denied,
         bool allowlistConfigured)
      : allowed_(std::move(allowed)),
        denied_(std::move(denied)),
        allowlistConfigured_(allowlistConfigured) {}

  bool Enabled() const { return allowlistConfigured_ || !denied_.empty(); }
  bool HasDenylist() const { return !denied_.empty(); }
  bool AllowlistConfigured() const { return allowlistConfigured_; }
  bool Allows(const std::string& dir) const;
  Verdict Classify(const std::string& dir) const;

  const std::vector<std::string>& Allowed() const { return allowed_; }
  const std::vector<std::string>& Denied() const { return denied_; }

 private:
  std::vector<std::string> allowed_;
  std::vector<std::string> denied_;
  bool allowlistConfigured_ = false;
};

// Builds the filter; unusable entries are dropped with a debug log line.
Filter NewWithDeny(const std::vector<std::string>& allowlist,
                   const std::vector<std::string>& denylist);

std::vector<std::string> cleanPaths(const std::vector<std::string>& entries);
std::string expandHome(const std::string& text);
bool matchesAny(const std::vector<std::string>& entries, const std::string& dir);
bool pathMatches(const std::string& entry, const std::string& dir);

// "-home-u-x" → "/home/u/x" (cleaned); "" → "".
std::string DecodeEncodedProjectDir(const std::string& name);

using CwdFunc = std::function<Result<std::string>(const std::string& file)>;

// Keeps the files whose working directory the filter allows, sorted. A null
// or disabled filter only sorts (in place) and never calls cwdOf.
std::vector<std::string> FilterSessionFiles(const Filter* filter, std::vector<std::string>& files,
                                            const std::string& provider, const CwdFunc& cwdOf);
// The same over candidates: a candidate that carries its working directory
// is judged by it; the others get theirs from cwdOf, recorded in the kept
// candidates.
std::vector<types::Candidate> FilterCandidates(const Filter* filter,
                                               std::vector<types::Candidate> files,
                                               const std::string& provider, const CwdFunc& cwdOf);

}  // namespace wyrl::dirfilter
