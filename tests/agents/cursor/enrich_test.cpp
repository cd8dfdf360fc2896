/*
 * Tests for the step that turns a tool call's raw input into normalized fields and replaces file
 * bodies with counts. enrichToolCall reads ToolName and InputJSON, sets fields such as file_path,
 * line_limit and pattern, and may rewrite InputJSON itself. The sanitize and isStats helpers build
 * and recognise the two statistics objects that patch and edit inputs become. Rejection handling
 * reads a tool result into Success and FailureReason, and the title and time helpers format
 * session data.
 */
#include "agents/cursor/enrich.hpp"

#include <gtest/gtest.h>

#include "internal/json/json.hpp"

namespace wyrl::cursor {
namespace {

// Encodes the whole call, so added fields show up in the text compared below.
std::string callJSON(const ToolCall& c) { return json::Encode(ToJSON(c)); }

TEST(CursorEnrich, TableRows) {
  struct Case {
    const char* name;
    std::string input;
    std::string
        want;  // the call's JSON after enrichment, without "tool_name", "category", "input_json"
  };
  // read_file's line_limit is end_line - start_line + 1 (12 - 10 + 1 = 3). "path" wins over
  // "target_file"; an end line before the start line gives no limit; a zero start line is left out
  // but still counts (5 - 0 + 1 = 6); and a start line given as text makes the whole input yield
  // nothing. content_len counts characters, so "héllo" is 5. Tool names are matched
  // case-sensitively.
  const std::vector<Case> cases = {
      {"read_file", R"({"target_file":"a.go","start_line":10,"end_line":12})",
       R"("file_path":"a.go","start_line":10,"line_limit":3)"},
      {"read_file", R"({"path":"p","target_file":"t","start_line":10,"end_line":5})",
       R"("file_path":"p","start_line":10)"},
      {"read_file", R"({"target_file":"t","start_line":0,"end_line":5})",
       R"("file_path":"t","line_limit":6)"},
      {"read_file", R"({"target_file":"t","start_line":"1"})", ""},
      {"ReadFile", R"({"path":"x"})", R"("file_path":"x")"},
      {"EditFile", R"({"target_file":"f","code_edit":"héllo"})",
       R"("file_path":"f","content_len":5)"},
      {"DeleteFile", R"({"target_file":"gone"})", R"("file_path":"gone")"},
      {"ListDir", R"({"relative_workspace_path":"src"})", R"("file_path":"src")"},
      {"RunTerminalCmd", R"({"command":"ls -la"})", R"("description":"ls -la")"},
      {"Shell", R"({"command":"make"})", R"("description":"make")"},
      {"WebSearch", R"({"query":"q"})", R"("query":"q")"},
      {"GrepSearch", R"({"query":"TODO","include_pattern":"*.go"})",
       R"("pattern":"TODO","glob_dir":"*.go")"},
      {"FileSearch", R"({"query":"main"})", R"("pattern":"main")"},
      {"Glob", R"({"glob_pattern":"**/*.ts","target_directory":"web"})",
       R"("pattern":"**/*.ts","glob_dir":"web")"},
      {"rg", R"({"pattern":"x","glob":"*.c","output_mode":"count"})",
       R"("pattern":"x","glob_dir":"*.c","output_mode":"count")"},
      {"apply_patch", R"({"file":"a, b","num_lines":4})", R"("file_path":"a, b","new_len":4)"},
      {"edit_file_v2", R"({"file":"f","num_chars":12})", R"("file_path":"f","content_len":12)"},
      {"read_FILE", R"({"target_file":"case matters"})", ""},
      {"read_file", "not json", ""},
  };
  for (const Case& c : cases) {
    ToolCall call;
    call.ToolName = c.name;
    call.Category = "x";
    call.InputJSON = c.input;
    enrichToolCall(call);
    std::string got = callJSON(call);
    // The head is built from the call after enrichment, so a rewritten InputJSON is still matched
    // here.
    const std::string head = R"({"tool_name":")" + std::string(c.name) +
                             R"(","category":"x","input_json":)" + json::Quote(call.InputJSON);
    ASSERT_TRUE(got.starts_with(head)) << got;
    got = got.substr(head.size());
    // An empty `want` means enrichment added no field.
    EXPECT_EQ(got, c.want.empty() ? "}" : "," + c.want + "}") << c.name << " " << c.input;
  }
}

