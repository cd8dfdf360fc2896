/*
 * Holds each pattern in shared state whose once flag is set either by Compiled, with the given
 * regex, or by the first get(), which compiles the pattern.
 */
#include "internal/gitleaks/lazy_regexp.hpp"

namespace wyrl::gitleaks {

LazyRegexp LazyRegexp::Compiled(regex::Regexp re) {
  auto s = std::make_shared<State>();
  s->pattern = re.Pattern();
  std::call_once(s->once, [&] { s->re = std::move(re); });
  return LazyRegexp(std::move(s));
}

LazyRegexp LazyRegexp::Deferred(std::string pattern) {
  auto s = std::make_shared<State>();
  s->pattern = std::move(pattern);
  return LazyRegexp(std::move(s));
}

const regex::Regexp* LazyRegexp::get() const {
  State& s = *state_;
  std::call_once(s.once, [&s] {
    auto re = regex::Regexp::Compile(s.pattern);
    // On failure `re` stays empty for good, and every later call returns null.
    if (re) s.re = std::move(*re);
  });
  return s.re ? &*s.re : nullptr;
}

}  // namespace wyrl::gitleaks
