/*
 * Wraps the service's small HTTP endpoints as functions that return Result values. The stats-mode
 * calls share one path: statsModeEndpoint resolves the base URL (a build-time override, else
 * settings) and fetches a fresh token, the request is built, and doStatsModeRequest sends it and
 * reads back ingest_mode, caching the answer in state. Answers with several fields go through
 * decodeRecord, which hands a RecordDecoder to a callback that names the fields. The frontend-URL
 * call needs no token. The migration calls take base URL and token from the caller and use a
 * 120-second client instead of the 10-second one.
 */
#include "internal/pipeline/service.hpp"

#include "internal/auth/auth.hpp"
#include "internal/common/buildinfo.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/json/decode.hpp"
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
  // A non-empty build-time override wins over the api.url read from settings.
  std::string url = buildinfo::APIURLOverride().empty() ? s->API.URL : buildinfo::APIURLOverride();
  // Empty from both sources is an error, so no request is ever sent to a relative path.
  if (url.empty()) return fail("no API URL configured; run wyrl auth or set api.url in settings.toml");
  return url;
}

namespace {

// Sends a stats-mode GET or PUT and reads the mode from the answer; only status 200 counts, and
// any other status is reported with its code.
Result<bool> doStatsModeRequest(const httpclient::Request& req) {
  httpclient::Client client({.Timeout = std::chrono::seconds(10)});
  auto resp = client.Do(req);
  if (!resp) return failWrap("contacting API", resp.error());
  if (resp->Status != 200) return fail("stats-mode endpoint returned " + std::to_string(resp->Status));
  auto doc = json::Parse(resp->Body);
  if (!doc) return failWrap("decoding response", doc.error());
  bool stats = false;
  // An object with ingest_mode takes its value. An object without the key, or a JSON null body,
  // leaves stats false. Any other top-level value (array, string, number) fails with its type
  // named.
  if (const json::Value* v = doc->isObject() ? doc->find("ingest_mode") : nullptr) {
    // A non-boolean ingest_mode fails the call instead of being read as false.
    auto b = v->asBool();
    if (!b) return failWrap("decoding response", b.error());
    stats = *b;
  } else if (!doc->isObject() && !doc->isNull()) {
    return fail("decoding response: json: cannot unmarshal " + std::string(json::TypeName(doc->type())) +
                " into Go value of type cmd.statsModePayload");
  }
  (void)state::SetStatsMode(stats);
  // The mode has already been cached; the cache write's result is discarded, so a failed write
  // does not fail the request.
  return stats;
}

// The stats-mode URL and a fresh access token (empty when not logged in:
// the service's refusal then shows as the status error).
struct Endpoint {
  std::string url;
  std::string token;
};
// Both stats-mode calls and the data-conflict call start here; a settings or token failure stops
// them before any request is built.
Result<Endpoint> statsModeEndpoint() {
  auto base = resolveDashboardAPIURL();
  if (!base) return fail(base.error());
  auto token = auth::EnsureFreshToken();
  if (!token) return failWrap("refreshing auth token", token.error());
  return Endpoint{trimTrailingSlash(*base) + "/api/settings/ingest-mode", *token};
}

// Decodes an answer body as one record; `fill` names its fields.
template <class Fill>
Status decodeRecord(const std::string& body, std::string_view recordType, Fill&& fill) {
  // A parse failure is returned without wrapping; callers add their own context.
  auto doc = json::Parse(body);
  if (!doc) return fail(doc.error());
  json::RecordDecoder d(*doc, recordType);
  // The callback only registers fields on d; d.status() then reports whether they decoded, so fill
  // itself returns nothing.
  std::forward<Fill>(fill)(d);
  return d.status();
}

}  // namespace

Result<bool> fetchStatsMode() {
  auto ep = statsModeEndpoint();
  if (!ep) return fail(ep.error());
  // A GET with an empty body; the mode and its caching come from doStatsModeRequest.
  auto req = httpclient::NewAuthRequest("GET", ep->url, ep->token, "");
  if (!req) return failWrap("building request", req.error());
  return doStatsModeRequest(*req);
}

Result<bool> updateStatsMode(bool stats) {
  auto ep = statsModeEndpoint();
  if (!ep) return fail(ep.error());
  // The body holds one boolean and is written by hand: stats=true gives {"ingest_mode":true}.
  std::string body = std::string("{\"ingest_mode\":") + (stats ? "true" : "false") + "}";
  auto req = httpclient::NewJSONAuthRequest("PUT", ep->url, ep->token, std::move(body));
  if (!req) return failWrap("building request", req.error());
  // The result is the mode the service answered, which may differ from the value sent.
  return doStatsModeRequest(*req);
}

