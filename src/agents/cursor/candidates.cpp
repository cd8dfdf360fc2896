#include "agents/cursor/candidates.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "agents/cursor/conversation.hpp"
#include "agents/cursor/db.hpp"
#include "agents/cursor/fsglob.hpp"
#include "agents/cursor/storedb.hpp"
#include "agents/cursor/transcripts.hpp"
#include "internal/common/datadir.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/dirfilter/dirfilter.hpp"
#include "internal/filestate/filestate.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/fd.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::cursor {
namespace {

constexpr std::string_view kMarkerExt = ".vscdb";

// One digest over (name, 0, value, 0) pairs, fed as they come.
class StateDigest {
 public:
  void add(std::string_view name, std::string_view value) {
    static constexpr char kZero = '\0';
    sha_.Update(name);
    sha_.Update(std::string_view(&kZero, 1));
    sha_.Update(value);
    sha_.Update(std::string_view(&kZero, 1));
    found_ = true;
  }
  bool found() const { return found_; }
  std::string hex() { return sha_.FinalHex(); }

 private:
  crypto::Sha256Stream sha_;
  bool found_ = false;
};

// "<path>:<mtime ms>:<size>", the key the upload trackers give a file.
Result<std::string> fileKey(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(common::ErrnoError("stat", path));
  const int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return path + ":" + std::to_string(ms) + ":" + std::to_string(static_cast<int64_t>(st.st_size));
}

// A symbolic link is never a candidate: it could lead anywhere on the disk.
bool nonEmptyRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The older transcript layout (a .json array and a .txt beside it directly
// under agent-transcripts/) is not read; said once per process.
void noteOlderTranscriptLayout(const std::string& path) {
  static std::atomic<bool> said{false};
  if (platform::BaseName(platform::DirName(path)) != "agent-transcripts") return;
  if (said.exchange(true)) return;
  logger::Debug("skipping Cursor transcripts in an unsupported layout", "dir",
                platform::DirName(path));
}

// The global-database part of the state key: a digest of the conversation's
// composer, bubble and checkpoint rows in key order; "nodb" without rows.
// The caller has checked that the conversation table exists.
Result<std::string> sidecarStateKeyFromDB(const DB& db, const std::string& id) {
  const std::string composerKey = "composerData:" + id;
  StateDigest digest;
  const RowFn feed = [&](const Row& row) -> Status {
    digest.add(row.bytes(0).value_or(""), row.bytes(1).value_or(""));
    return {};
  };
  const std::string queryContext = "querying sidecar rows for " + id;
  const std::string iterateContext = "iterating sidecar rows for " + id;
  // Three ranges of the key index, read in this order, are the rows in key
  // order: "bubbleId:" < "checkpointId:" < "composerData:".
  for (const std::string& prefix : {"bubbleId:" + id + ":", "checkpointId:" + id + ":"}) {
    if (Status st = eachKeyWithPrefix(db, prefix, feed, queryContext, iterateContext); !st)
      return fail(st.error());
  }
  Status st = db.each("SELECT key, value FROM cursorDiskKV WHERE key = ?", {composerKey}, feed,
                      queryContext, iterateContext);
  if (!st) return fail(st.error());
  return digest.found() ? digest.hex() : std::string(kNoStateKey);
}

// The agent-store part of the key from the store copies already found.
Result<std::string> storeDBStateKeyOf(const std::vector<std::string>& copies) {
  if (copies.empty()) return std::string(kNoStateKey);
  StateDigest digest;
  for (const auto& m : copies) {
    auto key = fileKey(m);
    if (!key) return failWrap("reading store.db state for " + m, key.error());
    digest.add(m, *key);
    // Writes to a store in write-ahead mode land in its -wal file until
    // the editor checkpoints: they change the conversation all the same.
    if (auto wal = fileKey(m + "-wal")) digest.add(m + "-wal", *wal);
  }
  return digest.hex();
}

// The key from its two parts ("nodb" parts are left out).
std::string combinedStateKey(const std::string& dbPart, const std::string& storePart) {
  StateDigest digest;
  if (dbPart != kNoStateKey) digest.add("state.vscdb", dbPart);
  if (storePart != kNoStateKey) digest.add("store.db", storePart);
  return digest.found() ? digest.hex() : std::string(kNoStateKey);
}

// The global database for the state keys, open in one read transaction;
// nullopt when no database is configured or the file does not exist (it
// holds no rows) or it has no conversation table.
struct KeyDB {
  DB db;
  std::optional<DB::ReadTransaction> tx;
};
Result<std::optional<KeyDB>> openKeyDB(const std::string& dbPath) {
  // A configured global database that does not exist holds no rows: its
  // part is "nodb", so the key stays the same from one sync to the next.
  if (common::TrimSpace(dbPath).empty() || !common::Exists(dbPath)) {
    return std::optional<KeyDB>();
  }
  auto db = openDB(dbPath);
  if (!db) return fail(db.error());
  auto hasTable = hasConversationTable(*db, dbPath);
  if (!hasTable) return fail(hasTable.error());
  if (!*hasTable) return std::optional<KeyDB>();
  std::optional<KeyDB> out(KeyDB{std::move(*db), std::nullopt});
  auto tx = out->db.beginRead();
  if (!tx) return fail(tx.error());
  out->tx.emplace(std::move(*tx));
  return out;
}

// A listed candidate: its conversation, status and (under an active filter)
// the workspace folder it was judged by.
types::Candidate listed(std::string path, std::string id, std::string workspace) {
  auto status = filestate::StatusOf(path);
  return {.Path = std::move(path),
          .SessionID = std::move(id),
          .CWD = std::move(workspace),
          .Status = std::move(status)};
}

void appendStoreDBCopies(const std::string& chatsDir, const dirfilter::Filter& filter,
                         std::set<std::string>& seen, std::vector<types::Candidate>& out) {
  if (common::TrimSpace(chatsDir).empty()) return;
  const auto matches = matchPaths(chatsDir, {kAnyName, kAnyName, "store.db"});
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& m : matches) groups[*storeDBConversationID(m)].push_back(m);
  std::set<std::string> visited;
  for (const auto& m : matches) {
    const std::string id = *storeDBConversationID(m);
    if (!visited.insert(id).second || seen.count(id) != 0) continue;
    std::optional<std::string> chosen;
    std::string chosenWorkspace;
    bool denied = false;
    for (const auto& copy : groups[id]) {
      std::string workspace;
      if (filter.Enabled()) {
        auto ws = storeDBWorkspacePath(copy);
        if (!ws) {
          logger::Debug("skipping raw Cursor store.db copy after workspace lookup failure", "file",
                        copy, "err", ws.error());
          continue;
        }
        if (!filter.Allows(*ws)) {
          denied = true;
          break;
        }
        workspace = std::move(*ws);
      }
      if (!chosen && nonEmptyRegularFile(copy)) {
        chosen = copy;
        chosenWorkspace = std::move(workspace);
      }
    }
    if (denied) {
      seen.insert(id);
    } else if (chosen) {
      seen.insert(id);
      out.push_back(listed(*chosen, id, std::move(chosenWorkspace)));
    }
  }
}

void appendVscdbOnly(const types::Config& cfg, const dirfilter::Filter& filter,
                     const std::set<std::string>& seen, std::vector<types::Candidate>& out) {
  if (common::TrimSpace(cfg.CursorDBPath).empty()) return;
  const WorkspaceMaps maps = BuildWorkspaceMaps(cfg.CursorConfigDir);
  auto convs = ListConversations(cfg.CursorDBPath);
  if (!convs) {
    logger::Debug("skipping vscdb-only Cursor listing", "db", cfg.CursorDBPath, "err",
                  convs.error());
    return;
  }
  const std::string dir = vscdbMarkerDir();
  for (const auto& c : *convs) {
    const std::string id(common::TrimSpace(c.ID));
    if (id.empty() || seen.count(id) != 0) continue;
    std::string workspace;
    if (filter.Enabled()) {
      auto it = maps.Paths.find(id);
      if (it == maps.Paths.end() || it->second.empty() || !filter.Allows(it->second)) continue;
      workspace = it->second;
    }
    auto marker = ensureVscdbMarker(dir, id, std::max<int64_t>({c.CreatedAt, c.LastUpdatedAt, 0}));
    if (!marker) {
      logger::Debug("skipping vscdb-only Cursor conversation (marker)", "id", id, "err",
                    marker.error());
      continue;
    }
    out.push_back(listed(std::move(*marker), id, std::move(workspace)));
  }
}

// The names the listing takes: an agent transcript below the projects
// directory, an agent-store copy <chats>/<workspace>/<conversation>/store.db.
bool transcriptNamed(std::string_view rel) {
  return looksLikeTranscriptFile("/" + std::string(rel));
}

bool storeCopyNamed(std::string_view rel) {
  const auto first = rel.find('/');
  if (first == std::string_view::npos) return false;
  const auto second = rel.find('/', first + 1);
  return second != std::string_view::npos && rel.substr(second + 1) == "store.db";
}

// Keeps a file a session-end hook found by its conversation id only when the
// checks on a given transcript_path take it too.
bool acceptForHook(const std::string& path, const types::Config& cfg) {
  switch (common::CheckAgentFile(path, HookFolders(cfg))) {
    case common::AgentFile::Taken:
      return true;
    case common::AgentFile::NotFound:
    case common::AgentFile::Outside:
      logger::Warn("skipping Cursor conversation file: link leads outside Cursor's directories",
                   "file", path);
      break;
    case common::AgentFile::NotRegular:
      logger::Warn("skipping Cursor conversation file: not a regular file", "file", path);
      break;
    case common::AgentFile::Misnamed:
      logger::Warn("skipping Cursor conversation file: link leads to a file not named as one",
                   "file", path);
      break;
  }
  return false;
}

}  // namespace

