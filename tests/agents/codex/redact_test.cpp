#include "agents/codex/redact.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "internal/common/textmetrics.hpp"
#include "internal/json/json.hpp"
#include "internal/zstd/zstd.hpp"
#include "support/scratch.hpp"

namespace wyrl::codex {
namespace {

// An empty `want` means the line must come back byte for byte.
struct LineCase {
  const char* name;
  std::string in;
  std::string want;
};

void expectLines(const std::vector<LineCase>& cases) {
  for (const auto& c : cases) {
    auto [out, changed] = redactLine(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(changed) << c.name;
      EXPECT_EQ(out, c.in) << c.name;
    } else {
      EXPECT_TRUE(changed) << c.name;
      EXPECT_EQ(out, c.want) << c.name;
    }
  }
}

std::string item(const std::string& payload) {
  return R"({"timestamp":"t","type":"response_item","payload":)" + payload + "}";
}
std::string event(const std::string& payload) {
  return R"({"timestamp":"t","type":"event_msg","payload":)" + payload + "}";
}
std::string redItem(const std::string& payload) {
  return R"({"payload":)" + payload + R"(,"timestamp":"t","type":"response_item"})";
}
std::string redEvent(const std::string& payload) {
  return R"({"payload":)" + payload + R"(,"timestamp":"t","type":"event_msg"})";
}

TEST(CodexRedact, RecordRulesTable) {
  expectLines({
      {"session meta: remote URL gone, instructions object hashed",
       R"({"timestamp":"t","type":"session_meta","payload":{"id":"s1","cwd":"/w","git":{"branch":"main","repository_url":"git@h:o/r.git"},"base_instructions":{"text":"be brief\nok"}}})",
       R"({"payload":{"base_instructions":{"hash":"31af17b7049e54f1","num_chars":11,"num_lines":2},"cwd":"/w","git":{"branch":"main"},"id":"s1"},"timestamp":"t","type":"session_meta"})"},
      {"session meta: plain-string instructions hashed",
       R"({"timestamp":"t","type":"session_meta","payload":{"id":"s1","instructions":"inst"}})",
       R"({"payload":{"id":"s1","instructions":{"hash":"9db333d855b89d61","num_chars":4,"num_lines":1}},"timestamp":"t","type":"session_meta"})"},
      {"turn context: every instructions text hashed",
       R"({"timestamp":"t","type":"turn_context","payload":{"cwd":"/w","user_instructions":"u","developer_instructions":"d","collaboration_mode":{"mode":"default","settings":{"model":"m","developer_instructions":"c"}}}})",
       R"({"payload":{"collaboration_mode":{"mode":"default","settings":{"developer_instructions":{"hash":"2e7d2c03a9507ae2","num_chars":1,"num_lines":1},"model":"m"}},"cwd":"/w","developer_instructions":{"hash":"18ac3e7343f01689","num_chars":1,"num_lines":1},"user_instructions":{"hash":"0bfe935e70c321c7","num_chars":1,"num_lines":1}},"timestamp":"t","type":"turn_context"})"},
      {"reasoning keeps only its encrypted form",
       item(
           R"({"type":"reasoning","summary":[{"type":"summary_text","text":"plan"}],"content":null,"encrypted_content":"gAAA"})"),
       redItem(R"({"encrypted_content":"gAAA","type":"reasoning"})")},
      {"reasoning events lose their text", event(R"({"type":"agent_reasoning","text":"plan"})"),
       redEvent(R"({"type":"agent_reasoning"})")},
      {"raw reasoning deltas lose their text",
       event(R"({"type":"agent_reasoning_raw_content_delta","delta":"pl"})"),
       redEvent(R"({"type":"agent_reasoning_raw_content_delta"})")},
      {"pasted images and local image paths",
       event(
           R"({"type":"user_message","message":"look","images":["data:image/png;base64,iVBORw0KGgo=","data:image/jpeg;base64,AAAA"],"local_images":["/tmp/a.png"]})"),
       redEvent(
           R"({"images":[{"mime_type":"image/png","size_bytes":8},{"mime_type":"image/jpeg","size_bytes":3}],"local_images":[{}],"message":"look","type":"user_message"})")},
      {"a prompt that begins with data: is taken for an image",
       event(R"({"type":"user_message","message":"data:text/plain,hello"})"),
       redEvent(R"({"message":{"mime_type":"text/plain","size_bytes":5},"type":"user_message"})")},
      {"instruction file in a prompt: body hashed, marker kept",
       item(
           R"({"type":"message","role":"user","content":[{"type":"input_text","text":"# AGENTS.md instructions for /w\n\n<INSTRUCTIONS>\nbody\n</INSTRUCTIONS>"},{"type":"input_text","text":"fix it"}]})"),
       redItem(
           R"({"content":[{"text":"# AGENTS.md instructions for /w\n\n\u003cINSTRUCTIONS\u003e{\"hash\":\"3e8fd58dd19a3986\",\"num_chars\":6,\"num_lines\":2}\u003c/INSTRUCTIONS\u003e","type":"input_text"},{"text":"fix it","type":"input_text"}],"role":"user","type":"message"})")},
      {"a command typed at the prompt keeps the command, not its output",
       item(R"({"type":"message","role":"user","content":[{"type":"input_text","text":"<user_shell_command>\n<command>\ncat .env\n</command>\n<result>\nExit code: 0\nDuration: 0.1 seconds\nOutput:\nKEY=1\n</result>\n</user_shell_command>"}]})"), redItem(R"({"content":[{"text":"\u003cuser_shell_command\u003e\n\u003ccommand\u003e\ncat .env\n\u003c/command\u003e\n\u003cresult\u003e\nExit code: 0\nDuration: 0.1 seconds\nOutput:\n\u003c/result\u003e\n\u003c/user_shell_command\u003e","type":"input_text"}],"role":"user","type":"message"})")},
      {"developer messages: each text hashed inside its tag",
       item(
           R"({"type":"message","role":"developer","content":[{"type":"input_text","text":"<permissions instructions>\nd\n</permissions instructions>"},{"type":"input_text","text":"d"}]})"),
       redItem(
           R"({"content":[{"text":"\u003cpermissions instructions\u003e{\"hash\":\"9696ba0f38e333fe\",\"num_chars\":3,\"num_lines\":2}\u003c/permissions instructions\u003e","type":"input_text"},{"text":"{\"hash\":\"18ac3e7343f01689\",\"num_chars\":1,\"num_lines\":1}","type":"input_text"}],"role":"developer","type":"message"})")},
      {"apply_patch input becomes statistics in declared order",
       item(
           R"({"type":"custom_tool_call","name":"apply_patch","call_id":"c","input":"*** Begin Patch\n*** Add File: a\n+x\n*** End Patch"})"),
       redItem(
           R"({"call_id":"c","input":{"files":[{"path":"a","patch_type":"Add","num_lines":1,"num_words":1,"num_chars":2,"lines_added":1,"lines_removed":0}],"total_num_lines":1,"total_num_words":1,"total_num_chars":2,"total_lines_added":1,"total_lines_removed":0},"name":"apply_patch","type":"custom_tool_call"})")},
      {"other custom tool inputs stay",
       item(R"({"type":"custom_tool_call","name":"js","input":"1+1"})"), ""},
      {"custom tool output keeps its metadata only",
       item(
           R"({"type":"custom_tool_call_output","output":"{\"output\":\"Updated a\",\"metadata\":{\"exit_code\":0}}"})"),
       redItem(
           R"({"output":"{\"metadata\":{\"exit_code\":0}}","type":"custom_tool_call_output"})")},
      {"custom tool output of another shape emptied",
       item(R"({"type":"custom_tool_call_output","output":"Exit code: 0\nOutput:\nbody"})"),
       redItem(R"({"output":"","type":"custom_tool_call_output"})")},
      {"applied patch: outputs gone, diffs as statistics",
       event(
           R"({"type":"patch_apply_end","stdout":"M a.py","stderr":"","success":true,"changes":{"a.py":{"type":"update","unified_diff":"@@\n-a\n+b\n"}}})"),
       redEvent(
           R"({"changes":[{"path":"a.py","patch_type":"update","num_lines":3,"num_words":3,"num_chars":9,"lines_added":1,"lines_removed":1}],"success":true,"type":"patch_apply_end"})")},
      {"patch about to apply: added file content as statistics",
       event(R"({"type":"patch_apply_begin","changes":{"n.py":{"add":{"content":"x = 1\ny = 2\n"}}}})"), redEvent(R"({"changes":[{"path":"n.py","patch_type":"add","num_lines":2,"num_words":6,"num_chars":12,"lines_added":2,"lines_removed":0}],"type":"patch_apply_begin"})")},
      {"changes of another shape become the empty list",
       event(R"({"type":"patch_apply_end","changes":"x"})"),
       redEvent(R"({"changes":[],"type":"patch_apply_end"})")},
      {"command end: outputs as statistics, the rest kept",
       event(
           R"({"type":"exec_command_end","call_id":"c","command":["ls"],"stdout":"a b\n","stderr":"","aggregated_output":"a b\n","formatted_output":"a b","exit_code":0,"duration":{"secs":0,"nanos":5},"status":"completed"})"),
       redEvent(
           R"({"aggregated_output":{"num_chars":4,"num_lines":1,"num_words":2},"call_id":"c","command":["ls"],"duration":{"nanos":5,"secs":0},"exit_code":0,"formatted_output":{"num_chars":3,"num_lines":1,"num_words":2},"status":"completed","stderr":{"num_chars":0,"num_lines":0,"num_words":0},"stdout":{"num_chars":4,"num_lines":1,"num_words":2},"type":"exec_command_end"})")},
      {"MCP tool result as statistics",
       event(
           R"({"type":"mcp_tool_call_end","call_id":"c","result":{"Ok":{"content":[{"type":"text","text":"rows"}]}}})"),
       redEvent(
           R"({"call_id":"c","result":{"Ok":{"content":[{"text":{"num_chars":4,"num_lines":1,"num_words":1},"type":"text"}]}},"type":"mcp_tool_call_end"})")},
      {"compacted history as statistics",
       R"({"timestamp":"t","type":"compacted","payload":{"message":"summary here","replacement_history":[{"type":"message","content":[{"type":"input_text","text":"hi"}]}]}})",
       R"({"payload":{"message":{"num_chars":12,"num_lines":1,"num_words":2},"replacement_history":{"num_chars":21,"num_lines":3,"num_words":3}},"timestamp":"t","type":"compacted"})"},
      {"nothing to change: copied byte for byte",
       R"({"timestamp":"t", "type":"event_msg","payload":{"type":"token_count","info":null, "n":1.50}})",
       ""},
      {"user prompt and assistant words stay",
       event(R"({"type":"agent_message","message":"done"})"), ""},
  });
}

TEST(CodexRedact, ToolOutputTable) {
  expectLines({
      {"failure keeps head and a short snippet",
       item(
           R"({"type":"function_call_output","output":"Exit code: 2\nWall time: 1 seconds\nOutput:\n  )" +
           std::string(300, 'x') + R"(\n"})"),
       redItem(R"({"output":"Exit code: 2\nWall time: 1 seconds\nOutput:\n)" +
               std::string(201, 'x') + R"(","type":"function_call_output"})")},
      {"success with marker keeps the head",
       item(
           R"({"type":"function_call_output","output":"Process exited with code 0\nOutput:\nsecret file"})"),
       redItem(
           R"({"output":"Process exited with code 0\nOutput:\n","type":"function_call_output"})")},
      {"abort notice kept",
       item(R"({"type":"function_call_output","output":"aborted by user after 3.5s"})"), ""},
      {"success without marker keeps the header lines only",
       item(
           R"({"type":"function_call_output","output":"Exit code: 0\nWall time: 0 seconds\nfile body here"})"),
       redItem(R"({"output":"Exit code: 0\nWall time: 0 seconds","type":"function_call_output"})")},
      {"failure without marker: header and snippet",
       item(R"({"type":"function_call_output","output":"Exit code: 1\nno such file"})"),
       redItem(
           R"({"output":"Exit code: 1\nOutput:\nno such file","type":"function_call_output"})")},
      {"an exit line inside the output is not the command's",
       item(
           R"({"type":"function_call_output","output":"Chunk ID: 1\nOutput:\nProcess exited with code 7\nbody"})"),
       redItem(R"({"output":"Chunk ID: 1\nOutput:\n","type":"function_call_output"})")},
      {"any other shape emptied",
       item(
           R"({"type":"function_call_output","output":"{\"output\":\"file\",\"metadata\":{\"exit_code\":0}}"})"),
       redItem(R"({"output":"","type":"function_call_output"})")},
      {"a list of content items: texts emptied, images as stubs",
       item(
           R"({"type":"function_call_output","output":[{"type":"input_text","text":"file body"},{"type":"input_image","image_url":"data:image/png;base64,AAAA"}]})"),
       redItem(
           R"({"output":[{"text":"","type":"input_text"},{"image_url":{"mime_type":"image/png","size_bytes":3},"type":"input_image"}],"type":"function_call_output"})")},
  });
}

TEST(CodexRedact, OlderFormatRecordsGetTheSameRules) {
  expectLines({
      {"meta record",
       R"({"id":"x","timestamp":"2025","instructions":"inst","git":{"commit_hash":"abc","branch":"main","repository_url":"git@h:o/r.git"}})",
       R"({"git":{"branch":"main","commit_hash":"abc"},"id":"x","instructions":{"hash":"9db333d855b89d61","num_chars":4,"num_lines":1},"timestamp":"2025"})"},
      {"meta record without instructions",
       R"({"id":"x","timestamp":"2025","instructions":null,"git":{"repository_url":"u"}})",
       R"({"git":{},"id":"x","instructions":null,"timestamp":"2025"})"},
      {"reasoning record",
       R"({"type":"reasoning","id":"r","summary":[{"type":"summary_text","text":"p"}],"encrypted_content":"e"})",
       R"({"encrypted_content":"e","id":"r","type":"reasoning"})"},
      {"tool output record",
       R"({"type":"function_call_output","call_id":"c","output":"Exit code: 0\nOutput:\nbody"})",
       R"({"call_id":"c","output":"Exit code: 0\nOutput:\n","type":"function_call_output"})"},
      {"state record unchanged", R"({"record_type":"state"})", ""},
  });
}

// Record kinds the rules are not written for (a newer Codex's) leave only
// numbers, booleans, nulls and short naming members; every other text
// becomes size statistics.
TEST(CodexRedact, UnknownRecordKindsLeaveOnlyStatistics) {
  expectLines({
      {"world state",
       R"({"timestamp":"t","type":"world_state","payload":{"type":"snapshot","id":"w1","files":[{"path":"/home/u/secret.txt","content":"hello world"}],"count":3,"ok":true,"gone":null}})",
       R"({"payload":{"count":3,"files":[{"content":{"num_chars":11,"num_lines":1,"num_words":2},"path":{"num_chars":18,"num_lines":1,"num_words":1}}],"gone":null,"id":"w1","ok":true,"type":"snapshot"},"timestamp":"t","type":"world_state"})"},
      {"realtime item with a text payload",
       R"({"timestamp":"t","type":"realtime_item","payload":"spoken words here"})",
       R"({"payload":{"num_chars":17,"num_lines":1,"num_words":3},"timestamp":"t","type":"realtime_item"})"},
      {"message between agents",
       R"({"timestamp":"t","type":"inter_agent_communication","payload":{"from":"agent-2","name":"reviewer","message":"deploy the key"}})",
       R"({"payload":{"from":{"num_chars":7,"num_lines":1,"num_words":1},"message":{"num_chars":14,"num_lines":1,"num_words":3},"name":"reviewer"},"timestamp":"t","type":"inter_agent_communication"})"},
      {"a line without a kind",
       R"({"timestamp":"t","payload":{"type":"x","note":"private words"}})",
       R"({"payload":{"note":{"num_chars":13,"num_lines":1,"num_words":2},"type":"x"},"timestamp":"t"})"},
      {"numbers alone stay as they are",
       R"({"timestamp":"t","type":"world_state","payload":{"type":"tick","n":1}})", ""},
  });
}

// What the table of known members does not name leaves only as its size:
// each line plants the marker where no rule expects it; what the table
// does name beside it still leaves.
TEST(CodexRedact, PlantedUnknownsLeaveNoText) {
  const std::string m = "QQXMARK";
  const std::string longName = std::string(300, 'n') + m;
  struct Case {
    const char* name;
    std::string in;
    std::string stays;  // a text the same line must still carry
  };
  const Case cases[] = {
      {"unknown member of a known record",
       R"({"timestamp":"t","type":"session_meta","payload":{"id":"s1","notes":")" + m + R"("}})",
       R"("id":"s1")"},
      {"unknown member deeper in a known one",
       R"({"timestamp":"t","type":"session_meta","payload":{"id":"s1","git":{"branch":"main","remote_note":")" +
           m + R"("}}})",
       R"("branch":"main")"},
      {"unknown member of turn settings",
       R"({"timestamp":"t","type":"turn_context","payload":{"cwd":"/w","collaboration_mode":{"mode":"plan","settings":{"model":"m","plan_text":")" +
           m + R"("}}}})",
       R"("mode":"plan")"},
      {"unknown member of a tool call",
       item(
           R"({"type":"function_call","name":"shell","call_id":"c1","arguments":"{}","extra":{"body":")" +
           m + R"("}})"),
       R"("call_id":"c1")"},
      {"unknown member of an event",
       event(R"({"type":"exec_command_end","call_id":"c1","exit_code":0,"new_output":")" + m +
             R"("})"),
       R"("exit_code":0)"},
      {"unknown member of the envelope",
       R"({"timestamp":"t","type":"event_msg","note":")" + m +
           R"(","payload":{"type":"agent_message","message":"hi"}})",
       R"("message":"hi")"},
      {"a text where members were expected",
       R"({"timestamp":"t","type":"session_meta","payload":{"id":"s1","git":")" + m + R"("}})",
       R"("id":"s1")"},
      {"a text where the instructions object was expected",
       R"({"timestamp":"t","type":"session_meta","payload":{"id":"s1","base_instructions":")" + m +
           R"("}})",
       R"("id":"s1")"},
      {"a text where a list of content was expected",
       item(R"({"type":"message","role":"user","content":")" + m + R"("})"), R"("role":"user")"},
      {"members where a text was expected",
       item(R"({"type":"function_call","name":"shell","call_id":"c1","arguments":{"cmd":")" + m +
            R"("}})"),
       R"("call_id":"c1")"},
      {"a list where a text was expected",
       R"({"timestamp":"t","type":"session_meta","payload":{"id":"s1","cwd":[")" + m + R"("]}})",
       R"("id":"s1")"},
      {"a text payload of a known kind",
       R"({"timestamp":"t","type":"session_meta","payload":")" + m + R"("})", R"("timestamp":"t")"},
      {"a long text under a name",
       item(R"({"type":"function_call","name":")" + longName +
            R"(","call_id":"c1","arguments":"{}"})"),
       R"("call_id":"c1")"},
      {"a long text as the line's time",
       R"({"timestamp":")" + longName +
           R"(","type":"event_msg","payload":{"type":"agent_message","message":"hi"}})",
       R"("message":"hi")"},
      {"an event kind the table does not name",
       event(R"({"type":"review_finished","turn_id":"t1","findings":")" + m + R"("})"),
       R"("turn_id":"t1")"},
      {"an item kind the table does not name",
       item(R"({"type":"web_search_call","id":"w1","action":{"query":")" + m + R"("}})"),
       R"("id":"w1")"},
      {"older state line with a member", R"({"record_type":"state","note":")" + m + R"("})",
       R"("record_type":"state")"},
      {"older first line with a member", R"({"id":"s1","timestamp":"t","summary":")" + m + R"("})",
       R"("id":"s1")"},
      {"a tool output's JSON with a member beside output and metadata",
       item(
           R"({"type":"custom_tool_call_output","call_id":"c1","output":"{\"output\":\"x\",\"metadata\":{\"exit_code\":0,\"note\":\")" +
           m + R"(\"},\"stderr\":\")" + m + R"(\"}"})"),
       R"(\"exit_code\":0)"},
      {"an image given by link",
       item(
           R"({"type":"message","role":"user","content":[{"type":"input_image","image_url":"https://h/)" +
           m + R"(.png"}]})"),
       R"("size_bytes":)"},
      {"a line that is JSON but no record", R"([")" + m + R"(",1])", "1]"},
      {"a line cut short", item(R"({"type":"function_call_output","call_id":"c1","output":")" + m),
       "unparsed_line"},
  };
  for (const auto& c : cases) {
    auto [out, changed] = redactLine(c.in);
    EXPECT_EQ(out.find(m), std::string::npos) << c.name << ": " << out;
    EXPECT_TRUE(json::Parse(out).has_value()) << c.name << ": " << out;
    EXPECT_NE(out.find(c.stays), std::string::npos) << c.name << ": " << out;
  }
}