// Reuses the stats-mode URL and token, but decodes a five-field record instead of going through
// doStatsModeRequest, so nothing is cached here.
Result<IngestDataConflict> fetchIngestDataConflict() {
  auto ep = statsModeEndpoint();
  if (!ep) return fail(ep.error());
  auto req = httpclient::NewAuthRequest("GET", ep->url + "/data-conflict", ep->token, "");
  if (!req) return failWrap("building request", req.error());
  httpclient::Client client({.Timeout = std::chrono::seconds(10)});
  auto resp = client.Do(*req);
  if (!resp) return failWrap("contacting API", resp.error());
  if (resp->Status != 200) return fail("data-conflict endpoint returned " + std::to_string(resp->Status));
  IngestDataConflict out;
  // Each named field is decoded into out; any decode error comes back through st.
  auto st = decodeRecord(resp->Body, "cmd.ingestDataConflict", [&](json::RecordDecoder& d) {
    d.field("conflict", out.Conflict)
        .field("ingest_mode", out.IngestMode)
        .field("conflicting_source", out.ConflictingSource)
        .field("recommended_action", out.RecommendedAction)
        .field("message", out.Message);
  });
  if (!st) return failWrap("decoding response", st.error());
  return out;
}

// An unauthenticated GET on the caller's API URL, not the configured one.
Result<std::string> fetchFrontendURL(const std::string& apiURL) {
  auto req = httpclient::NewRequest("GET", trimTrailingSlash(apiURL) + "/api/frontend-url", "");
  if (!req) return failWrap("building frontend-url request", req.error());
  httpclient::Client client({.Timeout = std::chrono::seconds(10)});
  auto resp = client.Do(*req);
  if (!resp) return failWrap("fetching frontend URL", resp.error());
  if (resp->Status != 200) return fail("frontend-url endpoint returned " + std::to_string(resp->Status));
  std::string url;
  auto st = decodeRecord(resp->Body, "cmd.frontendURLResponse",
                         [&](json::RecordDecoder& d) { d.field("url", url); });
  if (!st) return failWrap("decoding frontend URL", st.error());
  // An absent or empty "url" field ends as an error, so success always carries a non-empty
  // address.
  if (url.empty()) return fail("frontend URL response was empty");
  return url;
}

namespace {

// The migration's calls keep the client's connect and stall limits (a dead
// or stalled service never holds the lock forever) under a generous bound.
httpclient::Client migrationClient() { return httpclient::Client({.Timeout = std::chrono::seconds(120)}); }

}  // namespace

Result<RawLogStatus> fetchRawLogStatus(const std::string& baseURL, const std::string& token) {
  auto req = httpclient::NewAuthRequest(
      "GET", trimTrailingSlash(baseURL) + "/ai-usage/v1/raw-logs/migration-status", token, "");
  if (!req) return fail(req.error());
  // The 120-second client bounds how long a slow service can hold up the migration.
  auto resp = migrationClient().Do(*req);
  if (!resp) return failWrap("fetching raw-log migration status", resp.error());
  if (resp->Status != 200) return fail("migration-status returned " + std::to_string(resp->Status));
  RawLogStatus out;
  std::vector<std::string> claudeMissing, codexMissing;
  bool cursorHasData = false;
  // The claude and codex members each carry missing_session_ids, and the cursor member a has_data
  // flag. They are read into locals and moved into out only after the whole decode has succeeded.
  auto st = decodeRecord(resp->Body, "migration.RawLogStatus", [&](json::RecordDecoder& d) {
    d.field("done", out.Done)
        .nested("claude", "migration.providerStatus",
                [&](json::RecordDecoder& c) { c.field("missing_session_ids", claudeMissing); })
        .nested("codex", "migration.providerStatus",
                [&](json::RecordDecoder& c) { c.field("missing_session_ids", codexMissing); })
        .nested("cursor", "migration.cursorStatus",
                [&](json::RecordDecoder& c) { c.field("has_data", cursorHasData); });
  });
  if (!st) return failWrap("decoding raw-log migration status", st.error());
  // The service's members are named after the agents' --provider names.
  out.Missing["claude"] = std::move(claudeMissing);
  out.Missing["codex"] = std::move(codexMissing);
  // Only cursor can enter HasData, and only when its flag is true; claude and codex always get a
  // Missing entry, possibly an empty one.
  if (cursorHasData) out.HasData.insert("cursor");
  return out;
}

Status finalizeRawLogsMigration(const std::string& baseURL, const std::string& token,
                                const std::string& cliVersion, const std::string& hostname) {
  // AppendQuoted JSON-escapes both values: cliVersion "v" and hostname "h" give
  // {"cli_version":"v","hostname":"h"}.
  std::string body = "{\"cli_version\":";
  json::AppendQuoted(body, cliVersion);
  body += ",\"hostname\":";
  json::AppendQuoted(body, hostname);
  body += "}";
  auto req = httpclient::NewJSONAuthRequest(
      "POST", trimTrailingSlash(baseURL) + "/ai-usage/v1/raw-logs/migration-complete", token, std::move(body));
  if (!req) return fail(req.error());
  auto resp = migrationClient().Do(*req);
  if (!resp) return failWrap("finalizing raw-log migration", resp.error());
  // Any 2xx counts as success here, unlike the 200-only checks of the other calls.
  if (resp->Status < 200 || resp->Status > 299) {
    return fail("migration-complete returned " + std::to_string(resp->Status));
  }
  return {};
}

}  // namespace wyrl::pipeline
