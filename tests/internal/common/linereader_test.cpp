#include "internal/common/linereader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/zstd/zstd.hpp"
#include "support/scratch.hpp"

namespace wyrl::common {
namespace {

using testing::ScratchDir;

struct Read {
  std::vector<std::string> lines;
  bool lastTerminated = false;
  bool failed = false;
};

Read readAll(const std::string& path, size_t maxLine = 0, Compressed c = Compressed::No) {
  LineReader r(path, maxLine, c);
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

std::string zst(std::string_view text) {
  auto z = zstd::Compress(text);
  EXPECT_TRUE(z.has_value());
  return z.value_or("");
}

// A compressed file is read as the text it holds, across frames and fills,
// with the same lines as the plain file; only a reader asked to decompress
// does so, and only a file that starts with zstd's magic number.
TEST(LineReader, CompressedFilesReadAsTheirText) {
  const std::string big(3u << 20, 'x');
  const std::string text = "first\n" + big + "\nmiddle\n\nlast";
  struct Case {
    const char* name;
    std::string content;
    Compressed mode;
    std::vector<std::string> lines;
    bool failed;
  } cases[] = {
      {"one frame", zst(text), Compressed::Detect, {"first", big, "middle", "", "last"}, false},
      {"two frames", zst("a\nb") + zst("c\nd\n"), Compressed::Detect, {"a", "bc", "d"}, false},
      {"plain text is read as is",
       text,
       Compressed::Detect,
       {"first", big, "middle", "", "last"},
       false},
      {"cut short inside a frame",
       zst(text).substr(0, zst(text).size() / 2),
       Compressed::Detect,
       {},
       true},
      {"garbage after the magic number",
       std::string("\x28\xb5\x2f\xfd") + "not a frame at all",
       Compressed::Detect,
       {},
       true},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    const Read got = readAll(dir.write("f.zst", c.content), 0, c.mode);
    EXPECT_EQ(got.failed, c.failed) << c.name;
    if (!c.failed) {
      EXPECT_EQ(got.lines, c.lines) << c.name;
    } else {
      // Nothing that was not decoded comes back as a line.
      for (const auto& l : got.lines) EXPECT_EQ(l.find('\xfd'), std::string::npos) << c.name;
    }
  }
  // Without asking, the compressed bytes are what is read.
  const Read raw = readAll(dir.write("g.zst", zst("a\nb\n")));
  EXPECT_NE(raw.lines, (std::vector<std::string>{"a", "b"}));

  // Rewinding starts the decoding again.
  LineReader r(dir.write("h.zst", zst("one\ntwo\n")), 0, Compressed::Detect);
  std::string_view line;
  ASSERT_TRUE(r.Next(line) && r.Next(line));
  EXPECT_EQ(line, "two");
  ASSERT_TRUE(r.Rewind().has_value());
  ASSERT_TRUE(r.Next(line));
  EXPECT_EQ(line, "one");
}

}  // namespace
}  // namespace wyrl::common
