/*
 * Checks that the Codex skeleton keeps only the structure of a rollout log, such as record types,
 * ids, call names and text metrics, while prompts, paths, arguments and outputs are left out.
 * SkeletonRawJSONL turns each input line into zero or one output line. SkeletonRawFile reads a
 * plain or zstd-compressed file through the same mapping and also pulls the session id, timestamp
 * and working directory from session_meta records. stubCodexText gives the text that replaces
 * message content, and the metrics test shows the counts are taken before that replacement. Older
 * records that lack the type/payload envelope are expected to come out wrapped as if they had one.
 */
#include "agents/codex/skeleton.hpp"

#include <gtest/gtest.h>

#include "internal/common/strutil.hpp"
#include "internal/json/json.hpp"
#include "internal/zstd/zstd.hpp"
#include "support/scratch.hpp"

namespace wyrl::codex {
namespace {

// One table row: the input line is fed with a trailing newline, and an empty want means the
// skeleton must be empty rather than an empty line.
struct FileCase {
  const char* name;
  std::string in;    // one rollout line
  std::string want;  // its skeleton line ("" = none)
};

TEST(CodexSkeleton, LinesByType) {
  // Metrics of a message with no text: zero characters and words but one line. In the
  // mixed-content case, "fix it" and the empty image text give 7 characters and 2 lines, which
  // fits the texts being joined by one newline. The marker case gives 63 the same way: 40
  // characters for the first text, 1 separator and 22 for "so <turn_aborted> then".
  const std::string m0 =
      R"("text_metrics":{"char_count":0,"code_block_count":0,"code_char_count":0,"line_count":1,"word_count":0})";
  // The encoder writes "<" and ">" as JSON escapes.
  const std::vector<FileCase> cases = {
      {"session meta keeps only the id and the originator",
       R"({"timestamp":"t1","type":"session_meta","payload":{"id":"s1","originator":"codex_cli_rs",)"
       R"("cwd":"/home/a/proj","instructions":"be careful","git":{"branch":"layoffs"}}})",
       R"({"payload":{"id":"s1","originator":"codex_cli_rs"},"timestamp":"t1","type":"session_meta"})"},
      {"turn context keeps the model",
       R"({"type":"turn_context","payload":{"model":"gpt-5","cwd":"/p","approval_policy":"never"}})",
       R"({"payload":{"model":"gpt-5"},"type":"turn_context"})"},
      {"compaction is an empty payload",
       R"({"type":"compacted","payload":{"message":"summary text"}})",
       R"({"payload":{},"type":"compacted"})"},
      {"token counts keep their info",
       R"({"type":"event_msg","payload":{"type":"token_count","info":{"total":5},"rate_limits":{}}})",
       R"({"payload":{"info":{"total":5},"type":"token_count"},"type":"event_msg"})"},
      {"aborted turn",
       R"({"type":"event_msg","payload":{"type":"turn_aborted","reason":"interrupted"}})",
       R"({"payload":{"type":"turn_aborted"},"type":"event_msg"})"},
      {"other events produce nothing",
       R"({"type":"event_msg","payload":{"type":"user_message","message":"secret"}})", ""},
      {"reasoning produces nothing",
       R"({"type":"response_item","payload":{"type":"reasoning","summary":[]}})", ""},
      {"a call keeps its name and id, never its arguments",
       R"({"type":"response_item","payload":{"type":"function_call","name":"shell","call_id":"c1",)"
       R"("arguments":"{\"command\":[\"cat\",\"/etc/passwd\"]}"}})",
       R"({"payload":{"call_id":"c1","name":"shell","type":"function_call"},"type":"response_item"})"},
      {"an output keeps its call id only",
       R"({"type":"response_item","payload":{"type":"custom_tool_call_output","call_id":"c2","output":"root:x"}})",
       R"({"payload":{"call_id":"c2","type":"custom_tool_call_output"},"type":"response_item"})"},
      {"a message with a text and a text-less element",
       R"({"type":"response_item","payload":{"type":"message","role":"user","content":)"
       R"([{"type":"input_text","text":"fix it"},{"type":"input_image","image_url":"data:..."}]}})",
       R"({"payload":{"content":[{"text":"x","type":"input_text"},{"text":"","type":"input_image"}],)"
       R"("role":"user","text_metrics":{"char_count":7,"code_block_count":0,"code_char_count":0,)"
       R"("line_count":2,"word_count":2},"type":"message"},"type":"response_item"})"},
      {"marker texts keep their marker",
       R"({"type":"response_item","payload":{"type":"message","role":"user","content":)"
       R"([{"type":"input_text","text":"<environment_context>\n<cwd>/home/a</cwd>"},)"
       R"({"type":"input_text","text":"so <turn_aborted> then"}]}})",
       R"({"payload":{"content":[{"text":"\u003cenvironment_context\u003e","type":"input_text"},)"
       R"({"text":"\u003cturn_aborted\u003e\u003c/turn_aborted\u003e","type":"input_text"}],"role":"user","text_metrics":)"
       R"({"char_count":63,"code_block_count":0,"code_char_count":0,"line_count":3,"word_count":5},)"
       R"("type":"message"},"type":"response_item"})"},
      {"a message without content",
       R"({"type":"response_item","payload":{"type":"message","role":"assistant"}})",
       R"({"payload":{"role":"assistant",)" + m0 + R"(,"type":"message"},"type":"response_item"})"},
      {"an item without a role produces nothing",
       R"({"type":"response_item","payload":{"type":"web_search_call","action":{"query":"q"}}})",
       ""},
      {"an older line without envelope stands for a response item",
       R"({"type":"message","role":"user","content":[]})",
       R"({"payload":{"content":[],"role":"user","text_metrics":{"char_count":0,"code_block_count":0,"code_char_count":0,"line_count":1,"word_count":0},"type":"message"},"type":"response_item"})"},
      {"not an object", R"("session_meta")", ""},
  };
  // Fields in every expected line are in sorted key order, so the comparison also checks the
  // encoder's key ordering.
  for (const auto& c : cases) {
    auto sk = SkeletonRawJSONL(c.in + "\n");
    // A dropped record must leave no blank line, while a kept one ends in exactly one newline.
    EXPECT_EQ(sk.Bytes, c.want.empty() ? "" : c.want + "\n") << c.name;
  }
}

