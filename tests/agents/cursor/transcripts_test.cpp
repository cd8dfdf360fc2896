/*
 * Exercises the Cursor agent-transcript reader: recognizing transcript paths, cleaning user text,
 * finding a transcript's workspace and project name from the worker.log beside it, and rebuilding
 * a whole conversation by id. Transcripts sit under
 * <projects>/<project>/agent-transcripts/<dir>/<id>.jsonl, or in a subagents folder below that,
 * and the lookup searches the whole projects tree for the id. A lookup fails only when a file
 * cannot be read; a missing, empty or message-less transcript gives an empty optional instead.
 * Message times are inferred from the file's modification time, so tests pin it with setMtime.
 */
#include "agents/cursor/transcripts.hpp"

#include <gtest/gtest.h>

#include "agents/cursor/conversation.hpp"
#include "agents/cursor/sources_fixtures.hpp"
#include "internal/anonymize/anonymize.hpp"
#include "support/scratch.hpp"

namespace wyrl::cursor {
namespace {

using cursor::testing::setMtime;

// A lower-case 36-character id in the shape the path matcher accepts; each rejected case below
// breaks one part of that shape.
constexpr const char* kID = "0a1b2c3d-0000-4000-8000-00000000abcd";

TEST(CursorTranscripts, RecognizesTranscriptPaths) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/p/proj/agent-transcripts/x/0a1b2c3d-0000-4000-8000-00000000abcd.jsonl", true},
      {"/p/proj/agent-transcripts/x/subagents/0a1b2c3d-0000-4000-8000-00000000abcd.jsonl", true},
      {"/p/proj/agent-transcripts/x/0A1B2C3D-0000-4000-8000-00000000ABCD.jsonl",
       false},  // upper-case hex
      {"/p/proj/agent-transcripts/0a1b2c3d-0000-4000-8000-00000000abcd.json",
       false},  // older layout
      {"/p/proj/other/x/0a1b2c3d-0000-4000-8000-00000000abcd.jsonl", false},
      {"/p/proj/agent-transcripts/x/0a1b2c3d-0000-4000-8000-00000000abc.jsonl",
       false},  // 35 characters
      {"/p/proj/my-agent-transcripts/x/0a1b2c3d-0000-4000-8000-00000000abcd.jsonl", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeTranscriptFile(c.path), c.want) << c.path;
}

// Only the text between the first <user_query> and the first </user_query> after it is kept,
// trimmed; when no such pair exists in that order, the input is only trimmed, so a close tag
// before the open or an unclosed tag leaves the text whole.
TEST(CursorTranscripts, NormalizesUserText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  plain  ", "plain"},
      {"<ctx>files</ctx>\n<user_query>\n fix it \n</user_query>\n<more/>", "fix it"},
      {"</user_query> a <user_query> b",
       "</user_query> a <user_query> b"},  // close before open: whole
      {"<user_query> no end", "<user_query> no end"},
      {"<user_query>a</user_query><user_query>b</user_query>", "a"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeTranscriptUserText(c.in), c.want) << c.in;
}

// The workspace comes from the first workspacePath= in the project's worker.log, cut at the first
// whitespace: "/home/me/app  pid=7" gives /home/me/app and the later /other line is ignored. The
// project name is that path's last component; without a log these cases fall back to the text
// after the directory name's last dash, so Users-me-src-app gives app.
TEST(CursorTranscripts, ProjectAndWorkspaceFromWorkerLog) {
  wyrl::testing::ScratchDir dir;
  const std::string projects = dir.file("projects");
  dir.write("projects/with-log/worker.log",
            "boot\nINFO workspacePath=/home/me/app  pid=7 more words\nworkspacePath=/other\n");
  const std::string t1 =
      dir.write(std::string("projects/with-log/agent-transcripts/a/") + kID + ".jsonl", "{}\n");
  const std::string t2 = dir.write(
      std::string("projects/Users-me-src-app/agent-transcripts/a/") + kID + ".jsonl", "{}\n");

  auto ws = transcriptWorkspacePath(projects, t1);
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  EXPECT_EQ(*ws, "/home/me/app");
  EXPECT_EQ(inferTranscriptProjectName(projects, "with-log"), "app");

  // Without a worker log: the lookup fails (the listing skips the file
  // under a filter) and the name falls back to the directory name.
  EXPECT_FALSE(transcriptWorkspacePath(projects, t2).has_value());
  EXPECT_EQ(inferTranscriptProjectName(projects, "Users-me-src-app"), "app");
  EXPECT_EQ(inferTranscriptProjectName(projects, "plain"), "plain");

  // A path outside the projects directory has no project at all.
  EXPECT_FALSE(transcriptWorkspacePath(projects, dir.file("elsewhere/x.jsonl")).has_value());
  // A path that climbs out through .. is refused even though the joined string starts with the
  // projects directory.
  EXPECT_FALSE(transcriptWorkspacePath(projects, projects + "/../with-log/x.jsonl").has_value());
}

// The fixture mixes in lines the rebuild must drop: a line that is not JSON, a tool-role line, and
// an assistant line whose content is not a list; only the three remaining lines become messages.
TEST(CursorTranscripts, RebuildsAConversationWithInferredTimes) {
  wyrl::testing::ScratchDir dir;
  const std::string projects = dir.file("projects");
  dir.write("projects/home-me-app/worker.log", "workspacePath=/home/me/webapp\n");
  const std::string lines =
      R"({"role":"user","message":{"content":[{"type":"text","text":"<open_files>secret.go</open_files><user_query> make it fast </user_query>"}]}})"
      "\n"
      R"(not json)"
      "\n"
      R"({"role":"tool","message":{"content":[{"type":"text","text":"tool output"}]}})"
      "\n"
      R"({"role":"assistant","message":{"content":[{"type":"text","text":" Looking. "},{"type":"tool_use","name":"edit_file","input":{"target_file":"a.go","code_edit":"FILE BODY LINE"}},{"type":"tool_use","name":"ApplyPatch","input":"*** Begin Patch\n*** Update File: b.go\n+PATCH BODY LINE\n*** End Patch"},{"type":"tool_use","input":{"x":1}}]}})"
      "\n"
      R"({"role":"assistant","message":{"content":"not a list"}})"
      "\n"
      R"({"role":"assistant","message":{"content":[{"type":"text","text":"Done."}]}})"
      "\n";
  const std::string path =
      dir.write(std::string("projects/home-me-app/agent-transcripts/s/") + kID + ".jsonl", lines);
  // The modification time is the only time source: the first message takes it and each later
  // message one second more.
  setMtime(path, 1750000000);

  auto got = QueryTranscriptConversation(projects, kID);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  const ParsedConversation& c = **got;
  EXPECT_EQ(c.ConversationID, kID);
  // Recorded, start and end times all equal the file time, not the last message's inferred time.
  EXPECT_EQ(c.RecordedAt, "2025-06-15T15:06:40Z");
  EXPECT_EQ(c.StartedAt, c.RecordedAt);
  EXPECT_EQ(c.EndedAt, c.RecordedAt);
  // The name comes from worker.log's workspace path, not the directory name home-me-app, and the
  // hash is computed from that name.
  EXPECT_EQ(c.ProjectName, "webapp");
  EXPECT_EQ(c.ProjectHash, anonymize::HashString("webapp"));
  EXPECT_EQ(c.ModelName, "");
  // No model appears in the lines, so usage is filed under the key unknown.
  ASSERT_EQ(c.UsageByModel.count("unknown"), 1u);
  ASSERT_EQ(c.Messages.size(), 3u);
  EXPECT_EQ(c.MessageCount, 3);
  EXPECT_EQ(c.Title, "make it fast");

  const char* times[] = {"2025-06-15T15:06:40Z", "2025-06-15T15:06:41Z", "2025-06-15T15:06:42Z"};
  for (size_t i = 0; i < c.Messages.size(); ++i) {
    EXPECT_EQ(c.Messages[i].Ordinal, static_cast<int64_t>(i));
    EXPECT_EQ(c.Messages[i].Timestamp, times[i]);
    EXPECT_EQ(c.Messages[i].TimestampSource, "inferred_session_ordinal");
    EXPECT_EQ(c.Messages[i].Model, "");
  }
  EXPECT_EQ(c.Messages[0].Role, "user");
  EXPECT_EQ(c.Messages[0].Content, "make it fast");
  const SessionMessage& a = c.Messages[1];
  EXPECT_EQ(a.Role, "assistant");
  EXPECT_EQ(a.Content, "Looking.");
  // All three tool_use blocks survive: the one with no name becomes unknown, and its input object
  // is kept as compact JSON.
  ASSERT_EQ(a.ToolCalls.size(), 3u);
  EXPECT_EQ(a.ToolCalls[0].ToolName, "edit_file");
  EXPECT_EQ(a.ToolCalls[1].ToolName, "ApplyPatch");
  EXPECT_EQ(a.ToolCalls[2].ToolName, "unknown");
  EXPECT_EQ(a.ToolCalls[2].InputJSON, R"({"x":1})");
  for (const auto& call : a.ToolCalls) {
    EXPECT_EQ(call.ToolUseID, "");
    EXPECT_FALSE(call.Success.has_value());
    // Edit bodies never survive into the conversation.
    EXPECT_EQ(call.InputJSON.find("BODY LINE"), std::string::npos) << call.InputJSON;
  }
  EXPECT_EQ(c.Messages[2].Content, "Done.");
}

// Lookups that find nothing are not errors, while an unreadable file is; these cases check which
// outcome each situation gives.
TEST(CursorTranscripts, LookupRulesAndFailures) {
  wyrl::testing::ScratchDir dir;
  const std::string projects = dir.file("projects");
  const std::string main =
      R"({"role":"user","message":{"content":[{"type":"text","text":"from main"}]}})"
      "\n";
  const std::string sub =
      R"({"role":"user","message":{"content":[{"type":"text","text":"from sub"}]}})"
      "\n";
  // The sub-agent copy sorts first by path; the main transcript still wins.
  dir.write(std::string("projects/a/agent-transcripts/s/subagents/") + kID + ".jsonl", sub);
  dir.write(std::string("projects/b/agent-transcripts/s/") + kID + ".jsonl", main);
  auto got = QueryTranscriptConversation(projects, kID);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((**got).Messages[0].Content, "from main");

  // Only tool lines, or an empty file: no conversation, no error.
  const std::string toolOnly = "a1b2c3d4-0000-4000-8000-000000000001";
  dir.write("projects/a/agent-transcripts/s/" + toolOnly + ".jsonl",
            R"({"role":"tool","message":{"content":[{"type":"text","text":"x"}]}})"
            "\n");
  const std::string empty = "a1b2c3d4-0000-4000-8000-000000000002";
  dir.write("projects/a/agent-transcripts/s/" + empty + ".jsonl", "");
  // The third id has no file at all; all three must come back as an empty optional with no error.
  for (const auto& id : {toolOnly, empty, std::string("a1b2c3d4-0000-4000-8000-00000000dead")}) {
    auto none = QueryTranscriptConversation(projects, id);
    ASSERT_TRUE(none.has_value()) << id << ": " << none.error().message();
    EXPECT_FALSE(none->has_value()) << id;
  }
  // Ids are names, never patterns or paths.
  for (const char* id : {"*", "../a", ""}) {
    auto none = QueryTranscriptConversation(projects, id);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value()) << id;
  }

  // A line over 10 MiB fails the file, and with it the lookup.
  const std::string huge = "a1b2c3d4-0000-4000-8000-000000000003";
  // One valid line followed by a line of 10 MiB plus 16 bytes: the valid first line does not
  // rescue the file.
  const std::string path =
      dir.write("projects/a/agent-transcripts/s/" + huge + ".jsonl",
                main + R"({"role":"user","x":")" + std::string((10u << 20) + 16, 'x') + "\"}\n");
  auto failed = QueryTranscriptConversation(projects, huge);
  ASSERT_FALSE(failed.has_value());
  // The message must begin with the transcript's path, so the failure names the file that broke
  // the lookup.
  EXPECT_EQ(failed.error().message().rfind("reading transcript " + path + ": ", 0), 0u)
      << failed.error().message();
}

}  // namespace
}  // namespace wyrl::cursor