// A skill loaded into the conversation is an instruction file: its name and
// path stay, its body leaves as the instructions stub.
TEST(CodexRedact, SkillBodyBecomesTheInstructionsStub) {
  const std::string text =
      "<skill>\n<name>deploy</name>\n<path>/home/u/.codex/skills/deploy/SKILL.md</path>\nrun "
      "QQXMARK first\n</skill>";
  expectLines({
      {"in a conversation item",
       item(R"({"type":"message","role":"user","content":[{"type":"input_text","text":)" +
            json::Encode(json::Value::String(text)) + "}]}"),
       redItem(
           R"({"content":[{"text":"\u003cskill\u003e\n\u003cname\u003edeploy\u003c/name\u003e\n\u003cpath\u003e/home/u/.codex/skills/deploy/SKILL.md\u003c/path\u003e\n{\"hash\":\"b80b967f448af660\",\"num_chars\":17,\"num_lines\":1}\n\u003c/skill\u003e","type":"input_text"}],"role":"user","type":"message"})")},
  });
}

TEST(CodexRedact, SecretsGoEverywhere) {
  const std::string token = "ghp_" + std::string(36, 'k');
  // Texts that leave are scrubbed.
  const std::string kept[] = {
      event(R"({"type":"user_message","message":"my key )" + token + R"("})"),
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"key )" + token +
          R"("}]})",
  };
  for (const auto& l : kept) {
    auto [out, changed] = redactLine(l);
    EXPECT_TRUE(changed) << l;
    EXPECT_EQ(out.find(token), std::string::npos) << out;
    EXPECT_NE(out.find("[REDACTED]"), std::string::npos) << out;
  }
  // Texts of unknown members and shapes, and lines that are no records,
  // leave as their size only.
  const std::string unknown[] = {
      R"({"record_type":"state","note":")" + token + R"("})",
      "not json at all " + token,
      R"([")" + token + R"("])",
      R"({"timestamp":"t","type":"event_msg","payload":"x )" + token + R"("})",
  };
  for (const auto& l : unknown) {
    auto [out, changed] = redactLine(l);
    EXPECT_TRUE(changed) << l;
    EXPECT_EQ(out.find(token), std::string::npos) << out;
    EXPECT_NE(out.find("num_chars"), std::string::npos) << out;
  }
}

