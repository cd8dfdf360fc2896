/*
 * These tests check how raw session artifacts are built. A session file and any agent-*.jsonl
 * transcripts under its subagents directory pass through a redactor into a gzip tar. The tar is
 * named from the redactor's timestamp and the session's base name. writeRawSessionBundle packs
 * several such artifacts into one batch tar and reports which sessions it included, whether each
 * is complete, and how many it skipped. Archives are read back through describeTar as one JSON
 * record per member, and mtimes are set with utimes to check how times are stored.
 */
#include "internal/pipeline/artifacts.hpp"
#include "internal/pipeline/provider.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <stdexcept>

#include "internal/json/json.hpp"
#include "internal/logger/logger.hpp"
#include "support/pyinspect.hpp"
#include "support/scratch.hpp"

namespace wyrl::pipeline {
namespace {

// Upper-cases the file; fails for files named "bad*", throws for "boom*".
Result<types::RedactInfo> fakeRedactor(const std::string& path, const types::Config&,
                                       common::ByteSink& out) {
  std::string name = std::filesystem::path(path).filename().string();
  // The behaviour depends only on the base name, so a test picks an outcome by naming its file.
  if (name.starts_with("bad")) return fail("cannot redact " + name);
  if (name.starts_with("boom")) throw std::runtime_error("exploded");
  std::string data = testing::readFile(path);
  for (char& c : data) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (auto r = out.Write(data); !r) return fail(r.error());
  // An empty timestamp leads to the "notimestamp-" prefix checked in NamesAndFailures.
  return types::RedactInfo{name.starts_with("nostart") ? "" : "2025-03-04T05-06-07Z", ""};
}

// Each line of the describeTar output is one member's record. The fields read below are name,
// data_b64, mtime and pax.
std::vector<json::Value> tarMembers(const std::string& path) {
  std::vector<json::Value> out;
  std::string text = testing::describeTar(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(*json::Parse(std::string_view(text).substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

void setMtime(const std::string& path, int64_t sec, int64_t usec) {
  // utimes sets the access time and modification time together, both here to the same seconds and
  // microseconds.
  struct timeval tv[2] = {{sec, usec}, {sec, usec}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

TEST(Artifacts, SubagentsFirstInPathOrderThenMainEntry) {
  testing::ScratchDir dir;
  // Only agent-*.jsonl files under subagents are packed, at any depth. notes.jsonl, agent-1.txt
  // and bad-agent.jsonl are left out, and the last would fail the redactor if it were taken.
  // Sub-agents come first in path order, so agent-b.jsonl precedes x/agent-a.jsonl, then the
  // session itself follows.
  std::string session = dir.write("p/s1.jsonl", "main\n");
  dir.write("p/s1/subagents/agent-b.jsonl", "b\n");
  dir.write("p/s1/subagents/x/agent-a.jsonl", "a\n");
  dir.write("p/s1/subagents/notes.jsonl", "no\n");
  dir.write("p/s1/subagents/agent-1.txt", "no\n");
  dir.write("p/s1/subagents/bad-agent.jsonl", "no\n");
  // The .75 second is dropped: members carry whole seconds and an empty pax set.
  setMtime(session, 1700000000, 750000);

  auto path = buildRawSessionArtifact(dir.path(), session, fakeRedactor, types::Config{});
  ASSERT_TRUE(path.has_value()) << path.error().message();
  // The artifact is written into the given directory with mode 0644, named timestamp, dash, base
  // name, then .tar.gz.
  EXPECT_EQ(*path, dir.file("2025-03-04T05-06-07Z-s1.jsonl.tar.gz"));
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto m = tarMembers(*path);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].find("name")->str(), "agent-b.jsonl");
  EXPECT_EQ(m[1].find("name")->str(), "agent-a.jsonl");
  EXPECT_EQ(m[2].find("name")->str(), "s1.jsonl");
  EXPECT_EQ(m[2].find("data_b64")->str(), "TUFJTgo=");  // "MAIN\n"
  for (const auto& e : m) {
    EXPECT_EQ(*e.find("mtime")->asFloat64(), 1700000000.0);  // whole seconds
    EXPECT_EQ(e.find("pax")->size(), 0u);
  }
  // No temporary files are left behind.
  int count = 0;
  // "p" is a directory, so the artifact should be the only regular file.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    count += e.is_regular_file();
  EXPECT_EQ(count, 1);
}

// Entry names the service accepts: plain file names, unique in the
// artifact and in the batch.
TEST(Artifacts, EntryNamesArePlainAndUnique) {
  testing::ScratchDir dir;
  testing::ScopedEnv env("WYRL_WYRLHAVEN_DIR", dir.file("data"));
  std::string session = dir.write("p/s1.jsonl", "main\n");
  dir.write("p/s1/subagents/agent-a.jsonl", "a\n");
  // Three transcripts share a base name; the later ones get .2 and .3 before the extension.
  dir.write("p/s1/subagents/x/agent-a.jsonl", "xa\n");
  dir.write("p/s1/subagents/y/agent-a.jsonl", "ya\n");
  auto path = buildRawSessionArtifact(dir.path(), session, fakeRedactor, types::Config{});
  ASSERT_TRUE(path.has_value()) << path.error().message();
  auto m = tarMembers(*path);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].find("name")->str(), "agent-a.jsonl");
  EXPECT_EQ(m[1].find("name")->str(), "agent-a.2.jsonl");
  EXPECT_EQ(m[2].find("name")->str(), "agent-a.3.jsonl");

  // The backslash and the control byte each become '_' in the artifact name.
  const std::string odd = dir.write("q/we\\ird\x01.jsonl", "x");
  const std::string twinA = dir.write("r1/same.jsonl", "1"),
                    twinB = dir.write("r2/same.jsonl", "2");
  auto bundle = writeRawSessionBundle(dir.file("raw-sync-1-2.tar"), "claude", {odd, twinA, twinB},
                                      fakeRedactor, types::Config{});
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  // The deferred twin is not counted as skipped.
  ASSERT_EQ(bundle->Included.size(), 2u);  // the second "same" waits for the next batch
  EXPECT_EQ(bundle->Included[0].Artifact, "2025-03-04T05-06-07Z-we_ird_.jsonl.tar.gz");
  EXPECT_EQ(bundle->Included[1].Path, twinA);
  EXPECT_EQ(bundle->Skipped, 0);

  // A name of ".." gets a '_' prefix, and '/' is replaced.
  EXPECT_EQ(SafeEntryName(".."), "_..");
  EXPECT_EQ(SafeEntryName("a/b"), "a_b");
}

// A session whose sub-agent transcript could not be read is packed, but
// not complete: it is not marked and goes again.
TEST(Artifacts, UnreadableSubagentLeavesSessionIncomplete) {
  testing::ScratchDir dir;
  testing::ScopedEnv env("WYRL_WYRLHAVEN_DIR", dir.file("data"));
  std::string session = dir.write("p/s1.jsonl", "main\n");
  dir.write("p/s1/subagents/agent-bad.jsonl", "a\n");
  auto bundle = writeRawSessionBundle(
      dir.file("raw-sync-1-2.tar"), "claude", {session},
      [](const std::string& p, const types::Config& c, common::ByteSink& o) {
        if (p.find("agent-bad") != std::string::npos) {
          return Result<types::RedactInfo>(fail("unreadable"));
        }
        return fakeRedactor(p, c, o);
      },
      types::Config{});
  ASSERT_TRUE(bundle.has_value());
  ASSERT_EQ(bundle->Included.size(), 1u);
  EXPECT_FALSE(bundle->Included[0].Complete);
}

// A session the redactor read only in part (a line still being written) is
// packed but not complete, so the batch does not mark it.
TEST(Artifacts, PartialRedactionLeavesSessionIncomplete) {
  testing::ScratchDir dir;
  testing::ScopedEnv env("WYRL_WYRLHAVEN_DIR", dir.file("data"));
  const std::string whole = dir.write("p/whole.jsonl", "a\n"),
                    part = dir.write("p/part.jsonl", "b\n");
  auto bundle = writeRawSessionBundle(
      dir.file("raw-sync-1-2.tar"), "codex", {whole, part},
      [](const std::string& p, const types::Config& c, common::ByteSink& o) {
        auto info = fakeRedactor(p, c, o);
        if (info && p.find("part") != std::string::npos) info->Partial = true;
        return info;
      },
      types::Config{});
  ASSERT_TRUE(bundle.has_value());
  ASSERT_EQ(bundle->Included.size(), 2u);
  EXPECT_TRUE(bundle->Included[0].Complete);
  EXPECT_FALSE(bundle->Included[1].Complete);
}

TEST(Artifacts, NamesAndFailures) {
  testing::ScratchDir dir;
  std::string noExt = dir.write("nostart", "x");
  // A file with no extension still gets ".jsonl.tar.gz", and the empty timestamp gives the
  // "notimestamp-" prefix.
  auto a = buildRawSessionArtifactBytes(noExt, fakeRedactor, types::Config{});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->first, "notimestamp-nostart.jsonl.tar.gz");

  auto bad =
      buildRawSessionArtifactBytes(dir.write("bad.jsonl", "x"), fakeRedactor, types::Config{});
  ASSERT_FALSE(bad.has_value());
  // A returned error is prefixed "redaction failed: ". A thrown exception is caught and prefixed
  // "redaction panicked: " instead.
  EXPECT_EQ(bad.error().message(), "redaction failed: cannot redact bad.jsonl");

  auto boom =
      buildRawSessionArtifactBytes(dir.write("boom.jsonl", "x"), fakeRedactor, types::Config{});
  ASSERT_FALSE(boom.has_value());
  EXPECT_EQ(boom.error().message(), "redaction panicked: exploded");
  // A throwing sub-agent fails its whole session.
  std::string parent = dir.write("q/s.jsonl", "x");
  dir.write("q/s/subagents/agent-boom.jsonl", "x");
  EXPECT_FALSE(buildRawSessionArtifactBytes(
                   parent,
                   [](const std::string& p, const types::Config& c, common::ByteSink& o) {
                     if (p.find("agent-boom") != std::string::npos) throw std::runtime_error("sub");
                     return fakeRedactor(p, c, o);
                   },
                   types::Config{})
                   .has_value());

  // A timestamp of only spaces counts as missing.
  EXPECT_EQ(artifactName("  ", "b"), "notimestamp-b.jsonl.tar.gz");
}

TEST(Artifacts, BatchSkipsFailuresAndKeepsExactTimes) {
  testing::ScratchDir dir;
  testing::ScopedEnv env("WYRL_WYRLHAVEN_DIR", dir.file("data"));
  // Init makes the skip records reach data/wyrl.log; Close flushes them before the log is read.
  ASSERT_TRUE(logger::Init(logger::Level::Info).has_value());
  std::string one = dir.write("in/one.jsonl", "1"), two = dir.write("in/bad.jsonl", "2"),
              three = dir.write("in/three.jsonl", "3");
  std::filesystem::create_directories(dir.file("in/adir"));
  setMtime(one, 1700000000, 250000);
  setMtime(three, 1700000001, 0);
  std::string batch = dir.file("raw-sync-1-2.tar");
  // bad.jsonl fails redaction and in/adir is a directory. Neither is included, yet skipped is 1
  // and total is 4, so the directory is not counted as a skip.
  auto included = writeRawSessionBundle(batch, "claude", {one, two, dir.file("in/adir"), three},
                                        fakeRedactor, types::Config{});
  logger::Close();
  ASSERT_TRUE(included.has_value()) << included.error().message();
  std::vector<std::string> paths;
  for (const auto& b : included->Included) paths.push_back(b.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{one, three}));
  EXPECT_EQ(included->Skipped, 1);
  auto m = tarMembers(batch);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].find("name")->str(), "2025-03-04T05-06-07Z-one.jsonl.tar.gz");
  // A fractional mtime goes into the member's pax record as exact text ("1700000000.25"). A
  // whole-second mtime needs no pax entry.
  EXPECT_EQ(m[0].find("pax")->find("mtime")->str(), "1700000000.25");
  EXPECT_EQ(m[1].find("pax")->size(), 0u);
  EXPECT_EQ(*m[1].find("mtime")->asFloat64(), 1700000001.0);
  std::string log = testing::readFile(dir.file("data/wyrl.log"));
  EXPECT_NE(log.find("skipping raw file (artifact build failed) file=" + two +
                     " err=redaction failed: cannot redact bad.jsonl"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("bundled raw sessions with skips provider=claude skipped=1 total=4 included=2"),
      std::string::npos)
      << log;
}

TEST(Artifacts, SingleEntryBatchHasEpochTime) {
  testing::ScratchDir dir;
  ASSERT_TRUE(
      writeSingleArtifactBatch(dir.file("b.tar"), "blob.jsonl.tar.gz", "bytes").has_value());
  auto m = tarMembers(dir.file("b.tar"));
  ASSERT_EQ(m.size(), 1u);
  // A single-artifact batch uses an mtime of 0, and "Ynl0ZXM=" is the base64 of "bytes".
  EXPECT_EQ(*m[0].find("mtime")->asFloat64(), 0.0);
  EXPECT_EQ(m[0].find("data_b64")->str(), "Ynl0ZXM=");
}

TEST(Artifacts, UnbuiltProvidersNeverShipRawBytes) {
  testing::ScratchDir dir;
  std::string f = dir.write("x.jsonl", "secret raw log");
  Provider bare;
  bare.Name = "bare";
  common::StringSink sink;
  // A provider with only a name set gets a redactor that fails and writes nothing to the sink.
  EXPECT_FALSE(RedactorFor(bare)(f, types::Config{}, sink).has_value());
  EXPECT_EQ(sink.data(), "");
}

}  // namespace
}  // namespace wyrl::pipeline
