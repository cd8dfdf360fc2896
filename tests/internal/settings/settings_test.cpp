/*
 * Tests settings handling: decoding TOML text, defaults, per-key error messages, loading from the
 * config directory, and the generated example file. Parse takes the text and a file name and
 * returns either Settings or an error. Load reads settings.toml under ConfigDir and treats a
 * missing file as defaults, while LoadFrom reports kSettingsNotFound. ScopedEnv points the
 * directory variables at scratch paths. SetDefaultAPIURL sets process-wide state, so tests that
 * read API.URL set it first.
 */
#include "internal/settings/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/common/buildinfo.hpp"
#include "support/scratch.hpp"

namespace wyrl::settings {
namespace {

// The unknown table is ignored rather than rejected, and string values keep their surrounding
// spaces exactly.
TEST(Settings, DecodesEveryKey) {
  auto s = Parse(R"(
[api]
url = "https://svc.example"
[collector]
max_state_entries = 42
[collector.claude]
session_dir = ["/a", "/b"]
[collector.codex]
session_dir = " /codex "
[collector.cursor]
db_path = "/db"
[updater]
auto_update = false
[session]
monitoring_warning = true
[[dev.extra_endpoints]]
name = "staging"
url = "https://staging.example"
[directories]
allowlist = ["~/work"]
denylist = ["/tmp"]
[unknown]
ignored = 1
)",
                 "settings.toml");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->API.URL, "https://svc.example");
  EXPECT_EQ(s->Collector.MaxStateEntries, 42);
  EXPECT_EQ(s->Collector.Claude.SessionDir, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(s->Collector.Codex.SessionDir, " /codex ");
  EXPECT_EQ(s->Collector.Cursor.DBPath, "/db");
  // The booleans are read through accessors because the raw fields are optionals.
  EXPECT_FALSE(s->AutoUpdateEnabled());
  EXPECT_TRUE(s->MonitoringWarningEnabled());
  ASSERT_EQ(s->Dev.ExtraEndpoints.size(), 1u);
  EXPECT_EQ(s->Dev.ExtraEndpoints[0].Name, "staging");
  EXPECT_EQ(s->Directories.Allowlist, (std::vector<std::string>{"~/work"}));
  EXPECT_EQ(s->Directories.Denylist, (std::vector<std::string>{"/tmp"}));
}

TEST(Settings, DefaultsAndOptionalBooleans) {
  // An empty url falls back to the build default, so the default must be set before Parse runs.
  buildinfo::SetDefaultAPIURL("http://default.example");
  auto s = Parse("[api]\nurl = \"\"\n", "settings.toml");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->API.URL, "http://default.example");
  EXPECT_TRUE(s->AutoUpdateEnabled());
  EXPECT_TRUE(s->MonitoringWarningEnabled());
  // An unset boolean stays nullopt, and the accessor supplies true.
  EXPECT_FALSE(s->Updater.AutoUpdate.has_value());
  // A single string becomes a one-element list, with its spaces kept.
  auto one = Parse("[collector.claude]\nsession_dir = \"  /a  \"\n", "settings.toml");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Collector.Claude.SessionDir, (std::vector<std::string>{"  /a  "}));
}

// Each message names the offending key: wrong element types, a scalar where a table or list is
// needed, and a TOML syntax error, which mentions toml.
TEST(Settings, Errors) {
  struct Case {
    const char* text;
    const char* want;  // substring of the message
  };
  const Case cases[] = {
      {"[collector.claude]\nsession_dir = [\"/a\", 3]\n", "session_dir: all entries must be strings"},
      {"[collector.claude]\nsession_dir = 3\n", "session_dir must be a string or array of strings"},
      {"[api]\nurl = 3\n", "api.url"},
      {"[collector]\nmax_state_entries = \"many\"\n", "max_state_entries"},
      {"[updater]\nauto_update = \"yes\"\n", "auto_update"},
      {"[directories]\nallowlist = \"/a\"\n", "allowlist"},
      {"api = 1\n", "api"},
      {"[api\nurl=", "toml"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.text, "settings.toml");
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_NE(s.error().message().find(c.want), std::string::npos) << s.error().message();
  }
}

// LoadFrom reports a missing file as kSettingsNotFound, while Load turns that case into defaults.
// A syntax error still fails Load.
TEST(Settings, LoadUsesConfigDirAndToleratesMissingFile) {
  testing::ScratchDir dir;
  testing::ScopedEnv env("WYRL_WYRLHAVEN_DIR", dir.path());
  buildinfo::SetDefaultAPIURL("http://default.example");
  EXPECT_EQ(*ConfigDir(), dir.path());
  auto missing = Load();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->API.URL, "http://default.example");
  auto notFound = LoadFrom(dir.file("settings.toml"));
  ASSERT_FALSE(notFound.has_value());
  EXPECT_TRUE(is(notFound.error(), kSettingsNotFound));

  dir.write("settings.toml", "[collector]\nmax_state_entries = 7\n");
  // Load reads the file again on each call, so the rewritten value is seen.
  EXPECT_EQ(Load()->Collector.MaxStateEntries, 7);
  dir.write("settings.toml", "[collector\n");
  EXPECT_FALSE(Load().has_value());
}

TEST(Settings, ConfigDirFallsBackToXdg) {
  // nullopt unsets the variable, so ConfigDir falls back to XDG_CONFIG_HOME followed by wyrlhaven.
  testing::ScopedEnv env("WYRL_WYRLHAVEN_DIR", std::nullopt);
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
  EXPECT_EQ(*ConfigDir(), "/xdg/wyrlhaven");
}

// RegenerateExampleSettings creates the missing cfg directory with mode 0700 and writes the
// example with mode 0600. The file must hold exactly 50 newlines, so any change to the template
// text must update that count.
TEST(Settings, ExampleFileIsExactAndParses) {
  testing::ScratchDir dir;
  testing::ScopedEnv env("WYRL_WYRLHAVEN_DIR", dir.file("cfg"));
  RegenerateExampleSettings("1.2.3");
  std::string text = testing::readFile(dir.file("cfg/settings.example.toml"));
  ASSERT_FALSE(text.empty());
  struct stat st;
  ASSERT_EQ(::stat(dir.file("cfg/settings.example.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Line 2 carries the time and version; the rest is fixed text.
  auto nl1 = text.find('\n');
  auto nl2 = text.find('\n', nl1 + 1);
  std::string line2 = text.substr(nl1 + 1, nl2 - nl1 - 1);
  EXPECT_TRUE(line2.starts_with("# Generated: ")) << line2;
  EXPECT_TRUE(line2.ends_with("Z  (wyrl 1.2.3)")) << line2;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50);
  // The escaped bytes must match the template's characters byte for byte.
  EXPECT_NE(text.find("# API endpoint \xe2\x80\x94 only set this"), std::string::npos);
  EXPECT_NE(text.find("\nmax_state_entries = 1000\n"), std::string::npos);
  // Copied to settings.toml, the example is valid and its 1000 is taken as written.
  auto parsed = Parse(text, "settings.toml");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->Collector.MaxStateEntries, 1000);
}

}  // namespace
}  // namespace wyrl::settings
