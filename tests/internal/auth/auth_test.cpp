/*
 * Tests access-token refresh against a fake identity provider. Each fixture writes credentials
 * into a scratch directory named by WYRL_WYRLHAVEN_DIR with the provider's domain stored in them,
 * so EnsureFreshToken and the rejected-token and profile variants send their requests to it and
 * the recorded calls can be inspected. The tests cover when a refresh happens, what is written
 * back, that failures leave credentials.json byte-for-byte unchanged, and how refresh behaves
 * under termination, a full disk and a process deadline. RevokeToken is checked for its request
 * body and its error text.
 */
#include "internal/auth/auth.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/auth/fake_idp.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/credentials/credentials.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "support/scratch.hpp"

// Passed to posix_spawn so the child sees this process's environment, including the redirected
// config directory.
extern char** environ;

namespace wyrl::auth {
namespace {

using credentials::Credentials;

class TokenRefreshTest : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
  testing::ScopedEnv cfg{"WYRL_WYRLHAVEN_DIR", dir.file("cfg")};
  testing::FakeIdP idp{dir.path()};

  // Builds credentials that expire expiresIn seconds from now and are tied to the fake provider's
  // domain and to client-1, the client id the refresh request is expected to send.
  Credentials stored(const std::string& access, int64_t expiresIn, const std::string& refresh) {
    return Credentials{access,         refresh,   common::NowUnix() + expiresIn,
                       "me@x.example", "org_1",   "Org",
                       idp.domain(),   "client-1"};
  }
  std::string fileText(const std::string& name = "credentials.json") {
    return testing::readFile(dir.file("cfg/" + name));
  }
};

// With no credentials the call succeeds with an empty token. 600 seconds left is used as is with
// no request, while 240 left triggers a refresh, so the margin lies between those two values.
TEST_F(TokenRefreshTest, EnsureFreshTokenRefreshesOnlyWithinTheMargin) {
  auto none = EnsureFreshToken();
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, "");

  ASSERT_TRUE(credentials::Save(stored("A", 600, "r0")).has_value());
  idp.addRefreshToken("r0");
  auto fresh = EnsureFreshToken();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, "A");
  EXPECT_TRUE(idp.calls("/oauth/token").empty());

  ASSERT_TRUE(credentials::Save(stored("A", 240, "r0")).has_value());
  auto refreshed = EnsureFreshToken();
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message();
  EXPECT_EQ(*refreshed, "at-1");
  auto calls = idp.calls("/oauth/token");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "client_id=client-1&grant_type=refresh_token&refresh_token=r0");
  EXPECT_EQ(calls[0].contentType, "application/x-www-form-urlencoded");
  // The refresh request carries no user agent header.
  EXPECT_EQ(calls[0].userAgent, "");

  auto c = credentials::Load();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->AccessToken, "at-1");
  EXPECT_EQ(c->RefreshToken, "rt-1");
  // The new expiry is expected near now plus 3600 seconds, with 5 seconds of slack. Identity
  // fields carry over from the old file.
  EXPECT_NEAR(static_cast<double>(c->ExpiresAt), static_cast<double>(common::NowUnix() + 3600), 5);
  EXPECT_EQ(c->Email, "me@x.example");
  EXPECT_EQ(c->ClerkDomain, idp.domain());
}

// A profile without a file is an error, not an empty token. Refreshing staging, with 10 seconds
// left, writes only the profile's file; the default login still holds "default".
TEST_F(TokenRefreshTest, ProfilesHaveTheirOwnFileAndNotAuthenticatedIsAnError) {
  auto missing = EnsureFreshTokenForProfile("staging");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is(missing.error(), credentials::ErrProfileNotAuthenticated));

  ASSERT_TRUE(credentials::Save(stored("default", 3600, "rd")).has_value());
  ASSERT_TRUE(credentials::SaveProfile("staging", stored("P", 10, "rp")).has_value());
  idp.addRefreshToken("rp");
  auto t = EnsureFreshTokenForProfile("staging");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(*t, "at-1");
  EXPECT_EQ(credentials::LoadProfile("staging")->RefreshToken, "rt-1");
  EXPECT_EQ(credentials::Load()->AccessToken, "default");
}