// Edit tools keep their paths and lose the content they write, whichever
// shape the input has.
TEST(CursorEnrich, EditToolBodiesBecomeStatistics) {
  struct Case {
    const char* tool;
    std::string input;
    std::string want;
  };
  // Bodies become counts: "line one\nline two" has 17 characters, 2 lines and 4 words. Members
  // come out in key order, and an input that is not JSON is replaced as a whole by its counts.
  const std::vector<Case> cases = {
      {"edit_file",
       R"({"target_file":"a.js","instructions":"add","code_edit":"line one\nline two"})",
       R"({"code_edit":{"num_chars":17,"num_lines":2,"num_words":4},"instructions":"add","target_file":"a.js"})"},
      {"write", R"({"file_path":"b","contents":"SECRET BODY"})",
       R"({"contents":{"num_chars":11,"num_lines":1,"num_words":2},"file_path":"b"})"},
      {"search_replace", R"({"file_path":"c","old_string":"x y","new_string":"z"})",
       R"({"file_path":"c","new_string":{"num_chars":1,"num_lines":1,"num_words":1},"old_string":{"num_chars":3,"num_lines":1,"num_words":2}})"},
      {"edit_file", "raw text body", R"({"num_chars":13,"num_lines":1,"num_words":3})"},
  };
  for (const Case& c : cases) {
    ToolCall call;
    call.ToolName = c.tool;
    call.InputJSON = c.input;
    enrichToolCall(call);
    EXPECT_EQ(call.InputJSON, c.want) << c.tool;
  }
  // read_file is not an edit tool, so its "contents" member stays as it was.
  ToolCall other;
  other.ToolName = "read_file";
  other.InputJSON = R"({"contents":"kept"})";
  enrichToolCall(other);
  EXPECT_EQ(other.InputJSON, R"({"contents":"kept"})");
}

TEST(CursorEnrich, ApplyPatchStatistics) {
  // Lines are counted from the "@@" line on: "@@", "-old line" and "+new line here" make 3 lines
  // and 1 + 2 + 3 = 6 words. The Add header after the end line is never read.
  const std::string patch =
      "*** Begin Patch\n*** Update File: src/a.go\n@@\n-old line\n+new line here\n*** End Patch\n"
      "*** Add File: never.go\n";
  EXPECT_EQ(sanitizeApplyPatchInput(patch),
            R"({"file":"src/a.go","num_lines":3,"num_words":6,"patch_type":"Update"})");
  // No "@@": no body; an end line before it is not special; the last type wins.
  EXPECT_EQ(sanitizeApplyPatchInput("*** Add File:  x \n*** End Patch\n*** Delete File: y"),
            R"({"file":"x, y","num_lines":0,"num_words":0,"patch_type":"Delete"})");
}