// A record nested as deep as the parser allows is walked without running
// out of stack, down to its innermost text.
TEST(CodexRedact, DeepNestingIsWalked) {
  const int depth = 9000;
  const std::string line = R"({"type":"session_meta","payload":{"dynamic_tools":)" +
                           std::string(depth, '[') + R"("data:image/png;base64,AAAA")" +
                           std::string(depth, ']') + "}}";
  auto [out, changed] = redactLine(line);
  EXPECT_TRUE(changed);
  EXPECT_EQ(out.find("data:"), std::string::npos);
  EXPECT_NE(out.find(R"({"mime_type":"image/png","size_bytes":3})"), std::string::npos);
}

TEST(CodexRedact, ExitCodeAndImageHelpers) {
  EXPECT_EQ(parseCodexExitCode("x\nProcess exited with code 12\n"), 12);
  EXPECT_EQ(parseCodexExitCode("Exit code: 3\nProcess exited with code 4"), 3);
  EXPECT_EQ(parseCodexExitCode("Exit code: -1"), std::nullopt);
  EXPECT_EQ(parseCodexExitCode("Exit code: 99999999999999999999"), std::nullopt);
  EXPECT_EQ(parseCodexExitCode("exited"), std::nullopt);
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"data:image/png;base64,AAAA", R"({"mime_type":"image/png","size_bytes":3})"},
      {"data:image/png;base64,!!!", R"({"mime_type":"image/png","size_bytes":3})"},
      {"data:text/plain,hello", R"({"mime_type":"text/plain","size_bytes":5})"},
      {"data:nocomma", R"({"size_bytes":12})"},
      {"http://x", R"({"size_bytes":8})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Encode(imageMetaFromDataURL(c.url)), c.want) << c.url;
}

