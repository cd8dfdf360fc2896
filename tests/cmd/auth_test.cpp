/*
 * Drives the auth subcommands end to end against a scratch config directory, checking both what
 * they print and the error they return. Each test points the API at a loopback URL that the tests
 * expect to refuse connections, so any step that needs the backend fails with a known message,
 * while a FakeIdP under the scratch directory answers token refresh and revocation. Credentials
 * are saved and reloaded through the credentials module, and expiry lines are checked with TZ set
 * to UTC. Log checks start the logger first and close it before reading wyrl.log.
 */
#include "cmd/auth.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "internal/auth/fake_idp.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/credentials/credentials.hpp"
#include "internal/httpclient/loopback_server.hpp"
#include "internal/logger/logger.hpp"
#include "support/scratch.hpp"

namespace wyrl::cmd {
namespace {

using credentials::Credentials;

// A fixed time zone for the expiry lines, restored afterwards.
class ScopedTZ {
 public:
  // tzset makes the C library re-read TZ, so expiry formatting sees the new zone at once.
  explicit ScopedTZ(const char* tz) : env_("TZ", tz) { tzset(); }
  ~ScopedTZ() { tzset(); }

 private:
  testing::ScopedEnv env_;
};

// Members are built in declaration order, so dir exists before cfg asks it for a path; each
// environment override lasts one test.
class AuthCommandTest : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
  testing::ScopedEnv cfg{"WYRL_WYRLHAVEN_DIR", dir.file("cfg")};
  // BROWSER is set to a command that does nothing and succeeds, so any browser launched through it
  // has no effect.
  testing::ScopedEnv browser{"BROWSER", "/bin/true"};
  ScopedTZ tz{"UTC"};
  const std::string closedURL = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());

  // Builds a login whose refresh token is RT and client id cid, as the revocation body below
  // shows; tests that need refresh or revocation pass idp.domain() instead of the default.
  Credentials login(int64_t expiresAt, const std::string& domain = "127.0.0.1:1") {
    return Credentials{"AT", "RT", expiresAt, "me@x.example", "org_1", "Org", domain, "cid"};
  }
  void settings(const std::string& toml) { dir.write("cfg/settings.toml", toml); }

  // Runs a command step and returns (stdout, error message or "").
  template <class F>
  std::pair<std::string, std::string> run(F&& f) {
    ::testing::internal::CaptureStdout();
    // Stdout is captured only around the call, and a successful Status maps to an empty error
    // string so both outcomes compare alike.
    Status st = f();
    std::string out = ::testing::internal::GetCapturedStdout();
    return {out, st ? "" : st.error().message()};
  }
  std::string log() { return testing::readFile(dir.file("cfg/wyrl.log")); }
};

TEST_F(AuthCommandTest, StatusLines) {
  // Status asks the service about the login when it can; here it cannot.
  settings("[api]\nurl = \"" + closedURL + "\"\n");
  auto [out, err] = run([] { return RunAuthStatus(); });
  // With no stored login, status prints advice and still returns success.
  EXPECT_EQ(out, "Not authenticated. Run \"wyrl auth\" to log in.\n");
  EXPECT_EQ(err, "");

  // An expiry far in the future needs no refresh and prints to the minute in UTC.
  ASSERT_TRUE(credentials::Save(login(1893553440)).has_value());
  std::tie(out, err) = run([] { return RunAuthStatus(); });
  EXPECT_EQ(out, "Logged in as me@x.example (Org) (token expires 2030-01-02 03:04 UTC)\n");

  // An expired login with no Clerk domain cannot be refreshed: the reason goes to stdout and the
  // command still succeeds.
  Credentials old = login(0);
  old.ClerkDomain = "";
  ASSERT_TRUE(credentials::Save(old).has_value());
  std::tie(out, err) = run([] { return RunAuthStatus(); });
  EXPECT_EQ(out,
            "Token refresh failed: credentials missing Clerk OAuth configuration; run wyrl auth. "
            "Run \"wyrl auth\" to re-authenticate.\n");
  EXPECT_EQ(err, "");
}

