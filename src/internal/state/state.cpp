/*
 * Reads and writes state.json in the configuration directory. Decode and Encode convert between
 * the JSON text and State; Encode leaves zero fields out, so they decode back as defaults. Every
 * setter goes through update, which takes an exclusive lock on state.json.lock, loads the file
 * again, applies one change and saves only when the change reports one. Getters that may create a
 * value first read without the lock and then check again under it. That way the common case takes
 * no lock, and a value another process stored first is the one kept.
 */
#include "internal/state/state.hpp"

#include <fcntl.h>

#include "internal/common/fileutil.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/json/decode.hpp"
#include "internal/json/json.hpp"
#include "internal/platform/fd.hpp"
#include "internal/platform/platform.hpp"
#include "internal/settings/settings.hpp"

namespace wyrl::state {

Result<std::string> Path() {
  auto dir = settings::ConfigDir();
  if (!dir) return fail(dir.error());
  return platform::JoinPath(*dir, "state.json");
}

Result<State> Decode(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return fail(doc.error());
  State s;
  std::map<std::string, json::Value> providers;
  // Providers are first taken as raw JSON values, then each is decoded on its own in the loop
  // below; a provider's error is returned before the top-level decoder's status is checked.
  json::RecordDecoder d(*doc, "State");
  d.field("installed_at", s.InstalledAt)
      .field("update_checked_at", s.UpdateCheckedAt)
      .field("latest_version", s.LatestVersion)
      .field("latest_checked_at", s.LatestCheckedAt)
      .field("providers", providers)
      .field("ingest_mode", s.StatsMode)
      .field("project_hash_salt", s.ProjectHashSalt);
  for (const auto& [name, value] : providers) {
    ProviderState p;
    json::RecordDecoder pd(value, "ProviderState");
    pd.field("last_synced_at", p.LastSyncedAt).field("last_synced_at_by_dir", p.LastSyncedAtByDir);
    if (auto st = pd.status(); !st) return fail(st.error());
    s.Providers[name] = std::move(p);
  }
  if (auto st = d.status(); !st) return fail(st.error());
  return s;
}

std::string Encode(const State& s) {
  // Zero numbers, empty strings and empty maps add no member, and StatsMode is written only when
  // set, so a default State encodes with no members at all.
  json::Value v = json::Value::OrderedObject();
  if (s.InstalledAt != 0) v.set("installed_at", json::Value::Int(s.InstalledAt));
  if (s.UpdateCheckedAt != 0) v.set("update_checked_at", json::Value::Int(s.UpdateCheckedAt));
  if (!s.LatestVersion.empty()) v.set("latest_version", json::Value::String(s.LatestVersion));
  if (s.LatestCheckedAt != 0) v.set("latest_checked_at", json::Value::Int(s.LatestCheckedAt));
  if (!s.Providers.empty()) {
    json::Value providers = json::Value::Object();
    for (const auto& [name, p] : s.Providers) {
      json::Value pv = json::Value::OrderedObject();
      if (p.LastSyncedAt != 0) pv.set("last_synced_at", json::Value::Int(p.LastSyncedAt));
      if (!p.LastSyncedAtByDir.empty()) {
        json::Value byDir = json::Value::Object();
        for (const auto& [dir, at] : p.LastSyncedAtByDir) byDir.set(dir, json::Value::Int(at));
        pv.set("last_synced_at_by_dir", std::move(byDir));
      }
      providers.set(name, std::move(pv));
    }
    v.set("providers", std::move(providers));
  }
  if (s.StatsMode.has_value()) v.set("ingest_mode", json::Value::Bool(*s.StatsMode));
  if (!s.ProjectHashSalt.empty()) v.set("project_hash_salt", json::Value::String(s.ProjectHashSalt));
  return json::Encode(v, {.indent = "  "});
}

Result<State> Load() {
  auto path = Path();
  if (!path) return fail(path.error());
  auto text = common::ReadFile(*path);
  if (!text) {
    // A missing file is no error: the first run starts from the zero State.
    if (is(text.error(), common::kFileNotFound)) return State{};
    return fail(text.error());
  }
  auto s = Decode(*text);
  // The path goes into the message so a corrupt file can be found from it.
  if (!s) return failWrap("parsing " + *path, s.error());
  return s;
}

Status Save(const State& s) {
  auto dir = settings::ConfigDir();
  if (!dir) return fail(dir.error());
  if (auto r = common::MkdirAll(*dir, 0700); !r) return r;
  // Save joins the path itself instead of calling Path, because it also needs the directory to
  // create it (owner-only, 0700) before writing the 0600 file.
  return common::WriteFileAtomic(platform::JoinPath(*dir, "state.json"), Encode(s), 0600);
}

namespace {

// Every change of state.json is a load, a change and a save; the lock file
// beside it makes that one step for concurrent processes (hooks, syncs and
// their detached children), so none loses another's change. Above all the
// salt: two processes must never make two of them.
Result<platform::Fd> lockState() {
  auto dir = settings::ConfigDir();
  if (!dir) return fail(dir.error());
  if (auto r = common::MkdirAll(*dir, 0700); !r) return fail(r.error());
  auto fd = platform::Fd::Open(platform::JoinPath(*dir, "state.json.lock"),
                               O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (!fd) return failWrap("opening state lock", fd.error());
  if (auto r = platform::LockExclusive(*fd); !r) return failWrap("locking state", r.error());
  // The lock belongs to the returned descriptor; update holds it in `lock` until update returns,
  // so the load and the save below happen under it.
  return fd;
}

// Loads, changes and saves under the lock; `change` returns false when
// there is nothing to save.
template <typename F>
Status update(F change) {
  auto lock = lockState();
  if (!lock) return fail(lock.error());
  // Loading only after the lock is taken means this process sees any save another process made
  // while it waited.
  auto s = Load();
  if (!s) return fail(s.error());
  // A change that returns false skips the write and leaves the file as it was.
  if (!change(*s)) return {};
  return Save(*s);
}

}  // namespace

Status SetUpdateCheckedAt(int64_t unixSeconds) {
  return update([&](State& s) {
    s.UpdateCheckedAt = unixSeconds;
    return true;
  });
}

Status SetLatestRelease(const std::string& version, int64_t unixSeconds) {
  return update([&](State& s) {
    s.LatestVersion = version;
    s.LatestCheckedAt = unixSeconds;
    return true;
  });
}

Status SetStatsMode(bool stats) {
  // The unlocked read spares the lock in the common case; the lambda checks again under the lock
  // because another process may have stored the same mode in between.
  if (auto s = Load(); s && s->StatsMode == stats)
    return {};  // every sync refreshes it: no rewrite
  return update([&](State& s) {
    if (s.StatsMode == stats) return false;
    s.StatsMode = stats;
    return true;
  });
}

std::pair<bool, bool> StatsModeCached() {
  auto s = Load();
  // A load error and an unrecorded mode both give {false, false}; only the second element tells
  // these apart from a recorded false.
  if (!s || !s->StatsMode.has_value()) return {false, false};
  return {*s->StatsMode, true};
}

std::string ProjectHashSalt() {
  // Read without the lock first: this file sets the salt only while it is empty, so a stored salt
  // can be returned as is.
  if (auto s = Load(); !s) {
    return "";
  } else if (!s->ProjectHashSalt.empty()) {
    return s->ProjectHashSalt;
  }
  std::string salt;
  auto r = update([&](State& s) {
    if (!s.ProjectHashSalt.empty()) {  // another process made it first
      salt = s.ProjectHashSalt;
      return false;
    }
    auto random = crypto::RandomBytes(16);
    // With no random bytes nothing is saved, `salt` stays empty and update still succeeds, so ""
    // is returned.
    if (!random) return false;
    s.ProjectHashSalt = crypto::Hex(*random);
    salt = s.ProjectHashSalt;
    return true;
  });
  return r ? salt : "";
}

Status EnsureInstalledAt() {
  // Unlike ProjectHashSalt, a load error is returned to the caller instead of becoming a default.
  if (auto s = Load(); !s) {
    return fail(s.error());
  } else if (s->InstalledAt != 0) {
    return {};
  }
  return update([](State& s) {
    if (s.InstalledAt != 0) return false;
    // Checking again under the lock keeps the first recorded time when two processes start at
    // once.
    s.InstalledAt = common::NowUnix();
    return true;
  });
}

}  // namespace wyrl::state