TEST(CodexSkeleton, Stubs) {
  // A text is expected to shrink to its first line if that is an AGENTS.md heading, to its marker
  // tag if it opens with one, to "" if it is only whitespace, and to "x" otherwise.
  EXPECT_EQ(stubCodexText("# AGENTS.md\nrules"), "# AGENTS.md");
  EXPECT_EQ(stubCodexText("<INSTRUCTIONS>x"), "<INSTRUCTIONS>");
  EXPECT_EQ(stubCodexText(" \n\t"), "");
  EXPECT_EQ(stubCodexText("anything else"), "x");
}

TEST(CodexSkeleton, MetaAndFile) {
  // The rollout mixes a reasoning record, which yields nothing, with two session_meta records that
  // each carry only part of the metadata.
  testing::ScratchDir dir;
  const std::string path = dir.write(
      "r.jsonl",
      R"({"type":"response_item","payload":{"type":"reasoning"}})"
      "\n"
      R"({"timestamp":"2025-05-06T07:08:09.123Z","type":"session_meta","payload":{"id":"","cwd":""}})"
      "\n"
      R"({"type":"session_meta","payload":{"id":"sess-2","cwd":"/home/a/proj"}})"
      "\n");
  // The timestamp comes from the first session_meta and the id and directory from the second, so
  // an empty field does not override a non-empty one found on another line.
  auto sk = SkeletonRawFile(path);
  ASSERT_TRUE(sk) << sk.error().message();
  EXPECT_EQ(sk->SessionID, "sess-2");
  EXPECT_EQ(sk->Timestamp, "2025-05-06T07:08:09.123Z");
  EXPECT_EQ(sk->WorkingDir, "/home/a/proj");
  // The working directory is returned as metadata but must not appear in the skeleton bytes
  // themselves.
  EXPECT_EQ(sk->Bytes.find("/home/a/proj"), std::string::npos);

  // An empty file succeeds with every field empty, while a missing file is an error.
  auto empty = SkeletonRawFile(dir.write("e.jsonl", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Bytes + empty->SessionID + empty->Timestamp + empty->WorkingDir, "");
  EXPECT_FALSE(SkeletonRawFile(dir.file("missing.jsonl")));
}

// Message metrics are those of the text the log holds, not of the stub the
// redaction leaves of it: instructions, an AGENTS.md prompt and a shell
// command typed at the prompt keep their real sizes (counted by hand).
TEST(CodexSkeleton, MetricsCountTheTextBeforeItIsStubbed) {
  // Each case is one user or developer message whose single text element is built into the line as
  // raw JSON, so its \n escapes become real newlines.
  struct Case {
    const char* name;
    std::string role;
    std::string text;  // as JSON text
    // Expected counts, worked for the first case: 26 + 1 + 21 + 1 + 27 = 76 characters over 3
    // lines, and 8 whitespace-separated words.
    int64_t chars, words, lines;
  } cases[] = {
      {"developer instructions", "developer",
       R"(<permissions instructions>\nYou may run commands.\n</permissions instructions>)", 76, 8,
       3},
      {"AGENTS.md prompt", "user",
       R"(# AGENTS.md instructions for /w\n\n<INSTRUCTIONS>\nUse tabs.\n</INSTRUCTIONS>)", 73, 9,
       5},
      {"shell command at the prompt", "user",
       R"(<user_shell_command>\n<command>ls</command>\n<result>\na.txt\nb.txt\n</result>\n</user_shell_command>)",
       95, 7, 7},
  };
  for (const auto& c : cases) {
    const std::string line = R"({"type":"response_item","payload":{"type":"message","role":")" +
                             c.role + R"(","content":[{"type":"input_text","text":")" + c.text +
                             R"("}]}})"
                             "\n";
    // The skeleton line is parsed back so the metrics object can be compared on its own,
    // independent of the stubbed content around it.
    const auto sk = SkeletonRawJSONL(line);
    auto v = json::Parse(common::TrimSpace(sk.Bytes));
    ASSERT_TRUE(v && v->isObject()) << c.name << ": " << sk.Bytes;
    // find returns null for an absent key, and the ASSERT on the next line stops the case before
    // it is dereferenced.
    const json::Value* m = v->find("payload")->find("text_metrics");
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_EQ(json::Encode(*m), R"({"char_count":)" + std::to_string(c.chars) +
                                    R"(,"code_block_count":0,"code_char_count":0,"line_count":)" +
                                    std::to_string(c.lines) + R"(,"word_count":)" +
                                    std::to_string(c.words) + "}")
        << c.name;
    // None of the sample words from any case may survive, so each case also checks the other
    // cases' words, which are absent anyway.
    EXPECT_EQ(sk.Bytes.find("You may"), std::string::npos) << c.name;
    EXPECT_EQ(sk.Bytes.find("tabs"), std::string::npos) << c.name;
    EXPECT_EQ(sk.Bytes.find("a.txt"), std::string::npos) << c.name;
  }
}

