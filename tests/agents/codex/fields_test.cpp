#include "agents/codex/fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scratch.hpp"

namespace wyrl::codex {
namespace {

// The fenced block that follows `heading` in the document, line by line.
std::vector<std::string> docBlock(const std::string& doc, const std::string& heading) {
  std::vector<std::string> lines;
  size_t at = doc.find("\n" + heading + "\n");
  if (at == std::string::npos) return lines;
  at = doc.find("```\n", at);
  if (at == std::string::npos) return lines;
  at += 4;
  for (size_t nl; (nl = doc.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = doc.substr(at, nl - at);
    if (line == "```") break;
    lines.push_back(line);
  }
  return lines;
}

// The document's table of what the redactor knows is the program's own,
// row for row: a member cannot get a rule without appearing there.
TEST(CodexFields, DocumentListsTheTableTheRedactorUses) {
  const std::string doc =
      testing::readFile(std::string(WYRL_SOURCE_DIR) + "/docs/what-leaves-codex.md");
  std::vector<std::string> table;
  for (const Field& f : Fields())
    table.push_back(std::string(f.Kind) + " " + std::string(f.Path) + " " +
                    std::string(FateWord(f.What)));
  EXPECT_EQ(docBlock(doc, "## What the redactor knows"), table);
}

}  // namespace
}  // namespace wyrl::codex
