// Replacing known secret strings in a text.
#pragma once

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

}  // namespace wyrl::secretscan
