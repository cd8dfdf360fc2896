/*
 * Sends session files and session skeletons to the service's AI-usage API. A file upload has two
 * steps. requestUploadURL asks the base URL for a signed destination, then sendFile streams the
 * file there. UploadFile repeats both steps for each extra endpoint after the primary one.
 * Skeletons are posted in chunks of kSkeletonChunkSize. On a 401, each request refreshes the token
 * once and retries once, and the token it ended with is passed on so later requests start with it.
 * Only a failure at the primary endpoint fails a call; extra endpoints' failures are logged and
 * skipped.
 */
#include "internal/uploader/uploader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <span>

#include "internal/archive/archive.hpp"
#include "internal/auth/auth.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/json/decode.hpp"
#include "internal/json/json.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/fd.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::uploader {
namespace {

// The text scrubBody puts in place of each secret it finds in a response body.
constexpr const char* kRedacted = "[REDACTED]";

// Every request of the uploader: 300 seconds for the whole exchange.
const httpclient::Client& client() {
  // A function-local static: built once on first use and shared by every request in this file.
  static const httpclient::Client c(
      httpclient::ClientOptions{.Timeout = std::chrono::seconds(300)});
  return c;
}

// Where one upload goes: a base URL, the token to start with and the dev
// profile whose login refreshes it ("" for the default login).
struct Target {
  std::string base;
  std::string token;
  std::string profile;
};

// The service's answer to upload-urls: where and how to send the file, and the headers to send
// along with it.
struct UploadURL {
  std::string URL;
  std::string Method;
  std::map<std::string, std::string> Headers;
  int64_t ExpiresIn = 0;
};

// An answer's body as error messages may carry it: the secrets that went
// out with the request (the bearer token, the values of a signed URL's
// query) are blotted out in case the other side echoes them.
std::string scrubBody(std::string body, std::string_view token, std::string_view signedURL = {}) {
  common::ReplaceAll(body, token, kRedacted);
  // Beyond the token, a body is scrubbed only when the signed URL has a query.
  if (auto q = signedURL.find('?'); q != std::string_view::npos) {
    std::string_view query = signedURL.substr(q + 1);
    // The query runs from after '?' up to '#' or the end; the whole query is replaced first, then
    // each value on its own.
    query = query.substr(0, query.find('#'));
    common::ReplaceAll(body, query, kRedacted);
    while (!query.empty()) {
      std::string_view pair = query.substr(0, query.find('&'));
      // Drops the pair and its '&'; the min keeps the last pair, which has no '&' after it, from
      // overrunning. For "a=1&sig=abcdefgh", the first step removes 4 characters, and the second
      // removes the 12 that are left.
      query.remove_prefix(std::min(query.size(), pair.size() + 1));
      // Only values of six characters or more are replaced: for "sig=abcdefgh", eq is 3 and 12 - 3
      // = 9 > 6, so "abcdefgh" goes; for "a=1", 3 - 1 = 2 and the value stays.
      if (auto eq = pair.find('='); eq != std::string_view::npos && pair.size() - eq > 6) {
        common::ReplaceAll(body, pair.substr(eq + 1), kRedacted);
      }
    }
  }
  return body;
}

// An empty profile refreshes through the default login, otherwise through that profile's; both are
// given the token that was rejected.
Result<std::string> refresh(const std::string& profile, const std::string& rejected) {
  if (profile.empty()) return auth::RefreshStoredTokenForAccessToken(rejected);
  return auth::RefreshStoredTokenForProfileAccessToken(profile, rejected);
}

Result<UploadURL> decodeUploadURL(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return fail(doc.error());
  UploadURL u;
  json::RecordDecoder d(*doc, "uploadURLResponse");
  d.field("upload_url", u.URL)
      .field("method", u.Method)
      .field("headers", u.Headers)
      .field("expires_in", u.ExpiresIn);
  if (auto st = d.status(); !st) return fail(st.error());
  return u;
}

struct Granted {
  UploadURL url;
  std::string token;  // the token the request ended with
};

Result<Granted> requestUploadURL(const std::string& provider, const std::string& fileName,
                                 int64_t fileSize, const std::string& uploadType,
                                 const types::Config& config, const Target& t) {
  const std::string url = t.base + "/ai-usage/v1/" + provider + "/upload-urls";
  const std::string body = UploadURLRequestBody(fileName, fileSize, uploadType, config);
  auto send = [&](const std::string& token) -> Result<httpclient::Response> {
    auto req = httpclient::NewJSONAuthRequest("POST", url, token, body);
    if (!req) return failWrap("creating request", req.error());
    auto resp = client().Do(*req);
    if (!resp) return failWrap("POST upload-urls", resp.error());
    return resp;
  };

  auto resp = send(t.token);
  if (!resp) return fail(resp.error());
  // A 401 gets one refresh and one retry; a second 401 is not refreshed again but falls to the
  // non-200 error below.
  if (resp->Status == 401) {
    auto fresh = refresh(t.profile, t.token);
    if (!fresh) {
      // The refresh error is kept as the cause, so callers can still test for it.
      return fail(Error("upload-urls returned 401: " + scrubBody(resp->Body, t.token) +
                            "; token refresh failed: " + fresh.error().message(),
                        fresh.error()));
    }
    auto retry = send(*fresh);
    if (!retry) return failWrap("retry after token refresh", retry.error());
    // After a refresh every status other than 200 is a plain error, including 409.
    if (retry->Status != 200) {
      return fail("upload-urls returned " + std::to_string(retry->Status) +
                  " after token refresh: " + scrubBody(retry->Body, *fresh));
    }
    auto u = decodeUploadURL(retry->Body);
    if (!u) return failWrap("retry after token refresh", wrap("decoding response", u.error()));
    return Granted{std::move(*u), *fresh};
  }
  // 409 becomes the ErrUploadBlocked sentinel, which callers can test for, instead of a message.
  if (resp->Status == 409) return fail(ErrUploadBlocked);
  if (resp->Status != 200) {
    return fail("upload-urls returned " + std::to_string(resp->Status) + ": " +
                scrubBody(resp->Body, t.token));
  }
  auto u = decodeUploadURL(resp->Body);
  if (!u) return failWrap("decoding response", u.error());
  return Granted{std::move(*u), t.token};
}

// Streams the file to the signed URL with its length declared; only the
// headers the service returned are sent.
Status sendFile(const std::string& path, const UploadURL& dest) {
  auto f = platform::Fd::Open(path, O_RDONLY);
  if (!f) return failWrap("opening file", f.error());
  struct stat st;
  // The size comes from fstat on the descriptor that is streamed, so the declared length is that
  // of the file actually sent.
  if (::fstat(f->get(), &st) != 0) return failWrap("stat file", common::ErrnoError("stat", path));

  auto req = httpclient::NewPlainRequest(dest.Method.empty() ? "GET" : dest.Method, dest.URL, "");
  if (!req) return failWrap("creating PUT request", req.error());
  req->ContentLength = st.st_size;
  // The file is read in pieces as the request body is written, not loaded whole; the lambda holds
  // `f` by reference, and `f` outlives Do.
  req->Reader = [&file = *f](char* buf, size_t size) { return file.Read(buf, size); };
  for (const auto& [name, value] : dest.Headers) {
    const std::string key = httpclient::CanonicalHeaderKey(name);
    // The length is the file's; the host is the URL's.
    if (key == "Content-Length" || key == "Host" || key == "Transfer-Encoding") continue;
    req->SetHeader(key, value);
  }
  auto resp = client().Do(*req);
  if (!resp) return failWrap("PUT file", resp.error());
  const int s = resp->Status;
  // The four success codes listed count as delivered; any other status is an error.
  if (s == 200 || s == 201 || s == 202 || s == 204) return {};
  // No token went to the signed URL, so only its query values are scrubbed from the body.
  std::string msg = "upload returned " + std::to_string(s) + ": " + scrubBody(resp->Body, "", dest.URL);
  // 400 and 422 carry ErrUploadRejected, so callers can tell a refused file apart from other
  // failures.
  if (s == 400 || s == 422) return fail(Error(std::move(msg), ErrUploadRejected));
  return fail(std::move(msg));
}

// One endpoint: returns the token that was used last.
Result<std::string> uploadTo(const std::string& provider, const std::string& path,
                             const std::string& uploadType, const types::Config& config,
                             const Target& t) {
  struct stat st;
  // This stat gives the file_size in the request; sendFile measures the opened file again for the
  // length it sends.
  if (::stat(path.c_str(), &st) != 0)
    return failWrap("stat file", common::ErrnoError("stat", path));
  auto granted = requestUploadURL(provider, platform::BaseName(path), st.st_size, uploadType, config, t);
  if (!granted) return failWrap("requesting upload URL", granted.error());
  if (auto sent = sendFile(path, granted->url); !sent) {
    return failWrap("uploading file", sent.error());
  }
  // The returned token may be a refreshed one, which UploadFile uses for later endpoints.
  return granted->token;
}

// Empty id, time and hash are left out of each entry; skeleton_gz_b64 is always set. The body is
// encoded without indentation.
std::string skeletonBody(const std::string& provider, std::span<const SkeletonSession> sessions) {
  json::Value body = json::Value::OrderedObject();
  body.set("provider", json::Value::String(provider));
  json::Value list = json::Value::Array();
  for (const auto& s : sessions) {
    json::Value o = json::Value::OrderedObject();
    if (!s.SessionID.empty()) o.set("session_id", json::Value::String(s.SessionID));
    if (!s.RecordedAt.empty()) o.set("recorded_at", json::Value::String(s.RecordedAt));
    if (!s.ProjectHash.empty()) o.set("project_hash", json::Value::String(s.ProjectHash));
    o.set("skeleton_gz_b64", json::Value::String(s.SkeletonGzB64));
    list.push_back(std::move(o));
  }
  body.set("sessions", std::move(list));
  return json::Encode(body);
}

Result<std::string> postChunk(const std::string& provider, std::span<const SkeletonSession> chunk,
                              const std::string& base, std::string token,
                              const std::string& profile) {
  const std::string url = base + "/ai-usage/v1/ai-stats/sessions";
  const std::string body = skeletonBody(provider, chunk);
  auto send = [&](const std::string& tok) -> Result<httpclient::Response> {
    auto req = httpclient::NewJSONAuthRequest("POST", url, tok, body);
    if (!req) return failWrap("building ai-stats request", req.error());
    auto resp = client().Do(*req);
    if (!resp) return failWrap("POST ai-stats sessions", resp.error());
    return resp;
  };
  auto resp = send(token);
  if (!resp) return fail(resp.error());
  // Unlike requestUploadURL, the retry's answer falls through to the same checks, so a 409 after a
  // refresh is still ErrNotInStatsMode.
  if (resp->Status == 401) {
    auto fresh = refresh(profile, token);
    if (!fresh) {
      return fail(Error("ai-stats post returned 401: " + scrubBody(resp->Body, token) +
                            "; token refresh failed: " + fresh.error().message(),
                        fresh.error()));
    }
    token = *fresh;
    resp = send(token);
    if (!resp) return failWrap("retry after token refresh", resp.error());
  }
  // The token is returned so the next chunk starts with the refreshed one.
  if (resp->Status == 200) return token;
  if (resp->Status == 409) return fail(ErrNotInStatsMode);
  return fail("ai-stats post returned " + std::to_string(resp->Status) + ": " +
              scrubBody(resp->Body, token));
}

Result<std::string> postChunks(const std::string& provider,
                               const std::vector<SkeletonSession>& sessions, const Target& t) {
  std::string token = t.token;
  for (size_t i = 0; i < sessions.size(); i += kSkeletonChunkSize) {
    // The last chunk takes what is left: for a chunk size of 100, 250 sessions go as 100, 100 and
    // 50.
    const size_t n = std::min(kSkeletonChunkSize, sessions.size() - i);
    auto r = postChunk(provider, std::span(sessions).subspan(i, n), t.base, token, t.profile);
    // The first failed chunk stops the loop; chunks already posted stay posted.
    if (!r) return fail(r.error());
    token = std::move(*r);
  }
  return token;
}

Target extraTarget(const types::ExtraEndpoint& ep, const std::string& fallbackToken) {
  // An endpoint with its own token refreshes through its profile; one without it borrows the given
  // token and refreshes through the default login.
  if (!ep.BearerToken.empty()) return {ep.URL, ep.BearerToken, ep.Profile};
  return {ep.URL, fallbackToken, ""};
}

}  // namespace

