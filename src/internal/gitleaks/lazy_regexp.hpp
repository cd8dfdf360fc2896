// A rule-file pattern compiled when first used. Building a rule set compiles
// nothing it is told not to: most rules of the embedded file never run in a
// given process (the prefilter rules them out), and compiling all of them
// cost more than everything else a short-lived process does.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/regex/regex.hpp"

namespace wyrl::gitleaks {

class LazyRegexp {
 public:
  // Already compiled (and so known to be valid).
  static LazyRegexp Compiled(regex::Regexp re);
  // Compiled by the first get(). For patterns already known to compile (the
  // embedded rule file, checked when the program is built); one that does not
  // compile after all never matches.
  static LazyRegexp Deferred(std::string pattern);

  const std::string& Pattern() const { return state_->pattern; }

  // The compiled pattern, or nullptr when it does not compile. Safe from any
  // thread; copies share the compiled pattern.
  const regex::Regexp* get() const;

 private:
  struct State {
    std::string pattern;
    std::once_flag once;
    std::optional<regex::Regexp> re;
  };
  explicit LazyRegexp(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace wyrl::gitleaks
