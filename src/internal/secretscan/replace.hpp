// Replacing known secret strings in a text.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wyrl::secretscan {

// Replaces, for each secret in order, every occurrence of it (leftmost first,
// non-overlapping) in the text as rewritten by the secrets before it, with
// `marker`. Secrets must not be empty.
//
// Done naively that is one pass over the text per secret, quadratic when a
// large text holds many distinct secrets; so unless a secret could match
// across or inside an inserted marker (which only the one-pass-per-secret
// order gets right), all occurrences are found in one multi-pattern pass and
// the same order of replacement is replayed on them.
std::string replaceSecrets(std::string_view text, const std::vector<std::string>& secrets,
                           std::string_view marker);

// The plain one-pass-per-secret form (the reference the fast path must match).
std::string replaceSecretsSequential(std::string_view text, const std::vector<std::string>& secrets,
                                     std::string_view marker);

// replaceSecrets over a text given in consecutive parts, in bounded memory:
// feed the parts, then finish; the result comes out through `emit`, the same
// bytes replaceSecrets gives for the whole text. The text is cut where no
// occurrence of any secret crosses (pieces of about `chunk` bytes), or, when
// a secret could match across an inserted marker, each secret is replaced in
// its own pass, one after the other as the parts flow through. Only text
// densely covered by overlapping occurrences makes a piece grow.
class SecretReplacer {
 public:
  using Emit = std::function<void(std::string_view)>;
  SecretReplacer(const std::vector<std::string>& secrets, std::string_view marker,
                 std::size_t chunk, Emit emit);
  ~SecretReplacer();
  SecretReplacer(const SecretReplacer&) = delete;
  SecretReplacer& operator=(const SecretReplacer&) = delete;

  void feed(std::string_view data);
  void finish();

 private:
  void push(std::size_t pass, std::string_view data, bool atEnd);
  void cutAndReplace(bool atEnd);

  const std::vector<std::string>& secrets_;
  std::string marker_;
  std::size_t chunk_;
  Emit emit_;
  bool sequential_;                 // one pass per secret
  std::vector<std::string> carry_;  // per pass: the end where an occurrence may begin
  std::string pending_;             // one-pass form: text not yet cut off
  std::size_t longest_ = 0;
  struct Matcher;
  std::unique_ptr<Matcher> matcher_;
};

}  // namespace wyrl::secretscan