// A patch that touches several files names every one of them, however its
// sections follow each other; the headers are not counted as patch lines.
TEST(CursorEnrich, MultiFilePatchStatistics) {
  struct Case {
    const char* name;
    std::string patch;
    std::string want;
  };
  // The counts follow the same rule across sections: "@@", "-x", "+y", "@@", "+z w" are 5 lines
  // and 6 words. In "add then update", "+new" comes before the first "@@" and is not counted,
  // leaving 3 lines. In the last case, reading stops at the end line that follows a counted body,
  // so b is never named.
  const std::vector<Case> cases = {
      {"two updates",
       "*** Begin Patch\n*** Update File: a.go\n@@\n-x\n+y\n*** Update File: b.go\n@@\n+z w\n"
       "*** End Patch",
       R"({"file":"a.go, b.go","num_lines":5,"num_words":6,"patch_type":"Update"})"},
      {"update then add and delete",
       "*** Begin Patch\n*** Update File: a\n@@\n-1\n*** Add File: b\n+2\n*** Delete File: c\n"
       "*** End Patch\n",
       R"({"file":"a, b, c","num_lines":3,"num_words":3,"patch_type":"Delete"})"},
      {"add then update",
       "*** Begin Patch\n*** Add File: n.txt\n+new\n*** Update File: o.txt\n@@\n-old\n+new\n"
       "*** End Patch",
       R"({"file":"n.txt, o.txt","num_lines":3,"num_words":3,"patch_type":"Update"})"},
      {"a header after the end line is not read",
       "*** Update File: a\n@@\n+1\n*** End Patch\n*** Update File: b\n@@\n+2",
       R"({"file":"a","num_lines":2,"num_words":2,"patch_type":"Update"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeApplyPatchInput(c.patch), c.want) << c.name;
}

// Only the readers' own statistics objects count as statistics.
TEST(CursorEnrich, StatisticsShapes) {
  struct Case {
    const char* name;
    std::string input;
    bool patch;
    bool editV2;
  };
  // A statistics object must have exactly its own members with the right types: a text file name,
  // non-negative integer counts and, for patches, a text patch_type. Any extra, missing, mistyped,
  // negative or duplicated member, or a value that is not an object, fails both checks.
  const std::vector<Case> cases = {
      {"patch statistics", R"({"file":"a, b","num_lines":3,"num_words":4,"patch_type":"Update"})",
       true, false},
      {"edit statistics", R"({"file":"w.txt","num_chars":6,"num_lines":2,"num_words":3})", false,
       true},
      {"a patch under another key", R"({"patch":"*** Begin Patch\n*** Add File: a\n+x"})", false,
       false},
      {"one member more",
       R"({"file":"a","num_lines":3,"num_words":4,"patch_type":"Add","body":"x"})", false, false},
      {"a member missing", R"({"file":"a","num_lines":1})", false, false},
      {"a text where a count goes",
       R"({"file":"a","num_lines":"x","num_words":4,"patch_type":"Add"})", false, false},
      {"a negative count", R"({"file":"a","num_lines":-1,"num_words":4,"patch_type":"Add"})", false,
       false},
      {"an object where a text goes",
       R"({"file":{"body":"x"},"num_lines":1,"num_words":4,"patch_type":"Add"})", false, false},
      {"a duplicate member",
       R"({"file":"a","num_lines":1,"num_words":4,"patch_type":"Add","file":"b"})", false, false},
      {"a string", R"("*** Begin Patch")", false, false},
      {"not JSON", "*** Begin Patch", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isApplyPatchStats(c.input), c.patch) << c.name;
    EXPECT_EQ(isEditFileV2Stats(c.input), c.editV2) << c.name;
  }
}

TEST(CursorEnrich, EditFileV2Statistics) {
  // The file name comes from relativeWorkspacePath; "é a\nb" spans 2 lines and 3 words.
  EXPECT_EQ(
      sanitizeEditFileV2Input(R"({"relativeWorkspacePath":"w.txt","streamingContent":"é a\nb"})"),
      R"({"file":"w.txt","num_chars":6,"num_lines":2,"num_words":3})");
  // Content that is not a string counts as empty text, which still reports one line; a missing
  // path gives an empty file name.
  EXPECT_EQ(sanitizeEditFileV2Input(R"({"streamingContent":5})"),
            R"({"file":"","num_chars":0,"num_lines":1,"num_words":0})");
  // Input that is not a JSON object comes back unchanged.
  EXPECT_EQ(sanitizeEditFileV2Input("[1]"), "[1]");
}

TEST(CursorEnrich, Rejections) {
  struct Case {
    std::string result;
    std::optional<bool> success;
    std::string reason;
    bool trimmed;
  };
  // "Rejected: " (10) plus 190 letters plus "é" makes 201 characters; the first 200 bytes end just
  // before the two-byte letter, so the cut drops it whole.
  const std::string long201 = "Rejected: " + std::string(190, 'x') + "é";  // 201 characters
  // Only rejected:true marks a failure. An output starting with "Rejected:" is trimmed and used;
  // any other output, or none, gets the fixed default reason. rejected:false and non-JSON leave
  // Success unset.
  const std::vector<Case> cases = {
      {R"({"rejected":true,"output":"  Rejected: too risky "})", false, "Rejected: too risky",
       false},
      {R"({"rejected":true,"output":"no thanks"})", false, "Rejected: user rejected the tool call",
       false},
      {R"({"rejected":true})", false, "Rejected: user rejected the tool call", false},
      {R"({"rejected":false,"output":"Rejected: x"})", std::nullopt, "", false},
      {"not json", std::nullopt, "", false},
      {R"({"rejected":true,"output":")" + long201 + "\"}", false, long201.substr(0, 200), true},
  };
  for (const Case& c : cases) {
    ToolCall call;
    applyCursorRejection(call, c.result);
    EXPECT_EQ(call.Success, c.success) << c.result;
    EXPECT_EQ(call.FailureReason, c.reason) << c.result;
    EXPECT_EQ(call.FailureReasonTrimmed, c.trimmed) << c.result;
  }
}

TEST(CursorEnrich, TitlesAndTimes) {
  auto msg = [](std::string role, std::string content) {
    SessionMessage m;
    m.Role = std::move(role);
    m.Content = std::move(content);
    return m;
  };
  // The first user message that is not blank gives the title, with its newline turned into a
  // space; without any user message an assistant message is used.
  EXPECT_EQ(extractTitle({msg("assistant", "hi"), msg("user", "  "), msg("user", "a\nb")}), "a b");
  EXPECT_EQ(extractTitle({msg("assistant", "only me")}), "only me");
  EXPECT_EQ(extractTitle({msg("user", " ")}), "");
  // 199 ASCII bytes then a two-byte character: the cut keeps 199 bytes.
  const std::string t = extractTitle({msg("user", std::string(199, 'a') + "é" + "tail")});
  EXPECT_EQ(t, std::string(199, 'a'));
  EXPECT_EQ(extractTitle({msg("user", std::string(250, 'b'))}).size(), 200u);

  EXPECT_EQ(formatEpochMs(1735689600123), "2025-01-01T00:00:00Z");
  // Zero and negative times give an empty string.
  EXPECT_EQ(formatEpochMs(0), "");
  EXPECT_EQ(formatEpochMs(-5), "");
}

}  // namespace
}  // namespace wyrl::cursor
