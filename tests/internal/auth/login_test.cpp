/*
 * Tests the login flow's pieces: PKCE verifier, state and challenge generation, building the
 * authorize URL, fetching the service's auth config and /api/me, the one-shot callback server with
 * its time limit and environment override, and launching a browser. Service and callback checks
 * run against real loopback HTTP servers, and error texts are compared exactly. The browse helper
 * plays the browser, reaching the callback server at the host and port taken from its redirect
 * URI.
 */
#include "internal/auth/login.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <thread>

#include "internal/common/buildinfo.hpp"
#include "internal/httpclient/loopback_server.hpp"
#include "support/scratch.hpp"

namespace wyrl::auth {
namespace {

// Accepts only letters, digits, '-' and '_', the unpadded URL-safe base64 alphabet; an empty
// string also passes.
bool isBase64URL(const std::string& s) {
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

TEST(Pkce, VerifierChallengeAndState) {
  // Expected value from Python's hashlib and base64.urlsafe_b64encode.
  EXPECT_EQ(Challenge("dBjftJeZ4CVP-mJ92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "ngF5GsXcbwljx6u133FFr3Xht9xooA_DuaX_3QwODtc");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto v = GenerateVerifier();
    auto s = GenerateState();
    ASSERT_TRUE(v.has_value() && s.has_value());
    // These lengths are unpadded base64url of 64, 16 and 32 bytes, the last being an S256 digest.
    EXPECT_EQ(v->size(), 86u);
    EXPECT_EQ(s->size(), 22u);
    EXPECT_EQ(Challenge(*v).size(), 43u);
    EXPECT_TRUE(isBase64URL(*v) && isBase64URL(*s)) << *v << " " << *s;
    // All 20 verifiers must differ, showing the generator does not repeat a fixed value.
    EXPECT_TRUE(seen.insert(*v).second);
  }
}

TEST(Pkce, AuthorizeURL) {
  // Query parameters come out sorted by name; the redirect URI is percent-encoded and the space in
  // the scope becomes '+'.
  auto url = AuthorizeURL("clerk.example.com", "cid", "chal", "http://127.0.0.1:5/callback", "st");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url,
            "https://clerk.example.com/oauth/authorize?client_id=cid&code_challenge=chal&"
            "code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&"
            "response_type=code&scope=profile+email&state=st");
  // Domains that are empty or contain a path, user info, a space, a query or a fragment are all
  // refused.
  for (const char* bad : {"", "evil.example/x", "user@evil.example", "a b", "h?x", "h#x"}) {
    EXPECT_FALSE(AuthorizeURL(bad, "cid", "c", "r", "s").has_value()) << bad;
  }
}

TEST(ServiceRequests, FetchConfigAndMe) {
  testing::LoopbackServer s;
  // The handlers capture these by reference, so each case sets status and body before calling;
  // status is turned into the response code with stoi.
  std::string status = "200", configBody, meBody, seenAuth, seenUA;
  s.srv().Get("/api/auth/config", [&](const httplib::Request& req, httplib::Response& res) {
    seenAuth = req.get_header_value("Authorization");
    seenUA = req.get_header_value("User-Agent");
    res.status = std::stoi(status);
    res.set_content(configBody, "application/json");
  });
  s.srv().Get("/api/me", [&](const httplib::Request& req, httplib::Response& res) {
    seenAuth = req.get_header_value("Authorization");
    res.status = std::stoi(status);
    res.set_content(meBody, "application/json");
  });
  s.Start();

  struct Case {
    std::string status, body, want;
  } configCases[] = {
      {"200", R"({"clerk_domain":"clerk.x","oauth_client_id":"cid"})", ""},
      {"200", R"({"clerk_domain":"clerk.x"})",
       "auth config response missing clerk_domain or oauth_client_id"},
      {"200", "{nope",
       "decoding auth config: invalid character 'n' looking for beginning of object key string"},
      {"200", R"({"clerk_domain":5,"oauth_client_id":"c"})",
       "decoding auth config: json: cannot unmarshal number into Go struct field "
       "AuthConfig.clerk_domain of type string"},
      {"503", "{}", "auth config endpoint returned 503"},
  };
  for (const auto& c : configCases) {
    status = c.status;
    configBody = c.body;
    auto r = FetchConfig(s.url() + "//");  // trailing slashes are dropped
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->ClerkDomain, "clerk.x");
      EXPECT_EQ(r->OAuthClientID, "cid");
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  // seenAuth and seenUA hold the last config request's headers: no token is sent, but the build's
  // User-Agent is.
  EXPECT_EQ(seenAuth, "");
  EXPECT_EQ(seenUA, "wyrl/" + buildinfo::Version());

  status = "200";
  meBody = R"({"org_id":"o","org_name":"On","email":"e@x","user_id":"u"})";
  // One trailing slash here and none in the 401 call below; both reach /api/me.
  auto me = FetchMe(s.url() + "/", "tok");
  ASSERT_TRUE(me.has_value()) << me.error().message();
  EXPECT_EQ(seenAuth, "Bearer tok");
  EXPECT_EQ(me->OrgID, "o");
  EXPECT_EQ(me->OrgName, "On");
  EXPECT_EQ(me->Email, "e@x");
  EXPECT_EQ(me->UserID, "u");
  status = "401";
  me = FetchMe(s.url(), "tok");
  ASSERT_FALSE(me.has_value());
  EXPECT_EQ(me.error().message(), "/api/me returned 401");

  // The request to a port with no listener must fail at connection; only the message prefix is
  // checked, since the rest is the system's error text.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  auto unreachable = FetchConfig(closed);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().message().starts_with("fetching auth config: Get \"" + closed +
                                                        "/api/auth/config\": "))
      << unreachable.error().message();
}

// Requests the loopback server as a browser would.
httplib::Result browse(const std::string& redirectURI, const std::string& pathAndQuery) {
  const std::string hostPort = redirectURI.substr(7, redirectURI.find('/', 7) - 7);
  httplib::Client c("http://" + hostPort);
  // A two-second connection limit keeps a stopped server from hanging the test.
  c.set_connection_timeout(2);
  return c.Get(pathAndQuery);
}

TEST(CallbackServer, FirstCallbackEndsItWithCodeAndState) {
  auto server = StartCallbackServer(std::chrono::minutes(1));
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const std::string uri = (*server)->RedirectURI();
  EXPECT_TRUE(uri.starts_with("http://127.0.0.1:")) << uri;
  EXPECT_TRUE(uri.ends_with("/callback")) << uri;

  // Paths other than /callback get 404 without ending the server, as the callback below still
  // succeeds.
  auto other = browse(uri, "/favicon.ico");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  // With code given twice, the first value is kept; %2B decodes to '+', as the expected state
  // shows.
  auto res = browse(uri, "/callback?code=the-code&state=s%2Bt&code=second");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(res->body,
            "<html><body style=\"font-family:sans-serif;padding:2em\"><p>Authentication "
            "successful! You can close this window.</p></body></html>");
  CallbackResult r = (*server)->Wait();
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Code, "the-code");
  EXPECT_EQ(r.State, "s+t");

