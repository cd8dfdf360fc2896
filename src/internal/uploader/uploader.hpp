// The client side of the service's upload protocol: a file is uploaded by
// asking the service for a signed upload URL and streaming the file there;
// stats-only skeletons are posted in chunks. A rejected token is refreshed
// once and the request retried; every upload and skeleton post is repeated
// to the staff-only extra endpoints of the configuration, whose failures are
// logged and never fail the primary one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/types/config.hpp"

namespace wyrl::uploader {

// The upload-URL request got status 409 on its first attempt: the account is
// in stats mode and wants skeletons instead of content.
inline constexpr Sentinel ErrUploadBlocked{"upload blocked: user is in stats mode"};
// A skeleton post got status 409: the account is in full mode.
inline constexpr Sentinel ErrNotInStatsMode{"backend reports user is not in stats mode"};

// The signed URL refused the file itself (400 or 422): its content or an
// entry name is malformed. The message holds the service's answer.
inline constexpr Sentinel ErrUploadRejected{"upload rejected as malformed"};

// What an upload holds, as the service is told in "upload_type".
inline constexpr const char* kUploadRawSync = "raw-sync";
inline constexpr const char* kUploadRawBackfill = "raw-backfill";
inline constexpr const char* kUploadRawSyncCursorDB = "raw-sync-cursordb";
inline constexpr const char* kUploadRawBackfillCursorDB = "raw-backfill-cursordb";
inline constexpr const char* kUploadRawSyncCursorAgentKV = "raw-sync-cursor-agentkv";
inline constexpr const char* kUploadRawBackfillCursorAgentKV = "raw-backfill-cursor-agentkv";
inline constexpr const char* kUploadRawSyncClaudeStatusline = "raw-sync-claude-statusline";
inline constexpr const char* kUploadRawBackfillClaudeStatusline = "raw-backfill-claude-statusline";
inline constexpr const char* kUploadRawHook = "raw-hook";
inline constexpr const char* kUploadRawMigration = "raw-migration";
inline constexpr const char* kUploadRawMigrationCursorDB = "raw-migration-cursordb";
inline constexpr const char* kUploadRawMigrationCursorAgentKV = "raw-migration-cursor-agentkv";

// True for the five upload types that stats mode replaces with skeletons:
// raw-hook, raw-sync, raw-backfill, raw-sync-cursordb, raw-backfill-cursordb.
bool IsSkeletonEligible(std::string_view uploadType);

// One session of a skeleton post; empty optional fields are omitted.
struct SkeletonSession {
  std::string SessionID;      // "session_id"
  std::string RecordedAt;     // "recorded_at"
  std::string ProjectHash;    // "project_hash"
  std::string SkeletonGzB64;  // "skeleton_gz_b64", always sent (see GzipBase64)
};

// Sessions per skeleton post.
inline constexpr size_t kSkeletonChunkSize = 500;

// Uploads the file at `path` (a batch .tar or an artifact .jsonl.tar.gz) for
// `provider` ("claude", "codex", "cursor") with the upload type, first to the
// primary service, then to every extra endpoint. The file is streamed from
// disk with its length declared, never read into memory. The file is never
// deleted here: whoever created it owns it and removes it after this returns,
// whether the upload succeeded or not. A failed primary upload returns the
// error (is(err, ErrUploadBlocked) for a stats-mode account).
Status UploadFile(const std::string& provider, const std::string& path,
                  const std::string& uploadType, const types::Config& config);

// Posts skeletons to the primary service in chunks of kSkeletonChunkSize
// (the first failing chunk stops the rest), then to every extra endpoint.
// is(err, ErrNotInStatsMode) when the account is in full mode.
Status PostSkeletons(const std::string& provider, const std::vector<SkeletonSession>& sessions,
                     const types::Config& config);

// gzip at the default level, then standard base64 with padding.
Result<std::string> GzipBase64(std::string_view data);

// The JSON body of an upload-URL request (exposed for tests).
std::string UploadURLRequestBody(const std::string& fileName, int64_t fileSize,
                                 const std::string& uploadType, const types::Config& config);

}  // namespace wyrl::uploader
