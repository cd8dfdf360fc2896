#include "agents/codex/session_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <span>

#include "agents/claude/session_files.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/common/linereader.hpp"
#include "internal/common/pathcheck.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/textmetrics.hpp"
#include "internal/dirfilter/dirfilter.hpp"
#include "internal/filestate/filestate.hpp"
#include "internal/json/json.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::codex {
namespace {

// Lines up to this long are read when looking for the session id; the
// session_meta line comes first in every rollout.
constexpr size_t kSessionIDMaxLine = 1u << 20;
// The working-directory reader allows longer lines: a session_meta line
// carries the whole base instructions.
constexpr size_t kCWDMaxLine = 10u << 20;

// The members of the record a line holds when it is a session's meta
// record: the payload of a "session_meta" line, or an older-format line
// (a record without envelope, "type" or "record_type": the first line of
// those rollouts).
std::optional<std::vector<json::Member>> metaRecord(std::string_view line) {
  const bool enveloped = line.find("\"session_meta\"") != std::string_view::npos;
  if (!enveloped && line.find("\"id\"") == std::string_view::npos) return std::nullopt;
  auto members = json::ScanObject(common::TrimSpace(line));
  if (!members) return std::nullopt;
  const json::Member* type = json::FindMember(*members, "type");
  const json::Member* payload = json::FindMember(*members, "payload");
  if (type == nullptr && payload == nullptr && json::FindMember(*members, "record_type") == nullptr)
    return std::move(*members);
  if (type == nullptr || json::TypeOf(type->raw) != json::Type::String) return std::nullopt;
  if (auto t = json::DecodeString(type->raw); !t || *t != "session_meta") return std::nullopt;
  if (payload == nullptr || json::TypeOf(payload->raw) != json::Type::Object) return std::nullopt;
  auto inner = json::ScanObject(payload->raw);
  if (!inner) return std::nullopt;
  return std::move(*inner);
}

// Opens without blocking first: a FIFO put in place of a log must fail here,
// not hang the caller.
Status requireRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(common::ErrnoError("open", path));
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return fail("not a regular file: " + path);
  return {};
}

// The first non-blank value of `field` among the session_meta lines.
Result<std::string> firstMetaField(const std::string& path, const char* field, size_t maxLine) {
  if (auto r = requireRegularFile(path); !r) return fail(r.error());
  common::LineReader reader(path, maxLine, common::Compressed::Detect);
  if (!reader.ok()) return fail(reader.error());
  std::string_view line;
  while (reader.Next(line)) {
    auto v = SessionMetaField(line, field);
    if (v && !common::TrimSpace(*v).empty()) return *v;
  }
  if (reader.failed()) return fail(reader.error());
  return std::string();
}

// Keeps a found log only when it is a regular file whose real path stays
// inside root.
bool acceptFound(const std::string& path, const std::string& root) {
  const common::ListedFile found = common::CheckListedFile(path, root);
  if (found == common::ListedFile::LinkLeadsOut) {
    logger::Warn("skipping session file: link leads outside the Codex sessions directory", "file",
                 path);
  } else if (found == common::ListedFile::NotRegular) {
    logger::Warn("skipping session file: not a regular file", "file", path);
  }
  return found == common::ListedFile::Regular;
}

// The rollout files the listing takes, plain or compressed, named so at any
// depth below the sessions directory.
bool rolloutFileName(std::string_view name) {
  return (name.size() > 6 && name.ends_with(".jsonl")) ||
         (name.size() > 10 && name.ends_with(kCompressedSuffix));
}

