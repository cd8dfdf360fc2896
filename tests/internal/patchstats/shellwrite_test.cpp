/*
 * These tests check that StripShellBodies swaps what a command writes with a JSON object of chars,
 * lines and words. That covers heredoc bodies, echo or printf text sent to a file or pipe,
 * here-strings and scripts nested in bash -c or -lc. Text handed to apply_patch becomes patch
 * statistics instead. The rest of the command is kept as written, and Replaced counts the swaps.
 * StripArgvBodies does the same over an argument vector and returns how many elements it changed.
 * Commands with no such body must come back byte for byte with a count of 0.
 */
#include "internal/patchstats/shellwrite.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wyrl::patchstats {
namespace {

// Every test below checks that SECRET_BODY is gone while the path src/secret.py survives.
constexpr const char* kPatch =
    "*** Begin Patch\n*** Add File: src/secret.py\n+SECRET_BODY = 1\n+print(SECRET_BODY)\n*** End "
    "Patch";

TEST(ShellWrite, BodiesLeaveAsStatistics) {
  struct Case {
    const char* name;
    std::string command;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"quoted heredoc into a file",
       "cat <<'EOF' > src/x.py\nSECRET_BODY\nline two\nEOF\necho done",
       "cat <<'EOF' > src/x.py\n{\"num_chars\":21,\"num_lines\":2,\"num_words\":3}\nEOF\necho "
       "done"},
      {"tab-stripped heredoc into tee", "tee a.txt <<-END\n\tSECRET_BODY\n\tEND\nls",
       "tee a.txt <<-END\n{\"num_chars\":13,\"num_lines\":1,\"num_words\":1}\n\tEND\nls"},
      {"heredoc cut short: the rest is body", "python3 - <<EOF\nimport os\nSECRET_BODY",
       "python3 - <<EOF\n{\"num_chars\":21,\"num_lines\":2,\"num_words\":3}"},
      {"two heredocs on one line", "cat <<A <<B\nSECRET_ONE\nA\nSECRET_TWO\nB\n",
       "cat <<A <<B\n{\"num_chars\":11,\"num_lines\":1,\"num_words\":1}\nA\n"
       "{\"num_chars\":11,\"num_lines\":1,\"num_words\":1}\nB\n"},
      {"echo into a file", "echo \"SECRET_BODY here\" > notes.md && git add notes.md",
       "echo '{\"num_chars\":16,\"num_lines\":1,\"num_words\":2}' > notes.md && git add notes.md"},
      {"printf piped into tee", "printf 'SECRET_BODY\\n' | tee -a out.txt",
       "printf '{\"num_chars\":13,\"num_lines\":1,\"num_words\":1}' | tee -a out.txt"},
      {"here-string", "tee x <<< \"SECRET_BODY\"",
       "tee x <<< '{\"num_chars\":11,\"num_lines\":1,\"num_words\":1}'"},
      {"script of bash -lc", "bash -lc \"cat > f.txt <<'EOF'\nSECRET_BODY\nEOF\"",
       "bash -lc 'cat > f.txt "
       "<<'\\''EOF'\\''\n{\"num_chars\":12,\"num_lines\":1,\"num_words\":1}\nEOF'"},
  };
  for (const auto& c : cases) {
    const ShellBodies got = StripShellBodies(c.command);
    EXPECT_EQ(got.Command, c.want) << c.name;
    EXPECT_GT(got.Replaced, 0) << c.name;
    EXPECT_EQ(got.Command.find("SECRET"), std::string::npos) << c.name;
  }
}

TEST(ShellWrite, PatchesLeaveAsPatchStatistics) {
  for (const std::string& command :
       {"apply_patch '" + std::string(kPatch) + "'",
        "apply_patch <<'EOF'\n" + std::string(kPatch) + "\nEOF\n",
        "cd repo && bash -c \"apply_patch <<'EOF'\n" + std::string(kPatch) + "\nEOF\""}) {
    const ShellBodies got = StripShellBodies(command);
    EXPECT_EQ(got.Command.find("SECRET_BODY"), std::string::npos) << command;
    EXPECT_NE(got.Command.find("\"path\":\"src/secret.py\""), std::string::npos) << got.Command;
    EXPECT_NE(got.Command.find("\"lines_added\":2"), std::string::npos) << got.Command;
  }
  // Only the element holding the body changes, so each call reports 1.
  std::vector<std::string> argv = {"apply_patch", kPatch};
  EXPECT_EQ(StripArgvBodies(argv), 1);
  EXPECT_EQ(argv[1].find("SECRET_BODY"), std::string::npos);
  EXPECT_NE(argv[1].find("src/secret.py"), std::string::npos);
  std::vector<std::string> shell = {"bash", "-lc", "cat <<EOF > a\nSECRET_BODY\nEOF"};
  EXPECT_EQ(StripArgvBodies(shell), 1);
  EXPECT_EQ(shell[2], "cat <<EOF > a\n{\"num_chars\":12,\"num_lines\":1,\"num_words\":1}\nEOF");
}

TEST(ShellWrite, CommandsWithoutBodiesStayByteForByte) {
  for (const char* command : {
           "ls -la && git status",
           "echo hello",                     // to the terminal
           "echo $HOME > /dev/null",         // discarded
           "grep -n 'a<<b' file.txt",        // quoted operator
           "echo $((1<<4)) && x=$(cat <a)",  // arithmetic shift, command substitution
           "git commit -m \"it's done\" # cat <<EOF",
           "echo 'unterminated",
           "",
       }) {
    const ShellBodies got = StripShellBodies(command);
    EXPECT_EQ(got.Command, command);
    EXPECT_EQ(got.Replaced, 0) << command;
  }
  // Patch marker text given as a search argument to rg is not treated as a patch.
  std::vector<std::string> argv = {"rg", "-n", "*** Begin Patch"};
  EXPECT_EQ(StripArgvBodies(argv), 0);
  EXPECT_EQ(argv[2], "*** Begin Patch");
}

}  // namespace
}  // namespace wyrl::patchstats
