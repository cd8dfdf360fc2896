// Shared fixtures of the hook installation tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/common/fileutil.hpp"
#include "internal/hooks/hooks.hpp"
#include "internal/json/json.hpp"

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

}  // namespace wyrl::hooks::fixtures
