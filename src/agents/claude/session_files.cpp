/*
 * Locates Claude Code session logs on disk and reads a few fields from them. A hook lookup runs
 * FindRawSessionFile, then findFileBySessionIDInAny, then findFileBySessionIDIn, and every
 * candidate must pass acceptForHook. Bulk listing runs ListUploadCandidates, then
 * findAllSessionFiles, then findSessionFilesInDir, and each file must pass acceptListed. After
 * that, sub-agent logs whose parent exists are dropped, and the directory filter applies
 * rawSessionCWD. Log lines are read through parseEntry, which takes only string-typed fields. The
 * status-line helpers build and list capture file names under the data directory and pull a start
 * time out of capture bytes.
 */
#include "agents/claude/session_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "internal/common/datadir.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/common/linereader.hpp"
#include "internal/common/pathcheck.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/textmetrics.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/dirfilter/dirfilter.hpp"
#include "internal/filestate/filestate.hpp"
#include "internal/json/json.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::claude {
namespace {

// The fields of a log line this package reads; a line whose fields have the
// wrong types does not count.
struct AssistantEntry {
  // A field stays empty when its key is absent from the line or holds JSON null.
  std::string type, sessionId, cwd, timestamp;
};

// Gives nullopt when the line is not a JSON object, when any of the four keys holds a value that
// is neither null nor a string, or when a string fails to decode. For example {"cwd":5} fails the
// whole line, while {"cwd":null} yields an entry with an empty cwd.
std::optional<AssistantEntry> parseEntry(std::string_view line) {
  auto members = json::ScanObject(line);
  if (!members) return std::nullopt;
  AssistantEntry e;
  struct Field {
    const char* key;
    std::string* out;
  };
  const Field fields[] = {
      {"type", &e.type}, {"sessionId", &e.sessionId}, {"cwd", &e.cwd}, {"timestamp", &e.timestamp}};
  for (const auto& f : fields) {
    const json::Member* m = json::FindMember(*members, f.key);
    if (m == nullptr) continue;
    if (json::TypeOf(m->raw) == json::Type::Null) continue;
    if (json::TypeOf(m->raw) != json::Type::String) return std::nullopt;
    auto s = json::DecodeString(m->raw);
    if (!s) return std::nullopt;
    *f.out = std::move(*s);
  }
  return e;
}

// Formats paths for error messages as a bracketed, space-separated list: {"a","b"} gives "[a b]",
// and an empty vector gives "[]".
std::string joinPaths(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ' ';
    out += paths[i];
  }
  return out + "]";
}

// Keeps a listed log only when it is a regular file whose real path stays
// inside root: a FIFO or device named *.jsonl would block or never end a
// read, and a link leading out would ship another tree's files.
bool acceptListed(const std::string& path, const std::string& root) {
  const common::ListedFile found = common::CheckListedFile(path, root);
  if (found == common::ListedFile::LinkLeadsOut) {
    logger::Warn("skipping session file: link leads outside the projects directory", "file", path);
  } else if (found == common::ListedFile::NotRegular) {
    logger::Warn("skipping session file: not a regular file", "file", path);
  }
  // Any result other than Regular rejects the file; only the two cases above are logged.
  return found == common::ListedFile::Regular;
}

// The logs the listing takes: a "*.jsonl" file inside a project folder, at
// any depth (sub-agent transcripts sit below their session's folder); never
// one directly in the projects directory.
bool sessionFileNamed(std::string_view rel) {
  // The last slash splits off the file name, so "proj/abc.jsonl" and "proj/S/subagents/x.jsonl"
  // qualify, while a bare "abc.jsonl" with no slash does not.
  const auto slash = rel.rfind('/');
  return slash != std::string_view::npos && common::IsJSONLName(rel.substr(slash + 1));
}

// Builds one AgentFolder per configured projects directory, each judging names with
// sessionFileNamed, for the transcript-path check.
std::vector<common::AgentFolder> hookFolders(const std::vector<std::string>& dirs) {
  std::vector<common::AgentFolder> out;
  for (const auto& d : dirs) out.emplace_back(d, sessionFileNamed);
  return out;
}

