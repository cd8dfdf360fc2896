// The agents wyrl collects from, one row each. Everything that differs from
// one agent to the next — where its logs live, how they are listed and
// redacted, what a session file is called on the service, which upload types
// carry it, which hook events it sends — is a field of its row, so sync,
// backfill, `sync --existing`, the hook commands and wyrl-redact all read the
// same table. Adding an agent means adding one row (and the package that
// reads its files).
//
// A row whose reader is not built yet leaves the field empty; the callers
// then answer with that agent's "not implemented yet" error instead of ever
// falling back to shipping its raw files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/filestate/filestate.hpp"
#include "internal/hooks/hooks.hpp"
#include "internal/settings/settings.hpp"
#include "internal/types/candidate.hpp"
#include "internal/types/config.hpp"
#include "internal/types/redactor.hpp"

namespace wyrl::pipeline {

// How a run reports and where its artifacts go. A hook's standard output
// belongs to the agent (at most one JSON line), so hook handlers pass Log.
// With a preview directory the run does everything but the upload and the
// marking: the artifacts it would send are written there, and a line per
// session says what they hold.
struct Output {
  enum Mode { Terminal, Log };
  Output(Mode m) : mode(m) {}  // NOLINT: Output::Terminal reads as an Output
  static Output Preview(std::string dir) {
    Output o(Terminal);
    o.previewDir = std::move(dir);
    return o;
  }
  bool operator==(Mode m) const { return mode == m; }
  bool preview() const { return !previewDir.empty(); }
  Mode mode;
  std::string previewDir;
};

// Which run the per-agent extra step belongs to.
enum class RunKind { Sync, Backfill, BackfillAll };

// The upload types ("upload_type") each kind of upload carries.
struct UploadTypes {
  const char* Sync;
  const char* Backfill;
  const char* Hook;
  const char* Migration;
};

// What the one-time raw-logs migration asks of an agent: nothing; the
// sessions the service lists as missing under the agent's name; or, when the
// service says it holds data of the agent, every session file and the
// agent's extra upload.
enum class MigrationPart { None, MissingSessions, AllData };

// One hook event the agent sends: `wyrl hook <agent> <Name>`. The same
// entry makes the registration written into the agent's hook file, so a
// command and the hook that calls it cannot drift apart.
struct Provider;
struct HookEvent {
  const char* Name;
  const char* ShortText;
  // Runs with the row the command belongs to; nullptr: this build has no
  // handler for the event yet.
  Status (*Run)(const Provider&);
  // The event as the agent's file names it (Claude Code's status line is the
  // pseudo-event "StatusLine"); nullptr: the hook file registers nothing for
  // this command.
  const char* AgentEvent = nullptr;
  // Whether the agent may run the hook without waiting for it.
  bool Async = false;
  // The agent works without it: the doctor does not count it as missing.
  bool Optional = false;
};

// A session's content-free skeleton (the stats-mode upload).
struct Skeleton {
  std::string Bytes;       // JSON lines; blank means nothing to send
  std::string SessionID;   // "" when the log names none
  std::string RecordedAt;  // the session's start as the log writes it
  // The working directory, hashed with the installation's salt before it
  // leaves; "" when unknown.
  std::string Project;
  // An agent that identifies projects otherwise gives the hash itself
  // (Project is then ignored).
  std::string ProjectHash;
};
using SkeletonBuilder =
    std::function<Result<Skeleton>(const std::string& path, const types::Config&)>;

struct Provider {
  // The name that selects the agent everywhere: --provider, state-file and
  // staging-directory names, upload paths, hook commands.
  std::string_view Name;
  // How people call it ("Claude Code"), in help texts.
  std::string_view DisplayName;
  // Extra command groups that reach the hook handlers (the older
  // "<name>-hook" spelling).
  std::vector<std::string_view> HookAliases;
  // The editor of the agent's hook configuration file, at its default
  // location.
  std::function<std::unique_ptr<hooks::Provider>()> HookFile;
  // Help text of `wyrl hook <name>`.
  std::string_view HookShortText;
  // The agent's session directories as configured.
  std::function<std::vector<std::string>(const types::Config&)> SessionDirs;
  // The upload candidates, each with what the listing learned of it on the
  // way (empty: listing not built yet).
  std::function<Result<std::vector<types::Candidate>>(const types::Config&)> ListRawFiles;
  // The redactor of one session file (empty: not built yet).
  types::Redactor Redactor;
  // The working directory a session ran in (for the directory filter).
  std::function<Result<std::string>(const std::string& file, const types::Config&)> SessionCWD;
  // The identifier the service knows a session file by, or nullopt, for a
  // candidate whose listing did not name it (empty: the listing names every
  // candidate it makes).
  std::function<std::optional<std::string>(const std::string& file)> SessionIdentifier;
  UploadTypes Uploads;
  std::vector<HookEvent> HookEvents;
  // Uploads that belong to the agent besides its session files (Claude
  // Code's status-line captures), run after the session files.
  std::function<Status(const Provider&, const types::Config&, int64_t boundary, RunKind,
                       const Output&)>
      ExtraUploads;
  // Whether ExtraUploads run even when the session files' batch failed:
  // uploads that never depend on the session files (Cursor's blob stream)
  // are not held back by one session that could not be sent.
  bool ExtraUploadsAfterFailure = false;
  // Stats-mode skeletons (empty: not built yet).
  SkeletonBuilder BuildSkeleton;
  // The tracker of `sync` (empty: the file-keyed tracker named after the
  // agent).
  std::function<filestate::Tracker(const types::Config&)> SyncTracker;
  // The agent's part of the one-time raw-logs migration.
  MigrationPart Migration = MigrationPart::None;
  // With MigrationPart::AllData: what goes after the session files (an
  // upload the service needs whole, refused in stats mode).
  std::function<Status(const Provider&, const types::Config&)> MigrateExtra;

