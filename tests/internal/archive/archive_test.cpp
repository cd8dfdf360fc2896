/*
 * Tests the archive writers by reading their output back independently. Tar streams from TarWriter
 * are described by a Python helper as one JSON object per member, which members() parses for
 * field-by-field checks. Gzip output from GzipWriter is checked against Gunzip, against Gzip
 * applied per chunk, and against Python's gzip module.
 */
#include "internal/archive/archive.hpp"

#include <gtest/gtest.h>

#include "internal/json/json.hpp"
#include "support/pyinspect.hpp"
#include "support/scratch.hpp"

namespace wyrl::archive {
namespace {

// Splits the helper's output on newlines and parses each line as one member's JSON. A line that
// fails to parse is reported and left out.
std::vector<json::Value> members(const std::string& path) {
  std::vector<json::Value> out;
  std::string text = testing::describeTar(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    auto v = json::Parse(std::string_view(text).substr(start, nl - start));
    EXPECT_TRUE(v.has_value());
    if (v) out.push_back(*v);
    start = nl + 1;
  }
  return out;
}

TEST(Archive, TarHeadersReadBackByPython) {
  testing::ScratchDir dir;
  common::StringSink sink;
  TarWriter tw(sink);
  // A 126-character name, longer than the 100-byte name field of a plain tar header, so it must
  // travel another way and still read back whole.
  const std::string longName = std::string(120, 'n') + ".jsonl";
  ASSERT_TRUE(tw.WriteHeader({"whole.jsonl", 5, 0644, 1700000000, 0}).has_value());
  ASSERT_TRUE(tw.Write("hello").has_value());
  // The trailing 500000000 in this header reads back as the fractional mtime 1700000000.5.
  ASSERT_TRUE(tw.WriteHeader({"frac.jsonl", 0, 0644, 1700000000, 500000000}).has_value());
  ASSERT_TRUE(tw.WriteHeader({longName, 3, 0644, 0, 0}).has_value());
  ASSERT_TRUE(tw.Write("abc").has_value());
  ASSERT_TRUE(tw.Close().has_value());
  // Close pads the stream to a whole number of 512-byte tar blocks.
  EXPECT_EQ(sink.data().size() % 512, 0u);
  std::string path = dir.write("t.tar", sink.data());

  auto m = members(path);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].find("name")->str(), "whole.jsonl");
  EXPECT_EQ(*m[0].find("mode")->asInt64(), 0644);
  EXPECT_EQ(*m[0].find("uid")->asInt64(), 0);
  EXPECT_EQ(m[0].find("uname")->str(), "");
  EXPECT_EQ(*m[0].find("mtime")->asFloat64(), 1700000000.0);
  EXPECT_EQ(m[0].find("pax")->size(), 0u);  // whole seconds: no PAX record
  EXPECT_EQ(m[0].find("data_b64")->str(), "aGVsbG8=");
  // A fractional time travels in a PAX mtime record.
  EXPECT_EQ(m[1].find("pax")->find("mtime")->str(), "1700000000.5");
  EXPECT_EQ(m[2].find("name")->str(), longName);
}

TEST(Archive, MissingBytesAndOverlongWritesAreErrors) {
  common::StringSink sink;
  TarWriter tw(sink);
  // A header announcing 4 bytes rejects a 5-byte write and accepts 2 bytes. Close then fails
  // because 2 bytes are still owed.
  ASSERT_TRUE(tw.WriteHeader({"a", 4, 0644, 0, 0}).has_value());
  EXPECT_FALSE(tw.Write("12345").has_value());
  ASSERT_TRUE(tw.Write("12").has_value());
  EXPECT_FALSE(tw.Close().has_value());
}

TEST(Archive, ChunkedGzipIsOneReadableStream) {
  testing::ScratchDir dir;
  std::string input;
  for (int i = 0; i < 20000; ++i) input += "line " + std::to_string(i) + "\n";
  common::StringSink sink;
  // The input is 208,890 bytes, so a 4096-byte chunk size gives dozens of members. The first write
  // ends at byte 1000, off a chunk boundary, so the writer must carry partial chunks across calls.
  GzipWriter gz(sink, 4096);  // many members
  ASSERT_TRUE(gz.Write(input.substr(0, 1000)).has_value());
  ASSERT_TRUE(gz.Write(input.substr(1000)).has_value());
  ASSERT_TRUE(gz.Close().has_value());
  auto back = Gunzip(sink.data());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, input);
  // Members compressed on the side come out in order, each exactly as
  // compressing its slice inline would give it.
  std::string expected;
  // The expected stream is Gzip applied to each 4096-byte slice, concatenated, so the writer's
  // output must match it byte for byte.
  for (size_t at = 0; at < input.size(); at += 4096) expected += Gzip(input.substr(at, 4096)).value();
  EXPECT_EQ(sink.data(), expected);
  std::string path = dir.write("x.gz", sink.data());
  std::string py = testing::runPython(
      "import gzip,sys; d=gzip.open(sys.argv[1]).read(); print(len(d))", path);
  EXPECT_EQ(py, std::to_string(input.size()) + "\n");
  // Header: no file name flag, zero time stamp.
  ASSERT_GE(sink.data().size(), 10u);
  // In a gzip header, byte 3 holds the flags and bytes 4 to 7 hold the modification time.
  EXPECT_EQ(sink.data()[3], 0);
  EXPECT_EQ(sink.data().substr(4, 4), std::string(4, '\0'));

  // A writer closed without any input still produces a stream that decompresses to the empty
  // string.
  common::StringSink empty;
  GzipWriter gz2(empty);
  ASSERT_TRUE(gz2.Close().has_value());
  EXPECT_EQ(Gunzip(empty.data()).value(), "");
}

}  // namespace
}  // namespace wyrl::archive
