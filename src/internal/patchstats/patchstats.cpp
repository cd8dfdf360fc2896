/*
 * Counts the lines, words and characters of file edits and encodes the counts as JSON.
 * BuildApplyPatchMetadata reads an apply-patch text line by line. It opens a FileMeta at each
 * section header and gathers the section's lines into one text. At the next header or at the end,
 * it sizes the finished section and adds it to the totals. FileMetaFromUnifiedDiff counts a single
 * diff, which has no sections.
 */
#include "internal/patchstats/patchstats.hpp"

#include <optional>

#include "internal/common/strutil.hpp"
#include "internal/common/textmetrics.hpp"
#include "internal/regex/regex.hpp"

namespace wyrl::patchstats {
namespace {

// Compiled once on first use. Group 1 is the operation word and group 2 is the rest of the line,
// the path.
const regex::Regexp& sectionHeader() {
  static const regex::Regexp re = *regex::Regexp::Compile(R"(^\*\*\* (\S+) File: (.+)$)");
  return re;
}

// The pieces of a text split at every "\n"; a trailing "\n" gives a final
// empty piece and the empty text one empty piece.
template <class Fn>
void forEachPiece(std::string_view text, Fn fn) {
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    fn(text.substr(start, nl - start));
    start = nl + 1;
  }
}

void setSizes(FileMeta& f, std::string_view text) {
  f.NumLines = common::CountLines(text);
  f.NumWords = common::CountWords(text);
  f.NumChars = common::CountChars(text);
}

}  // namespace

ApplyPatchMetadata BuildApplyPatchMetadata(std::string_view patch) {
  ApplyPatchMetadata m;
  std::optional<FileMeta> open;
  std::string text;
  // hasText tells "no line yet" apart from "one empty line", so a newline goes only between lines:
  // the lines "+a" then "" give the text "+a\n".
  bool hasText = false;
  // Does nothing when no section is open, so it can run at every header and again after the last
  // line.
  auto close = [&] {
    if (!open) return;
    setSizes(*open, text);
    m.TotalNumLines += open->NumLines;
    m.TotalNumWords += open->NumWords;
    m.TotalNumChars += open->NumChars;
    m.TotalLinesAdded += open->LinesAdded;
    m.TotalLinesRemoved += open->LinesRemoved;
    m.Files.push_back(std::move(*open));
    open.reset();
  };
  forEachPiece(patch, [&](std::string_view piece) {
    if (piece.starts_with("*** ")) {
      auto groups = sectionHeader().FindSubmatch(piece);
      if (!groups.empty()) {
        close();
        open = FileMeta{};
        open->PatchType = std::string(*groups[1]);
        open->Path = std::string(common::TrimSpace(*groups[2]));
        text.clear();
        hasText = false;
        return;
      }
    }
    // Reached only by "*** " lines that are not section headers; the patch's framing lines count
    // nowhere.
    if (piece.starts_with("*** End Patch") || piece.starts_with("*** Begin Patch")) return;
    if (!open) return;
    if (hasText) text += '\n';
    text.append(piece);
    hasText = true;
    if (piece.starts_with("+")) ++open->LinesAdded;
    if (piece.starts_with("-")) ++open->LinesRemoved;
  });
  // The last section has no header after it to close it.
  close();
  return m;
}

FileMeta FileMetaFromUnifiedDiff(std::string_view diff) {
  FileMeta f;
  setSizes(f, diff);
  forEachPiece(diff, [&](std::string_view piece) {
    // Without this, each diff's two file header lines would count as one removed and one added
    // line.
    if (piece.starts_with("+++") || piece.starts_with("---")) return;
    if (piece.starts_with("+")) ++f.LinesAdded;
    if (piece.starts_with("-")) ++f.LinesRemoved;
  });
  return f;
}

json::Value ToJSON(const FileMeta& f) {
  json::Value v = json::Value::OrderedObject();
  v.set("path", json::Value::String(f.Path));
  v.set("patch_type", json::Value::String(f.PatchType));
  v.set("num_lines", json::Value::Int(f.NumLines));
  v.set("num_words", json::Value::Int(f.NumWords));
  v.set("num_chars", json::Value::Int(f.NumChars));
  v.set("lines_added", json::Value::Int(f.LinesAdded));
  v.set("lines_removed", json::Value::Int(f.LinesRemoved));
  return v;
}

json::Value ToJSON(const ApplyPatchMetadata& m) {
  json::Value v = json::Value::OrderedObject();
  // A patch without sections encodes "files":null but still writes its zero totals.
  if (m.Files.empty()) {
    v.set("files", json::Value::Null());
  } else {
    json::Value files = json::Value::Array();
    for (const auto& f : m.Files) files.push_back(ToJSON(f));
    v.set("files", std::move(files));
  }
  v.set("total_num_lines", json::Value::Int(m.TotalNumLines));
  v.set("total_num_words", json::Value::Int(m.TotalNumWords));
  v.set("total_num_chars", json::Value::Int(m.TotalNumChars));
  v.set("total_lines_added", json::Value::Int(m.TotalLinesAdded));
  v.set("total_lines_removed", json::Value::Int(m.TotalLinesRemoved));
  return v;
}

}  // namespace wyrl::patchstats