// A compressed rollout gives the skeleton of its text.
TEST(CodexSkeleton, CompressedRollout) {
  testing::ScratchDir dir;
  // A small rollout with a timestamped session_meta and an eight-character user message.
  const std::string text =
      R"({"timestamp":"2025-05-06T07:08:09Z","type":"session_meta","payload":{"id":"z1","cwd":"/w"}})"
      "\n"
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi there"}]}})"
      "\n";
  // The same text is written once plain and once compressed. The .zst suffix is the only thing
  // that tells SkeletonRawFile to decompress.
  auto z = zstd::Compress(text);
  ASSERT_TRUE(z.has_value());
  auto plain = SkeletonRawFile(dir.write("r.jsonl", text));
  auto packed = SkeletonRawFile(dir.write("r.jsonl.zst", *z));
  ASSERT_TRUE(plain && packed);
  // Byte equality shows the decompressed path feeds the same line mapping as the plain one.
  EXPECT_EQ(packed->Bytes, plain->Bytes);
  // "hi there" has 8 characters, which confirms metrics are counted on the original text.
  EXPECT_NE(plain->Bytes.find(R"("char_count":8)"), std::string::npos) << plain->Bytes;
  EXPECT_EQ((std::vector<std::string>{packed->SessionID, packed->Timestamp, packed->WorkingDir}),
            (std::vector<std::string>{"z1", "2025-05-06T07:08:09Z", "/w"}));
}

// A rollout of the older format (records without the envelope) gives the
// skeleton its records would give inside one, so it is not sent empty.
TEST(CodexSkeleton, OlderFormatRollout) {
  testing::ScratchDir dir;
  // Old-format lines: a header object with id and timestamp but no type, a state record, a bare
  // message and a bare function call.
  const std::string path = dir.write(
      "old.jsonl",
      R"({"id":"old-1","timestamp":"2025-08-25T17:44:03.101Z","instructions":null,"git":{"branch":"main","repository_url":"git@example.com:a/b.git"}})"
      "\n"
      R"({"record_type":"state"})"
      "\n"
      R"({"type":"message","id":null,"role":"user","content":[{"type":"input_text","text":"private words"}]})"
      "\n"
      R"({"type":"function_call","name":"shell","arguments":"{\"command\":[\"cat\",\"secret.txt\"]}","call_id":"c1"})"
      "\n");
  auto sk = SkeletonRawFile(path);
  ASSERT_TRUE(sk) << sk.error().message();
  // The header line without a type is expected to stand in for session_meta and provide the id and
  // timestamp.
  EXPECT_EQ(sk->SessionID, "old-1");
  EXPECT_EQ(sk->Timestamp, "2025-08-25T17:44:03.101Z");
  auto lines = common::SplitLines(sk->Bytes);
  // Three lines are expected: the header becomes a session_meta skeleton, the state record yields
  // nothing, and the message and call are each wrapped as response_item.
  ASSERT_EQ(lines.size(), 3u) << sk->Bytes;
  EXPECT_EQ(
      lines[0],
      R"({"payload":{"id":"old-1"},"timestamp":"2025-08-25T17:44:03.101Z","type":"session_meta"})");
  EXPECT_NE(lines[1].find(R"("role":"user")"), std::string_view::npos) << lines[1];
  EXPECT_NE(lines[1].find(R"("type":"response_item")"), std::string_view::npos) << lines[1];
  EXPECT_EQ(
      lines[2],
      R"({"payload":{"call_id":"c1","name":"shell","type":"function_call"},"type":"response_item"})");
  // The message text, the call arguments and the header's git details must all be left out of the
  // bytes.
  for (const char* leak : {"private words", "secret.txt", "git@example.com"}) {
    EXPECT_EQ(sk->Bytes.find(leak), std::string::npos) << leak;
  }
}

}  // namespace
}  // namespace wyrl::codex
