// The browser login: OAuth 2 authorization code with PKCE against the
// identity provider that the service names, the code received on a loopback
// HTTP server on 127.0.0.1.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/auth/auth.hpp"
#include "internal/credentials/credentials.hpp"
#include "internal/errors/errors.hpp"

namespace wyrl::auth {

// The service's answer at /api/auth/config.
struct AuthConfig {
  std::string ClerkDomain;
  std::string OAuthClientID;
};

// The service's answer at /api/me.
struct MeResponse {
  std::string OrgID;
  std::string OrgName;
  std::string Email;
  std::string UserID;
};

// What the loopback server hands to the waiting flow: a code and the state
// that came with it, or an error.
struct CallbackResult {
  std::string Code;
  std::string State;
  std::optional<Error> Err;
};

// The redirect URI's path and the OAuth scope asked for.
inline constexpr const char* kCallbackPath = "/callback";
inline constexpr const char* kScope = "profile email";

// GET <service>/api/auth/config (no authorization).
Result<AuthConfig> FetchConfig(const std::string& serviceURL);
// GET <service>/api/me with the access token. A 401 answer ("/api/me
// returned 401") carries ErrTokenRejected.
inline constexpr Sentinel ErrTokenRejected{"the service rejected the access token"};
Result<MeResponse> FetchMe(const std::string& serviceURL, const std::string& accessToken);

// What the service makes of the stored login.
enum class LoginVerdict {
  Accepted,  // it answered /api/me
  Rejected,  // it refused the token, and a refresh did not bring one it takes
  Unknown,   // it could not be asked (unreachable, another answer)
};
struct LoginCheck {
  LoginVerdict Verdict = LoginVerdict::Unknown;
  std::optional<Error> Reason;  // why it was rejected or could not be asked
};
// Asks the service whether it takes `accessToken` (the stored login's). A
// refused token is refreshed once, as an upload would, and asked about
// again: a login revoked at the identity provider or by the service is
// Rejected. Every request ends within `limit`.
LoginCheck CheckLoginWithService(const std::string& serviceURL, const std::string& accessToken,
                                 std::chrono::seconds limit);

// 64 random bytes, base64url without padding (86 characters).
Result<std::string> GenerateVerifier();
// SHA-256 of the verifier, base64url without padding (43 characters).
std::string Challenge(const std::string& verifier);
// 16 random bytes, base64url without padding (22 characters).
Result<std::string> GenerateState();

// https://<domain>/oauth/authorize?<query, keys sorted>.
Result<std::string> AuthorizeURL(const std::string& domain, const std::string& clientID,
                                 const std::string& challenge, const std::string& redirectURI,
                                 const std::string& state);

// The authorization-code grant at the token endpoint.
Result<TokenResponse> ExchangeCode(const std::string& domain, const std::string& clientID,
                                   const std::string& code, const std::string& verifier,
                                   const std::string& redirectURI);

// Prints the URL for the user, then asks the system to open it: each
// command of $BROWSER (a ":"-separated list; "%s" in a command stands for
// the URL, else the URL is appended) is started detached, then xdg-open,
// then open. The login goes on whatever this returns.
Status OpenBrowser(const std::string& url);

// Opens the URL as OpenBrowser does, printing nothing; the openers' own
// output is discarded. Fails when no opener could be started.
Status OpenURL(const std::string& url);

// The loopback server that receives the provider's redirect. It serves one
// route, /callback; the first request there ends it, as do the time limit
// and Cancel. Exactly one result is delivered; later ones are dropped.
class CallbackServer {
 public:
  ~CallbackServer();  // cancels, stops the server and joins its threads
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // http://127.0.0.1:<port>/callback
  const std::string& RedirectURI() const;
  // Blocks until the one result is there.
  CallbackResult Wait();
  // Ends the wait with "authentication cancelled" unless a result is in.
  void Cancel();

  struct Impl;

 private:
  friend Result<std::unique_ptr<CallbackServer>> StartCallbackServer(std::chrono::milliseconds,
                                                                     std::string);
  explicit CallbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Listens on 127.0.0.1 with a port the system picks and serves in the
// background; after `timeout` the result is "authentication timed out after
// 5 minutes". With an expected state, a callback carrying another state gets
// the failure page (the person at the browser must not read that the login
// worked when the flow is about to refuse it); its result is delivered all
// the same, and the flow reports the mismatch.
Result<std::unique_ptr<CallbackServer>> StartCallbackServer(std::chrono::milliseconds timeout,
                                                            std::string expectedState = "");

// The browser step's time limit: 5 minutes. Tests shorten it with
// WYRL_TEST_LOGIN_TIMEOUT_MS (a positive number of milliseconds).
std::chrono::milliseconds BrowserTimeout();

using Saver = std::function<Status(const credentials::Credentials&)>;

// The whole login against the service at serviceURL; the credentials are
// handed to `save`. Prints its progress on standard output. Nothing is saved
// unless every step up to the identity lookup went through.
Status RunAuthFlow(const std::string& serviceURL, const Saver& save);

}  // namespace wyrl::auth