  // What the commands that install, show or check hooks need besides the
  // hook file itself.
  //
  // The snippet that lets a user add the registrations to the agent's file
  // by hand (empty: none is offered).
  std::function<std::string(const std::vector<hooks::HookRegistration>&)> ManualSnippet = nullptr;
  // Printed once the agent's hooks are installed ("": nothing).
  std::string_view PostInstallNotice = {};
  // The doctor's advice for conflicting and for missing registrations (""
  // the advice every agent gets).
  std::string_view ConflictAdvice = {};
  std::string_view MissingAdvice = {};
  // With a hook file that checks the user's approval of the hooks: the
  // doctor's advice when it is missing. With a hook file that knows an older
  // file: what the doctor says after "delete <that file>; ".
  std::string_view ApprovalAdvice = {};
  std::string_view LegacyFileAdvice = {};

  // Files the agent's own code keeps in the data directory besides the ones
  // every row gets (the sync state and the sync lock), and directories there
  // that hold nothing but the agent's files, relative to the data
  // directory. Uninstall removes what is declared here.
  std::vector<std::string_view> StateFiles = {};
  std::vector<std::string_view> DataDirs = {};

  // The agent's part of the `wyrl config` printout: its settings section
  // with the values in effect, from the blank line before its heading on
  // (empty: the agent has no settings).
  std::function<std::string(const settings::Settings&, const std::string& home)> ConfigSection =
      nullptr;
};

using ProviderTable = std::span<const Provider>;

// The row named `name` in `table`, or nullptr.
const Provider* FindProvider(std::string_view name, ProviderTable table);

// "" → every row; a name → that row; anything else is the usage error that
// lists the valid names.
Result<std::vector<const Provider*>> resolveProviderFlag(const std::string& flag,
                                                         ProviderTable table);

// The upload candidates of a row, or its "not implemented yet" error.
Result<std::vector<types::Candidate>> listProviderRawFiles(const Provider& p,
                                                           const types::Config& cfg);

// The id the service knows a candidate's session by: the one its listing
// recorded, else the row's SessionIdentifier; nullopt when neither names it.
std::optional<std::string> SessionIDOf(const Provider& p, const types::Candidate& c);

// The row's sync tracker.
filestate::Tracker SyncTrackerFor(const Provider& p, const types::Config& cfg);

// The registrations the row's hook events make for that executable, in the
// order of the table: `hook <Name> <event>` under each event's AgentEvent.
std::vector<hooks::HookRegistration> HookRegistrationsOf(const Provider& p,
                                                         const std::string& executable);

// The events the doctor leaves out of its count, as the agent's file names
// them.
std::vector<std::string> OptionalAgentEvents(const Provider& p);

// "." + name + "-sync.lock": held by a sync of the agent, in the data
// directory.
std::string SyncLockFileName(std::string_view name);

// Every file name the row's runs keep in the data directory: the sync state,
// the sync lock and the row's own StateFiles.
std::vector<std::string> DataFileNames(const Provider& p);

// The row's redactor, or one that fails with its "not implemented yet"
// error: a missing redactor never turns into a raw copy.
types::Redactor RedactorFor(const Provider& p);

}  // namespace wyrl::pipeline
