#include <cstdio>

#include "cmd/commands.hpp"
#include "internal/auth/login.hpp"
#include "internal/common/strutil.hpp"
#include "internal/logger/logger.hpp"
#include "internal/pipeline/service.hpp"

namespace wyrl::cmd {

bool isWebURL(std::string_view url) {
  auto startsWithFolded = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return (startsWithFolded("http://") || startsWithFolded("https://")) &&
         url.find_first_of(" \t\r\n") == std::string_view::npos;
}

Status RunDashboard() {
  auto api = pipeline::resolveDashboardAPIURL();
  if (!api) return fail(api.error());
  auto url = pipeline::fetchFrontendURL(*api);
  if (!url) return fail(url.error());
  // The address comes from the network and goes to a program that opens
  // anything it is handed (files, other schemes, options): only a web
  // address is passed on.
  if (!isWebURL(*url))
    return fail("frontend URL is not an http or https address: " + common::Quote(*url));
  std::printf("Opening dashboard: %s\n", url->c_str());
  std::fflush(stdout);
  if (auto st = auth::OpenURL(*url); !st) {
    logger::Info("browser open failed, printed dashboard URL", "err", st.error());
  }
  return {};
}

}  // namespace wyrl::cmd
