/*
 * Wraps a redactor so that its output runs through a sink which cuts it into lines, reads the
 * source file line for line in step, and counts how many replacement forms each output line holds
 * beyond its source line. CountingRedactor adds the file's size before redacting and the unparsed
 * count after. It calls the sink's Finish once the inner redactor returns, so a last line without
 * a newline is also counted and forwarded. writePreview builds each candidate's artifact with a
 * fresh set of counts and prints one summary line per file.
 */
#include "internal/pipeline/preview.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "internal/common/fileutil.hpp"
#include "internal/common/linereader.hpp"
#include "internal/common/sink.hpp"
#include "internal/json/json.hpp"
#include "internal/logger/logger.hpp"
#include "internal/pipeline/artifacts.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::pipeline {
namespace {

// Counts non-overlapping matches, since each search resumes past the previous match: "aaaa" holds
// "aa" twice, not three times.
int64_t occurrences(std::string_view text, std::string_view what) {
  int64_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// How many of each replacement form a line holds. The forms are the
// redaction's own: size statistics (as JSON members or inside a text),
// image stubs and the secret marker.
struct Forms {
  int64_t stats = 0, fileStats = 0, images = 0, secrets = 0;
};
Forms formsOf(std::string_view line) {
  Forms f;
  // Counts both the bare member and its escaped form, so a statistic nested inside a JSON string
  // value also counts.
  f.stats = occurrences(line, "\"num_chars\"") + occurrences(line, "\\\"num_chars\\\"");
  // Statistics that stand for a file's body: a tool input's or a file
  // read's (those carry the file's path beside them).
  f.fileStats = occurrences(line, "\\\"file_path\\\":");
  f.images = occurrences(line, "\"size_bytes\"");
  f.secrets = occurrences(line, "[REDACTED]");
  return f;
}

bool isAssistantLine(std::string_view line) {
  auto members = json::ScanObject(line);
  if (!members) return false;
  const json::Member* t = json::FindMember(*members, "type");
  return t != nullptr && t->raw == "\"assistant\"";
}

// Splits the redactor's output into lines and compares each with the line
// of the source it came from (lines leave one for one, in order).
class CountingSink final : public common::ByteSink {
 public:
  CountingSink(common::ByteSink& out, const std::string& source, PreviewCounts& c)
      : out_(out), source_(source, 0, common::Compressed::Detect), c_(c) {}
  Status Write(std::string_view data) override {
    // Counted as handed over, newlines included, before any line is complete.
    c_.BytesOut += static_cast<int64_t>(data.size());
    // Each complete line, newline kept, is counted and passed on. A partial tail waits in pending_
    // across Write calls, so a line split over two writes is compared only once, whole.
    for (size_t nl; (nl = data.find('\n')) != std::string_view::npos; data.remove_prefix(nl + 1)) {
      pending_.append(data.substr(0, nl + 1));
      count(pending_);
      if (auto r = out_.Write(pending_); !r) return r;
      pending_.clear();
    }
    pending_.append(data);
    return {};
  }
  Status Finish() {
    if (pending_.empty()) return {};
    count(pending_);
    auto r = out_.Write(pending_);
    pending_.clear();
    return r;
  }

 private:
  // Forms already in the source line are subtracted, and `more` clamps at zero, so forms a line
  // lost never reduce the counts. When the source cannot be read or has run out, `in` stays zero.
  // Example: output 3 "num_chars", source 0, file paths out 1 / in 0 gives bodies min(3,1)=1 and
  // outputs 2. On an assistant line it gives bodies 3 and outputs 0.
  void count(std::string_view line) {
    ++c_.Lines;
    std::string_view before;
    Forms in;
    if (source_.ok() && source_.Next(before)) in = formsOf(before);
    const Forms out = formsOf(line);
    auto more = [](int64_t a, int64_t b) { return a > b ? a - b : 0; };
    const int64_t stats = more(out.stats, in.stats);
    int64_t bodies = std::min(stats, more(out.fileStats, in.fileStats));
    if (isAssistantLine(line))
      bodies = stats;  // an assistant line's statistics stand for tool inputs
    c_.Bodies += bodies;
    c_.Outputs += stats - bodies;
    c_.Images += more(out.images, in.images);
    c_.Secrets += more(out.secrets, in.secrets);
  }

  common::ByteSink& out_;
  common::LineReader source_;
  PreviewCounts& c_;
  std::string pending_;
};

}  // namespace

types::Redactor CountingRedactor(const types::Redactor& inner, PreviewCounts& counts) {
  return [inner, &counts](const std::string& path, const types::Config& cfg,
                          common::ByteSink& out) -> Result<types::RedactInfo> {
    struct stat st;
    // A failed stat leaves BytesRead unchanged. The size is that of the file on disk, before any
    // decompression.
    if (::stat(path.c_str(), &st) == 0) counts.BytesRead += static_cast<int64_t>(st.st_size);
    CountingSink sink(out, path, counts);
    auto info = inner(path, cfg, sink);
    // On the inner redactor's failure the sink is not finished, so a held partial line is neither
    // counted nor written.
    if (!info) return info;
    counts.Unparsed += info->UnparsedLines;
    // A failed write of the final line turns a successful redaction into an error.
    if (auto r = sink.Finish(); !r) return fail(r.error());
    return info;
  };
}

Status writePreview(const std::string& provider, const std::string& uploadType,
                    const std::vector<types::Candidate>& files, const types::Redactor& redactor,
                    const types::Config& cfg, const std::string& dir) {
  if (auto r = common::MkdirAll(dir, 0700); !r)
    return failWrap("creating preview directory", r.error());
  std::printf("Preview of %s %s: %zu session file(s), artifacts in %s\n", provider.c_str(),
              uploadType.c_str(), files.size(), dir.c_str());
  int failed = 0;
  for (const auto& candidate : files) {
    const std::string& f = candidate.Path;
    PreviewCounts c;
    // The wrapped redactor holds `c` by reference, and this loop pass uses it only while `c`
    // lives.
    auto artifact = buildRawSessionArtifact(dir, f, CountingRedactor(redactor, c), cfg);
    // No content yet is reported but not counted as a failure.
    if (!artifact && is(artifact.error(), types::ErrNoContentYet)) {
      std::printf("  %s: nothing to send yet\n", f.c_str());
      continue;
    }
    if (!artifact) {
      ++failed;
      logger::Warn("preview: skipping raw file (artifact build failed)", "file", f, "err",
                   artifact.error());
      std::printf("  %s: not packed: %s\n", f.c_str(), artifact.error().message().c_str());
      continue;
    }
    // Lines that did not parse are named only when there are some.
    const std::string unparsed =
        c.Unparsed > 0 ? ", " + std::to_string(c.Unparsed) + " unparsed lines" : "";
    std::printf(
        "  %s: %lld lines, %lld bytes read, %lld bytes would leave; replaced: %lld bodies, %lld "
        "outputs, %lld images, %lld secrets%s\n",
        platform::BaseName(*artifact).c_str(), static_cast<long long>(c.Lines),
        static_cast<long long>(c.BytesRead), static_cast<long long>(c.BytesOut),
        static_cast<long long>(c.Bodies), static_cast<long long>(c.Outputs),
        static_cast<long long>(c.Images), static_cast<long long>(c.Secrets), unparsed.c_str());
  }
  std::fflush(stdout);
  // Every file is tried first; only artifact build failures fail the preview as a whole.
  if (failed > 0)
    return fail(std::to_string(failed) + " " + provider +
                " session file(s) could not be packed (see the log)");
  return {};
}

}  // namespace wyrl::pipeline
