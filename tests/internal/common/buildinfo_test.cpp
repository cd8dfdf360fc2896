/*
 * Checks that ApplyVariant adjusts the process-wide version, default API URL, API URL override and
 * environment according to the version string. The fixture saves those values before each test and
 * restores them afterwards.
 */
#include "internal/common/buildinfo.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/scratch.hpp"

namespace wyrl::buildinfo {
namespace {

// Restores the process-wide build values a test changes.
class BuildInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    version_ = Version();
    url_ = DefaultAPIURL();
    override_ = APIURLOverride();
  }
  void TearDown() override {
    SetVersion(version_);
    SetDefaultAPIURL(url_);
    SetAPIURLOverride(override_);
  }
  std::string version_, url_, override_;
};

TEST_F(BuildInfoTest, VariantsAdjustTheValuesEveryReaderSees) {
  SetVersion("dev");
  SetDefaultAPIURL("");
  // For the dev version a failing path resolver does no harm, and the default URL becomes
  // localhost.
  auto unused = []() -> Result<std::string> { return fail("unused"); };
  ASSERT_TRUE(ApplyVariant(unused).has_value());
  EXPECT_EQ(DefaultAPIURL(), "http://localhost:4000");
  EXPECT_EQ(UserAgent(), "wyrl/dev");

  testing::ScratchDir dir;
  testing::ScopedEnv env("WYRL_WYRLHAVEN_DIR", std::nullopt);
  const std::string exe = dir.write("install/bin/wyrl", "");
  // The docker.compose variant reads the backend URL from .env.docker beside the bin folder,
  // skipping the comment and trimming spaces. It sets both the default and the override, and
  // points WYRL_WYRLHAVEN_DIR at .wyrlhaven in the same folder.
  dir.write("install/.env.docker", "# stack\n DOCKER_COMPOSE_BACKEND_URL=http://backend:8000 \n");
  SetVersion("docker.compose");
  SetDefaultAPIURL("https://prod.example");
  auto exePath = [&]() -> Result<std::string> { return exe; };
  ASSERT_TRUE(ApplyVariant(exePath).has_value());
  ASSERT_TRUE(ApplyVariant(exePath).has_value());  // again: nothing more changes
  EXPECT_EQ(DefaultAPIURL(), "http://backend:8000");
  EXPECT_EQ(APIURLOverride(), "http://backend:8000");
  EXPECT_EQ(UserAgent(), "wyrl/docker.compose");
  EXPECT_EQ(std::string(std::getenv("WYRL_WYRLHAVEN_DIR")), dir.file("install/.wyrlhaven"));

  // With docker.compose still set, a failing path resolver makes the call fail with a prefixed
  // message.
  auto broken = ApplyVariant([]() -> Result<std::string> { return fail("no /proc"); });
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "resolving executable path: no /proc");
}

}  // namespace
}  // namespace wyrl::buildinfo