std::vector<common::AgentFolder> HookFolders(const types::Config& cfg) {
  std::vector<common::AgentFolder> out;
  if (!common::TrimSpace(cfg.CursorProjectsDir).empty())
    out.emplace_back(cfg.CursorProjectsDir, transcriptNamed);
  if (!common::TrimSpace(cfg.CursorChatsDir).empty())
    out.emplace_back(cfg.CursorChatsDir, storeCopyNamed);
  return out;
}

std::string vscdbMarkerDir() {
  return platform::JoinPath(common::MustWyrlhavenDir(), kVscdbOnlyDir);
}

std::optional<std::string> storeDBConversationID(std::string_view path) {
  if (platform::BaseName(path) != "store.db") return std::nullopt;
  return platform::BaseName(platform::DirName(path));
}

std::string ConversationIDOfFile(const std::string& path) {
  if (auto id = storeDBConversationID(path)) return *id;
  return platform::StripExt(platform::BaseName(path));
}

Result<std::string> ensureVscdbMarker(const std::string& markerDir, const std::string& id,
                                      int64_t lastUpdateMs) {
  // The id comes from a database key: it names a file in the marker
  // directory and nothing else.
  if (!plainPathElement(id))
    return fail("conversation id " + common::Quote(id) + " cannot name a marker file");
  if (auto r = common::MkdirAll(markerDir, 0755); !r) return fail(r.error());
  const std::string path = platform::JoinPath(markerDir, id + std::string(kMarkerExt));
  // The marker carries the conversation's last update as its modification
  // time, re-dated whenever the conversation moves on, so the install-time
  // boundary sorts an IDE chat the way it sorts a file that grows: a chat
  // continued after the install is a sync candidate like a transcript
  // written to after it.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(lastUpdateMs / 1000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(lastUpdateMs % 1000) * 1000000;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    const int64_t ms =
        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (lastUpdateMs > 0 && S_ISREG(st.st_mode) && ms != lastUpdateMs &&
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      logger::Debug("cannot re-date vscdb-only Cursor marker", "path", path, "err",
                    common::ErrnoError("utimensat", path));
    }
    return path;
  }
  if (errno != ENOENT) return path;
  auto fd = platform::Fd::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!fd) {
    if (::lstat(path.c_str(), &st) == 0) return path;  // another run made it meanwhile
    return fail(fd.error());
  }
  (void)::fchmod(fd->get(), 0644);
  if (lastUpdateMs > 0) (void)::futimens(fd->get(), times);
  if (auto r = fd->Close(); !r) return fail(r.error());
  return path;
}

