#include <cstdio>

#include "cmd/commands.hpp"
#include "cmd/sync.hpp"
#include "internal/common/strutil.hpp"
#include "internal/logger/logger.hpp"
#include "internal/pipeline/service.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::cmd {
namespace {

const char* modeName(bool stats) { return stats ? "stats" : "full"; }

void printStatsMode(bool stats) {
  std::printf("Stats mode: %s\n", modeName(stats));
  std::fflush(stdout);
}

// The question is only asked of a person at a terminal: a script or a
// detached run never starts an upload by default.
bool promptYesDefault(const std::string& question) {
  if (!platform::StdinIsTerminal()) return false;
  std::printf("%s [Yn] ", question.c_str());
  std::fflush(stdout);
  return readYesDefault(stdin);
}

// After a change: warn about data that conflicts with the new mode and,
// back in full mode with content-free sessions on the server, offer to
// upload the existing conversations. Nothing here fails the command.
void handleIngestModeSwitch() {
  auto conflict = pipeline::fetchIngestDataConflict();
  if (!conflict) {
    logger::Warn("could not check ingest-mode data conflict", "err", conflict.error());
    return;
  }
  if (conflict->Conflict && !conflict->Message.empty()) {
    std::printf("\nWarning: %s\n", conflict->Message.c_str());
    std::fflush(stdout);
  }
  if (!conflict->Conflict || conflict->IngestMode) return;
  if (!promptYesDefault("Would you like to upload your conversations to Wyrlhaven?")) return;
  if (auto st = runRawSyncExisting(""); !st) {
    std::fprintf(stderr, "Upload failed: %s\n", st.error().message().c_str());
  }
}

}  // namespace

bool readYesDefault(std::FILE* in) {
  std::string line;
  for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) {
    line += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  const std::string_view answer = common::TrimSpace(line);
  return answer.empty() || answer == "y" || answer == "yes";
}

Status RunStatsMode(const std::string& mode, bool modeGiven, bool statusOnly) {
  if (statusOnly) {
    auto stats = pipeline::fetchStatsMode();
    if (!stats) return fail(stats.error());
    printStatsMode(*stats);
    return {};
  }
  bool want = false;
  if (modeGiven) {
    if (mode != "full" && mode != "stats") {
      return fail("invalid --mode " + common::Quote(mode) + ": want \"full\" or \"stats\"");
    }
    want = mode == "stats";
  } else {
    auto current = pipeline::fetchStatsMode();
    if (!current) return fail(current.error());
    want = !*current;
  }
  auto confirmed = pipeline::updateStatsMode(want);
  if (!confirmed) return fail(confirmed.error());
  printStatsMode(*confirmed);
  handleIngestModeSwitch();
  return {};
}

}  // namespace wyrl::cmd
