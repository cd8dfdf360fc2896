#include "internal/auth/auth.hpp"

#include <signal.h>

#include <functional>

#include "internal/common/strutil.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/json/decode.hpp"
#include "internal/json/json.hpp"

namespace wyrl::auth {
namespace {

using credentials::Credentials;
using credentials::ReservedWrite;
// Sets aside the write of the file the credentials came from.
using Reserver = std::function<Result<ReservedWrite>()>;

constexpr std::size_t kTokenAnswerLimit = 4096;
constexpr std::size_t kRevokeAnswerLimit = 256;

// Requests to the identity provider: no user agent of ours, no bearer token,
// no overall limit of their own (the connect and stall limits and the
// process deadline still apply).
const httpclient::Client& providerClient() {
  static const httpclient::Client client;
  return client;
}

Result<TokenResponse> decodeTokenResponse(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return fail(doc.error());
  TokenResponse t;
  json::RecordDecoder d(*doc, "TokenResponse");
  d.field("access_token", t.AccessToken)
      .field("refresh_token", t.RefreshToken)
      .field("token_type", t.TokenType)
      .field("expires_in", t.ExpiresIn);
  if (auto st = d.status(); !st) return fail(st.error());
  return t;
}

// An error answer as messages may carry it: should the provider echo what it
// was sent, the secrets among it are blotted out.
std::string scrubAnswer(std::string body,
                        const std::vector<std::pair<std::string, std::string>>& form) {
  for (const auto& [key, value] : form) {
    if (value.empty() ||
        (key != "refresh_token" && key != "code" && key != "code_verifier" && key != "token")) {
      continue;
    }
    constexpr std::string_view kRedacted = "[REDACTED]";
    for (size_t at = 0; (at = body.find(value, at)) != std::string::npos; at += kRedacted.size()) {
      body.replace(at, value.size(), kRedacted);
    }
  }
  return body;
}

// Holds off the signals that ask the process to stop (interrupt, terminate,
// hang-up) for its lifetime; one that arrives meanwhile is delivered when
// the previous mask comes back. Masks of other threads are untouched.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    held_ = ::pthread_sigmask(SIG_BLOCK, &stop, &previous_) == 0;
  }
  ~StopSignalsHeld() {
    if (held_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t previous_;
  bool held_ = false;
};

// The provider spends the stored refresh token when it answers, so from the
// request to the rename of the new file nothing may stop halfway: the
// write's disk space is taken before the request (a full disk fails while
// the old token is still good), and a request to stop waits until the new
// token is on disk. Only a forced kill or the deadline cutting the answer
// off can still lose the new token.
Result<std::string> refreshAndSave(const Reserver& reserve, Credentials c) {
  if (c.ClerkDomain.empty() || c.OAuthClientID.empty()) {
    return fail("credentials missing Clerk OAuth configuration; run wyrl auth");
  }
  if (c.RefreshToken.empty()) return fail("credentials missing refresh token; run wyrl auth");
  auto slot = reserve();
  if (!slot) return failWrap("saving refreshed credentials", slot.error());
  StopSignalsHeld held;
  auto answer = RefreshAccessToken(c.ClerkDomain, c.OAuthClientID, c.RefreshToken);
  if (!answer) return failWrap("refreshing token", answer.error());
  if (answer->AccessToken.empty()) return fail("refresh response missing access token");
  c.AccessToken = answer->AccessToken;
  c.ExpiresAt = common::NowUnix() + answer->ExpiresIn;
  if (!answer->RefreshToken.empty()) c.RefreshToken = answer->RefreshToken;
  if (auto st = slot->Commit(c); !st) return failWrap("saving refreshed credentials", st.error());
  return c.AccessToken;
}

Result<std::string> ensureFresh(const Reserver& reserve, const Credentials& c) {
  if (!IsStale(c)) return c.AccessToken;
  return refreshAndSave(reserve, c);
}

// The lock is given up on at the process deadline: a hook must not wait
// past it for a refresh that another process has stalled in.
credentials::LockDeadline lockDeadline() {
  const auto d = httpclient::ProcessDeadline();
  return d == httpclient::NoDeadline ? credentials::kWaitForever : d;
}

Result<ReservedWrite> reserveProfile(const std::string& profile) {
  return credentials::ReserveProfile(profile);
}

// Runs `body` under the file's lock and hands back the token it produced.
Result<std::string> underLock(const std::function<Status(const credentials::Action&)>& withLock,
                              const std::function<Result<std::string>()>& body) {
  std::string token;
  Status st = withLock([&]() -> Status {
    auto t = body();
    if (!t) return fail(t.error());
    token = std::move(*t);
    return {};
  });
  if (!st) return fail(st.error());
  return token;
}

Result<std::string> refreshRejected(const Credentials& c, const std::string& rejected,
                                    const Reserver& reserve) {
  if (!rejected.empty() && rejected != c.AccessToken && !IsStale(c)) return c.AccessToken;
  return refreshAndSave(reserve, c);
}

bool isHostChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '-' || ch == '.' || ch == ':' || ch == '[' || ch == ']' || ch == '_';
}

}  // namespace