Result<std::vector<std::string>> ListRawUploadFiles(const types::Config& cfg) {
  auto candidates = ListUploadCandidates(cfg);
  if (!candidates) return fail(candidates.error());
  return types::PathsOf(*candidates);
}

Result<std::vector<types::Candidate>> ListUploadCandidates(const types::Config& cfg) {
  const dirfilter::Filter filter =
      dirfilter::NewWithDeny(cfg.DirectoryAllowlist, cfg.DirectoryDenylist);
  std::set<std::string> seen;
  std::vector<types::Candidate> out;

  if (!common::TrimSpace(cfg.CursorProjectsDir).empty()) {
    std::vector<std::string> files;
    (void)common::WalkFiles(
        cfg.CursorProjectsDir,
        [](std::string_view name) {
          return name.ends_with(".jsonl") || name.ends_with(".json") || name.ends_with(".txt");
        },
        files);
    for (const auto& f : files) {
      if (!looksLikeTranscriptFile(f)) {
        if (!f.ends_with(".jsonl")) noteOlderTranscriptLayout(f);
        continue;
      }
      std::string id = ConversationIDOfFile(f);
      seen.insert(id);
      std::string workspace;
      if (filter.Enabled()) {
        auto ws = transcriptWorkspacePath(cfg.CursorProjectsDir, f);
        if (!ws) {
          logger::Debug("skipping raw Cursor upload candidate after workspace lookup failure",
                        "file", f, "err", ws.error());
          continue;
        }
        if (!filter.Allows(*ws)) continue;
        workspace = std::move(*ws);
      }
      if (nonEmptyRegularFile(f)) out.push_back(listed(f, std::move(id), std::move(workspace)));
    }
  }

  appendStoreDBCopies(cfg.CursorChatsDir, filter, seen, out);
  if (!common::TrimSpace(cfg.CursorChatsDir).empty()) {
    for (const auto& m : matchPaths(cfg.CursorChatsDir, {kAnyName, kAnyName, "store.db"})) {
      seen.insert(*storeDBConversationID(m));
    }
  }
  appendVscdbOnly(cfg, filter, seen, out);
  std::sort(out.begin(), out.end(),
            [](const types::Candidate& a, const types::Candidate& b) { return a.Path < b.Path; });
  return out;
}