TEST(CodexRedact, FileStreamsLinesAndReportsStart) {
  testing::ScratchDir dir;
  const std::string token = "ghp_" + std::string(36, 'q');
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    std::string start;
    int64_t unparsed = 0;
  };
  const Case cases[] = {
      {"payload time stamp wins; partial last line left out",
       "{\"type\":\"state\"}\n"
       R"({"timestamp":"2025-03-04T05:06:07.5Z","type":"session_meta","payload":{"id":"s","timestamp":"2025-03-04T05:06:01Z"}})"
       "\n{\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\",\"message\":\"" +
           token,
       "{\"type\":\"state\"}\n"
       R"({"timestamp":"2025-03-04T05:06:07.5Z","type":"session_meta","payload":{"id":"s","timestamp":"2025-03-04T05:06:01Z"}})"
       "\n",
       "2025-03-04T05-06-01Z"},
      {"line time stamp when the payload has none",
       R"({"timestamp":"2025-03-04T05:06:07Z","type":"session_meta","payload":{"timestamp":"bad"}})"
       "\n",
       R"({"timestamp":"2025-03-04T05:06:07Z","type":"session_meta","payload":{"timestamp":"bad"}})"
       "\n",
       "2025-03-04T05-06-07Z"},
      {"line cut short leaves as its size, no start",
       "{\"a\": " + token + "\n" + event(R"({"type":"agent_message","message":"ok"})") + "\n",
       common::UnparsedLineJSON("{\"a\": " + token) + "\n" +
           event(R"({"type":"agent_message","message":"ok"})") + "\n",
       "", 1},
      {"two lines that are no JSON, between records",
       "plain text " + token + "\n{\"type\":\"state\"}\n{\"payload\": {\"type\"\n",
       common::UnparsedLineJSON("plain text " + token) + "\n{\"type\":\"state\"}\n" +
           common::UnparsedLineJSON("{\"payload\": {\"type\"") + "\n",
       "", 2},
  };
  for (const auto& c : cases) {
    std::string path = dir.write("r.jsonl", c.in);
    common::StringSink out;
    auto info = RedactRawFile(path, types::Config{}, out);
    ASSERT_TRUE(info.has_value()) << c.name;
    EXPECT_EQ(out.data(), c.want) << c.name;
    EXPECT_EQ(info->SessionStart, c.start) << c.name;
    EXPECT_EQ(info->SessionID, "") << c.name;
    EXPECT_EQ(info->UnparsedLines, c.unparsed) << c.name;
  }
  common::StringSink out;
  EXPECT_FALSE(RedactRawFile(dir.file("missing"), types::Config{}, out).has_value());
}

