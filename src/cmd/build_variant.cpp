#include "cmd/build_variant.hpp"

#include "internal/common/buildinfo.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::cmd {
Status ApplyBuildVariant(const std::function<Result<std::string>()>& executablePath) {
  const std::string& v = buildinfo::Version();
  if (v == "dev" && buildinfo::DefaultAPIURL().empty()) {
    buildinfo::SetDefaultAPIURL(buildinfo::kDevAPIURL);
  }
  if (v != "docker.compose") return {};
  auto exe = executablePath();
  if (!exe) return failWrap("resolving executable path", exe.error());
  const std::string root = platform::DirName(platform::DirName(*exe));
  if (auto env = common::ReadFile(platform::JoinPath(root, ".env.docker")); env) {
    constexpr std::string_view kKey = "DOCKER_COMPOSE_BACKEND_URL=";
    for (const auto& line : common::Split(*env, '\n')) {
      std::string_view t = common::TrimSpace(line);
      if (t.starts_with(kKey)) {
        std::string url(t.substr(kKey.size()));
        buildinfo::SetDefaultAPIURL(url);
        buildinfo::SetAPIURLOverride(url);
        break;
      }
    }
  }
  if (!platform::Getenv("WYRL_WYRLHAVEN_DIR")) {
    std::string dir = platform::JoinPath(root, ".wyrlhaven");
    if (auto r = common::MkdirAll(dir, 0755); !r) return failWrap("creating " + dir, r.error());
    platform::Setenv("WYRL_WYRLHAVEN_DIR", dir);
  }
  return {};
}

bool IsStaffEmail(const std::string& email, const std::string& domain) {
  return !domain.empty() && email.ends_with("@" + domain);
}

}  // namespace wyrl::cmd
