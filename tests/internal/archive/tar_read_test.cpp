/*
 * Tests TarFileContent, which finds a member's bytes by name in a tar image, and Gunzip's output
 * cap. Archives are written by Python's tarfile in GNU, PAX and ustar formats, so reading is
 * checked against an independent writer, and damaged copies of one archive must be refused. The
 * lookup result is nested: the outer value fails on a damaged archive, and the inner optional is
 * empty for a missing name or a directory.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/archive/archive.hpp"
#include "internal/common/fileutil.hpp"
#include "support/pyinspect.hpp"
#include "support/scratch.hpp"

namespace wyrl::archive {
namespace {

// Writes a tar file with Python's tarfile in the given format: an
// independent writer of the layouts release archives come in.
std::string pythonTar(const std::string& path, const std::string& format) {
  // The script takes "path|format" as a single argument. It writes a directory, a README, a member
  // whose name exceeds a plain header's name field, and two members named wyrl, the later one
  // longer so the tests can tell which one is returned.
  static const char* script = R"PY(
import io, sys, tarfile
path, fmt = sys.argv[1].split("|")
long = "completions/" + "x" * 120 + "/wyrl"
with tarfile.open(path, "w", format=getattr(tarfile, fmt)) as t:
    def add(name, data, kind=tarfile.REGTYPE):
        info = tarfile.TarInfo(name)
        info.type = kind
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    add("completions", b"", tarfile.DIRTYPE)
    add("README.md", b"readme")
    add(long, b"deep binary")
    add("wyrl", b"\x7fELF first")
    add("wyrl", b"\x7fELF last" * 100)
)PY";
  // Python writes the archive to disk and it is read back as a string. A failed read is reported
  // and yields an empty string.
  testing::runPython(script, path + "|" + format);
  auto bytes = common::ReadFile(path);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

TEST(TarFileContent, ReadsMembersOfEveryTarFormat) {
  testing::ScratchDir dir;
  const std::string longName = "completions/" + std::string(120, 'x') + "/wyrl";
  for (const char* format : {"GNU_FORMAT", "PAX_FORMAT", "USTAR_FORMAT"}) {
    const std::string tar = pythonTar(dir.file(format), format);
    auto last = TarFileContent(tar, "wyrl");
    ASSERT_TRUE(last.has_value()) << format << ": " << last.error().message();
    ASSERT_TRUE(last->has_value()) << format;
    EXPECT_EQ(**last,
              [] {
                std::string s;
                for (int i = 0; i < 100; ++i)
                  s += "\x7f"
                       "ELF last";
                return s;
              }())
        << format << ": the last member of a name wins";
    EXPECT_EQ(TarFileContent(tar, "README.md")->value_or(""), "readme") << format;
    EXPECT_FALSE(TarFileContent(tar, "completions")->has_value()) << format << ": a directory";
    EXPECT_FALSE(TarFileContent(tar, "missing")->has_value()) << format;
    // GNU: a long-name member; PAX: an extended header; ustar: the prefix field.
    EXPECT_EQ(TarFileContent(tar, longName)->value_or(""), "deep binary") << format;
  }
}

TEST(TarFileContent, RefusesDamagedArchives) {
  testing::ScratchDir dir;
  const std::string tar = pythonTar(dir.file("t.tar"), "GNU_FORMAT");
  std::string badSize = tar;
  // The first 512-byte block is the completions directory's header, so README.md's header starts
  // at 512, and 124 is the offset of a tar header's size field. Its 11 digits are overwritten with
  // a value that ends in a non-octal character.
  badSize.replace(512 + 124, 11, "9999999999z");  // README.md's size field
  // 512*3+100 stops inside a member's data, 512*2 stops right after README.md's header before its
  // data, and 700 'A's form no valid header.
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"cut inside a member", tar.substr(0, 512 * 3 + 100)},
      {"cut after a header", tar.substr(0, 512 * 2)},
      {"size that is not octal", badSize},
      {"not a tar at all", std::string(700, 'A')},
  };
  for (const auto& c : cases) EXPECT_FALSE(TarFileContent(c.bytes, "wyrl").has_value()) << c.label;
}

TEST(Gunzip, StopsAtTheOutputCap) {
  // 1 MiB of one repeated byte gives a very high compression ratio, which is the case an output
  // cap guards against.
  const std::string data(1 << 20, 'z');  // compresses to about a kilobyte
  auto gz = Gzip(data);
  ASSERT_TRUE(gz.has_value());
  // A cap equal to the output size succeeds. One byte less fails with the specific message, and a
  // far smaller cap of 100 also fails.
  EXPECT_EQ(Gunzip(*gz, data.size()).value_or(""), data);
  auto capped = Gunzip(*gz, data.size() - 1);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().message(), "gunzip: output too large");
  auto tiny = Gunzip(*gz, 100);
  EXPECT_FALSE(tiny.has_value());
}

}  // namespace
}  // namespace wyrl::archive