// A last line without its "\n" is left out while the file is being
// written (and the result says so, so the file is not recorded as
// shipped); once the file has been quiet for a while the line goes.
TEST(CodexRedact, LastLineWithoutNewlineGoesOnceTheFileIsQuiet) {
  testing::ScratchDir dir;
  const std::string first = event(R"({"type":"agent_message","message":"one"})");
  const std::string last = event(R"({"type":"agent_message","message":"two"})");
  struct Case {
    const char* name;
    int64_t age;  // seconds since the last change
    std::string want;
    bool partial;
  } cases[] = {
      {"just written", 0, first + "\n", true},
      {"almost quiet", kQuietSeconds - 60, first + "\n", true},
      {"quiet", kQuietSeconds + 60, first + "\n" + last + "\n", false},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("r.jsonl", first + "\n" + last);
    const auto when = std::chrono::system_clock::now() - std::chrono::seconds(c.age);
    const timespec t{std::chrono::system_clock::to_time_t(when), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    common::StringSink out;
    auto info = RedactRawFile(path, types::Config{}, out);
    ASSERT_TRUE(info.has_value()) << c.name;
    EXPECT_EQ(out.data(), c.want) << c.name;
    EXPECT_EQ(info->Partial, c.partial) << c.name;
  }
}

// A rollout Codex has compressed is redacted as the text it holds, into the
// artifact of the plain rollout; compressed bytes never pass through, even
// under a plain name (a hook's transcript path).
TEST(CodexRedact, CompressedRolloutRedactsLikeItsPlainForm) {
  testing::ScratchDir dir;
  const std::string token = "ghp_" + std::string(36, 'z');
  const std::string text =
      R"({"timestamp":"2025-03-04T05:06:07Z","type":"session_meta","payload":{"id":"s9","cwd":"/w"}})"
      "\n" +
      event(R"({"type":"user_message","message":"key )" + token + R"("})") + "\n" +
      item(
          R"({"type":"function_call_output","call_id":"c","output":"Exit code: 0\nOutput:\nsecret body"})") +
      "\n";
  const std::string name = "rollout-2025-03-04T05-06-07-s9";
  auto z = zstd::Compress(text);
  ASSERT_TRUE(z.has_value());
  struct Case {
    const char* name;
    std::string path;
    std::string sessionID;
  } cases[] = {
      {"plain", dir.write(name + ".jsonl", text), ""},
      {"compressed", dir.write("c/" + name + ".jsonl.zst", *z), name},
      {"compressed under a plain name", dir.write("h/" + name + ".jsonl", *z), ""},
  };
  std::string plainOut;
  for (const auto& c : cases) {
    common::StringSink out;
    auto info = RedactRawFile(c.path, types::Config{}, out);
    ASSERT_TRUE(info.has_value()) << c.name;
    EXPECT_EQ(info->SessionID, c.sessionID) << c.name;
    EXPECT_EQ(info->SessionStart, "2025-03-04T05-06-07Z") << c.name;
    if (plainOut.empty()) plainOut = out.data();
    EXPECT_EQ(out.data(), plainOut) << c.name;
  }
  EXPECT_EQ(plainOut.find(token), std::string::npos);
  EXPECT_EQ(plainOut.find("secret body"), std::string::npos);
  EXPECT_NE(plainOut.find(R"("id":"s9")"), std::string::npos);
  // A stream cut short is an error, never a partial artifact.
  common::StringSink out;
  EXPECT_FALSE(RedactRawFile(dir.write("t/" + name + ".jsonl.zst", z->substr(0, z->size() - 4)),
                             types::Config{}, out)
                   .has_value());
}

}  // namespace
}  // namespace wyrl::codex