// If the stored token differs from the rejected one, it is returned without a request. If it
// matches, it is refreshed even with 7200 seconds left.
TEST_F(TokenRefreshTest, RejectedTokenIsRefreshedUnlessAnotherProcessDidIt) {
  // The file already holds a fresh token B: the rejected A is old news.
  ASSERT_TRUE(credentials::Save(stored("B", 3600, "r0")).has_value());
  auto t = RefreshStoredTokenForAccessToken("A");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, "B");
  EXPECT_TRUE(idp.calls("/oauth/token").empty());

  // The file still holds the rejected token: refresh whatever its expiry.
  idp.addRefreshToken("r0");
  ASSERT_TRUE(credentials::Save(stored("A", 7200, "r0")).has_value());
  t = RefreshStoredTokenForAccessToken("A");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(*t, "at-1");

  // The profile form reads and writes the profile's file only.
  ASSERT_TRUE(credentials::SaveProfile("dev", stored("PA", 7200, "rt-1")).has_value());
  // The provider's counter continues, so this refresh gets at-2 and rt-2. The profile was stored
  // with rt-1, the token the provider issued in the previous refresh.
  t = RefreshStoredTokenForProfileAccessToken("dev", "PA");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(*t, "at-2");
  EXPECT_EQ(credentials::LoadProfile("dev")->RefreshToken, "rt-2");

  // With no credentials at all, the rejected-token path fails with ErrNotAuthenticated.
  ASSERT_TRUE(credentials::Delete().has_value());
  t = RefreshStoredTokenForAccessToken("A");
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(is(t.error(), credentials::ErrNotAuthenticated));
}

TEST_F(TokenRefreshTest, FailedRefreshLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    Credentials creds;
    std::optional<std::pair<int, std::string>> answer;
    std::string want;
  };
  // Every case stores a login with 0 seconds left and must fail with the exact message while the
  // file text stays the same.
  Credentials noDomain = stored("A", 0, "r0");
  noDomain.ClerkDomain = "";
  Credentials noRefresh = stored("A", 0, "");
  Credentials badDomain = stored("A", 0, "r0");
  badDomain.ClerkDomain = "evil.example/steal?x=";
  // 5000 padding bytes push the body past the 4096-byte cut applied to error text.
  const std::string longBody = "{\"error\":\"invalid_grant\",\"pad\":\"" + std::string(5000, 'p');
  // The cases show several rules. A domain with a path and query is refused before any request. An
  // oversized success body is cut before decoding, so it stops being valid JSON. A refresh token
  // echoed in an error body is replaced with [REDACTED].
  const Case cases[] = {
      {"no provider", noDomain, std::nullopt,
       "credentials missing Clerk OAuth configuration; run wyrl auth"},
      {"no refresh token", noRefresh, std::nullopt,
       "credentials missing refresh token; run wyrl auth"},
      {"bad domain", badDomain, std::nullopt,
       "refreshing token: token request: invalid identity provider domain "
       "\"evil.example/steal?x=\""},
      {"400", stored("A", 0, "r0"), std::make_pair(400, longBody),
       "refreshing token: token endpoint returned 400: " + longBody.substr(0, 4096)},
      {"oversized success", stored("A", 0, "r0"),
       std::make_pair(200, R"({"access_token":"x","pad":")" + std::string(5000, 'p') + "\"}"),
       "refreshing token: decoding token response: unexpected end of JSON input"},
      {"echoed secret", stored("A", 0, "secret-refresh-1"),
       std::make_pair(400, R"({"error":"invalid_grant","refresh_token":"secret-refresh-1"})"),
       R"(refreshing token: token endpoint returned 400: {"error":"invalid_grant","refresh_token":"[REDACTED]"})"},
      {"no access token", stored("A", 0, "r0"), std::make_pair(200, R"({"expires_in":60})"),
       "refresh response missing access token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases without an answer fail before the provider is contacted.
    if (c.answer) idp.answerTokens(c.answer->first, c.answer->second);
    ASSERT_TRUE(credentials::Save(c.creds).has_value());
    const std::string before = fileText();
    auto t = EnsureFreshToken();
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), c.want);
    EXPECT_EQ(fileText(), before);
  }
}

