#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cmd/commands.hpp"
#include "support/scratch.hpp"

namespace wyrl::cmd {
namespace {

namespace fs = std::filesystem;

TEST(Tildify, ShortensAPlainTextPrefixOfHome) {
  struct Case {
    const char* path;
    const char* home;
    const char* want;
  } cases[] = {
      {"/home/ann/.config/wyrlhaven", "/home/ann", "~/.config/wyrlhaven"},
      {"/home/ann", "/home/ann", "~"},
      // A text prefix, not a path prefix: the letters after home stay.
      {"/home/ann2/x", "/home/ann", "~2/x"},
      {"/srv/ann/x", "/home/ann", "/srv/ann/x"},
      {"/home/ann/x", "", "/home/ann/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(tildify(c.path, c.home), c.want) << c.path;
}

TEST(FrontendURLSuggestion, FirstMatchingRowOfTheLowerCasedTrimmedURL) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"app.staging.example.com", "https://api.staging.example.com"},
      {"app.example.com", "https://api.example.com"},
      {"localhost:5173", "http://localhost:4000"},
      {"127.0.0.1:5173", "http://localhost:4000"},
  };
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"  https://APP.Staging.Example.com/dashboard ", "https://api.staging.example.com"},
      {"https://app.example.com", "https://api.example.com"},
      {"http://localhost:5173/", "http://localhost:4000"},
      {"http://127.0.0.1:5173", "http://localhost:4000"},
      {"http://localhost:4000", ""},
      {"https://api.example.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(frontendURLSuggestion(c.url, rows), c.want) << c.url;
}

}  // namespace
}  // namespace wyrl::cmd
