// One upload candidate: a session file as its agent's listing found it,
// with what the listing learned about it on the way. The listing makes it
// once; the age filter, the tracker, the batch, skeletons, preview,
// migration and `sync --existing` read it instead of working the same facts
// out again from the path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wyrl::types {

// A file's status as far as the upload pipeline needs it.
struct FileStatus {
  int64_t MtimeSec = 0;   // whole seconds since the Unix epoch (floor)
  int64_t MtimeNsec = 0;  // the sub-second part, 0..999999999
  int64_t Size = 0;
};

struct Candidate {
  std::string Path{};
  // The id the service knows the session by; "" when the listing cannot
  // tell it cheaply (the row's SessionIdentifier then reads it).
  std::string SessionID{};
  // The session's working directory, when the listing read it (for the
  // directory filter); "" when it did not.
  std::string CWD{};
  // The file's status when it was listed; nullopt when the listing did not
  // take it (or the file could not be examined).
  std::optional<FileStatus> Status{};
  // The tracker's key, once the tracker has taken it (before the file is
  // read); "" until then, or when it could not be computed.
  std::string Key{};
};

// Candidates that know nothing but their paths.
inline std::vector<Candidate> CandidatesOf(const std::vector<std::string>& paths) {
  std::vector<Candidate> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(Candidate{.Path = p});
  return out;
}

inline std::vector<std::string> PathsOf(const std::vector<Candidate>& candidates) {
  std::vector<std::string> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.push_back(c.Path);
  return out;
}

}  // namespace wyrl::types
