#include "internal/state/state.hpp"

#include <openssl/rand.h>

#include "internal/common/fileutil.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/json/json.hpp"
#include "internal/platform/platform.hpp"
#include "internal/settings/settings.hpp"

namespace wyrl::state {
namespace {

Error fieldError(std::string_view field, const Error& e) {
  return Error("decoding state field \"" + std::string(field) + "\": " + e.message(), e);
}

Result<ProviderState> decodeProvider(const json::Value& v) {
  ProviderState p;
  if (v.isNull()) return p;
  if (!v.isObject()) {
    return fail("json: cannot unmarshal " + std::string(json::TypeName(v.type())) +
                " into Go value of type state.ProviderState");
  }
  if (const auto* at = v.find("last_synced_at")) {
    auto n = at->asInt64();
    if (!n) return fail(fieldError("last_synced_at", n.error()));
    p.LastSyncedAt = *n;
  }
  if (const auto* byDir = v.find("last_synced_at_by_dir"); byDir != nullptr && !byDir->isNull()) {
    if (!byDir->isObject()) return fail("json: cannot unmarshal into last_synced_at_by_dir");
    for (const auto& e : byDir->entries()) {
      auto n = e.value.asInt64();
      if (!n) return fail(fieldError("last_synced_at_by_dir", n.error()));
      p.LastSyncedAtByDir[e.key] = *n;
    }
  }
  return p;
}

}  // namespace

Result<std::string> Path() {
  auto dir = settings::ConfigDir();
  if (!dir) return fail(dir.error());
  return platform::JoinPath(*dir, "state.json");
}

Result<State> Decode(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return fail(doc.error());
  State s;
  if (doc->isNull()) return s;
  if (!doc->isObject()) {
    return fail("json: cannot unmarshal " + std::string(json::TypeName(doc->type())) +
                " into Go value of type state.State");
  }
  auto readInt = [&](const char* key, int64_t& out) -> Status {
    if (const auto* v = doc->find(key)) {
      auto n = v->asInt64();
      if (!n) return fail(fieldError(key, n.error()));
      out = *n;
    }
    return {};
  };
  if (auto r = readInt("installed_at", s.InstalledAt); !r) return fail(r.error());
  if (auto r = readInt("update_checked_at", s.UpdateCheckedAt); !r) return fail(r.error());
  if (const auto* v = doc->find("ingest_mode"); v != nullptr && !v->isNull()) {
    auto b = v->asBool();
    if (!b) return fail(fieldError("ingest_mode", b.error()));
    s.StatsMode = *b;
  }
  if (const auto* v = doc->find("project_hash_salt")) {
    auto str = v->asString();
    if (!str) return fail(fieldError("project_hash_salt", str.error()));
    s.ProjectHashSalt = *str;
  }
  if (const auto* v = doc->find("providers"); v != nullptr && !v->isNull()) {
    if (!v->isObject()) return fail(fieldError("providers", Error("json: cannot unmarshal " + std::string(json::TypeName(v->type())) + " into Go value of type map[string]state.ProviderState")));
    for (const auto& e : v->entries()) {
      auto p = decodeProvider(e.value);
      if (!p) return fail(p.error());
      s.Providers[e.key] = std::move(*p);
    }
  }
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
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof buf) != 1) return "";
  static const char* hex = "0123456789abcdef";
  std::string salt;
  for (unsigned char b : buf) {
    salt += hex[b >> 4];
    salt += hex[b & 0xF];
  }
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
