#include "internal/filestate/filestate.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "internal/common/datadir.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/json/json.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/platform.hpp"
#include "internal/state/state.hpp"
#include "providers/claude/session_files.hpp"

namespace wyrl::filestate {
namespace {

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
    out.push_back(item.str());
  }
  return out;
}

void writeStringList(const std::string& path, const char* member, const std::vector<std::string>& items) {
  json::Value list = json::Value::Array();
  for (const auto& s : items) list.push_back(json::Value::String(s));
  json::Value doc = json::Value::OrderedObject();
  doc.set(member, std::move(list));
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos) {
    if (!common::MkdirAll(path.substr(0, slash), 0700)) return;
  }
  (void)common::WriteFileAtomic(path, json::Encode(doc, {.indent = "  "}), 0644);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<std::string> FileStateKey(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(common::ErrnoError("stat", path));
  int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return path + ":" + std::to_string(ms) + ":" + std::to_string(static_cast<int64_t>(st.st_size));
}

std::optional<std::string> keyPath(std::string_view key) {
  auto last = key.rfind(':');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  auto prev = key.rfind(':', last - 1);
  if (prev == std::string_view::npos || prev == 0) return std::nullopt;
  return std::string(key.substr(0, prev));
}

Result<std::string> Tracker::key(const std::string& path) const {
  return keyFunc_ ? keyFunc_(path) : FileStateKey(path);
}

std::vector<std::string> Tracker::Keys() const { return readStringList(stateFile_, "processed"); }

std::pair<std::vector<std::string>, int> Tracker::FilterUnprocessed(
    const std::vector<std::string>& files) const {
  auto keys = Keys();
  std::unordered_set<std::string> known(keys.begin(), keys.end());
  std::vector<std::string> pending;
  for (const auto& f : files) {
    auto k = key(f);
    if (!k || known.count(*k) == 0) pending.push_back(f);
  }
  return {pending, static_cast<int>(files.size() - pending.size())};
}

void Tracker::markBatch(const std::vector<std::string>& files, int64_t maxEntries) const {
  const auto existing = Keys();
  std::vector<std::string> fresh;
  std::unordered_set<std::string> remarked;
  for (const auto& f : files) {
    if (remarked.count(f) != 0) continue;
    auto k = key(f);
    if (!k) continue;
    remarked.insert(f);
    fresh.push_back(*k);
  }
  std::unordered_map<std::string, size_t> lastIndex;
  std::vector<std::optional<std::string>> paths;
  paths.reserve(existing.size());
  for (size_t i = 0; i < existing.size(); ++i) {
    paths.push_back(keyPath(existing[i]));
    if (paths.back()) lastIndex[*paths.back()] = i;
  }
  std::vector<std::string> result;
  std::unordered_map<std::string, bool> existsCache;
  for (size_t i = 0; i < existing.size(); ++i) {
    const auto& p = paths[i];
    if (!p) {
      // Keys without a path part (content digests) cannot be checked
      // against the disk; they stay until the cap pushes them out.
      result.push_back(existing[i]);
      continue;
    }
    if (lastIndex[*p] != i || remarked.count(*p) != 0) continue;
    auto it = existsCache.find(*p);
    bool present = it != existsCache.end() ? it->second : (existsCache[*p] = exists(*p));
    if (present) result.push_back(existing[i]);
  }
  result.insert(result.end(), fresh.begin(), fresh.end());
  if (maxEntries > 0 && result.size() > static_cast<size_t>(maxEntries)) {
    result.erase(result.begin(), result.end() - maxEntries);
  }
  writeStringList(stateFile_, "processed", result);
}

std::set<std::string> HashSet::Load() const {
  auto list = readStringList(stateFile_, "shipped");
  return std::set<std::string>(list.begin(), list.end());
}

void HashSet::Add(const std::vector<std::string>& hashes) const {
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
  if (boundary == 0) return files;
  std::vector<std::string> out;
  for (const auto& f : files) {
    struct stat st;
    if (::stat(f.c_str(), &st) != 0) {
      logger::Warn("skipping raw file (stat failed)", "file", f, "err", common::ErrnoError("stat", f));
      continue;
    }
    if ((static_cast<int64_t>(st.st_mtim.tv_sec) < boundary) == before) out.push_back(f);
  }
  return out;
}

std::string rawUploadStagingDir(const std::string& provider) {
  return platform::JoinPath(platform::JoinPath(common::MustWyrlhavenDir(), "uploads-raw"), provider);
}

Tracker syncStateTracker(const std::string& provider) {
  return Tracker(platform::JoinPath(common::MustWyrlhavenDir(), "." + provider + "-raw-upload-state.json"));
}

Tracker statuslineStateTracker() {
  return Tracker(platform::JoinPath(common::MustWyrlhavenDir(), ".claude-statusline-raw-upload-state.json"));
}

HashSet agentKvStateTracker() {
  return HashSet(platform::JoinPath(common::MustWyrlhavenDir(), ".cursor-agentkv-upload-state.json"));
}

Result<std::vector<std::string>> listProviderRawFiles(const std::string& provider,
                                                      const types::Config& cfg) {
  if (provider == "claude") return claude::ListRawUploadFiles(cfg);
  if (provider == "codex" || provider == "cursor") {
    return fail("listing " + provider + " sessions is not implemented yet in this build");
  }
  return fail("unsupported provider " + common::Quote(provider));
}

}  // namespace wyrl::filestate
