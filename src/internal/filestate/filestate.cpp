/*
 * Remembers which files were already processed by storing keys of the form "path:mtimeMs:size" in
 * a JSON state file under "processed". A file changed on disk gets a new key, so it counts as
 * unprocessed again. FilterUnprocessedKeyed keys the candidates that lack a key and drops those
 * whose key is already stored. markBatch and markKeys merge new keys in: they keep one key per
 * path, forget keys of files that no longer exist and trim only pathless keys when over the cap.
 * HashSet keeps a sorted set of strings under "shipped" in the same way. Every read and write goes
 * to disk, so each mark reads the whole list and rewrites it.
 */
#include "internal/filestate/filestate.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "internal/common/datadir.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/json/json.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/platform.hpp"
#include "internal/state/state.hpp"

namespace wyrl::filestate {
namespace {

// A key is stored as JSON text, which holds only valid UTF-8: the encoder
// would turn the bytes of a file name that is not valid UTF-8 into U+FFFD,
// and the stored key would then never match the file again. Such a key is
// stored as a NUL (which no path holds) followed by the key with '%' and
// every byte above 0x7F written as %XX; everything else is stored as is, so
// older state files read the same.
bool roundTrips(const std::string& s) {
  // Pure ASCII always survives JSON encoding, so the parse round trip is skipped for it.
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return true;
  }
  // Checks the key by quoting it and parsing it back, so the test follows whatever the JSON
  // encoder really does to the bytes.
  auto back = json::Parse(json::Quote(s));
  return back && back->isString() && back->str() == s;
}

std::string storedForm(const std::string& key) {
  if (roundTrips(key)) return key;
  // The leading NUL marks the escaped form; fromStored decodes only texts that start with it.
  std::string out(1, '\0');
  for (unsigned char c : key) {
    // '%' is escaped as well, so a literal percent sign cannot be read back as the start of an
    // escape: "a%" plus byte 0xE9 becomes NUL "a%25%E9".
    if (c == '%' || c >= 0x80) {
      out += '%';
      crypto::AppendHex(out, c, crypto::HexCase::Upper);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The key a stored text stands for; a malformed escape is kept as written
// (it matches nothing and is replaced at the next mark of its file).
std::string fromStored(const std::string& stored) {
  // A text without the NUL marker is a key stored verbatim.
  if (stored.empty() || stored[0] != '\0') return stored;
  std::string out;
  for (size_t i = 1; i < stored.size(); ++i) {
    // Both hex digits must be present, so a "%" within the last two characters is copied as
    // written.
    if (stored[i] == '%' && i + 2 < stored.size() && hexValue(stored[i + 1]) >= 0 &&
        hexValue(stored[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(stored[i + 1]) * 16 + hexValue(stored[i + 2]));
      i += 2;
    } else {
      out += stored[i];
    }
  }
  return out;
}

// A missing file, JSON that does not parse, a missing member or a single non-string item all give
// an empty list, which means nothing is remembered.
std::vector<std::string> readStringList(const std::string& path, const char* member) {
  auto text = common::ReadFile(path);
  if (!text) return {};
  auto doc = json::Parse(*text);
  if (!doc || !doc->isObject()) return {};
  const json::Value* list = doc->find(member);
  if (list == nullptr || !list->isArray()) return {};
  std::vector<std::string> out;
  for (const auto& item : list->items()) {
    if (!item.isString()) return {};
    out.push_back(fromStored(item.str()));
  }
  return out;
}

// Writes as an ordered object with two-space indent; an error creating the directory or writing
// the file is dropped, so a failed write leaves the previous state in place.
void writeStringList(const std::string& path, const char* member,
                     const std::vector<std::string>& items) {
  json::Value list = json::Value::Array();
  for (const auto& s : items) list.push_back(json::Value::String(storedForm(s)));
  json::Value doc = json::Value::OrderedObject();
  doc.set(member, std::move(list));
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos) {
    // The parent directory is created owner-only (0700), while the file itself is written 0644.
    if (!common::MkdirAll(path.substr(0, slash), 0700)) return;
  }
  (void)common::WriteFileAtomic(path, json::Encode(doc, {.indent = "  "}), 0644);
}

bool exists(const std::string& path) {
  struct stat st;
  return common::StatRemembered(path, st);
}

}  // namespace

// With mtime 5 s and 250,000,000 ns and size 42, the key is "/a/s.jsonl:5250:42".
std::string FileStateKeyOf(const std::string& path, int64_t mtimeMs, int64_t size) {
  return path + ":" + std::to_string(mtimeMs) + ":" + std::to_string(size);
}

std::string FileStateKeyOf(const std::string& path, const struct stat& st) {
  return FileStateKeyOf(path, StatusOf(st));
}

std::string FileStateKeyOf(const std::string& path, const types::FileStatus& st) {
  // Milliseconds are truncated: 999,999 ns adds nothing.
  return FileStateKeyOf(path, st.MtimeSec * 1000 + st.MtimeNsec / 1000000, st.Size);
}

Result<std::string> FileStateKeyOf(const types::Candidate& c) {
  // A candidate that already carries its status is keyed without another stat.
  if (c.Status) return FileStateKeyOf(c.Path, *c.Status);
  return FileStateKey(c.Path);
}

types::FileStatus StatusOf(const struct stat& st) {
  return {static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
          static_cast<int64_t>(st.st_size)};
}

std::optional<types::FileStatus> StatusOf(const std::string& path) {
  struct stat st;
  if (!common::StatRemembered(path, st)) return std::nullopt;
  return StatusOf(st);
}

Result<std::string> FileStateKey(const std::string& path) {
  struct stat st;
  if (!common::StatRemembered(path, st)) return fail(common::ErrnoError("stat", path));
  return FileStateKeyOf(path, st);
}

Result<std::string> FileStateKeyFd(const std::string& path, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(common::ErrnoError("fstat", path));
  return FileStateKeyOf(path, st);
}

// The path is everything before the second-to-last colon, so a path holding colons works:
// "/a:b:5250:42" gives "/a:b". A key with fewer than two colons, such as a hex content digest, has
// no path. The last == 0 check keeps last - 1 from wrapping.
std::optional<std::string> keyPath(std::string_view key) {
  auto last = key.rfind(':');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  auto prev = key.rfind(':', last - 1);
  if (prev == std::string_view::npos || prev == 0) return std::nullopt;
  return std::string(key.substr(0, prev));
}

Result<std::string> Tracker::key(const types::Candidate& c) const {
  // A keyFunc_ replaces path keys by its own key for the path, and a pathless result from it is
  // handled as such by markKeys.
  return keyFunc_ ? keyFunc_(c.Path) : FileStateKeyOf(c);
}

std::vector<Result<std::string>> Tracker::keysOf(const std::vector<types::Candidate>& files) const {
  // The batch function must return one result per file in the same order, because
  // FilterUnprocessedKeyed maps results back by index.
  if (batchKeyFunc_) return batchKeyFunc_(files);
  std::vector<Result<std::string>> out;
  out.reserve(files.size());
  for (const auto& c : files) out.push_back(key(c));
  return out;
}

std::vector<std::string> Tracker::Keys() const { return readStringList(stateFile_, "processed"); }

std::pair<std::vector<std::string>, int> Tracker::FilterUnprocessed(
    const std::vector<std::string>& files) const {
  auto p = FilterUnprocessedKeyed(types::CandidatesOf(files));
  return {types::PathsOf(p.Files), p.Skipped};
}

Tracker::Pending Tracker::FilterUnprocessedKeyed(std::vector<types::Candidate> files) const {
  auto keys = Keys();
  std::unordered_set<std::string> known(keys.begin(), keys.end());
  // Only the candidates that carry no key yet are keyed, together.
  std::vector<types::Candidate> unkeyed;
  std::vector<size_t> at;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].Key.empty()) continue;
    unkeyed.push_back(files[i]);
    at.push_back(i);
  }
  if (!unkeyed.empty()) {
    // Keying the unkeyed candidates in one call lets a batch key function work on them together.
    auto fresh = keysOf(unkeyed);
    for (size_t j = 0; j < at.size(); ++j) {
      // A candidate whose keying failed keeps an empty key and is therefore returned as
      // unprocessed, not skipped.
      if (fresh[j]) files[at[j]].Key = std::move(*fresh[j]);
    }
  }
  Pending out;
  const size_t total = files.size();
  for (auto& c : files) {
    if (!c.Key.empty() && known.count(c.Key) != 0) continue;
    out.Files.push_back(std::move(c));
  }
  // Skipped counts only the candidates dropped as already known.
  out.Skipped = static_cast<int>(total - out.Files.size());
  return out;
}