// Keeps a log a session-end hook found by its id only when the checks on a
// given transcript_path take it too.
bool acceptForHook(const std::string& path, const std::string& dir) {
  const common::AgentFolder folder(dir, sessionFileNamed);
  // The single folder is passed as a one-element span, so a file found by id gets the same
  // CheckAgentFile verdict a hook transcript_path would.
  switch (common::CheckAgentFile(path, std::span(&folder, 1))) {
    case common::AgentFile::Taken:
      return true;
    case common::AgentFile::NotFound:
    case common::AgentFile::Outside:
      logger::Warn("skipping session file: link leads outside the projects directory", "file",
                   path);
      break;
    case common::AgentFile::NotRegular:
      logger::Warn("skipping session file: not a regular file", "file", path);
      break;
    case common::AgentFile::Misnamed:
      logger::Warn("skipping session file: link leads to a file not named as a session", "file",
                   path);
      break;
  }
  return false;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct DirFiles {
  std::vector<std::string> files;
  bool found = false;
};

Result<DirFiles> findSessionFilesInDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    // A missing directory is not an error: found stays false, so findAllSessionFiles can warn and
    // go on to the other directories.
    if (errno == ENOENT) return DirFiles{};
    return failWrap("stat Claude projects directory " + dir, common::ErrnoError("stat", dir));
  }
  DirFiles out;
  // Any existing path counts as found; a path that is not a directory then fails the whole
  // listing.
  out.found = true;
  if (!S_ISDIR(st.st_mode)) return fail("Claude projects path is not a directory: " + dir);
  // The root's real path is the reference for every containment check below, so a projects
  // directory that is itself a link still works.
  auto root = platform::RealPath(dir);
  if (!root) {
    return failWrap("stat Claude projects directory " + dir, common::ErrnoError("realpath", dir));
  }
  auto names = common::ListDir(dir);
  if (!names) return fail(names.error());
  for (const auto& n : *names) {
    std::string full = platform::JoinPath(dir, n);
    // Only subdirectories (stat follows links) are project folders; files lying directly in the
    // projects directory are ignored.
    if (!isDir(full)) continue;
    // A linked project directory is walked only when it resolves inside the
    // projects directory; below it, the walk never follows directory links.
    struct stat lst;
    if (::lstat(full.c_str(), &lst) != 0) continue;
    if (S_ISLNK(lst.st_mode)) {
      auto target = platform::RealPath(full);
      if (!target || !platform::PathWithin(*target, *root)) {
        logger::Warn("skipping project directory: link leads outside the projects directory", "dir",
                     full);
        continue;
      }
    }
    // The walk's own result is discarded; the files it placed in found are still filtered one by
    // one.
    std::vector<std::string> found;
    (void)common::WalkJSONL(full, found);
    for (auto& f : found) {
      if (acceptListed(f, *root)) out.files.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace

bool ValidSessionID(std::string_view id) {
  if (id.empty()) return false;
  // Only ASCII letters, digits, '_' and '-' pass, so "../x", "a/b" or any byte above 0x7F rejects
  // the id.
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> FindRawSessionFile(const types::HookInput& input, const types::Config& cfg) {
  if (!input.TranscriptPath.empty()) {
    const std::string why =
        common::TranscriptPathRejection(input.TranscriptPath, hookFolders(cfg.ClaudeSessionDirs),
                                        "the Claude projects directories");
    if (why.empty()) return input.TranscriptPath;
    // Without an id there is no fallback, so the rejection reason becomes the error.
    if (input.SessionID.empty()) return fail(why);
    logger::Warn("ignoring hook transcript_path, looking the session up by id", "reason", why);
  }
  // With neither a usable path nor an id, the result is an empty path and no error.
  if (input.SessionID.empty()) return std::string();
  return findFileBySessionIDInAny(input.SessionID, cfg.ClaudeSessionDirs);
}

// Looks for <id>.jsonl in each immediate project folder of dir. Exactly one match is the answer,
// several are an error that lists them, and none gives ErrSessionFileNotFound. A dir that does not
// exist gives an empty string rather than an error.
Result<std::string> findFileBySessionIDIn(const std::string& sessionID, const std::string& dir) {
  if (!ValidSessionID(sessionID)) return fail("invalid session_id " + common::Quote(sessionID));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return failWrap("stat dir " + dir, common::ErrnoError("stat", dir));
  }
  auto names = common::ListDir(dir);
  if (!names) return failWrap("read dir " + dir, names.error());
  std::vector<std::string> found;
  for (const auto& n : *names) {
    std::string sub = platform::JoinPath(dir, n);
    if (!isDir(sub)) continue;
    std::string fileName = sessionID + ".jsonl";
    std::string candidate = platform::JoinPath(sub, fileName);
    // Ids beginning with "agent-" are never looked up as session logs.
    if (fileName.starts_with("agent-")) continue;
    struct stat cst;
    // lstat only tests that the name exists, so a dangling link passes here; acceptForHook then
    // decides whether the file is taken.
    if (::lstat(candidate.c_str(), &cst) != 0) continue;
    if (!acceptForHook(candidate, dir)) continue;
    found.push_back(candidate);
  }
  if (found.size() == 1) return found[0];
  if (found.size() > 1) {
    return fail("multiple files found for session_id " + sessionID + ": " + joinPaths(found));
  }
  return fail(Error(std::string(ErrSessionFileNotFound.message) + " for session_id " + sessionID,
                    Error(ErrSessionFileNotFound)));
}

// Combines the results across dirs. A not-found in one dir is skipped, any other error is returned
// at once, and an empty result from a missing dir adds nothing. One session found in two dirs is
// an error, just as it is within one dir.
Result<std::string> findFileBySessionIDInAny(const std::string& sessionID,
                                             const std::vector<std::string>& dirs) {
  if (!ValidSessionID(sessionID)) return fail("invalid session_id " + common::Quote(sessionID));
  std::vector<std::string> found;
  for (const auto& d : dirs) {
    auto r = findFileBySessionIDIn(sessionID, d);
    if (!r) {
      if (is(r.error(), ErrSessionFileNotFound)) continue;
      return r;
    }
    if (!r->empty()) found.push_back(*r);
  }
  if (found.size() == 1) return found[0];
  if (found.size() > 1) {
    return fail("multiple files found for session_id " + sessionID + ": " + joinPaths(found));
  }
  return fail(Error(std::string(ErrSessionFileNotFound.message) + " for session_id " + sessionID,
                    Error(ErrSessionFileNotFound)));
}

// Concatenates each directory's files. A missing directory only prints a warning, and the listing
// fails only when none exists (naming those checked) or none is configured. Any other error from a
// directory stops the whole listing.
Result<std::vector<std::string>> findAllSessionFiles(const std::vector<std::string>& dirs) {
  std::vector<std::string> all, missing;
  bool anyFound = false;
  for (const auto& d : dirs) {
    auto r = findSessionFilesInDir(d);
    if (!r) return fail(r.error());
    if (!r->found) {
      std::printf("Warning: Claude projects directory not found: %s\n", d.c_str());
      missing.push_back(d);
      continue;
    }
    anyFound = true;
    all.insert(all.end(), r->files.begin(), r->files.end());
  }
  if (anyFound) return all;
  if (!missing.empty()) {
    std::string list;
    // Comma-separated: {"/a","/b"} gives "/a, /b".
    for (size_t i = 0; i < missing.size(); ++i) list += (i ? ", " : "") + missing[i];
    return fail("no Claude projects directories found (checked: " + list + ")");
  }
  return fail("no Claude projects directories configured");
}

// Walks up from the file's directory to the nearest ancestor named "subagents" and names the
// parent log as that ancestor's parent plus ".jsonl". For /p/proj/S/subagents/a.jsonl this gives
// /p/proj/S.jsonl. The loop stops at "/", at ".", or where DirName no longer shortens the path.
std::pair<std::string, bool> subagentParentSessionFile(const std::string& path) {
  std::string dir = platform::DirName(path);
  while (dir != "/" && dir != "." && platform::DirName(dir) != dir) {
    if (platform::BaseName(dir) == "subagents") return {platform::DirName(dir) + ".jsonl", true};
    dir = platform::DirName(dir);
  }
  return {"", false};
}

Result<std::vector<std::string>> ListRawUploadFiles(const types::Config& cfg) {
  auto candidates = ListUploadCandidates(cfg);
  if (!candidates) return fail(candidates.error());
  return types::PathsOf(*candidates);
}

Result<std::vector<types::Candidate>> ListUploadCandidates(const types::Config& cfg) {
  auto all = findAllSessionFiles(cfg.ClaudeSessionDirs);
  if (!all) return fail(all.error());
  std::vector<types::Candidate> files;
  for (const auto& f : *all) {
    auto [parent, isSub] = subagentParentSessionFile(f);
    // A sub-agent log is dropped only when its parent log exists; an orphan is listed on its own.
    if (isSub && common::Exists(parent)) continue;
    files.push_back({.Path = f,
                     .SessionID = platform::StripExt(platform::BaseName(f)),
                     .Status = filestate::StatusOf(f)});
  }
  // rawSessionCWD is handed to the filter as the way to find each candidate's working directory.
  auto filter = dirfilter::NewWithDeny(cfg.DirectoryAllowlist, cfg.DirectoryDenylist);
  return dirfilter::FilterCandidates(&filter, std::move(files), "claude", rawSessionCWD);
}

Result<std::string> rawSessionCWD(const std::string& path) {
  // Opened without blocking first: a FIFO put in place of a log must fail
  // here, not hang the listing.
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(common::ErrnoError("open", path));
    struct stat st;
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return fail("not a regular file: " + path);
  }
  common::LineReader reader(path, 10u << 20);
  if (!reader.ok()) return fail(reader.error());
  std::string_view line;
  while (reader.Next(line)) {
    // A substring test skips the JSON scan for lines that cannot contain the key.
    if (line.find("\"cwd\"") == std::string_view::npos) continue;
    auto e = parseEntry(line);
    // A whitespace-only cwd is passed over and the search continues; a cwd that is accepted is
    // returned untrimmed.
    if (e && !common::TrimSpace(e->cwd).empty()) return e->cwd;
  }
  // A read error is reported instead of falling back, so a failed read does not yield a directory
  // taken from the folder name.
  if (reader.failed()) return fail(reader.error());
  // No usable cwd was found, so the name of the log's own folder is decoded: for
  // .../projects/<encoded>/S.jsonl, the <encoded> part.
  return dirfilter::DecodeEncodedProjectDir(platform::BaseName(platform::DirName(path)));
}

std::string lineSessionStart(std::string_view line) {
  // Uses the same substring prefilter as rawSessionCWD. An unparsable line gives "", so
  // rawSessionStart moves on to the next line; otherwise the result is whatever DashedTimestamp
  // makes of the field.
  if (line.find("\"timestamp\"") == std::string_view::npos) return "";
  auto e = parseEntry(line);
  if (!e) return "";
  return common::DashedTimestamp(e->timestamp);
}

std::string rawSessionStart(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    std::string s = lineSessionStart(l);
    if (!s.empty()) return s;
  }
  return "";
}

