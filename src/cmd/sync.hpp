// Sync, backfill and the batch flow they share with the hook handlers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/filestate/filestate.hpp"
#include "internal/types/config.hpp"
#include "internal/types/redactor.hpp"

namespace wyrl::cmd {

// "" → all three providers; a provider name → that one.
Result<std::vector<std::string>> resolveProviderFlag(const std::string& flag);

using ProviderFunc = std::function<Status(const std::string& provider)>;
// One provider: its result. Several: each failure is logged and printed, and
// the run goes on and succeeds.
Status runForProviders(const std::vector<std::string>& providers, const std::string& label,
                       const ProviderFunc& fn);

Status runRawSync(const std::string& providerFlag, const std::string& label);
Status runRawBackfill(const std::string& providerFlag, bool all);
Status runRawSyncExisting(const std::string& providerFlag);

// The batch flow: pending files → batch → upload → mark.
Status uploadRawBatchWith(const std::string& provider, const std::string& uploadType,
                          const std::vector<std::string>& files,
                          const std::optional<filestate::Tracker>& tracker,
                          const types::Redactor& redactor, const types::Config& cfg);
Status uploadRawBatch(const std::string& provider, const std::string& uploadType,
                      const std::vector<std::string>& files,
                      const std::optional<filestate::Tracker>& tracker, const types::Config& cfg);

// Uploads the status-line capture of one Claude Code session, if any.
Status uploadClaudeStatuslineSession(const std::string& sessionID, const types::Config& cfg);

// The status-line redactor: the capture unchanged, dated by its first
// time stamp.
Result<types::RedactInfo> statuslineRedactor(const std::string& path, const types::Config& cfg,
                                             common::ByteSink& out);

// Session ids the service already holds, per provider.
struct ExistingSessions {
  std::vector<std::string> claude, codex, cursor;
};
Result<ExistingSessions> fetchExistingSessions(const types::Config& cfg);

// Sends the batch flow's progress lines to the log instead of standard
// output (hook handlers, whose output the agent reads).
void SetBatchOutputQuiet(bool quiet);

// Stats-only uploads are not part of this build: an upload the service
// refuses for stats mode records the mode in state.json and becomes this
// error, which says so.
Error recordStatsModeRefusal(const Error& cause);

// Starts the one-time raw-logs migration in a detached child; failures to
// start are ignored.
void startRawLogsMigration();

}  // namespace wyrl::cmd