  // Closed after the first callback.
  auto again = browse(uri, "/callback?code=x&state=y");
  // Both a failed connection and a 404 are accepted once the server has stopped.
  EXPECT_TRUE(!again || again->status == 404);
}

TEST(CallbackServer, ProviderErrorShowsTheFailurePage) {
  auto server = StartCallbackServer(std::chrono::minutes(1));
  ASSERT_TRUE(server.has_value());
  // A provider error gets the 400 page, and Wait returns that error instead of a code.
  auto res = browse((*server)->RedirectURI(), "/callback?error=access_denied%1b%5B2J&state=s");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "Authentication failed. You can close this window.\n");
  CallbackResult r = (*server)->Wait();
  ASSERT_TRUE(r.Err.has_value());
  // Control bytes from the query never reach the terminal.
  EXPECT_EQ(r.Err->message(), "oauth error: access_denied?[2J");
}

TEST(CallbackServer, ForeignStateShowsTheFailurePage) {
  struct Case {
    const char* query;
    int status;
  };
  // Only the state passed at start earns the success page; a wrong or missing state gets 400.
  const Case cases[] = {
      {"/callback?code=c&state=expected", 200},
      {"/callback?code=c&state=forged", 400},
      {"/callback?code=c", 400},
  };
  for (const auto& c : cases) {
    // A new server for each case, since each one ends after its first callback.
    auto server = StartCallbackServer(std::chrono::minutes(1), "expected");
    ASSERT_TRUE(server.has_value());
    auto res = browse((*server)->RedirectURI(), c.query);
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, c.status) << c.query;
    if (c.status == 400) {
      EXPECT_EQ(res->body, "Authentication failed. You can close this window.\n") << c.query;
    }
    // The flow still gets what arrived, and judges it itself.
    CallbackResult r = (*server)->Wait();
    EXPECT_FALSE(r.Err.has_value()) << c.query;
    EXPECT_EQ(r.Code, "c") << c.query;
  }
}