// The token expired ten seconds ago, so status refreshes it at the IdP, which trades RT for at-1
// and rt-1; the new pair must be written back and the printed expiry is the refreshed one.
TEST_F(AuthCommandTest, StatusRefreshesAnExpiredTokenAndSavesIt) {
  testing::FakeIdP idp(dir.path());
  idp.addRefreshToken("RT");
  settings("[api]\nurl = \"" + closedURL + "\"\n");
  ASSERT_TRUE(credentials::Save(login(common::NowUnix() - 10, idp.domain())).has_value());
  auto [out, err] = run([] { return RunAuthStatus(); });
  auto c = credentials::Load();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->AccessToken, "at-1");
  EXPECT_EQ(c->RefreshToken, "rt-1");
  EXPECT_EQ(out,
            "Logged in as me@x.example (Org) (token expires " + FormatExpiry(c->ExpiresAt) + ")\n");
}

// A login valid for another hour is reused without contacting the service unless force is set.
TEST_F(AuthCommandTest, AuthSkipsTheFlowOnlyForAFreshLogin) {
  settings("[api]\nurl = \"" + closedURL + "\"\n");
  ASSERT_TRUE(credentials::Save(login(common::NowUnix() + 3600)).has_value());
  auto [out, err] = run([] { return RunAuth(false); });
  EXPECT_EQ(out, "Already authenticated as me@x.example (Org)\n");
  EXPECT_EQ(err, "");

  // --force, or a token within five minutes of expiry, runs the flow, which
  // here cannot reach the service; the stored login stays as it was.
  for (int64_t expiresIn : {3600, 299}) {
    // Force is passed only for 3600, so the 299-second case shows that the five-minute window
    // alone starts the flow.
    ASSERT_TRUE(credentials::Save(login(common::NowUnix() + expiresIn)).has_value());
    const std::string before = testing::readFile(dir.file("cfg/credentials.json"));
    std::tie(out, err) = run([&] { return RunAuth(expiresIn == 3600); });
    EXPECT_EQ(testing::readFile(dir.file("cfg/credentials.json")), before);
    EXPECT_EQ(out, "Fetching auth configuration... ");
    EXPECT_TRUE(err.starts_with("could not reach backend: fetching auth config: Get \"" +
                                closedURL + "/api/auth/config\": "))
        << err;
  }

  // An unclosed table header makes settings.toml fail to parse, even with force set.
  settings("[api\n");
  std::tie(out, err) = run([] { return RunAuth(true); });
  EXPECT_TRUE(err.starts_with("loading settings: ")) << err;
}

// With nothing stored, logout only prints a notice; with a login it posts the refresh token to the
// IdP's revoke endpoint, then deletes credentials.json.
TEST_F(AuthCommandTest, LogoutRevokesThenDeletesEvenWhenRevocationFails) {
  auto [out, err] = run([] { return RunAuthLogout(); });
  EXPECT_EQ(out, "Not logged in.\n");

  testing::FakeIdP idp(dir.path());
  ASSERT_TRUE(credentials::Save(login(0, idp.domain())).has_value());
  std::tie(out, err) = run([] { return RunAuthLogout(); });
  EXPECT_EQ(out, "Logged out.\n");
  EXPECT_EQ(err, "");
  EXPECT_FALSE(std::filesystem::exists(dir.file("cfg/credentials.json")));
  auto calls = idp.calls("/oauth/token/revoke");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "client_id=cid&token=RT");

  // A 500 from revocation still ends in deletion and is only logged, so the logger is started
  // first and closed before the log is read.
  ASSERT_TRUE(logger::Init(logger::Level::Info).has_value());
  idp.answerRevoke(500, "down");
  ASSERT_TRUE(credentials::Save(login(0, idp.domain())).has_value());
  std::tie(out, err) = run([] { return RunAuthLogout(); });
  logger::Close();
  EXPECT_EQ(out, "Logged out.\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("cfg/credentials.json")));
  EXPECT_NE(
      log().find("server-side token revocation failed err=token revocation returned 500: down"),
      std::string::npos)
      << log();
}

