/*
 * Turns the configured allow and deny entries into a Filter and judges working directories against
 * it. Entries are trimmed, "~" is expanded and relative entries are dropped before cleaning. A
 * directory matches an entry when it is the entry or lies below it at a separator. The deny list
 * always wins over the allow list. FilterCandidates gets a missing working directory from the
 * caller's cwdOf, drops what the filter refuses and sorts the rest by path.
 */
#include "internal/dirfilter/dirfilter.hpp"

#include <algorithm>

#include "internal/common/strutil.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::dirfilter {

std::string expandHome(const std::string& text) {
  // Only a bare "~" or "~/" prefix is expanded; "~user/x" is returned unchanged.
  if (text != "~" && !text.starts_with("~/")) return text;
  auto home = platform::HomeDir();
  // Without a home directory the text stays as written, so cleanPaths then drops it as
  // non-absolute.
  if (!home || home->empty()) return text;
  if (text == "~") return *home;
  return platform::JoinPath(*home, text.substr(2));
}

std::vector<std::string> cleanPaths(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    std::string t(common::TrimSpace(entry));
    if (t.empty()) continue;
    t = expandHome(t);
    if (!t.starts_with("/")) {
      logger::Debug("dirfilter: ignoring non-absolute path entry", "entry", entry);
      continue;
    }
    out.push_back(platform::CleanPath(t));
  }
  return out;
}

Filter NewWithDeny(const std::vector<std::string>& allowlist,
                   const std::vector<std::string>& denylist) {
  // Counted from the raw entries, so an allowlist whose nonblank entries were all dropped by
  // cleanPaths still counts as configured, and Allows then refuses every nonempty directory.
  bool configured = std::any_of(allowlist.begin(), allowlist.end(),
                                [](const std::string& e) { return !common::TrimSpace(e).empty(); });
  return Filter(cleanPaths(allowlist), cleanPaths(denylist), configured);
}

// Component-wise prefix test: with entry "/home/u", "/home/u/x" matches but "/home/ux" does not,
// because the character at e.size() is 'x', not '/'.
bool pathMatches(const std::string& entry, const std::string& dir) {
  // Both are absolute and cleaned here, so the relative path is "." when
  // they are equal, below the entry when dir continues it at a separator,
  // and outside it otherwise.
  const std::string e = platform::CleanPath(entry);
  const std::string d = platform::CleanPath(dir);
  if (e.empty() || d.empty() || e.front() != '/' || d.front() != '/') return false;
  if (d == e) return true;
  // The root entry holds every absolute directory, and the separator test below cannot express
  // that.
  if (e == "/") return true;
  return d.size() > e.size() && d.compare(0, e.size(), e) == 0 && d[e.size()] == '/';
}

bool matchesAny(const std::vector<std::string>& entries, const std::string& dir) {
  const std::string cleaned = platform::CleanPath(dir);
  return std::any_of(entries.begin(), entries.end(),
                     [&](const std::string& e) { return pathMatches(e, cleaned); });
}

// Deny entries are checked before allow entries, so a directory under both is refused.
bool Filter::Allows(const std::string& dir) const {
  if (!Enabled()) return true;
  // An unknown directory passes only when no allowlist is configured.
  if (dir.empty()) return !allowlistConfigured_;
  if (matchesAny(denied_, dir)) return false;
  if (allowlistConfigured_) return matchesAny(allowed_, dir);
  return true;
}

Verdict Filter::Classify(const std::string& dir) const {
  if (!Enabled()) return VerdictDisabled;
  // Unlike Allows, an empty directory is reported as allowed even when an allowlist is configured.
  if (dir.empty()) return VerdictAllowed;
  if (matchesAny(denied_, dir)) return VerdictDenylisted;
  if (allowlistConfigured_) {
    return matchesAny(allowed_, dir) ? VerdictAllowlisted : VerdictNotAllowlisted;
  }
  return VerdictAllowed;
}

std::string DecodeEncodedProjectDir(const std::string& name) {
  if (name.empty()) return "";
  std::string p = name;
  // Every '-' becomes '/', so "-home-u-my-proj" decodes to "/home/u/my/proj".
  std::replace(p.begin(), p.end(), '-', '/');
  return platform::CleanPath(p);
}

std::vector<std::string> FilterSessionFiles(const Filter* filter, std::vector<std::string>& files,
                                            const std::string& provider, const CwdFunc& cwdOf) {
  auto kept = types::PathsOf(FilterCandidates(filter, types::CandidatesOf(files), provider, cwdOf));
  // When the filter is enabled, the caller's vector is left untouched and only the returned list
  // is filtered.
  if (filter == nullptr || !filter->Enabled()) files = kept;  // sorted in place, as before
  return kept;
}

std::vector<types::Candidate> FilterCandidates(const Filter* filter,
                                               std::vector<types::Candidate> files,
                                               const std::string& provider, const CwdFunc& cwdOf) {
  const auto byPath = [](const types::Candidate& a, const types::Candidate& b) {
    return a.Path < b.Path;
  };
  if (filter == nullptr || !filter->Enabled()) {
    std::sort(files.begin(), files.end(), byPath);
    return files;
  }
  std::vector<types::Candidate> kept;
  for (auto& c : files) {
    if (c.CWD.empty()) {
      auto cwd = cwdOf(c.Path);
      // A file whose working directory cannot be read is dropped, not kept.
      if (!cwd) {
        logger::Debug("skipping raw upload candidate after parse failure", "provider", provider,
                      "file", c.Path, "err", cwd.error());
        continue;
      }
      c.CWD = std::move(*cwd);
    }
    if (filter->Allows(c.CWD)) kept.push_back(std::move(c));
  }
  // Sorting happens after filtering, so the result is ordered by path whatever order cwdOf was
  // called in.
  std::sort(kept.begin(), kept.end(), byPath);
  return kept;
}

}  // namespace wyrl::dirfilter
