// Multi-keyword substring search (Aho-Corasick) over the Go-lowercased form
// of a text. One pass over the text reports every keyword that occurs in it,
// however many keywords there are; the lowercased text is never built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wyrl::gitleaks {

class KeywordMatcher {
 public:
  // A matcher with no keywords: nothing ever matches.
  KeywordMatcher();
  // `keywords` are matched byte for byte against the lowercased text, so they
  // should already be lowercase. Duplicates are allowed; an empty keyword
  // occurs in every text.
  explicit KeywordMatcher(std::span<const std::string> keywords);

  std::size_t size() const;

  // Sets hits[i] (resized to size(), cleared first) for every keyword i that
  // occurs as a substring of ToLower(text).
  void FindInLowercased(std::string_view text, std::vector<bool>& hits) const;

  // True when any keyword occurs in ToLower(text).
  bool ContainsAnyInLowercased(std::string_view text) const;

  // Every occurrence of every non-empty keyword in `bytes` as they are (no
  // lowercasing), overlapping ones included, in order of their end offset:
  // visit(end, keyword index), the occurrence being [end - length, end).
  void ForEachOccurrence(std::string_view bytes,
                         const std::function<void(std::size_t, std::size_t)>& visit) const;

 private:
  struct Automaton;
  std::shared_ptr<const Automaton> automaton_;  // immutable, shared by copies
};

// A matcher built by the first get(). A rule file's allowlists carry
// thousands of stop words, whose automaton takes megabytes to build, and
// they are consulted only once a rule has found something: most processes
// never need it. The words stay with their owner (an allowlist, a rule set),
// which passes them to every get(); copies of the owner share the built
// matcher, and hold the same words. Safe from any thread.
class LazyKeywordMatcher {
 public:
  LazyKeywordMatcher();

  // The matcher over `keywords` (the same on every call).
  const KeywordMatcher& get(std::span<const std::string> keywords) const;

 private:
  struct State {
    std::once_flag once;
    std::optional<KeywordMatcher> matcher;
  };
  std::shared_ptr<State> state_;
};

}  // namespace wyrl::gitleaks