bool rolloutFileNamed(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return rolloutFileName(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// Keeps a rollout a Stop hook found by its id only when the checks on a
// given transcript_path take it too.
bool acceptForHook(const std::string& path, const std::string& dir) {
  const common::AgentFolder folder(dir, rolloutFileNamed);
  switch (common::CheckAgentFile(path, std::span(&folder, 1))) {
    case common::AgentFile::Taken:
      return true;
    case common::AgentFile::NotFound:
    case common::AgentFile::Outside:
      logger::Warn("skipping session file: link leads outside the Codex sessions directory", "file",
                   path);
      break;
    case common::AgentFile::NotRegular:
      logger::Warn("skipping session file: not a regular file", "file", path);
      break;
    case common::AgentFile::Misnamed:
      logger::Warn("skipping session file: link leads to a file not named as a rollout", "file",
                   path);
      break;
  }
  return false;
}

bool dirExists(const std::string& dir, Status& err) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return true;
  if (errno != ENOENT) err = fail(common::ErrnoError("stat", dir));
  return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The directory Codex moves archived rollouts to: "archived_sessions" beside
// the sessions directory.
std::string archivedSessionsDir(const std::string& sessionsDir) {
  std::string dir = sessionsDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return platform::JoinPath(platform::DirName(dir), "archived_sessions");
}

// The rollouts below one directory, plain and compressed, that stay inside
// it.
Status walkRollouts(const std::string& dir, std::vector<std::string>& out) {
  std::vector<std::string> found;
  auto walked = common::WalkFiles(dir, rolloutFileName, found);
  if (!walked) return walked;
  auto root = platform::RealPath(dir);
  if (!root) return fail(common::ErrnoError("realpath", dir));
  for (auto& f : found) {
    if (acceptFound(f, *root)) out.push_back(std::move(f));
  }
  return {};
}

// One file per rollout: while Codex compresses or archives a rollout, two
// copies exist for a moment. The plain copy wins over the compressed one
// (which may still be being written), the sessions directory's over the
// archive's; files are given in that order of preference.
std::vector<std::string> onePerRollout(std::vector<std::string> files) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Plain copies first, keeping the directories' order.
  std::stable_sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return !a.ends_with(kCompressedSuffix) && b.ends_with(kCompressedSuffix);
  });
  for (auto& f : files) {
    const std::string plain = PlainRolloutPath(f);
    const std::string name = platform::BaseName(plain);
    // A rollout name holds the session's time and id: the same name in two
    // places is the same rollout. Other names are told apart by folder.
    const std::string key = rolloutNameSessionID(name) ? name : plain;
    if (seen.insert(key).second) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

std::optional<std::string> SessionMetaField(std::string_view line, std::string_view field) {
  auto record = metaRecord(line);
  if (!record) return std::nullopt;
  const json::Member* m = json::FindMember(*record, field);
  if (m == nullptr || json::TypeOf(m->raw) != json::Type::String) return std::nullopt;
  auto value = json::DecodeString(m->raw);
  if (!value) return std::nullopt;
  return *value;
}

std::string PlainRolloutPath(std::string_view path) {
  if (path.ends_with(kCompressedSuffix)) path.remove_suffix(std::string_view(".zst").size());
  return std::string(path);
}

std::optional<std::string> rolloutNameSessionID(std::string_view name) {
  // rollout-2026-04-08T22-02-46-<id>.jsonl
  constexpr std::string_view prefix = "rollout-", suffix = ".jsonl";
  constexpr std::string_view stamp = "dddd-dd-ddTdd-dd-dd";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(suffix.size());
  if (name.size() < stamp.size() + 2 || name[stamp.size()] != '-') return std::nullopt;
  for (size_t i = 0; i < stamp.size(); ++i) {
    if (stamp[i] == 'd' ? !isDigit(name[i]) : name[i] != stamp[i]) return std::nullopt;
  }
  return std::string(name.substr(stamp.size() + 1));
}

Result<std::string> FindRawSessionFile(const types::HookInput& input, const types::Config& cfg) {
  if (!input.TranscriptPath.empty()) {
    const common::AgentFolder folder(cfg.CodexSessionDir, rolloutFileNamed);
    const std::string why = common::TranscriptPathRejection(
        input.TranscriptPath, std::span(&folder, 1), "the Codex sessions directory");
    if (why.empty()) return input.TranscriptPath;
    if (input.SessionID.empty()) return fail(why);
    logger::Warn("ignoring hook transcript_path, looking the session up by id", "reason", why);
  }
  if (input.SessionID.empty()) return std::string();
  return findFileBySessionIDIn(input.SessionID, cfg.CodexSessionDir);
}

Result<std::string> findFileBySessionIDIn(const std::string& sessionID, const std::string& dir) {
  // The id becomes part of a file name pattern: one with a separator or a
  // dot could match files it does not name.
  if (!claude::ValidSessionID(sessionID))
    return fail("invalid session_id " + common::Quote(sessionID));
  Status statErr;
  if (!dirExists(dir, statErr)) {
    if (!statErr) return failWrap("walking sessions dir", statErr.error());
    return fail("codex sessions directory not found: " + dir);
  }
  const std::string tail = "-" + sessionID + ".jsonl";
  std::vector<std::string> candidates;
  auto walked = common::WalkFiles(
      dir, [&](std::string_view name) { return name.ends_with(tail); }, candidates);
  if (!walked) return failWrap("walking sessions dir", walked.error());
  if (!platform::RealPath(dir))
    return failWrap("walking sessions dir", common::ErrnoError("realpath", dir));
  std::vector<std::string> found;
  for (const auto& c : candidates) {
    if (!acceptForHook(c, dir)) continue;
    // "-<id>.jsonl" alone would let an id match the tail of a longer one
    // (the last group of a UUID); the whole id must be the file's.
    if (auto named = rolloutNameSessionID(platform::BaseName(c))) {
      if (*named != sessionID) continue;
    } else if (auto recorded = CodexSessionID(c); !recorded || *recorded != sessionID) {
      continue;
    }
    found.push_back(c);
  }
  if (found.size() == 1) return found[0];
  if (found.size() > 1) {
    std::string list;
    for (const auto& f : found) list += (list.empty() ? "" : " ") + f;
    return fail("multiple files found for session_id " + sessionID + ": [" + list + "]");
  }
  return fail(Error(std::string(ErrSessionFileNotFound.message) + " " + sessionID,
                    Error(ErrSessionFileNotFound)));
}

Result<std::string> CodexSessionID(const std::string& path) {
  auto id = firstMetaField(path, "id", kSessionIDMaxLine);
  if (!id) return id;
  if (id->empty()) return fail("no session_meta payload.id in " + path);
  return id;
}

Result<std::vector<std::string>> findAllSessionFiles(const std::string& dir) {
  Status statErr;
  if (!dirExists(dir, statErr)) {
    if (!statErr) return fail(statErr.error());
    return fail("Codex sessions directory not found: " + dir);
  }
  std::vector<std::string> found;
  if (auto r = walkRollouts(dir, found); !r) return fail(r.error());
  std::sort(found.begin(), found.end());
  const std::string archived = archivedSessionsDir(dir);
  if (dirExists(archived, statErr)) {
    std::vector<std::string> more;
    if (auto r = walkRollouts(archived, more); r) {
      std::sort(more.begin(), more.end());
      found.insert(found.end(), more.begin(), more.end());
    } else {
      logger::Warn("skipping archived Codex sessions (listing failed)", "dir", archived, "err",
                   r.error());
    }
  }
  return onePerRollout(std::move(found));
}

Result<std::vector<std::string>> ListRawUploadFiles(const types::Config& cfg) {
  auto candidates = ListUploadCandidates(cfg);
  if (!candidates) return fail(candidates.error());
  return types::PathsOf(*candidates);
}

Result<std::vector<types::Candidate>> ListUploadCandidates(const types::Config& cfg) {
  auto files = findAllSessionFiles(cfg.CodexSessionDir);
  if (!files) return fail(files.error());
  std::vector<types::Candidate> candidates;
  candidates.reserve(files->size());
  for (auto& f : *files) {
    auto status = filestate::StatusOf(f);
    candidates.push_back({.Path = std::move(f), .Status = std::move(status)});
  }
  auto filter = dirfilter::NewWithDeny(cfg.DirectoryAllowlist, cfg.DirectoryDenylist);
  return dirfilter::FilterCandidates(&filter, std::move(candidates), "codex", rawSessionCWD);
}

Result<std::string> rawSessionCWD(const std::string& path) {
  return firstMetaField(path, "cwd", kCWDMaxLine);
}

}  // namespace wyrl::codex
