// Stats-mode uploads: for an account in stats mode the service accepts only
// content-free skeletons. Here an upload about to send session content is
// replaced by one skeleton per session file (the row's builder), with the
// working directory reduced to a salted hash, posted in chunks; and the
// cached mode in state.json follows what the service answers. Content and
// skeletons never go out for the same files in one call: callers send
// content only when this declines.
#pragma once

#include <string>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/pipeline/provider.hpp"
#include "internal/types/config.hpp"
#include "internal/uploader/uploader.hpp"

namespace wyrl::pipeline {

// A session file whose skeleton was built (sent, or empty and so nothing to
// send): the caller may record it as shipped with the key taken before it
// was read. Files whose build failed are not listed and stay pending.
struct SkeletonBuilt {
  std::string Path;
  std::string Key;   // "" when the file could not be stat'ed
  size_t Index = 0;  // its place in the list given
};

struct SkeletonOutcome {
  // True: skeletons replaced the content upload; the caller sends no
  // content and returns Status. False: the caller uploads content.
  bool Handled = false;
  Status Result;
  std::vector<SkeletonBuilt> Built;
};

// Not handled unless the cached mode is stats and the upload type is one
// that skeletons replace; otherwise uploadSkeletons.
SkeletonOutcome maybeUploadSkeletons(const Provider& p, const std::string& uploadType,
                                     const std::vector<types::Candidate>& files,
                                     const types::Config& cfg, const Output& out);

// Builds and posts the files' skeletons. The service answering that the
// account is in full mode records that and returns not handled, so the
// caller uploads content in the same run.
SkeletonOutcome uploadSkeletons(const Provider& p, const std::vector<types::Candidate>& files,
                                const types::Config& cfg, const Output& out);

struct SkeletonBatch {
  std::vector<uploader::SkeletonSession> Sessions;
  std::vector<SkeletonBuilt> Built;
  int Failed = 0;
};

// One session per file that has something to send, in order; a file whose
// build fails is logged and left out. The salt is read once.
SkeletonBatch buildSkeletonSessions(const Provider& p, const std::vector<types::Candidate>& files,
                                    const types::Config& cfg);
SkeletonBatch buildSkeletonSessions(const Provider& p, const std::vector<std::string>& files,
                                    const types::Config& cfg);

// nullopt when the skeleton is empty (nothing to send).
Result<std::optional<uploader::SkeletonSession>> buildSkeletonSession(const Provider& p,
                                                                      const std::string& file,
                                                                      const std::string& salt,
                                                                      const types::Config& cfg);

// The first 16 lowercase hex digits of SHA-256(salt, 0x00, path); "" for an
// empty path or an empty salt (no salt could be stored: an unsalted hash
// of a path could be reversed by guessing, so none is sent).
std::string saltedProjectHash(const std::string& salt, const std::string& projectPath);

}  // namespace wyrl::pipeline