TEST(CallbackServer, TimeLimitAndCancellation) {
  // The limit here is 50 ms, yet the message still names 5 minutes: the text is fixed and does not
  // follow the limit passed in.
  auto timed = StartCallbackServer(std::chrono::milliseconds(50));
  ASSERT_TRUE(timed.has_value());
  CallbackResult r = (*timed)->Wait();
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->message(), "authentication timed out after 5 minutes");

  auto cancelled = StartCallbackServer(std::chrono::minutes(1));
  ASSERT_TRUE(cancelled.has_value());
  (*cancelled)->Cancel();
  r = (*cancelled)->Wait();
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->message(), "authentication cancelled");
}

TEST(CallbackServer, BrowserTimeoutHook) {
  {
    testing::ScopedEnv unset("WYRL_TEST_LOGIN_TIMEOUT_MS", std::nullopt);
    EXPECT_EQ(BrowserTimeout(), std::chrono::minutes(5));
  }
  // Empty, zero, negative and non-numeric values all fall back to five minutes; only a positive
  // whole number of milliseconds is used.
  for (const char* bad : {"", "0", "-5", "12x"}) {
    testing::ScopedEnv env("WYRL_TEST_LOGIN_TIMEOUT_MS", bad);
    EXPECT_EQ(BrowserTimeout(), std::chrono::minutes(5)) << bad;
  }
  testing::ScopedEnv env("WYRL_TEST_LOGIN_TIMEOUT_MS", "1500");
  EXPECT_EQ(BrowserTimeout(), std::chrono::milliseconds(1500));
}

TEST(OpenBrowser, BrowserCommandsComeFirstWithTheURLInPlace) {
  testing::ScratchDir dir;
  const std::string args = dir.file("args");
  // The script writes its arguments to a temporary file and then renames it, so the polling loop
  // never reads a half-written file.
  const std::string script =
      dir.write("browser.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args + ".tmp && mv " + args +
                                  ".tmp " + args + "\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // BROWSER lists commands separated by ':'; the first does not exist, so the script is tried
  // next, and %s is replaced by the URL in place.
  testing::ScopedEnv browser("BROWSER", "no-such-browser-here:" + script + " --new-tab %s");
  const std::string url = "https://idp.example/oauth/authorize?a=1&b=two";
  ::testing::internal::CaptureStdout();
  auto st = OpenBrowser(url);
  // The URL is printed even when a browser is launched.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\nOpen this URL to authenticate:\n\n  " + url + "\n\n");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // The browser runs independently of OpenBrowser's return, so this waits up to 5 seconds (500 ×
  // 10 ms) for the args file.
  for (int i = 0; i < 500 && !std::filesystem::exists(args); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(testing::readFile(args), "--new-tab\n" + url + "\n");
}

TEST(OpenBrowser, NothingToOpenWithIsAFailure) {
  testing::ScratchDir dir;
  testing::ScopedEnv browser("BROWSER", "no-such-browser-here");
  // PATH is set to an empty folder so no fallback opener can be found; the error names the BROWSER
  // entry.
  testing::ScopedEnv path("PATH", dir.path());
  ::testing::internal::CaptureStdout();
  auto st = OpenBrowser("https://idp.example/x");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "exec: \"no-such-browser-here\": executable file not found in $PATH");
}

}  // namespace
}  // namespace wyrl::auth
