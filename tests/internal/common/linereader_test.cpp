#include "internal/common/linereader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scratch.hpp"

namespace wyrl::common {
namespace {

using testing::ScratchDir;

struct Read {
  std::vector<std::string> lines;
  bool lastTerminated = false;
  bool failed = false;
};

Read readAll(const std::string& path, size_t maxLine = 0) {
  LineReader r(path, maxLine);
  Read out;
  std::string_view line;
  while (r.Next(line)) {
    out.lines.emplace_back(line);
    out.lastTerminated = r.terminated();
  }
  out.failed = r.failed();
  return out;
}

TEST(LineReader, LinesAcrossReadsAndAtTheEnd) {
  // The reader fills its buffer a megabyte at a time: lines that straddle a
  // fill, one longer than a fill, and the file's last bytes must come back
  // whole and in order.
  const std::string big(3u << 20, 'x');
  const std::string nearEdge((1u << 20) - 3, 'y');
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
    bool lastTerminated;
  } cases[] = {
      {"empty", "", {}, false},
      {"one line, final newline", "a\n", {"a"}, true},
      {"no final newline", "a\nb", {"a", "b"}, false},
      {"carriage return kept", "a\r\n\n", {"a\r", ""}, true},
      {"line straddling a fill", nearEdge + "\nabcdef\nz", {nearEdge, "abcdef", "z"}, false},
      {"line longer than a fill", "s\n" + big + "\nt\n", {"s", big, "t"}, true},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    const Read got = readAll(dir.write("f", c.content));
    EXPECT_FALSE(got.failed) << c.name;
    EXPECT_EQ(got.lines, c.lines) << c.name;
    if (!c.lines.empty()) {
      EXPECT_EQ(got.lastTerminated, c.lastTerminated) << c.name;
    }
  }
}

TEST(LineReader, ReadErrorsAndOverlongLinesFail) {
  ScratchDir dir;
  // A directory opens but cannot be read.
  LineReader d(dir.path());
  ASSERT_TRUE(d.ok());
  std::string_view line;
  EXPECT_FALSE(d.Next(line));
  EXPECT_TRUE(d.failed());
  EXPECT_NE(d.error().message().find("read"), std::string::npos) << d.error().message();

  const Read longLine = readAll(dir.write("g", "short\n" + std::string(100, 'z') + "\n"), 50);
  EXPECT_EQ(longLine.lines, std::vector<std::string>{"short"});
  EXPECT_TRUE(longLine.failed);

  LineReader missing(dir.file("none"));
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(missing.Next(line));
}

}  // namespace
}  // namespace wyrl::common