void Tracker::markBatch(const std::vector<std::string>& files, int64_t maxEntries) const {
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (const auto& f : files) {
    // Duplicates are removed before keying so each path is stat'ed or hashed once.
    if (seen.insert(f).second) unique.push_back(f);
  }
  std::vector<std::string> taken;
  for (auto& k : keysOf(types::CandidatesOf(unique))) {
    // Files that cannot be keyed are left unmarked, without an error.
    if (k) taken.push_back(std::move(*k));
  }
  markKeys(taken, maxEntries);
}

void Tracker::markKeys(const std::vector<std::string>& keys, int64_t maxEntries) const {
  const auto existing = Keys();
  // New keys: one per path (the first given wins), one per pathless key.
  std::vector<std::string> fresh;
  std::unordered_set<std::string> remarked, freshPathless;
  for (const auto& k : keys) {
    auto p = keyPath(k);
    if (p) {
      // Within one batch the first key given for a path wins, and later keys for that path are
      // ignored.
      if (!remarked.insert(*p).second) continue;
    } else if (!freshPathless.insert(k).second) {
      continue;
    }
    fresh.push_back(k);
  }
  std::unordered_map<std::string, size_t> lastIndex;
  std::vector<std::optional<std::string>> paths;
  paths.reserve(existing.size());
  for (size_t i = 0; i < existing.size(); ++i) {
    paths.push_back(keyPath(existing[i]));
    // Records the last stored key of each path; earlier duplicates are dropped below.
    if (paths.back()) lastIndex[*paths.back()] = i;
  }
  struct Entry {
    std::string key;
    bool pathless;
  };
  std::vector<Entry> result;
  size_t pathless = 0;
  std::unordered_map<std::string, bool> existsCache;
  for (size_t i = 0; i < existing.size(); ++i) {
    const auto& p = paths[i];
    if (!p) {
      // Keys without a path part (content digests) cannot be checked
      // against the disk; they stay until the cap pushes them out.
      if (freshPathless.count(existing[i]) != 0) continue;
      result.push_back({existing[i], true});
      ++pathless;
      continue;
    }
    // A path marked in this batch drops its stored key, since the fresh key replaces it.
    if (lastIndex[*p] != i || remarked.count(*p) != 0) continue;
    auto it = existsCache.find(*p);
    bool present = it != existsCache.end() ? it->second : (existsCache[*p] = exists(*p));
    // Keys of files that no longer exist are forgotten here.
    if (present) result.push_back({existing[i], false});
  }
  for (auto& k : fresh) {
    // Fresh keys go last, so the list stays ordered from oldest to newest.
    bool noPath = !keyPath(k);
    pathless += noPath ? 1 : 0;
    result.push_back({std::move(k), noPath});
  }
  // Over the cap only keys without a path part are dropped, oldest first:
  // keys of deleted files are already gone, and forgetting a file that is
  // still there would upload it again at every run.
  size_t excess = 0;
  // With maxEntries 3 and 5 entries of which 2 are pathless, excess is min(2, 2) = 2 and 3 keys
  // remain. With only 1 pathless key, excess is 1 and 4 keys remain, above the cap. A maxEntries
  // of zero or less means no cap.
  if (maxEntries > 0 && result.size() > static_cast<size_t>(maxEntries)) {
    excess = std::min(result.size() - static_cast<size_t>(maxEntries), pathless);
  }
  std::vector<std::string> out;
  out.reserve(result.size() - excess);
  for (auto& e : result) {
    // Skips the earliest pathless entries, which are the oldest.
    if (e.pathless && excess > 0) {
      --excess;
      continue;
    }
    out.push_back(std::move(e.key));
  }
  writeStringList(stateFile_, "processed", out);
}