std::string ResolveHookUploadPath(const std::string& transcriptPath,
                                  const std::string& conversationID, const types::Config& cfg) {
  if (!common::TrimSpace(transcriptPath).empty()) return transcriptPath;
  const std::string id(common::TrimSpace(conversationID));
  if (id.empty() || !plainPathElement(id)) return "";
  const std::string file = id + ".jsonl";
  for (const auto& [root, elements] :
       {std::pair{cfg.CursorProjectsDir,
                  std::vector<PathElement>{kAnyName, "agent-transcripts", kAnyName, file}},
        std::pair{cfg.CursorProjectsDir, std::vector<PathElement>{kAnyName, "agent-transcripts",
                                                                  kAnyName, "subagents", file}},
        std::pair{cfg.CursorChatsDir, std::vector<PathElement>{kAnyName, id, "store.db"}}}) {
    if (common::TrimSpace(root).empty()) continue;
    for (const auto& found : matchPaths(root, elements)) {
      if (acceptForHook(found, cfg)) return found;
    }
  }
  return "";
}

Result<std::string> CandidateWorkspacePath(const std::string& path, const types::Config& cfg) {
  if (storeDBConversationID(path)) return storeDBWorkspacePath(path);
  if (looksLikeTranscriptFile(path)) return transcriptWorkspacePath(cfg.CursorProjectsDir, path);
  const std::string id = ConversationIDOfFile(path);
  const WorkspaceMaps maps = BuildWorkspaceMaps(cfg.CursorConfigDir);
  auto it = maps.Paths.find(id);
  if (it == maps.Paths.end())
    return fail("no workspace folder lists Cursor conversation " + common::Quote(id));
  return it->second;
}