TEST_F(TokenRefreshTest, AnswerWithoutRefreshTokenKeepsTheOldOne) {
  // The reply lacks refresh_token, so the stored one stays, while the new access token and its
  // 120-second expiry are still saved.
  idp.answerTokens(200, R"({"access_token":"new","expires_in":120})");
  ASSERT_TRUE(credentials::Save(stored("A", 0, "keep-me")).has_value());
  auto t = EnsureFreshToken();
  ASSERT_TRUE(t.has_value());
  auto c = credentials::Load();
  EXPECT_EQ(c->AccessToken, "new");
  EXPECT_EQ(c->RefreshToken, "keep-me");
  // 120 seconds is inside the margin: the next use refreshes again.
  EXPECT_TRUE(IsStale(*c));
}

// A child process that is killed and reaped should the test stop early.
struct Child {
  // pid 0 means there is nothing to clean up. The test sets it after reaping the child itself, so
  // the destructor never signals a pid that may have been reused.
  pid_t pid;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The provider spends the old refresh token when it answers; a request to
// stop that arrives while the answer is on its way must wait until the new
// token is on disk, or the login is lost.
TEST_F(TokenRefreshTest, TerminationDuringRefreshWaitsUntilTheNewTokenIsSaved) {
  ASSERT_TRUE(credentials::Save(stored("A", 0, "r0")).has_value());
  idp.addRefreshToken("r0");
  // The provider holds its answer for 1.5 s, which leaves a window to send SIGTERM while the
  // request is in flight.
  idp.delayTokens(std::chrono::milliseconds(1500));
  // The refreshing process is the built program (`auth status` refreshes a
  // stale token), started fresh: a fork of this multi-threaded test process
  // could inherit a lock held by one of its server threads.
  const char* binDir = std::getenv("WYRL_TEST_BINARY_DIR");
  ASSERT_NE(binDir, nullptr) << "WYRL_TEST_BINARY_DIR names the directory of the built wyrl";
  const std::string bin = std::string(binDir) + "/wyrl";
  char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>("auth"), const_cast<char*>("status"),
                  nullptr};
  // Only stdout is redirected to /dev/null; the child inherits the other descriptors.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  Child child{0};
  ASSERT_EQ(::posix_spawn(&child.pid, bin.c_str(), &quiet, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&quiet);
  // Polls every 25 ms, up to 800 times (20 seconds), until the provider has seen the token
  // request.
  for (int i = 0; i < 800 && idp.calls("/oauth/token").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(idp.calls("/oauth/token").size(), 1u) << "the refresh never reached the provider";
  ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  child.pid = 0;
  // The signal still ends the process, once the new file is in place.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // The file holds the refreshed pair, so the terminated process saved it before exiting.
  auto c = credentials::Load();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->AccessToken, "at-1");
  EXPECT_EQ(c->RefreshToken, "rt-1");
}

// With no room for the new file (a file size limit stands in for a full
// disk), the refresh fails before the request: the stored refresh token is
// not spent and works once there is room again.
TEST_F(TokenRefreshTest, NoRoomForTheNewFileFailsBeforeTheTokenIsSpent) {
  ASSERT_TRUE(credentials::Save(stored("A", 0, "r0")).has_value());
  idp.addRefreshToken("r0");
  const std::string before = fileText();
  {
    // A 64-byte RLIMIT_FSIZE makes larger writes fail, and ignoring SIGXFSZ turns that failure
    // into an error instead of a killed process. Both settings are restored before any assertion
    // can return early.
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit tiny = old;
    tiny.rlim_cur = 64;
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    auto t = EnsureFreshToken();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().message().starts_with("saving refreshed credentials: reserve space in "))
        << t.error().message();
  }
  EXPECT_TRUE(idp.calls("/oauth/token").empty());
  EXPECT_EQ(fileText(), before);
  // The failed attempt must leave no temporary credentials file behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.file("cfg"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".credentials.json.tmp-")) << e.path();
  }
  // With the limit lifted, the unspent r0 still works.
  auto t = EnsureFreshToken();
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(*t, "at-1");
}