// The std::set removes duplicates and sorts the strings, so the file is written in sorted order.
std::set<std::string> HashSet::Load() const {
  auto list = readStringList(stateFile_, "shipped");
  return std::set<std::string>(list.begin(), list.end());
}

void HashSet::Add(const std::vector<std::string>& hashes) const {
  // An empty call skips the read and rewrite of the file.
  if (hashes.empty()) return;
  auto set = Load();
  set.insert(hashes.begin(), hashes.end());
  writeStringList(stateFile_, "shipped", std::vector<std::string>(set.begin(), set.end()));
}

Result<int64_t> installedAtUnix() {
  auto s = state::Load();
  if (!s) return failWrap("loading state", s.error());
  return s->InstalledAt;
}

std::vector<std::string> filterByModTime(const std::vector<std::string>& files, int64_t boundary,
                                         bool before) {
  // A boundary of 0 turns the time filter off and returns the files unchanged.
  if (boundary == 0) return files;
  return types::PathsOf(filterByModTime(types::CandidatesOf(files), boundary, before));
}

std::vector<types::Candidate> filterByModTime(std::vector<types::Candidate> files, int64_t boundary,
                                              bool before) {
  if (boundary == 0) return files;
  std::vector<types::Candidate> out;
  for (auto& c : files) {
    int64_t mtime = 0;
    if (c.Status) {
      mtime = c.Status->MtimeSec;
    } else {
      struct stat st;
      // A file that cannot be stat'ed is left out of both sides of the split.
      if (!common::StatRemembered(c.Path, st)) {
        logger::Warn("skipping raw file (stat failed)", "file", c.Path, "err",
                     common::ErrnoError("stat", c.Path));
        continue;
      }
      mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    }
    // Compared in whole seconds: before = true keeps files older than the boundary, false keeps
    // those at or after it.
    if ((mtime < boundary) == before) out.push_back(std::move(c));
  }
  return out;
}

std::string rawUploadStagingDir(const std::string& provider) {
  return platform::JoinPath(platform::JoinPath(common::MustWyrlhavenDir(), kStagingDirName),
                            provider);
}

std::string syncStateFileName(const std::string& provider) {
  // A provider "x" gives ".x-raw-upload-state.json", a dot-file in the data directory.
  return "." + provider + "-raw-upload-state.json";
}

Tracker syncStateTracker(const std::string& provider) {
  return Tracker(platform::JoinPath(common::MustWyrlhavenDir(), syncStateFileName(provider)));
}

}  // namespace wyrl::filestate
