// Shared fixtures of the hook installation tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/common/fileutil.hpp"
#include "agents/claude/hookfile.hpp"
#include "agents/codex/hookfile.hpp"
#include "agents/cursor/hookfile.hpp"
#include "internal/hooks/hooks.hpp"
#include "internal/json/json.hpp"
#include "support/scratch.hpp"

namespace wyrl::hooks::fixtures {

// This installation, another installation of the program, and one whose
// path needs quoting in a shell command.
inline const std::string kExe = "/opt/wyrl/bin/wyrl";
inline const std::string kOtherExe = "/usr/local/bin/wyrl";
inline const std::string kSpacedExe = "/home/dev/My Tools/wyrl";

// A real agent configuration file of the corpus.
inline std::string corpusFile(const std::string& rel) {
  auto text = common::ReadFile(std::string(WYRL_CORPUS_DIR) + "/agents/hooks/" + rel);
  EXPECT_TRUE(text.has_value()) << rel << ": " << (text ? "" : text.error().message());
  return text ? *text : "";
}

// The file's bytes, or "<missing>".
inline std::string bytesOf(const std::string& path) {
  auto text = common::ReadFile(path);
  return text ? *text : "<missing>";
}

// The values of a JSON document in one canonical text (keys sorted, Go's
// float64 number forms), so two documents compare by value.
inline std::string canonicalJSON(std::string_view text) {
  auto v = json::Parse(text, {.float64Numbers = true});
  EXPECT_TRUE(v.has_value()) << text;
  return v ? json::Encode(*v, {.float64Numbers = true}) : "";
}

inline json::Value parseJSON(std::string_view text) {
  auto v = json::Parse(text, {.float64Numbers = true});
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// Every registration of the provider is installed in its current form, with
// exactly the command the provider writes.
inline void expectAllInstalled(const Provider& p, const std::string& exe) {
  auto statuses = p.CheckHooks(exe);
  ASSERT_TRUE(statuses.has_value()) << statuses.error().message();
  const auto regs = p.HookRegistrations(exe);
  ASSERT_EQ(statuses->size(), regs.size());
  for (size_t i = 0; i < regs.size(); ++i) {
    const HookStatus& st = (*statuses)[i];
    EXPECT_EQ(st.Event, regs[i].Event);
    EXPECT_TRUE(st.Installed) << st.Event << " " << regs[i].CommandString();
    EXPECT_FALSE(st.Legacy) << st.Event;
    EXPECT_FALSE(st.Conflict) << st.Event;
    EXPECT_EQ(st.Command, regs[i].CommandString());
  }
}

inline std::vector<HookStatus> checked(const Provider& p, const std::string& exe) {
  auto statuses = p.CheckHooks(exe);
  EXPECT_TRUE(statuses.has_value()) << statuses.error().message();
  return statuses ? *statuses : std::vector<HookStatus>{};
}

struct ClaudeAgent {
  using Provider = claude::ClaudeCodeProvider;
  static constexpr const char* kDir = "claude";
  static constexpr const char* kFile = "settings.json";
};
struct CodexAgent {
  using Provider = codex::CodexProvider;
  static constexpr const char* kDir = "codex";
  static constexpr const char* kFile = "config.toml";
};
struct CursorAgent {
  using Provider = cursor::CursorProvider;
  static constexpr const char* kDir = "cursor";
  static constexpr const char* kFile = "hooks.json";
};

// One agent's hook file in a scratch configuration directory:
// <scratch>/<Agent::kDir>/<Agent::kFile>, read and written by a provider
// pointed at that directory.
template <class Agent>
class AgentHooks : public ::testing::Test {
 protected:
  AgentHooks() : provider_(dir_.file(Agent::kDir)) {
    std::filesystem::create_directories(dir_.file(Agent::kDir));
  }

  std::string path() const { return dir_.file(std::string(Agent::kDir) + "/" + Agent::kFile); }
  void write(const std::string& content) const {
    dir_.write(std::string(Agent::kDir) + "/" + Agent::kFile, content);
  }
  std::string bytes() const { return bytesOf(path()); }

  testing::ScratchDir dir_;
  typename Agent::Provider provider_;
};

}  // namespace wyrl::hooks::fixtures
