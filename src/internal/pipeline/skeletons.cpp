/*
 * Turns session files into content-free skeletons and posts them when the cached account mode is
 * stats. maybeUploadSkeletons checks the cached mode and the upload type, and uploadSkeletons
 * builds the batch and posts it. buildSkeletonSessions runs the provider's builder on each file,
 * gzips and base64-encodes the result, and replaces the project path with a salted hash. Each file
 * ends up built (listed with its pre-read state key), not yet readable (skipped quietly), or
 * failed (counted). A reply that the account is in full mode resets the cached mode and hands the
 * upload back to content.
 */
#include "internal/pipeline/skeletons.hpp"

#include <cstdio>
#include <optional>

#include "internal/anonymize/anonymize.hpp"
#include "internal/common/strutil.hpp"
#include "internal/filestate/filestate.hpp"
#include "internal/logger/logger.hpp"
#include "internal/pipeline/batch.hpp"
#include "internal/state/state.hpp"

namespace wyrl::pipeline {
namespace {

// Log output goes to the logger with surrounding whitespace trimmed; terminal output is printed as
// is and flushed so progress shows before the post runs.
void say(const Output& out, const std::string& text) {
  if (out == Output::Log) {
    logger::Info(std::string(common::TrimSpace(text)));
    return;
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string saltedProjectHash(const std::string& salt, const std::string& projectPath) {
  if (projectPath.empty() || salt.empty()) return "";
  std::string data = salt;
  // The NUL separator keeps salt and path apart: salt "ab" with path "c" hashes differently from
  // salt "a" with path "bc".
  data.push_back('\0');
  data += projectPath;
  return anonymize::Sha256Hex(data).substr(0, 16);
}

Result<std::optional<uploader::SkeletonSession>> buildSkeletonSession(const Provider& p,
                                                                      const std::string& file,
                                                                      const std::string& salt,
                                                                      const types::Config& cfg) {
  // A provider without a skeleton builder cannot be handled here.
  if (!p.BuildSkeleton) return fail("unsupported provider " + common::Quote(p.Name));
  auto sk = p.BuildSkeleton(file, cfg);
  if (!sk) return fail(sk.error());
  // Whitespace-only output counts as empty: no session is produced, but the call succeeds, so the
  // batch still lists the file as built.
  if (common::TrimSpace(sk->Bytes).empty()) return std::optional<uploader::SkeletonSession>{};
  auto gz = uploader::GzipBase64(sk->Bytes);
  if (!gz) return failWrap("encoding skeleton", gz.error());
  uploader::SkeletonSession s;
  s.SessionID = std::move(sk->SessionID);
  s.RecordedAt = std::move(sk->RecordedAt);
  // A hash supplied by the builder is kept; otherwise the project path is salted and hashed here,
  // which gives "" when the salt or the project is empty.
  s.ProjectHash = sk->ProjectHash.empty() ? saltedProjectHash(salt, sk->Project) : sk->ProjectHash;
  s.SkeletonGzB64 = std::move(*gz);
  return std::optional<uploader::SkeletonSession>(std::move(s));
}

SkeletonBatch buildSkeletonSessions(const Provider& p, const std::vector<std::string>& files,
                                    const types::Config& cfg) {
  // Wraps plain paths as candidates and shares the main overload.
  return buildSkeletonSessions(p, types::CandidatesOf(files), cfg);
}

SkeletonBatch buildSkeletonSessions(const Provider& p, const std::vector<types::Candidate>& files,
                                    const types::Config& cfg) {
  const std::string salt = state::ProjectHashSalt();
  SkeletonBatch batch;
  for (size_t index = 0; index < files.size(); ++index) {
    const std::string& f = files[index].Path;
    // The key is taken before the file is read: a line appended meanwhile
    // makes it pending again.
    auto key = filestate::FileStateKey(f);
    auto s = buildSkeletonSession(p, f, salt, cfg);
    if (!s && is(s.error(), types::ErrNoContentYet)) {
      // Neither sent nor marked: it goes once it has content.
      logger::Info("skipping skeleton (no content yet)", "provider", std::string(p.Name), "file",
                   f);
      continue;
    }
    if (!s) {
      logger::Warn("skipping skeleton (build failed)", "provider", std::string(p.Name), "file", f,
                   "err", s.error());
      // A failed file goes into neither Built nor Sessions, so it stays pending; the count feeds
      // the summary error.
      ++batch.Failed;
      continue;
    }
    // A file whose key could not be taken is listed with an empty key; Index points back into
    // files.
    batch.Built.push_back({f, key ? *key : "", index});
    // Built and Sessions can differ in length, because an empty skeleton is built but not sent.
    if (*s) batch.Sessions.push_back(std::move(**s));
  }
  return batch;
}

SkeletonOutcome uploadSkeletons(const Provider& p, const std::vector<types::Candidate>& files,
                                const types::Config& cfg, const Output& out) {
  const std::string provider(p.Name);
  auto batch = buildSkeletonSessions(p, files, cfg);
  Status skipped;
  // Build failures do not stop the upload. They become a skipped-sessions error returned beside
  // the post result; 2 failed claude files give "2 claude session file(s) could not be
  // reduced...".
  if (batch.Failed > 0) {
    skipped =
        fail(Error(std::to_string(batch.Failed) + " " + provider +
                       " session file(s) could not be reduced to skeletons and were left for the "
                       "next sync (see the log)",
                   ErrSessionsSkipped));
  }
  // Nothing to post still counts as handled, so no content goes out; the message appears only when
  // files were given.
  if (batch.Sessions.empty()) {
    if (!files.empty()) say(out, "No " + provider + " skeletons to send\n");
    return {true, skipped, std::move(batch.Built)};
  }
  logger::Info("uploading skeletons", "provider", provider, "session_count",
               static_cast<int64_t>(batch.Sessions.size()));
  say(out, "Stats mode: uploading " + std::to_string(batch.Sessions.size()) + " " + provider +
               " session skeleton(s)...\n");
  auto posted = uploader::PostSkeletons(provider, batch.Sessions, cfg);
  if (posted) {
    say(out, "  Done.\n");
    return {true, skipped, std::move(batch.Built)};
  }
  if (is(posted.error(), uploader::ErrNotInStatsMode)) {
    // The account is in full mode: content goes instead, in this run.
    logger::Info("service reports full mode; uploading content instead of skeletons", "provider",
                 provider);
    say(out, "  The service reports that the account is not in stats mode.\n");
    (void)state::SetStatsMode(false);
    // Not handled, with an empty Built, makes the caller send content for these files in this run.
    // The reset cache makes later calls skip skeletons too.
    return {false, {}, {}};
  }
  logger::Error("skeleton upload failed", "provider", provider, "err", posted.error());
  if (out == Output::Terminal)
    std::fprintf(stderr, "  Failed: %s\n", posted.error().message().c_str());
  // Other post failures stay handled, so no content is sent. Built is empty, so no file is marked
  // shipped, and the post error replaces any build-failure note.
  return {true, fail(posted.error()), {}};
}

SkeletonOutcome maybeUploadSkeletons(const Provider& p, const std::string& uploadType,
                                     const std::vector<types::Candidate>& files,
                                     const types::Config& cfg, const Output& out) {
  // An unknown cached mode is treated like full mode: the empty outcome has Handled false.
  auto [stats, known] = state::StatsModeCached();
  if (!known || !stats || !uploader::IsSkeletonEligible(uploadType)) return {};
  return uploadSkeletons(p, files, cfg, out);
}

}  // namespace wyrl::pipeline
