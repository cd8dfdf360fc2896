#include "internal/state/state.hpp"

#include "internal/common/fileutil.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/json/decode.hpp"
#include "internal/json/json.hpp"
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
  json::RecordDecoder d(*doc, "State");
  d.field("installed_at", s.InstalledAt)
      .field("update_checked_at", s.UpdateCheckedAt)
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
  json::Value v = json::Value::OrderedObject();
  if (s.InstalledAt != 0) v.set("installed_at", json::Value::Int(s.InstalledAt));
  if (s.UpdateCheckedAt != 0) v.set("update_checked_at", json::Value::Int(s.UpdateCheckedAt));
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
    if (is(text.error(), common::kFileNotFound)) return State{};
    return fail(text.error());
  }
  auto s = Decode(*text);
  if (!s) return failWrap("parsing " + *path, s.error());
  return s;
}

Status Save(const State& s) {
  auto dir = settings::ConfigDir();
  if (!dir) return fail(dir.error());
  if (auto r = common::MkdirAll(*dir, 0700); !r) return r;
  return common::WriteFileAtomic(platform::JoinPath(*dir, "state.json"), Encode(s), 0600);
}

Status SetUpdateCheckedAt(int64_t unixSeconds) {
  auto s = Load();
  if (!s) return fail(s.error());
  s->UpdateCheckedAt = unixSeconds;
  return Save(*s);
}

Status SetStatsMode(bool stats) {
  auto s = Load();
  if (!s) return fail(s.error());
  if (s->StatsMode == stats) return {};  // every sync refreshes it: don't rewrite the same value
  s->StatsMode = stats;
  return Save(*s);
}

std::pair<bool, bool> StatsModeCached() {
  auto s = Load();
  if (!s || !s->StatsMode.has_value()) return {false, false};
  return {*s->StatsMode, true};
}

std::string ProjectHashSalt() {
  auto s = Load();
  if (!s) return "";
  if (!s->ProjectHashSalt.empty()) return s->ProjectHashSalt;
  auto random = crypto::RandomBytes(16);
  if (!random) return "";
  const std::string salt = crypto::Hex(*random);
  s->ProjectHashSalt = salt;
  if (!Save(*s)) return "";
  return salt;
}

Status EnsureInstalledAt() {
  auto s = Load();
  if (!s) return fail(s.error());
  if (s->InstalledAt != 0) return {};
  s->InstalledAt = common::NowUnix();
  return Save(*s);
}

}  // namespace wyrl::state
