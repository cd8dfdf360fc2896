// Codex session logs ("rollouts"): finding the log of a hooked session,
// listing the logs to upload, and reading a log's session id and working
// directory from its "session_meta" line.
//
// Codex keeps one JSON-lines file per session at any depth below its
// sessions directory (by date: YYYY/MM/DD/rollout-<time>-<id>.jsonl). A
// rollout idle for a while is compressed in place (".jsonl.zst", the plain
// file removed), and an archived one is moved to "archived_sessions" beside
// the sessions directory; both are listed, and read as the text they hold. Only
// regular files whose real path stays inside that directory are ever found
// or listed: a link leading out, a FIFO or a device named like a log would
// ship another tree's files or block the read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/types/candidate.hpp"
#include "internal/types/config.hpp"
#include "internal/types/hook_input.hpp"

namespace wyrl::codex {

// The name ending of a rollout Codex has compressed.
inline constexpr std::string_view kCompressedSuffix = ".jsonl.zst";

// The path of the plain rollout a compressed one was made from (the path
// itself for any other name). Artifacts carry the plain rollout's name.
std::string PlainRolloutPath(std::string_view path);

// The text member `field` of the meta record a line holds: the payload of a
// "session_meta" line, or an older-format rollout's first record (no
// envelope, no "type"). nullopt for any other line.
std::optional<std::string> SessionMetaField(std::string_view line, std::string_view field);

// No log of the session id exists below the sessions directory.
inline constexpr Sentinel ErrSessionFileNotFound{"no file found for session_id"};

// The log of a hooked session. The transcript path of the input is used only
// when it resolves to a regular file inside cfg.CodexSessionDir named as a
// rollout file (real paths compared); otherwise the reason is logged and the session id is looked
// up instead (without a session id the reason is the error). No transcript path and no session id:
// "" and no error.
Result<std::string> FindRawSessionFile(const types::HookInput& input, const types::Config& cfg);

// The one log of the session below dir, at any depth. A file matches when
// its name carries the whole id: for a rollout name, the id part of the name
// equals it; any other name must end in "-<id>.jsonl" and record that id in
// its session_meta line. A match is kept only when the checks on a given
// transcript path take it. Errors: a missing directory, a walk failure,
// several matches, none (ErrSessionFileNotFound).
Result<std::string> findFileBySessionIDIn(const std::string& sessionID, const std::string& dir);

// The id part of a rollout file name "rollout-YYYY-MM-DDThh-mm-ss-<id>.jsonl",
// or nullopt for a name of another form.
std::optional<std::string> rolloutNameSessionID(std::string_view name);

// The "id" of the first meta record that has one (SessionMetaField; lines
// of at most 1 MiB). A file without one fails with "no session_meta
// payload.id in <path>". A compressed rollout is read decompressed.
Result<std::string> CodexSessionID(const std::string& path);

// Every log that may be uploaded, through the directory filter (by each
// log's recorded working directory), in byte order.
Result<std::vector<std::string>> ListRawUploadFiles(const types::Config& cfg);
// The same as upload candidates, each with the status the walk took and,
// under an active filter, the working directory it was judged by. The
// session id is left to CodexSessionID: it is read from the file only
// when asked for.
Result<std::vector<types::Candidate>> ListUploadCandidates(const types::Config& cfg);
// Every *.jsonl and *.jsonl.zst regular file below dir, then below the
// archive beside it, that stays inside its directory's real path; one file
// per rollout (the plain copy over the compressed one, the sessions
// directory's over the archive's). A missing sessions directory is an
// error, a missing archive is none.
Result<std::vector<std::string>> findAllSessionFiles(const std::string& dir);

// The "cwd" of the first session_meta line whose cwd is not blank (returned
// as written), or "" when the log records none (an allowlist then excludes
// it). Reading fails for a file that is not a regular file or has a line
// over 10 MiB.
Result<std::string> rawSessionCWD(const std::string& path);

}  // namespace wyrl::codex