// Under a process deadline (a hook's), neither a provider that does not
// answer nor another process holding the lock keeps the caller past it,
// and the stored login is untouched.
TEST_F(TokenRefreshTest, ProcessDeadlineBoundsTheLockWaitAndTheRefresh) {
  using namespace std::chrono_literals;
  // Lift clears the process deadline on every exit from the test, including a failed ASSERT, so
  // later tests run without one.
  struct Lift {
    ~Lift() { httpclient::SetProcessDeadline(httpclient::NoDeadline); }
  } lift;
  ASSERT_TRUE(credentials::Save(stored("A", 0, "r0")).has_value());
  idp.addRefreshToken("r0");
  const std::string before = fileText();

  // The provider stalls for 5 s against a 500 ms deadline. The call must fail with
  // ErrDeadlineExceeded long before the answer arrives, with 4 s as the bound.
  idp.delayTokens(5s);
  auto start = std::chrono::steady_clock::now();
  httpclient::SetProcessDeadline(start + 500ms);
  auto t = EnsureFreshToken();
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(is(t.error(), httpclient::ErrDeadlineExceeded)) << t.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "waited for the stalled answer";
  EXPECT_EQ(fileText(), before);

  // An exclusive flock on the lock file beside credentials.json blocks the refresh's own locking,
  // so under a 200 ms deadline both entry points must give ErrLockTimeout.
  int holder =
      ::open(dir.file("cfg/credentials.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  httpclient::SetProcessDeadline(std::chrono::steady_clock::now() + 200ms);
  // Unary plus turns each captureless lambda into a plain function pointer, so both share one type
  // in the initializer list.
  for (auto call : {+[] { return EnsureFreshToken(); },
                    +[] { return RefreshStoredTokenForAccessToken("A"); }}) {
    auto r = call();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), credentials::ErrLockTimeout)) << r.error().message();
  }
  ::close(holder);
  EXPECT_EQ(fileText(), before);
  // The single call is the stalled attempt's; the lock timeouts sent no request.
  EXPECT_EQ(idp.calls("/oauth/token").size(), 1u);
}

TEST_F(TokenRefreshTest, RevokeToken) {
  // Revocation posts the client id and token as a form. A 503 body of 300 bytes appears in the
  // error cut to 256.
  ASSERT_TRUE(RevokeToken(idp.domain(), "client-1", "rt-x").has_value());
  auto calls = idp.calls("/oauth/token/revoke");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "client_id=client-1&token=rt-x");
  EXPECT_EQ(calls[0].contentType, "application/x-www-form-urlencoded");

  idp.answerRevoke(503, std::string(300, 'e'));
  auto st = RevokeToken(idp.domain(), "client-1", "rt-x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "token revocation returned 503: " + std::string(256, 'e'));

  // The address built from ClosedPort is expected to refuse the connection, so the error begins
  // with the request's method and https URL.
  const std::string closed = "127.0.0.1:" + std::to_string(testing::ClosedPort());
  st = RevokeToken(closed, "client-1", "rt-x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("revoking token: Post \"https://" + closed +
                                               "/oauth/token/revoke\": "))
      << st.error().message();
}

}  // namespace
}  // namespace wyrl::auth
