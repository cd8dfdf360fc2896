/*
 * Runs the browser login and checks stored logins. The login fetches the provider settings from
 * the service and makes a PKCE verifier, its challenge and a state value. It then starts a
 * loopback server that answers one callback, opens the authorize URL and waits for the callback.
 * Last, it trades the code for tokens, looks up the user and hands the credentials to the caller's
 * saver. The server's handler, a watchdog thread and the waiting caller share one slot under a
 * mutex: the first result offered (callback, timeout or cancellation) fills it, and once Wait has
 * taken it nothing refills it. CheckLoginWithService asks the service whether a stored token is
 * accepted and refreshes the token at most once, after a 401.
 */
#include "internal/auth/login.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/auth/loopback.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/detach/detach.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/json/decode.hpp"
#include "internal/json/json.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/platform.hpp"
#include "internal/platform/process.hpp"

namespace wyrl::auth {
namespace {

constexpr const char* kSuccessPage =
    "<html><body style=\"font-family:sans-serif;padding:2em\"><p>Authentication successful! You "
    "can close this window.</p></body></html>";
constexpr const char* kFailurePage = "Authentication failed. You can close this window.\n";

// Base64url text of `bytes` fresh random bytes; it backs both the PKCE verifier (64 bytes) and the
// state (16 bytes).
Result<std::string> randomText(size_t bytes) {
  auto buf = crypto::RandomBytes(bytes);
  if (!buf) return fail(buf.error());
  return crypto::Base64URLEncode(*buf);
}

std::string trimSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Result<json::Value> parseAnswer(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return fail(doc.error());
  return doc;
}

// The provider's error code is shown on the terminal; control bytes in it
// (which anyone able to reach the loopback port could send) are not.
std::string printable(std::string_view s) {
  std::string out;
  // Each control byte becomes '?', so "a\x1b[2Jb" prints as "a?[2Jb". Bytes of 0x80 and above pass
  // through, which keeps UTF-8 text intact.
  for (unsigned char c : s) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out;
}

// Only Err is set; Code and State stay empty.
CallbackResult failure(std::string message) {
  CallbackResult r;
  r.Err = Error(std::move(message));
  return r;
}

// The flush makes prompts without a newline, such as "Fetching user info... ", show before the
// slow call that follows them.
void print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Starts each $BROWSER command detached, then the desktop openers.
Status openURL(const std::string& url) {
  // Returned as is only when no BROWSER entry was tried and no opener exists; each failed attempt
  // replaces it with that attempt's own message.
  std::string lastError = "no browser found (set BROWSER or install xdg-open)";
  // BROWSER is a colon-separated list of commands. Each command is split on spaces, with empty
  // words dropped.
  for (const auto& entry : common::Split(platform::GetenvOr("BROWSER"), ':')) {
    std::vector<std::string> argv;
    for (const auto& word : common::Split(entry, ' ')) {
      if (!word.empty()) argv.push_back(word);
    }
    if (argv.empty()) continue;
    // Every "%s" in any word is replaced by the URL; when there is none, the URL is appended. For
    // example, "firefox --new-tab" runs as {firefox, --new-tab, url}.
    bool placed = false;
    for (auto& a : argv) {
      if (a.find("%s") == std::string::npos) continue;
      common::ReplaceAll(a, "%s", url);
      placed = true;
    }
    if (!placed) argv.push_back(url);
    // An entry whose program is not on PATH is skipped, and the next one is tried.
    auto path = platform::LookPath(argv[0]);
    if (!path) {
      lastError = "exec: \"" + argv[0] + "\": executable file not found in $PATH";
      continue;
    }
    argv[0] = *path;
    // Started through a short-lived middle process: the browser never
    // stays behind as a zombie of a long-running caller.
    auto started = detach::spawnReaped(argv, {});
    if (started) return {};
    lastError = started.error().message();
  }
  // The desktop openers are run and waited for; the first to succeed ends the search.
  for (const char* opener : {"xdg-open", "open"}) {
    auto path = platform::LookPath(opener);
    if (!path) continue;
    auto st = platform::RunQuiet({*path, url});
    if (st) return {};
    lastError = std::string(opener) + ": " + st.error().message();
  }
  return fail(lastError);
}

}  // namespace

// Both clerk_domain and oauth_client_id must be present and non-empty; any other status than 200
// is an error.
Result<AuthConfig> FetchConfig(const std::string& serviceURL) {
  auto req = httpclient::NewRequest("GET", trimSlashes(serviceURL) + "/api/auth/config", "");
  if (!req) return failWrap("fetching auth config", req.error());
  auto resp = httpclient::Client().Do(*req);
  if (!resp) return failWrap("fetching auth config", resp.error());
  if (resp->Status != 200) {
    return fail("auth config endpoint returned " + std::to_string(resp->Status));
  }
  AuthConfig cfg;
  auto doc = parseAnswer(resp->Body);
  if (!doc) return failWrap("decoding auth config", doc.error());
  json::RecordDecoder d(*doc, "AuthConfig");
  d.field("clerk_domain", cfg.ClerkDomain).field("oauth_client_id", cfg.OAuthClientID);
  if (auto st = d.status(); !st) return failWrap("decoding auth config", st.error());
  if (cfg.ClerkDomain.empty() || cfg.OAuthClientID.empty()) {
    return fail("auth config response missing clerk_domain or oauth_client_id");
  }
  return cfg;
}

Result<MeResponse> FetchMe(const std::string& serviceURL, const std::string& accessToken) {
  auto req =
      httpclient::NewAuthRequest("GET", trimSlashes(serviceURL) + "/api/me", accessToken, "");
  if (!req) return failWrap("fetching /api/me", req.error());
  auto resp = httpclient::Client().Do(*req);
  if (!resp) return failWrap("fetching /api/me", resp.error());
  // The 401 is tagged ErrTokenRejected so callers can tell a refused token apart from network or
  // server failures.
  if (resp->Status == 401) return fail(Error("/api/me returned 401", ErrTokenRejected));
  if (resp->Status != 200) return fail("/api/me returned " + std::to_string(resp->Status));
  MeResponse me;
  auto doc = parseAnswer(resp->Body);
  if (!doc) return failWrap("decoding /api/me response", doc.error());
  json::RecordDecoder d(*doc, "MeResponse");
  d.field("org_id", me.OrgID)
      .field("org_name", me.OrgName)
      .field("email", me.Email)
      .field("user_id", me.UserID);
  if (auto st = d.status(); !st) return failWrap("decoding /api/me response", st.error());
  return me;
}

LoginCheck CheckLoginWithService(const std::string& serviceURL, const std::string& accessToken,
                                 std::chrono::seconds limit) {
  // With no service or no token, no request is made and the default LoginCheck is returned.
  if (serviceURL.empty() || accessToken.empty()) return {};
  // A service that does not answer must not hold up the command.
  const auto previous = httpclient::ProcessDeadline();
  // The earlier of the two deadlines wins. If the process deadline is 2 s away and limit is 10 s,
  // 2 s stays. Restore puts the previous deadline back on every return path.
  httpclient::SetProcessDeadline(std::min(previous, std::chrono::steady_clock::now() + limit));
  struct Restore {
    httpclient::Deadline d;
    ~Restore() { httpclient::SetProcessDeadline(d); }
  } restore{previous};

  auto verdictOf = [](const Result<MeResponse>& me) -> LoginCheck {
    if (me) return {LoginVerdict::Accepted, std::nullopt};
    return {is(me.error(), ErrTokenRejected) ? LoginVerdict::Rejected : LoginVerdict::Unknown,
            me.error()};
  };
  auto first = FetchMe(serviceURL, accessToken);
  // Only a 401 leads to a refresh; a success or any other error is judged as it is.
  if (first || !is(first.error(), ErrTokenRejected)) return verdictOf(first);
  // Passing the rejected token lets a login that another process has already refreshed be reused
  // without spending its refresh token.
  auto fresh = RefreshStoredTokenForAccessToken(accessToken);
  if (!fresh) {
    // Out of time, or another process holds the login: nothing says the
    // refresh itself would fail.
    if (is(fresh.error(), credentials::ErrLockTimeout) ||
        is(fresh.error(), httpclient::ErrDeadlineExceeded)) {
      return {LoginVerdict::Unknown, fresh.error()};
    }
    logger::Info("the service rejected the stored login and its refresh failed", "err",
                 fresh.error());
    return {LoginVerdict::Rejected, fresh.error()};
  }
  // A second 401 with the refreshed token yields Rejected.
  return verdictOf(FetchMe(serviceURL, *fresh));
}

Result<std::string> GenerateVerifier() { return randomText(64); }
Result<std::string> GenerateState() { return randomText(16); }

// The S256 challenge: base64url of the SHA-256 digest of the verifier, matching the method that
// AuthorizeURL names.
std::string Challenge(const std::string& verifier) {
  const crypto::Sha256Digest digest = crypto::Sha256(verifier);
  return crypto::Base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<std::string> AuthorizeURL(const std::string& domain, const std::string& clientID,
                                 const std::string& challenge, const std::string& redirectURI,
                                 const std::string& state) {
  // The trailing '?' makes the form-encoded pairs that follow the query string; providerURL has
  // already checked the domain.
  auto base = providerURL(domain, "/oauth/authorize?");
  if (!base) return fail(base.error());
  return *base + httpclient::FormEncode({{"client_id", clientID},
                                         {"code_challenge", challenge},
                                         {"code_challenge_method", "S256"},
                                         {"redirect_uri", redirectURI},
                                         {"response_type", "code"},
                                         {"scope", kScope},
                                         {"state", state}});
}

Result<TokenResponse> ExchangeCode(const std::string& domain, const std::string& clientID,
                                   const std::string& code, const std::string& verifier,
                                   const std::string& redirectURI) {
  return postToken(domain, {{"grant_type", "authorization_code"},
                            {"client_id", clientID},
                            {"code", code},
                            {"code_verifier", verifier},
                            {"redirect_uri", redirectURI}});
}

Status OpenURL(const std::string& url) { return openURL(url); }

// The URL is printed before any launch, so the user can open it by hand when no browser starts;
// the failure is logged and still returned.
Status OpenBrowser(const std::string& url) {
  print("\nOpen this URL to authenticate:\n\n  " + url + "\n\n");
  auto st = openURL(url);
  if (!st) logger::Info("browser open failed, printed auth URL", "err", st.error());
  return st;
}

// ---- Callback server ----------------------------------------------------------

struct CallbackServer::Impl {
  std::unique_ptr<LoopbackServer> server;
  std::string redirectURI;
  std::chrono::milliseconds timeout{0};
  std::thread watchdog;

  std::mutex mu;
  std::condition_variable cv;
  // Holds at most one result; offer keeps the first and drops later ones.
  std::optional<CallbackResult> slot;
  bool cancelled = false;
  // Set by the first request to the callback path; every later request there gets 404, even when
  // the first carried an error.
  bool handled = false;
  // Set by Wait after taking the result; from then on neither offer nor the watchdog stores
  // anything.
  bool taken = false;
  std::string expectedState;  // empty: any state is handed to the flow unjudged

  void offer(CallbackResult r) {
    std::lock_guard lock(mu);
    // A second offer (for example after the slot was emptied by Wait) is dropped; the notify wakes
    // both Wait and the watchdog.
    if (!slot && !taken) slot = std::move(r);
    cv.notify_all();
  }

  LoopbackResponse handle(const LoopbackRequest& req) {
    const LoopbackResponse notFound{
        .status = 404, .contentType = "text/plain", .body = "Not Found"};
    if (req.path != kCallbackPath) return notFound;
    {
      std::lock_guard lock(mu);
      if (handled) return notFound;
      handled = true;
    }
    const std::string error = req.param("error");
    if (!error.empty()) {
      offer(failure("oauth error: " + printable(error)));
      return {.status = 400, .contentType = "text/plain; charset=utf-8", .body = kFailurePage};
    }
    CallbackResult r;
    r.Code = req.param("code");
    r.State = req.param("state");
    // A wrong state is still offered so the flow aborts with its own message, while the browser
    // gets the failure page. An empty expectedState always counts as a match.
    const bool stateMatches = expectedState.empty() || r.State == expectedState;
    offer(std::move(r));
    if (!stateMatches) {
      return {.status = 400, .contentType = "text/plain; charset=utf-8", .body = kFailurePage};
    }
    return {.status = 200, .contentType = "text/html", .body = kSuccessPage};
  }

  // Waits for a result, the time limit or cancellation, then stops the
  // server (so it closes after its first callback).
  void watch() {
    {
      std::unique_lock lock(mu);
      // An early wake-up comes from a result, a taken slot or Cancel. When the time limit passes
      // first, the timeout failure fills the slot, so Wait never blocks past the limit.
      cv.wait_for(lock, timeout, [&] { return slot.has_value() || taken || cancelled; });
      if (!slot && !taken) {
        slot = failure(cancelled ? "authentication cancelled"
                                 : "authentication timed out after 5 minutes");
      }
      cv.notify_all();
    }
    // Stop is called after the mutex is released, since handle takes the same mutex.
    server->Stop();
  }
};

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CallbackServer::~CallbackServer() {
  // Cancel wakes the watchdog, which records a cancellation if nothing arrived and stops the
  // server; the join waits for that.
  Cancel();
  // The watchdog stops the server.
  if (impl_->watchdog.joinable()) impl_->watchdog.join();
}

const std::string& CallbackServer::RedirectURI() const { return impl_->redirectURI; }

CallbackResult CallbackServer::Wait() {
  std::unique_lock lock(impl_->mu);
  // Call at most once: after taken is set nothing fills the slot again, so a second call would
  // never return.
  impl_->cv.wait(lock, [&] { return impl_->slot.has_value(); });
  CallbackResult r = std::move(*impl_->slot);
  impl_->slot.reset();
  impl_->taken = true;
  return r;
}

void CallbackServer::Cancel() {
  std::lock_guard lock(impl_->mu);
  impl_->cancelled = true;
  impl_->cv.notify_all();
}

Result<std::unique_ptr<CallbackServer>> StartCallbackServer(std::chrono::milliseconds timeout,
                                                            std::string expectedState) {
  auto impl = std::make_unique<CallbackServer::Impl>();
  // The handler and the watchdog hold this raw pointer. It stays valid because the CallbackServer
  // destructor joins the watchdog before the Impl is freed.
  CallbackServer::Impl* p = impl.get();
  p->timeout = timeout;
  p->expectedState = std::move(expectedState);
  auto server = LoopbackServer::Start([p](const LoopbackRequest& req) { return p->handle(req); });
  if (!server) return failWrap("starting callback server", server.error());
  p->server = std::move(*server);
  p->redirectURI = "http://127.0.0.1:" + std::to_string(p->server->port()) + kCallbackPath;
  p->watchdog = std::thread([p] { p->watch(); });
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

// The override must be a positive whole number of milliseconds: "1500" gives 1.5 s, while "0",
// "15s" or an unset value give five minutes.
std::chrono::milliseconds BrowserTimeout() {
  std::string v = platform::GetenvOr("WYRL_TEST_LOGIN_TIMEOUT_MS");
  if (!v.empty()) {
    char* end = nullptr;
    long long ms = std::strtoll(v.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::minutes(5);
}

// ---- The flow -----------------------------------------------------------------

Status RunAuthFlow(const std::string& serviceURL, const Saver& save) {
  print("Fetching auth configuration... ");
  auto cfg = FetchConfig(serviceURL);
  if (!cfg) return failWrap("could not reach backend", cfg.error());
  print("done.\n");

  auto verifier = GenerateVerifier();
  if (!verifier) return failWrap("generating PKCE verifier", verifier.error());
  const std::string challenge = Challenge(*verifier);
  auto state = GenerateState();
  if (!state) return failWrap("generating state", state.error());

  auto server = StartCallbackServer(BrowserTimeout(), *state);
  if (!server) return fail(server.error());
  const std::string redirectURI = (*server)->RedirectURI();

  auto url = AuthorizeURL(cfg->ClerkDomain, cfg->OAuthClientID, challenge, redirectURI, *state);
  if (!url) return fail(url.error());
  (void)OpenBrowser(*url);
  print("Waiting for authentication in browser...\n");

  CallbackResult result = (*server)->Wait();
  // Destroying the server cancels and joins the watchdog, which stops the loopback listener before
  // the token exchange.
  server->reset();  // the server is done with whatever it received
  if (result.Err) return fail(*result.Err);
  // The handler accepted a mismatched state only to report it; this check is where the flow
  // refuses it.
  if (result.State != *state)
    return fail("state mismatch \xe2\x80\x94 possible CSRF attack, aborting");

  print("Exchanging code for token... ");
  auto token =
      ExchangeCode(cfg->ClerkDomain, cfg->OAuthClientID, result.Code, *verifier, redirectURI);
  if (!token) return fail(token.error());
  print("done.\n");

  credentials::Credentials c;
  c.AccessToken = token->AccessToken;
  c.RefreshToken = token->RefreshToken;
  // ExpiresIn is relative, so 3600 gives a time one hour from now.
  c.ExpiresAt = common::NowUnix() + token->ExpiresIn;
  c.ClerkDomain = cfg->ClerkDomain;
  c.OAuthClientID = cfg->OAuthClientID;

  print("Fetching user info... ");
  // A failed user lookup only warns; the credentials are still saved, without email and
  // organization.
  if (auto me = FetchMe(serviceURL, c.AccessToken); me) {
    c.Email = me->Email;
    c.OrgID = me->OrgID;
    c.OrgName = me->OrgName;
    print("done.\n");
  } else {
    print("\nWarning: could not fetch user info: " + me.error().message() + "\n");
    print("You may need to join an organization on the Wyrlhaven web app.\n");
  }

  if (auto st = save(c); !st) return failWrap("saving credentials", st.error());
  if (!c.Email.empty()) {
    print("\nLogged in as " + c.Email + " (" + c.OrgName + ")\n");
  } else {
    print("\nAuthenticated.\n");
  }
  return {};
}

}  // namespace wyrl::auth