Result<std::string> storeDBStateKey(const std::string& chatsDir, const std::string& id) {
  if (common::TrimSpace(chatsDir).empty() || common::TrimSpace(id).empty() ||
      !plainPathElement(id)) {
    return std::string(kNoStateKey);
  }
  return storeDBStateKeyOf(matchPaths(chatsDir, {kAnyName, id, "store.db"}));
}

Result<std::string> SidecarStateKey(const std::string& dbPath, const std::string& chatsDir,
                                    const std::string& conversationID) {
  if (conversationID.empty()) return std::string(kNoStateKey);
  std::string dbPart(kNoStateKey);
  {
    auto db = openKeyDB(dbPath);
    if (!db) return fail(db.error());
    if (*db) {
      auto k1 = sidecarStateKeyFromDB((*db)->db, conversationID);
      if (!k1) return fail(k1.error());
      dbPart = std::move(*k1);
    }
  }
  auto k2 = storeDBStateKey(chatsDir, conversationID);
  if (!k2) return fail(k2.error());
  return combinedStateKey(dbPart, *k2);
}

std::map<std::string, Result<std::string>> SidecarStateKeys(
    const std::string& dbPath, const std::string& chatsDir,
    const std::vector<std::string>& conversationIDs) {
  std::map<std::string, Result<std::string>> out;
  for (const auto& id : conversationIDs) out.emplace(id, std::string(kNoStateKey));
  out.erase("");
  if (out.empty()) return out;
  auto db = openKeyDB(dbPath);
  if (!db) {
    for (auto& [id, key] : out) key = fail(db.error());
    return out;
  }
  // The agent-store copies of every conversation from one walk of the
  // chats directory, each conversation's copies in path order.
  std::map<std::string, std::vector<std::string>> copies;
  if (!common::TrimSpace(chatsDir).empty()) {
    for (auto& m : matchPaths(chatsDir, {kAnyName, kAnyName, "store.db"}))
      copies[*storeDBConversationID(m)].push_back(std::move(m));
  }
  // Ascending ids: each conversation's key ranges follow the previous ones
  // in the key index.
  for (auto& [id, key] : out) {
    std::string dbPart(kNoStateKey);
    if (*db) {
      auto k1 = sidecarStateKeyFromDB((*db)->db, id);
      if (!k1) {
        key = fail(k1.error());
        continue;
      }
      dbPart = std::move(*k1);
    }
    std::string storePart(kNoStateKey);
    if (!common::TrimSpace(id).empty() && plainPathElement(id)) {
      auto it = copies.find(id);
      auto k2 = storeDBStateKeyOf(it == copies.end() ? std::vector<std::string>{} : it->second);
      if (!k2) {
        key = fail(k2.error());
        continue;
      }
      storePart = std::move(*k2);
    }
    key = combinedStateKey(dbPart, storePart);
  }
  return out;
}

}  // namespace wyrl::cursor