namespace wyrl::codex {
namespace {

// A file written through the shell: its body leaves only as statistics, in
// every place Codex records a command.
TEST(CodexRedact, ShellFileWritesLeaveAsStatistics) {
  const std::string script = "cat <<'EOF' > src/app.py\nQQXMARK = 1\nEOF";
  const std::string patch = "*** Begin Patch\n*** Add File: a.py\n+QQXMARK\n*** End Patch";
  auto q = [](const std::string& s) { return json::Encode(json::Value::String(s)); };
  const std::vector<std::string> lines = {
      // shell tool: an argument vector inside the arguments text
      R"({"timestamp":"t","type":"response_item","payload":{"type":"function_call","name":"shell","call_id":"c1","arguments":)" +
          q(R"({"command":["bash","-lc",)" + q(script) + R"(],"workdir":"/w"})") + "}}",
      // exec_command: a script as text
      R"({"timestamp":"t","type":"response_item","payload":{"type":"function_call","name":"exec_command","call_id":"c2","arguments":)" +
          q(R"({"cmd":)" + q(script) + "}") + "}}",
      // apply_patch given as an argument
      R"({"timestamp":"t","type":"response_item","payload":{"type":"function_call","name":"shell","call_id":"c3","arguments":)" +
          q(R"({"command":["apply_patch",)" + q(patch) + "]}") + "}}",
      // the command as the exec event records it
      R"({"timestamp":"t","type":"event_msg","payload":{"type":"exec_command_begin","call_id":"c1","command":["bash","-lc",)" +
          q(script) + R"(],"cwd":"/w","parsed_cmd":[{"type":"unknown","cmd":)" + q(script) + "}]}}",
  };
  for (const auto& line : lines) {
    auto [out, changed] = redactLine(line);
    EXPECT_TRUE(changed) << line;
    EXPECT_EQ(out.find("QQXMARK"), std::string::npos) << out;
    EXPECT_TRUE(json::Parse(out).has_value()) << out;
  }
  // What stays: the command around the body.
  auto [out, changed] = redactLine(lines[0]);
  EXPECT_NE(out.find("src/app.py"), std::string::npos) << out;
  EXPECT_NE(out.find("num_chars"), std::string::npos) << out;
}

}  // namespace
}  // namespace wyrl::codex
