/*
 * Checks how build variants rewrite process-wide build settings, and how staff e-mail domains are
 * matched. ApplyVariant goes by the version string: a dev build fills in a loopback default API
 * URL, and a docker.compose build finds its install directory through the executable-path
 * callback, takes the backend URL from .env.docker there and places a data directory beside it.
 * The fixture saves and restores the three buildinfo values so tests do not leak into each other.
 */
#include "cmd/build_variant.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/common/buildinfo.hpp"
#include "support/scratch.hpp"

namespace wyrl::cmd {
namespace {

// Restores the process-wide build values a test changes.
class BuildVariantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    version_ = buildinfo::Version();
    url_ = buildinfo::DefaultAPIURL();
    override_ = buildinfo::APIURLOverride();
  }
  void TearDown() override {
    buildinfo::SetVersion(version_);
    buildinfo::SetDefaultAPIURL(url_);
    buildinfo::SetAPIURLOverride(override_);
  }
  std::string version_, url_, override_;
};

TEST_F(BuildVariantTest, DevBuildTalksToTheLoopbackService) {
  buildinfo::SetVersion("dev");
  buildinfo::SetDefaultAPIURL("");
  // The callback fails if called, yet ApplyVariant succeeds, so the dev variant does not depend on
  // it.
  ASSERT_TRUE(buildinfo::ApplyVariant([]() -> Result<std::string> { return fail("unused"); }).has_value());
  EXPECT_EQ(buildinfo::DefaultAPIURL(), "http://localhost:4000");
  // A default URL that is already set is kept.
  buildinfo::SetDefaultAPIURL("https://prod.example");
  ASSERT_TRUE(buildinfo::ApplyVariant([]() -> Result<std::string> { return fail("unused"); }).has_value());
  EXPECT_EQ(buildinfo::DefaultAPIURL(), "https://prod.example");
}

TEST_F(BuildVariantTest, DockerComposeReadsEnvFileAndPlacesDataDir) {
  testing::ScratchDir dir;
  // With WYRL_WYRLHAVEN_DIR unset the variant picks the data directory itself: .wyrlhaven in the
  // parent of the executable's bin directory, created on the way.
  testing::ScopedEnv env("WYRL_WYRLHAVEN_DIR", std::nullopt);
  const std::string exe = dir.write("install/bin/wyrl", "");
  auto exePath = [&]() -> Result<std::string> { return exe; };
  buildinfo::SetVersion("docker.compose");
  buildinfo::SetDefaultAPIURL("https://prod.example");
  buildinfo::SetAPIURLOverride("");

  // No .env.docker: the URL stays, no override, but the data dir moves.
  ASSERT_TRUE(buildinfo::ApplyVariant(exePath).has_value());
  EXPECT_EQ(buildinfo::DefaultAPIURL(), "https://prod.example");
  EXPECT_EQ(buildinfo::APIURLOverride(), "");
  EXPECT_EQ(std::string(std::getenv("WYRL_WYRLHAVEN_DIR")), dir.file("install/.wyrlhaven"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("install/.wyrlhaven")));

  // Comments and other keys are ignored, surrounding spaces are trimmed, and the first
  // DOCKER_COMPOSE_BACKEND_URL wins over the second; a data directory already set in the
  // environment is left as it is.
  dir.write("install/.env.docker", "# local stack\n  OTHER=1\n  DOCKER_COMPOSE_BACKEND_URL=http://backend:8000  \nDOCKER_COMPOSE_BACKEND_URL=http://second\n");
  testing::ScopedEnv preset("WYRL_WYRLHAVEN_DIR", "/already/set");
  ASSERT_TRUE(buildinfo::ApplyVariant(exePath).has_value());
  EXPECT_EQ(buildinfo::DefaultAPIURL(), "http://backend:8000");
  EXPECT_EQ(buildinfo::APIURLOverride(), "http://backend:8000");
  EXPECT_EQ(std::string(std::getenv("WYRL_WYRLHAVEN_DIR")), "/already/set");

  auto broken = buildinfo::ApplyVariant([]() -> Result<std::string> { return fail("no /proc"); });
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "resolving executable path: no /proc");
}

// The domain after @ must equal the given one exactly: case matters, a longer domain ending in it
// does not match, and an empty domain matches nothing.
TEST(StaffEmail, DomainComparedByteForByte) {
  EXPECT_TRUE(IsStaffEmail("ana@staff.example", "staff.example"));
  EXPECT_FALSE(IsStaffEmail("ana@Staff.Example", "staff.example"));
  EXPECT_FALSE(IsStaffEmail("ana@evilstaff.example", "staff.example"));
  EXPECT_FALSE(IsStaffEmail("ana@staff.example", ""));
}

}  // namespace
}  // namespace wyrl::cmd