std::string StatuslineDir() {
  return platform::JoinPath(common::MustWyrlhavenDir(), kStatuslineDir);
}

Result<std::string> StatuslinePath(const std::string& sessionID) {
  if (!ValidSessionID(sessionID)) return fail("invalid session_id " + common::Quote(sessionID));
  return platform::JoinPath(StatuslineDir(), sessionID + ".jsonl");
}

Result<std::vector<std::string>> ListStatuslineFiles() {
  const std::string dir = StatuslineDir();
  auto names = common::ListDir(dir);
  if (!names) {
    // A capture directory that does not exist yet means no captures, not an error.
    if (is(names.error(), common::kFileNotFound)) return std::vector<std::string>{};
    return fail(names.error());
  }
  std::vector<std::string> out;
  for (const auto& n : *names) {
    auto dot = n.find_last_of('.');
    // Only a ".jsonl" suffix after the last dot counts, so "a.jsonl.tmp" and a name with no dot
    // are skipped.
    if (dot == std::string::npos || n.substr(dot) != ".jsonl") continue;
    std::string full = platform::JoinPath(dir, n);
    // An entry named *.jsonl that is a directory is left out.
    if (!isDir(full)) out.push_back(full);
  }
  return out;
}

// Accepts only a JSON number or a JSON string. A number goes through asInt64 and, when positive,
// is formatted in UTC with dashes; 0 or -5 give "". A string goes through DashedTimestamp. Invalid
// JSON or any other type gives "".
std::string dashedStatuslineTimestamp(std::string_view raw) {
  std::string_view t = common::TrimSpace(raw);
  if (t.empty()) return "";
  if (json::Validate(t) && json::TypeOf(t) == json::Type::Number) {
    // A JSON integer greater than zero: seconds since the epoch.
    auto v = json::Parse(t);
    if (!v) return "";
    auto n = v->asInt64();
    if (!n || *n <= 0) return "";
    return common::FormatUTC(*n, "%Y-%m-%dT%H-%M-%SZ");
  }
  if (json::Validate(t) && json::TypeOf(t) == json::Type::String) {
    auto s = json::DecodeString(t);
    if (!s) return "";
    return common::DashedTimestamp(*s);
  }
  return "";
}

// Scans lines in order and returns the first timestamp that dashedStatuslineTimestamp accepts.
// Blank and non-object lines are skipped, and a line whose timestamp is unusable does not end the
// search.
std::string StatuslineSessionStart(std::string_view bytes) {
  for (std::string_view line : common::SplitLines(bytes)) {
    if (common::TrimSpace(line).empty()) continue;
    auto members = json::ScanObject(line);
    if (!members) continue;
    if (const json::Member* m = json::FindMember(*members, "timestamp")) {
      std::string d = dashedStatuslineTimestamp(m->raw);
      if (!d.empty()) return d;
    }
  }
  return "";
}

}  // namespace wyrl::claude