// The unary plus turns each capture-free lambda into a plain function pointer so all three fit one
// initializer list; every dev command refuses an empty profile.
TEST_F(AuthCommandTest, AuthDevRefusals) {
  for (auto f : {+[] { return RunAuthDev("", false); }, +[] { return RunAuthDevStatus(""); },
                 +[] { return RunAuthDevLogout(""); }}) {
    EXPECT_EQ(run(f).second, "--profile is required");
  }
  // No settings.toml exists yet in this test, which gives the init advice.
  EXPECT_EQ(run([] { return RunAuthDev("staging", false); }).second,
            "settings not found \xe2\x80\x94 run \"wyrl init\" first");

  const std::string noEntry =
      "no dev endpoint found for profile \"staging\" \xe2\x80\x94 add [[dev.extra_endpoints]] "
      "with name = \"staging\" to settings.toml";
  // An entry with another name and an entry with an empty url both count as no endpoint.
  settings("[[dev.extra_endpoints]]\nname = \"other\"\nurl = \"http://x\"\n");
  EXPECT_EQ(run([] { return RunAuthDev("staging", false); }).second, noEntry);
  settings("[[dev.extra_endpoints]]\nname = \"staging\"\nurl = \"\"\n");
  EXPECT_EQ(run([] { return RunAuthDev("staging", false); }).second, noEntry);
}

// Two entries share the name staging; the first one's URL is the one announced and tried.
TEST_F(AuthCommandTest, AuthDevUsesTheFirstMatchingEntry) {
  settings("[[dev.extra_endpoints]]\nname = \"staging\"\nurl = \"" + closedURL +
           "\"\n[[dev.extra_endpoints]]\nname = \"staging\"\nurl = \"http://second\"\n");
  auto [out, err] = run([] { return RunAuthDev("staging", false); });
  EXPECT_EQ(out, "[profile: staging] authenticating against " + closedURL +
                     "\nFetching auth configuration... ");
  EXPECT_TRUE(err.starts_with("could not reach backend: ")) << err;

  // Once the profile holds a fresh login, the flow is skipped with a message naming the profile.
  ASSERT_TRUE(credentials::SaveProfile("staging", login(common::NowUnix() + 3600)).has_value());
  std::tie(out, err) = run([] { return RunAuthDev("staging", false); });
  EXPECT_EQ(out, "Already authenticated as me@x.example (Org) for profile \"staging\"\n");
}

TEST_F(AuthCommandTest, AuthDevStatusAndLogout) {
  // Status for a profile never logged in prints the refresh failure with auth-dev advice.
  auto [out, err] = run([] { return RunAuthDevStatus("staging"); });
  EXPECT_EQ(out,
            "Token refresh failed for profile \"staging\": not authenticated for profile "
            "\"staging\" \xe2\x80\x94 run 'wyrl auth-dev --profile staging'. Run \"wyrl auth-dev "
            "--profile staging\" to re-authenticate.\n");
  EXPECT_EQ(run([] { return RunAuthDevLogout("staging"); }).first,
            "Not logged in for profile \"staging\".\n");

  // Both the default login and the staging profile are saved so logout can be seen to remove only
  // the profile's file.
  testing::FakeIdP idp(dir.path());
  ASSERT_TRUE(credentials::Save(login(1893553440, idp.domain())).has_value());
  ASSERT_TRUE(credentials::SaveProfile("staging", login(1893553440, idp.domain())).has_value());
  std::tie(out, err) = run([] { return RunAuthDevStatus("staging"); });
  EXPECT_EQ(out,
            "Profile \"staging\": logged in as me@x.example (Org) (token expires 2030-01-02 03:04 "
            "UTC)\n");

  // A 400 from revocation is logged with the profile name, and the profile file is deleted anyway.
  ASSERT_TRUE(logger::Init(logger::Level::Info).has_value());
  idp.answerRevoke(400, "bad");
  std::tie(out, err) = run([] { return RunAuthDevLogout("staging"); });
  logger::Close();
  EXPECT_EQ(out, "Logged out profile \"staging\".\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("cfg/credentials-staging.json")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("cfg/credentials.json")));
  EXPECT_NE(log().find("server-side token revocation failed for dev profile profile=staging "
                       "err=token revocation returned 400: bad"),
            std::string::npos)
      << log();
}

}  // namespace
}  // namespace wyrl::cmd
