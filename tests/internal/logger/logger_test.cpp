/*
 * These tests check how the logger resolves its level from a flag and the LOG_LEVEL variable, how
 * FormatMessage joins arguments as key=value pairs, and how it quotes and escapes control bytes so
 * one record stays on one line. Further tests write wyrl.log into a scratch directory named by
 * WYRL_WYRLHAVEN_DIR, check level filtering and the line layout, and check rotation by size.
 * Records are written only between Init and Close; logging outside that window is silently
 * dropped.
 */
#include "internal/logger/logger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/scratch.hpp"

namespace wyrl::logger {
namespace {

TEST(Logger, ResolveLogLevel) {
  {
    // With LOG_LEVEL=DEBUG, an empty flag falls back to the environment, while a non-empty flag
    // overrides it.
    testing::ScopedEnv env("LOG_LEVEL", "DEBUG");
    EXPECT_EQ(ResolveLogLevel(""), Level::Debug);
    EXPECT_EQ(ResolveLogLevel("error"), Level::Error);  // the flag wins
  }
  testing::ScopedEnv env("LOG_LEVEL", std::nullopt);
  // With the variable unset, "warning" is not a recognised name and gives the default Info. " Warn
  // " is matched after its spaces are trimmed, regardless of case.
  EXPECT_EQ(ResolveLogLevel("warning"), Level::Info);
  EXPECT_EQ(ResolveLogLevel(" Warn "), Level::Warn);
  EXPECT_EQ(ResolveLogLevel(""), Level::Info);
}

TEST(Logger, FormatsArguments) {
  // Arguments pair up as key=value, and an unpaired last argument is printed alone. So
  // {"a","1","b"} gives "a=1 b", and a single argument is simply appended.
  EXPECT_EQ(FormatMessage("m", {"a", "1", "b"}), "m a=1 b");
  EXPECT_EQ(FormatMessage("m", {"42"}), "m 42");
  EXPECT_EQ(FormatMessage("m", {}), "m");
  EXPECT_EQ(FormatMessage("m", {"k", "v", "k2", "v2"}), "m k=v k2=v2");
}

TEST(Logger, EscapesControlBytesAndKeepsPlainTextAsIs) {
  struct Case {
    const char* name;
    std::string value;
    std::string logged;
  };
  // Printable text, including quotes, '=', spaces and non-ASCII, stays unquoted. Any control byte
  // or DEL makes the whole value quoted, with \n, \r, \t or \xNN escapes, so an embedded newline
  // cannot start what looks like a new record.
  const Case cases[] = {
      {"plain text with quotes and spaces", "a \"b\" c=d", "a \"b\" c=d"},
      {"non-ASCII text", "caf\u00e9 \u65e5\u672c", "caf\u00e9 \u65e5\u672c"},
      {"newline forging a record", "s1\n[error] 2024-01-01 00:00:00 forged",
       "\"s1\\n[error] 2024-01-01 00:00:00 forged\""},
      {"carriage return", "a\rb", "\"a\\rb\""},
      {"NUL byte", std::string("a\0b", 3), "\"a\\x00b\""},
      {"escape sequence", "\x1b[31mred", "\"\\x1b[31mred\""},
      {"DEL", "a\x7f", "\"a\\x7f\""},
      {"tab", "a\tb", "\"a\\tb\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatMessage("m", {"session_id", c.value}), "m session_id=" + c.logged) << c.name;
    EXPECT_EQ(FormatMessage("m", {c.value}), "m " + c.logged) << c.name;
  }
  // The message and the keys are quoted by the same rule as the values.
  EXPECT_EQ(FormatMessage("bad\nmsg", {"k\n", "v"}), "\"bad\\nmsg\" \"k\\n\"=v");
}

TEST(Logger, WritesLevelFilteredLinesInFormat) {
  testing::ScratchDir dir;
  testing::ScopedEnv env("WYRL_WYRLHAVEN_DIR", dir.path());
  Info("before init is dropped");
  ASSERT_TRUE(Init(Level::Warn).has_value());
  Info("dropped", "k", 1);
  Warn("kept", "k", 1, "flag", true);
  // An error argument is printed by its message alone, as the " boom x" check shows.
  Error("boom", wyrl::Error("x"));
  Close();
  Warn("after close is dropped");
  std::string log = testing::readFile(dir.file("wyrl.log"));
  EXPECT_EQ(log.find("dropped"), std::string::npos);
  // "[warn]  YYYY-MM-DD HH:MM:SS kept k=1 flag=true"
  ASSERT_GE(log.size(), 28u);
  // The level tag is padded to eight columns, then comes "YYYY-MM-DD HH:MM:SS". So index 12 (8+4)
  // is the date's first '-', index 18 (8+10) is the space before the time, and the message starts
  // at 28. The 20 bytes from 28 end with the newline and the '[' of the next record.
  EXPECT_EQ(log.substr(0, 8), "[warn]  ");
  EXPECT_EQ(log[12], '-');
  EXPECT_EQ(log[18], ' ');
  EXPECT_EQ(log.substr(28, 20), "kept k=1 flag=true\n[");
  EXPECT_NE(log.find("[error] "), std::string::npos);
  EXPECT_NE(log.find(" boom x\n"), std::string::npos);
}

TEST(Logger, AValueWithANewlineStaysOnItsRecordsLine) {
  testing::ScratchDir dir;
  testing::ScopedEnv env("WYRL_WYRLHAVEN_DIR", dir.path());
  ASSERT_TRUE(Init(Level::Info).has_value());
  // sizeof minus one drops only the terminator, so the embedded NUL and "tail" reach the logger.
  // The file must still hold exactly one newline and no raw NUL.
  const char kForged[] = "abc\n[error] forged\0tail";
  Info("hook input", "session_id", std::string(kForged, sizeof kForged - 1));
  Close();
  std::string log = testing::readFile(dir.file("wyrl.log"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_EQ(log.find('\0'), std::string::npos);
  EXPECT_NE(log.find(" hook input session_id=\"abc\\n[error] forged\\x00tail\"\n"), std::string::npos);
}

TEST(Logger, RotatesOnlyAboveFiveMiB) {
  testing::ScratchDir dir;
  testing::ScopedEnv env("WYRL_WYRLHAVEN_DIR", dir.path());
  // 5 MiB is 5 * 1024 * 1024 = 5242880 bytes. A file of exactly that size is left in place. One
  // byte more moves it to wyrl.log.1, overwriting the older generation, and a fresh wyrl.log is
  // started.
  const size_t limit = 5242880;
  dir.write("wyrl.log", std::string(limit, 'a'));
  ASSERT_TRUE(Init(Level::Info).has_value());
  Close();
  EXPECT_FALSE(std::ifstream(dir.file("wyrl.log.1")).good());

  dir.write("wyrl.log", std::string(limit + 1, 'b'));
  dir.write("wyrl.log.1", "old generation");
  ASSERT_TRUE(Init(Level::Info).has_value());
  Info("fresh");
  Close();
  EXPECT_EQ(testing::readFile(dir.file("wyrl.log.1")).size(), limit + 1);
  std::string fresh = testing::readFile(dir.file("wyrl.log"));
  EXPECT_NE(fresh.find("fresh"), std::string::npos);
  EXPECT_LT(fresh.size(), 100u);
}

}  // namespace
}  // namespace wyrl::logger