// The raw upload types whose sessions may also be sent as skeletons.
bool IsSkeletonEligible(std::string_view t) {
  return t == kUploadRawHook || t == kUploadRawSync || t == kUploadRawBackfill ||
         t == kUploadRawSyncCursorDB || t == kUploadRawBackfillCursorDB;
}

std::string UploadURLRequestBody(const std::string& fileName, int64_t fileSize,
                                 const std::string& uploadType, const types::Config& config) {
  json::Value v = json::Value::OrderedObject();
  v.set("file_name", json::Value::String(fileName));
  v.set("file_size", json::Value::Int(fileSize));
  v.set("upload_type", json::Value::String(uploadType));
  // Hostname and cli_version are left out when empty.
  if (!config.Hostname.empty()) v.set("hostname", json::Value::String(config.Hostname));
  if (!config.CLIVersion.empty()) v.set("cli_version", json::Value::String(config.CLIVersion));
  return json::Encode(v);
}

Status UploadFile(const std::string& provider, const std::string& path,
                  const std::string& uploadType, const types::Config& config) {
  auto primary =
      uploadTo(provider, path, uploadType, config, {config.PrimaryURL, config.BearerToken, ""});
  if (!primary) return fail(primary.error());
  std::string token = std::move(*primary);
  for (const auto& ep : config.ExtraEndpoints) {
    // `token` is the newest default-login token so far, so an endpoint that borrows it starts with
    // a token that has already been refreshed.
    const Target t = extraTarget(ep, token);
    auto r = uploadTo(provider, path, uploadType, config, t);
    if (!r) {
      logger::Warn("fan-out upload failed", "url", httpclient::RedactURL(ep.URL), "err", r.error());
      continue;
    }
    // Only a target that refreshes through the default login may pass its token on to later
    // endpoints.
    if (t.profile.empty()) token = std::move(*r);
  }
  return {};
}

Status PostSkeletons(const std::string& provider, const std::vector<SkeletonSession>& sessions,
                     const types::Config& config) {
  // No sessions, no request.
  if (sessions.empty()) return {};
  auto primary = postChunks(provider, sessions, {config.PrimaryURL, config.BearerToken, ""});
  if (!primary) return fail(primary.error());
  for (const auto& ep : config.ExtraEndpoints) {
    // Every extra endpoint borrows the token the primary post ended with; tokens from extra
    // endpoints are not carried on here.
    auto r = postChunks(provider, sessions, extraTarget(ep, *primary));
    if (!r) {
      logger::Warn("fan-out skeleton post failed", "url", httpclient::RedactURL(ep.URL), "err",
                   r.error());
    }
  }
  return {};
}

// Gzips the data and base64-encodes the result; a gzip error is returned unchanged.
Result<std::string> GzipBase64(std::string_view data) {
  auto gz = archive::Gzip(data);
  if (!gz) return fail(gz.error());
  return crypto::Base64Encode(*gz);
}

}  // namespace wyrl::uploader