bool IsStale(const Credentials& c) { return c.ExpiresInLessThan(kRefreshMargin); }

Result<std::string> providerURL(const std::string& domain, std::string_view path) {
  bool ok = !domain.empty();
  for (char ch : domain) ok = ok && isHostChar(ch);
  if (!ok) return fail("invalid identity provider domain " + common::Quote(domain));
  return "https://" + domain + std::string(path);
}

Result<TokenResponse> postToken(const std::string& domain,
                                const std::vector<std::pair<std::string, std::string>>& form) {
  auto url = providerURL(domain, "/oauth/token");
  if (!url) return failWrap("token request", url.error());
  auto req = httpclient::NewPlainRequest("POST", *url, httpclient::FormEncode(form));
  if (!req) return failWrap("token request", req.error());
  req->SetHeader("Content-Type", "application/x-www-form-urlencoded");
  req->MaxResponseBody = kTokenAnswerLimit;
  auto resp = providerClient().Do(*req);
  if (!resp) return failWrap("token request", resp.error());
  if (resp->Status < 200 || resp->Status > 299) {
    return fail("token endpoint returned " + std::to_string(resp->Status) + ": " +
                scrubAnswer(resp->Body, form));
  }
  auto t = decodeTokenResponse(resp->Body);
  if (!t) return failWrap("decoding token response", t.error());
  return t;
}

Result<TokenResponse> RefreshAccessToken(const std::string& domain, const std::string& clientID,
                                         const std::string& refreshToken) {
  return postToken(
      domain,
      {{"grant_type", "refresh_token"}, {"client_id", clientID}, {"refresh_token", refreshToken}});
}

Status RevokeToken(const std::string& domain, const std::string& clientID,
                   const std::string& token) {
  auto url = providerURL(domain, "/oauth/token/revoke");
  if (!url) return failWrap("revoking token", url.error());
  const std::vector<std::pair<std::string, std::string>> form = {{"token", token},
                                                                 {"client_id", clientID}};
  auto req = httpclient::NewPlainRequest("POST", *url, httpclient::FormEncode(form));
  if (!req) return failWrap("revoking token", req.error());
  req->SetHeader("Content-Type", "application/x-www-form-urlencoded");
  req->MaxResponseBody = kRevokeAnswerLimit;
  auto resp = providerClient().Do(*req);
  if (!resp) return failWrap("revoking token", resp.error());
  if (resp->Status >= 200 && resp->Status <= 299) return {};
  return fail("token revocation returned " + std::to_string(resp->Status) + ": " +
              scrubAnswer(resp->Body, form));
}

namespace {

Status withDefaultLock(const credentials::Action& a) {
  return credentials::WithDefaultLock(a, lockDeadline());
}

std::function<Status(const credentials::Action&)> withProfileLock(const std::string& profile) {
  return [profile](const credentials::Action& a) {
    return credentials::WithProfileLock(profile, a, lockDeadline());
  };
}

}  // namespace

Result<std::string> EnsureFreshToken() {
  return underLock(withDefaultLock, []() -> Result<std::string> {
    auto c = credentials::Load();
    if (!c) {
      if (is(c.error(), credentials::ErrNotAuthenticated)) return std::string();
      return fail(c.error());
    }
    return ensureFresh(credentials::Reserve, *c);
  });
}

Result<std::string> EnsureFreshTokenForProfile(const std::string& profile) {
  return underLock(withProfileLock(profile), [&]() -> Result<std::string> {
    auto c = credentials::LoadProfile(profile);
    if (!c) return fail(c.error());
    return ensureFresh([&] { return reserveProfile(profile); }, *c);
  });
}

Result<std::string> RefreshStoredTokenForAccessToken(const std::string& rejected) {
  return underLock(withDefaultLock, [&]() -> Result<std::string> {
    auto c = credentials::Load();
    if (!c) return fail(c.error());
    return refreshRejected(*c, rejected, credentials::Reserve);
  });
}

Result<std::string> RefreshStoredTokenForProfileAccessToken(const std::string& profile,
                                                            const std::string& rejected) {
  return underLock(withProfileLock(profile), [&]() -> Result<std::string> {
    auto c = credentials::LoadProfile(profile);
    if (!c) return fail(c.error());
    return refreshRejected(*c, rejected, [&] { return reserveProfile(profile); });
  });
}

}  // namespace wyrl::auth
