#include "internal/pipeline/service.hpp"

#include "internal/auth/auth.hpp"
#include "internal/common/buildinfo.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/json/json.hpp"
#include "internal/settings/settings.hpp"
#include "internal/state/state.hpp"

namespace wyrl::pipeline {

std::string trimTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Result<std::string> resolveDashboardAPIURL() {
  auto s = settings::Load();
  if (!s) return failWrap("loading settings", s.error());
  std::string url = buildinfo::APIURLOverride().empty() ? s->API.URL : buildinfo::APIURLOverride();
  if (url.empty()) return fail("no API URL configured; run wyrl auth or set api.url in settings.toml");
  return url;
}

namespace {

Result<bool> doStatsModeRequest(const httpclient::Request& req) {
  httpclient::Client client({.Timeout = std::chrono::seconds(10)});
  auto resp = client.Do(req);
  if (!resp) return failWrap("contacting API", resp.error());
  if (resp->Status != 200) return fail("stats-mode endpoint returned " + std::to_string(resp->Status));
  auto doc = json::Parse(resp->Body);
  if (!doc) return failWrap("decoding response", doc.error());
  bool stats = false;
  if (const json::Value* v = doc->isObject() ? doc->find("ingest_mode") : nullptr) {
    auto b = v->asBool();
    if (!b) return failWrap("decoding response", b.error());
    stats = *b;
  } else if (!doc->isObject() && !doc->isNull()) {
    return fail("decoding response: json: cannot unmarshal " + std::string(json::TypeName(doc->type())) +
                " into Go value of type cmd.statsModePayload");
  }
  (void)state::SetStatsMode(stats);
  return stats;
}

}  // namespace

Result<bool> fetchStatsMode() {
  auto base = resolveDashboardAPIURL();
  if (!base) return fail(base.error());
  auto token = auth::EnsureFreshToken();
  if (!token) return failWrap("refreshing auth token", token.error());
  auto req = httpclient::NewAuthRequest("GET", trimTrailingSlash(*base) + "/api/settings/ingest-mode", *token, "");
  if (!req) return failWrap("building request", req.error());
  return doStatsModeRequest(*req);
}

}  // namespace wyrl::pipeline
