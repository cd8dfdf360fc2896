#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "internal/hooks/hooks.hpp"
#include "internal/hooks/hooks_fixtures.hpp"
#include "support/scratch.hpp"

namespace wyrl::hooks {
namespace {

using namespace fixtures;

class CursorHooks : public AgentHooks<CursorAgent> {
 protected:
  std::string event(const char* name) const {
    const json::Value d = parseJSON(bytes());
    const json::Value* e = d.find("hooks") != nullptr ? d.find("hooks")->find(name) : nullptr;
    return e != nullptr ? json::Encode(*e) : "<none>";
  }
};

TEST_F(CursorHooks, InstallCheckRemoveRoundTripKeepsTheUsersEntries) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string afterRemove;  // the values expected once the hooks are removed again
  };
  const std::string other = corpusFile("cursor/0x1306a94-agentconfig/hooks.json");
  const std::string withSessionEnd = corpusFile("cursor/0000can0000-metalliksa/hooks.json");
  const Case cases[] = {
      {"corpus: other events only", other, other},
      {"corpus: the user's own sessionEnd entry", withSessionEnd, withSessionEnd},
      {"missing file", std::nullopt, R"({"version": 1})"},
      {"version 2 kept", R"({"version": 2, "hooks": {}})", R"({"version": 2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    if (c.content) write(*c.content);
    ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
    expectAllInstalled(provider_, kExe);

    const std::string once = bytes();
    ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
    EXPECT_EQ(bytes(), once);

    ASSERT_TRUE(provider_.RemoveHooks().has_value());
    EXPECT_EQ(canonicalJSON(bytes()), canonicalJSON(c.afterRemove));
  }
}

TEST_F(CursorHooks, InstallIntoMissingFileAndAfterTheUsersEntry) {
  ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
  EXPECT_EQ(bytes(), R"({
  "hooks": {
    "sessionEnd": [
      {
        "command": "/opt/wyrl/bin/wyrl hook cursor sessionEnd",
        "type": "command"
      }
    ],
    "sessionStart": [
      {
        "command": "/opt/wyrl/bin/wyrl hook cursor sessionStart",
        "type": "command"
      }
    ]
  },
  "version": 1
}
)");

  // The user's entry stays first; the program's entry is last.
  write(R"({"version": 1, "hooks": {"sessionEnd": [
      {"command": "/usr/local/bin/wyrl hook cursor sessionEnd"}, {"command": "node mine.js", "matcher": "x"}]}})");
  ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
  EXPECT_EQ(
      event("sessionEnd"),
      R"([{"command":"node mine.js","matcher":"x"},{"command":"/opt/wyrl/bin/wyrl hook cursor sessionEnd","type":"command"}])");
}

TEST_F(CursorHooks, LegacyAndForeignEntriesAreReplaced) {
  write(R"({"version": 1, "hooks": {
      "sessionEnd": [{"command": "/opt/wyrl/bin/wyrl cursor-hook sessionEnd", "type": "command"}],
      "sessionStart": [{"command": "\"/other place/wyrl\" hook cursor sessionStart", "type": "command"}]}})");
  auto st = checked(provider_, kExe);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_TRUE(st[0].Installed && st[0].Legacy);
  EXPECT_EQ(st[0].Command, "/opt/wyrl/bin/wyrl cursor-hook sessionEnd");
  EXPECT_TRUE(st[1].Conflict);
  EXPECT_EQ(st[1].Command, "\"/other place/wyrl\" hook cursor sessionStart");

  ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
  expectAllInstalled(provider_, kExe);
  EXPECT_EQ(event("sessionEnd"),
            R"([{"command":"/opt/wyrl/bin/wyrl hook cursor sessionEnd","type":"command"}])");
  EXPECT_EQ(event("sessionStart"),
            R"([{"command":"/opt/wyrl/bin/wyrl hook cursor sessionStart","type":"command"}])");
}

TEST_F(CursorHooks, NestedGroupsOfTheOlderLayoutAreCleanedUp) {
  const std::string nested = R"({"version": 1, "hooks": {"sessionEnd": [
      {"hooks": [{"command": "/opt/wyrl/bin/wyrl hook cursor sessionEnd"}]},
      {"hooks": [{"command": "node mine.js"}, {"command": "/usr/bin/wyrl cursor-hook sessionEnd"}], "note": "x"},
      "odd", {"other": true}]}})";
  for (bool install : {true, false}) {
    SCOPED_TRACE(install ? "install" : "remove");
    write(nested);
    ASSERT_TRUE((install ? provider_.InstallHooks(kExe) : provider_.RemoveHooks()).has_value());
    const std::string kept =
        R"([{"hooks":[{"command":"node mine.js"}],"note":"x"},"odd",{"other":true}])";
    EXPECT_EQ(
        event("sessionEnd"),
        install
            ? kept.substr(0, kept.size() - 1) +
                  R"(,{"command":"/opt/wyrl/bin/wyrl hook cursor sessionEnd","type":"command"}])"
            : kept);
  }
}

TEST_F(CursorHooks, RemoveCases) {
  // All lists emptied: `hooks` goes, `version` stays.
  write(
      R"({"version": 3, "hooks": {"sessionEnd": [{"command": "/x/wyrl hook cursor sessionEnd"}], "sessionStart": []}})");
  ASSERT_TRUE(provider_.RemoveHooks().has_value());
  EXPECT_EQ(bytes(), "{\n  \"version\": 3\n}\n");

  // `hooks` that is not an object, or nothing of ours: the file is not rewritten.
  for (const std::string& content : {std::string(R"({"hooks": [1], "version": 1})"),
                                     corpusFile("cursor/0000can0000-metalliksa/hooks.json")}) {
    write(content);
    ASSERT_TRUE(provider_.RemoveHooks().has_value());
    EXPECT_EQ(bytes(), content);
  }
}

TEST_F(CursorHooks, NonListEventIsReplaced) {
  write(R"({"version": 1, "hooks": {"sessionEnd": {"command": "node mine.js"}}})");
  ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
  EXPECT_EQ(event("sessionEnd"),
            R"([{"command":"/opt/wyrl/bin/wyrl hook cursor sessionEnd","type":"command"}])");
}

TEST_F(CursorHooks, InvalidFilesAreReportedAndLeftUntouched) {
  for (const std::string& content : {std::string("{\"version\": 1,"), std::string("\"text\"")}) {
    SCOPED_TRACE(content);
    write(content);
    for (auto r : {provider_.InstallHooks(kExe), provider_.RemoveHooks()}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message().starts_with("invalid JSON in " + path() + ": "))
          << r.error().message();
    }
    EXPECT_FALSE(provider_.CheckHooks(kExe).has_value());
    EXPECT_EQ(bytes(), content);
  }
}

}  // namespace
}  // namespace wyrl::hooks
