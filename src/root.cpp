// Entry point: build-time variables and variants, the command tree and the
// pre-run every command passes through.
#include "root.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <memory>

#include "cmd/build_variant.hpp"
#include "cmd/command.hpp"
#include "cmd/auth.hpp"
#include "cmd/commands.hpp"
#include "cmd/sync.hpp"
#include "cmd/setup_hooks.hpp"
#include "cmd/update.hpp"
#include "internal/common/buildinfo.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/installer/installer.hpp"
#include "internal/logger/logger.hpp"
#include "internal/pipeline/migration.hpp"
#include "agents/registry.hpp"
#include "internal/pipeline/provider.hpp"
#include "internal/platform/platform.hpp"
#include "internal/settings/settings.hpp"
#include "internal/state/state.hpp"
#include "internal/credentials/credentials.hpp"
#include "internal/detach/detach.hpp"

namespace wyrl {
namespace {

using cmd::Command;

// Wraps a new Command in a unique_ptr so AddCommand can take it; AddCommand returns a pointer that
// the setter chains below act on.
std::unique_ptr<Command> make(std::string name, std::string shortText) {
  return std::make_unique<Command>(std::move(name), std::move(shortText));
}

// Run handler for hook events whose Run is null; its signature matches the run callback, so SetRun
// accepts it directly, and it only forwards to cmd::NotImplemented.
Status notImplemented(Command& c, const std::vector<std::string>&) {
  return cmd::NotImplemented(c);
}

// Staff accounts get the hidden auth-dev command: the stored e-mail must end
// with "@<staff domain>", compared byte for byte.
bool isStaff() {
  // With no staff domain configured, nobody counts as staff and the credentials are not even
  // loaded.
  if (buildinfo::StaffEmailDomain().empty()) return false;
  // Missing or unreadable credentials make the check below false, so auth-dev stays unregistered
  // rather than failing startup.
  auto creds = credentials::Load();
  return creds && cmd::IsStaffEmail(creds->Email, buildinfo::StaffEmailDomain());
}

// `wyrl <group> <event>` for each hook event of the agent's row.
void addHookProvider(Command& parent, const std::string& group, const pipeline::Provider& provider) {
  // One group command per agent, carrying the row's hook short text, with one child per hook
  // event; the caller chooses the group name, so the same row can be mounted under several names.
  auto p = make(group, std::string(provider.HookShortText));
  for (const auto& e : provider.HookEvents) {
    auto* c = p->AddCommand(make(e.Name, e.ShortText));
    // An event without a handler still shows up as a command but reports that it is not
    // implemented.
    if (e.Run == nullptr) {
      c->SetRun(notImplemented);
    } else {
      // The row is captured by reference, so it must stay alive as long as the command tree can
      // run; the parsed arguments are ignored and only the row is passed to the event's run
      // function.
      c->SetRun([run = e.Run, &provider](Command&, const std::vector<std::string>&) { return run(provider); });
    }
  }
  // The group is attached to the parent only after every event child has been added.
  parent.AddCommand(std::move(p));
}

// Help texts shared by sync, sync backfill, sync upload and the per-agent alias commands, so their
// wording stays the same everywhere.
constexpr const char* kProviderFlagHelp =
    "Limit to one provider: claude, codex, or cursor (default: all)";
constexpr const char* kPreviewFlagHelp =
    "Write the artifacts a sync would upload into this directory and report what they hold; "
    "nothing is uploaded or marked, no login needed";
constexpr const char* kAllFlagHelp = "Upload every session file, ignoring the install-time boundary";

// Long help of `sync`; it describes --existing, which asks the service for its session list first,
// and --preview, which writes artifacts without uploading or marking them.
const char* kSyncLong =
    "Upload pending raw session logs for all providers (narrowable via --provider).\n\nWith "
    "--existing, sync instead re-uploads full session content for ONLY the\nsessions the backend "
    "already has rows for (it asks the server for that list\nfirst). The main use is switching from "
    "stats (privacy) mode back to full mode:\nyour existing rows are content-free skeletons, and "
    "this backfills them with full\ncontent without touching brand-new sessions.\n\nWith --preview DIR, "
    "sync runs everything but the upload: it writes the artifacts\nit would send into DIR and prints, per "
    "session, what they hold. Nothing is\nmarked as uploaded and no login is needed (with --existing the "
    "login is\nstill used to ask which sessions the service holds). \"wyrl sync backfill\"\ntakes "
    "--preview too.";

// Long help of `config statsmode`: no flags toggles the mode, --mode sets it, and --status only
// reads it from the server.
const char* kStatsModeLong =
    "Stats mode is a per-account setting stored on the server and shared with the\nWyrlhaven web "
    "dashboard. It has two values:\n\n  full   send full session content\n  stats  send content-free "
    "skeleton metrics only (privacy mode)\n\nRun without arguments to toggle between the two modes:\n  "
    "wyrl config statsmode\n\nSet a specific mode:\n  wyrl config statsmode --mode full\n  wyrl config "
    "statsmode --mode stats\n\nPrint the current mode without changing it (fetched from the server):\n  "
    "wyrl config statsmode --status";

// Deprecation message, e.g. useInstead("wyrl sync upload") gives "use " plus the quoted command
// plus " instead"; the quoting itself is done by common::Quote.
std::string useInstead(const std::string& line) { return "use " + common::Quote(line) + " instead"; }

// Called twice, giving separate instances: one visible under init and one hidden, deprecated alias
// at the root.
std::unique_ptr<Command> setupHooksCommand() {
  auto c = make("setup-hooks", "Install or manage wyrl hooks for detected AI coding providers");
  c->BoolFlag("remove", 0, "Remove wyrl hooks from all provider configs");
  c->BoolFlag("check", 0, "Show current hook status without making changes");
  c->SetRun([](Command& self, const std::vector<std::string>&) { return cmd::RunSetupHooks(self); });
  return c;
}

// Hidden, deprecated group named after the agent, whose sync, backfill and upload children call
// the same runners as `wyrl sync` but with the provider fixed.
std::unique_ptr<Command> providerAliasCmd(const pipeline::Provider& row) {
  // Copied into std::string so the handlers below can capture them by value and hold their own
  // copies.
  const std::string provider(row.Name);
  const std::string display(row.DisplayName);
  auto g = make(provider, display + " usage commands");
  g->SetHidden().SetDeprecated(useInstead("wyrl sync --provider " + provider));
  // sync and upload differ only in the label passed as runRawSync's second argument ("sync" or
  // "raw upload").
  g->AddCommand(make("sync", "Upload pending raw " + display + " session logs"))
      ->SetDeprecated(useInstead("wyrl sync --provider " + provider))
      .SetRun([provider](Command&, const std::vector<std::string>&) { return cmd::runRawSync(provider, "sync"); });
  g->AddCommand(make("backfill", "Upload pre-install raw " + display + " session logs"))
      ->BoolFlag("all", 0, kAllFlagHelp)
      .SetDeprecated(useInstead("wyrl sync backfill --provider " + provider))
      .SetRun([provider](Command& c, const std::vector<std::string>&) {
        return cmd::runRawBackfill(provider, c.GetBool("all"));
      });
  g->AddCommand(make("upload", "Upload pending raw " + display + " session logs"))
      ->SetDeprecated(useInstead("wyrl sync upload --provider " + provider))
      .SetRun([provider](Command&, const std::vector<std::string>&) {
        return cmd::runRawSync(provider, "raw upload");
      });
  return g;
}

// Builds the whole command tree; `staff` decides only whether the hidden auth-dev group is
// registered.
std::unique_ptr<Command> NewRootCommand(bool staff) {
  auto root = make("wyrl", "Collect AI coding assistant usage data and report to Wyrlhaven");
  root->StringFlag("log-level", 'l', "",
                   "Log level: debug, info, warn, error (default: info, env: LOG_LEVEL)", true);
  root->BoolFlag("version", 'v', "Print the version");
  root->BoolFlag("help-commands", 'c', "List all commands and subcommands with descriptions");
  // Raw pointer captured by the help, tree and completion handlers; it stays valid while the
  // returned unique_ptr lives, and Execute keeps that for the whole run.
  Command* rootPtr = root.get();
  // Root with no subcommand: --version is checked before --help-commands, and with neither flag
  // the root help text is printed.
  root->SetRun([rootPtr](Command& c, const std::vector<std::string>&) -> Status {
    if (c.GetBool("version")) return cmd::PrintVersion();
    if (c.GetBool("help-commands")) {
      std::fputs(cmd::RenderCommandTree(*rootPtr, false).c_str(), stdout);
      return {};
    }
    std::fputs(c.HelpText().c_str(), stdout);
    return {};
  });

  root->AddCommand(make("version", "Print the version"))
      ->SetRun([](Command&, const std::vector<std::string>&) { return cmd::PrintVersion(); });

  root->AddCommand(make("update", "Update wyrl to the latest release"))
      ->BoolFlag("check", 0, "Check for an update without installing it")
      .SetRun([](Command& c, const std::vector<std::string>&) { return cmd::RunUpdate(c.GetBool("check")); });

  {
    // init carries setup-hooks and a visible completion command, besides its own flags for
    // skipping the hook and auth steps or overwriting the settings file.
    auto init = make("init", "Create settings.example.toml with default values");
    init->BoolFlag("no-hooks", 0, "Skip hook setup prompt");
    init->BoolFlag("no-auth", 0, "Skip authentication step");
    init->BoolFlag("force", 'f', "Overwrite existing settings file");
    init->SetRun([](Command& c, const std::vector<std::string>&) {
      return cmd::RunInit(c.GetBool("force"), c.GetBool("no-hooks"), c.GetBool("no-auth"));
    });
    init->AddCommand(setupHooksCommand());
    auto completion = make("completion", "Generate the autocompletion script for the specified shell");
    completion->BoolFlag("no-descriptions", 0, "Disable completion descriptions");
    // Accepts exactly one argument naming a known shell; e.g. "tcsh" fails with: invalid argument
    // "tcsh" for the command's path.
    completion->SetArgs([](const Command& c, const std::vector<std::string>& args) -> Status {
      // The count is checked first, so a call with no argument gets the ExactArgs error before the
      // name test indexes args[0].
      if (auto r = cmd::ExactArgs(1)(c, args); !r) return r;
      const std::string& a = args[0];
      if (a != "bash" && a != "zsh" && a != "fish" && a != "powershell") {
        return fail(fmt::format("invalid argument \"{}\" for \"{}\"", a, c.Path()));
      }
      return {};
    });
    // Indexing args[0] relies on the validator above having accepted exactly one argument.
    completion->SetRun([rootPtr](Command& c, const std::vector<std::string>& args) -> Status {
      // Descriptions are included in the script unless --no-descriptions is given.
      auto script = cmd::CompletionScript(*rootPtr, args[0], !c.GetBool("no-descriptions"));
      if (!script) return fail(script.error());
      std::fwrite(script->data(), 1, script->size(), stdout);
      return {};
    });
    init->AddCommand(std::move(completion));
    root->AddCommand(std::move(init));
  }

  root->AddCommand(make("uninstall", "Remove wyrl hooks, config, and the binary from your system"))
      ->BoolFlag("yes", 'y', "Skip confirmation prompt")
      .SetRun([](Command& c, const std::vector<std::string>&) {
        return cmd::RunUninstall(c.GetBool("yes"));
      });

  {
    auto auth = make("auth", "Authenticate with Wyrlhaven");
    auth->BoolFlag("force", 0, "Re-authenticate even if already logged in");
    auth->SetRun([](Command& c, const std::vector<std::string>&) {
      return cmd::RunAuth(c.GetBool("force"));
    });
    auth->AddCommand(make("logout", "Revoke tokens and log out"))
        ->SetRun([](Command&, const std::vector<std::string>&) { return cmd::RunAuthLogout(); });
    auth->AddCommand(make("status", "Show current authentication status"))
        ->SetRun([](Command&, const std::vector<std::string>&) { return cmd::RunAuthStatus(); });
    root->AddCommand(std::move(auth));
  }

  // auth-dev exists only for staff, and even then it is hidden from help; its logout and status
  // children take the same --profile flag.
  if (staff) {
    auto dev = make("auth-dev", "Authenticate a named dev profile");
    dev->SetHidden();
    dev->StringFlag("profile", 0, "",
                    "Dev profile name (must match a [[dev.extra_endpoints]] entry in settings.toml)");
    dev->BoolFlag("force", 0, "Re-authenticate even if already logged in");
    dev->SetRun([](Command& c, const std::vector<std::string>&) {
      return cmd::RunAuthDev(c.GetString("profile"), c.GetBool("force"));
    });
    dev->AddCommand(make("logout", "Revoke tokens and log out a dev profile"))
        ->StringFlag("profile", 0, "", "Dev profile name")
        .SetRun([](Command& c, const std::vector<std::string>&) {
          return cmd::RunAuthDevLogout(c.GetString("profile"));
        });
    dev->AddCommand(make("status", "Show authentication status for a dev profile"))
        ->StringFlag("profile", 0, "", "Dev profile name")
        .SetRun([](Command& c, const std::vector<std::string>&) {
          return cmd::RunAuthDevStatus(c.GetString("profile"));
        });
    root->AddCommand(std::move(dev));
  }

  {
    // `config` with no subcommand prints the resolved configuration; doctor, logs, and statsmode
    // hang under it.
    auto config = make("config", "Show resolved configuration");
    config->SetRun([](Command&, const std::vector<std::string>&) { return cmd::RunConfig(); });
    config->AddCommand(make("doctor", "Check for configuration and connectivity problems"))
        ->SetRun([](Command&, const std::vector<std::string>&) { return cmd::RunDoctor(); });
    config->AddCommand(make("logs", "Print the tail of the wyrl log file"))
        ->IntFlag("lines", 'n', 50, "Number of lines to display")
        .SetRun([](Command& c, const std::vector<std::string>&) {
          return cmd::RunConfigLogs(c.GetInt("lines"));
        });
    // --mode and --status cannot be combined; Changed("mode") is passed because --mode defaults to
    // "", so an empty value alone cannot show whether the flag was given.
    config->AddCommand(make("statsmode", "Show or change your account's stats mode (full or stats)"))
        ->StringFlag("mode", 0, "", "Set the stats mode: full or stats")
        .BoolFlag("status", 0, "Print the current mode without changing it")
        .MarkMutuallyExclusive("mode", "status")
        .SetLong(kStatsModeLong)
        .SetRun([](Command& c, const std::vector<std::string>&) {
          return cmd::RunStatsMode(c.GetString("mode"), c.Changed("mode"), c.GetBool("status"));
        });
    root->AddCommand(std::move(config));
  }

  root->AddCommand(make("dashboard", "Open the Wyrlhaven web dashboard in your browser"))
      ->SetRun([](Command&, const std::vector<std::string>&) { return cmd::RunDashboard(); });

  {
    // The hook root accepts any arguments and hands them to RunHookRoot; known agents get their
    // own event groups below.
    auto hook = make("hook", "Provider hook handlers (invoked programmatically)");
    hook->SetArgs([](const Command&, const std::vector<std::string>&) -> Status { return {}; });
    hook->SetRun([](Command&, const std::vector<std::string>& args) { return cmd::RunHookRoot(args); });
    // One group per registered agent, named after the row, e.g. `wyrl hook <agent> <event>`.
    for (const auto& p : agents::Registry()) addHookProvider(*hook, std::string(p.Name), p);
    root->AddCommand(std::move(hook));
  }

  {
    // --existing switches to runRawSyncExisting; otherwise runRawSync runs with the "sync" label.
    // --provider and --preview reach both, and an empty provider means all.
    auto sync = make("sync", "Upload pending raw logs for all providers");
    sync->SetLong(kSyncLong);
    sync->StringFlag("provider", 0, "", kProviderFlagHelp);
    sync->BoolFlag("existing", 0,
                   "Re-upload full content only for sessions the backend already has (stats→full "
                   "backfill)");
    sync->StringFlag("preview", 0, "", kPreviewFlagHelp);
    sync->SetRun([](Command& c, const std::vector<std::string>&) {
      if (c.GetBool("existing"))
        return cmd::runRawSyncExisting(c.GetString("provider"), c.GetString("preview"));
      return cmd::runRawSync(c.GetString("provider"), "sync", c.GetString("preview"));
    });
    sync->AddCommand(make("backfill", "Upload pre-install raw logs for all providers"))
        ->StringFlag("provider", 0, "", kProviderFlagHelp)
        .BoolFlag("all", 0, kAllFlagHelp)
        .StringFlag("preview", 0, "", kPreviewFlagHelp)
        .SetRun([](Command& c, const std::vector<std::string>&) {
          return cmd::runRawBackfill(c.GetString("provider"), c.GetBool("all"),
                                     c.GetString("preview"));
        });
    // The upload variant takes no --preview flag and passes the "raw upload" label.
    sync->AddCommand(make("upload", "Upload pending raw session logs for all providers"))
        ->StringFlag("provider", 0, "", kProviderFlagHelp)
        .SetRun([](Command& c, const std::vector<std::string>&) {
          return cmd::runRawSync(c.GetString("provider"), "raw upload");
        });
    root->AddCommand(std::move(sync));
  }

  // Hidden internal command that runs the raw-logs migration over every registered agent.
  root->AddCommand(make("__raw-logs-migration", "One-time raw-logs backfill (internal, runs detached)"))
      ->SetHidden()
      .SetRun([](Command&, const std::vector<std::string>&) { return pipeline::runRawLogsMigration(agents::Registry()); });

  // Each agent's hook aliases become hidden top-level groups with the same events as under `hook`.
  for (const auto& p : agents::Registry()) {
    for (auto alias : p.HookAliases) {
      addHookProvider(*root, std::string(alias), p);
      // The alias group was added just before, so FindChild is expected to find it by the same
      // name.
      root->FindChild(std::string(alias))->SetHidden();
    }
  }

  // Root-level setup-hooks stays callable for old invocations but is hidden and points to `wyrl
  // init setup-hooks`.
  root->AddCommand(setupHooksCommand())->SetHidden().SetDeprecated(useInstead("wyrl init setup-hooks"));
  // Per-agent alias groups; see providerAliasCmd.
  for (const auto& p : agents::Registry()) root->AddCommand(providerAliasCmd(p));
  // Deprecated root backfill and upload pass an empty provider, the same "all providers" value as
  // an unset --provider.
  root->AddCommand(make("backfill", "Upload pre-install raw logs for all providers"))
      ->BoolFlag("all", 0, kAllFlagHelp)
      .SetHidden()
      .SetDeprecated(useInstead("wyrl sync backfill"))
      .SetRun([](Command& c, const std::vector<std::string>&) {
        return cmd::runRawBackfill("", c.GetBool("all"));
      });
  root->AddCommand(make("upload", "Upload pending raw session logs for all providers"))
      ->SetHidden()
      .SetDeprecated(useInstead("wyrl sync upload"))
      .SetRun([](Command&, const std::vector<std::string>&) { return cmd::runRawSync("", "raw upload"); });

  // The parser's automatic commands: help stays, completion is hidden.
  root->AddCommand(make("help", "Help about any command"))
      ->SetArgs([](const Command&, const std::vector<std::string>&) -> Status { return {}; });
  {
    // This hidden completion checks only the argument count, unlike the one under init, which also
    // checks the shell name.
    auto completion = make("completion", "Generate the autocompletion script for the specified shell");
    completion->SetHidden();
    completion->BoolFlag("no-descriptions", 0, "Disable completion descriptions");
    completion->SetArgs(cmd::ExactArgs(1));
    completion->SetRun([rootPtr](Command& c, const std::vector<std::string>& args) -> Status {
      auto script = cmd::CompletionScript(*rootPtr, args[0], !c.GetBool("no-descriptions"));
      if (!script) return fail(script.error());
      std::fwrite(script->data(), 1, script->size(), stdout);
      return {};
    });
    root->AddCommand(std::move(completion));
  }
  // The caller owns the tree; handlers that captured rootPtr depend on it staying alive.
  return root;
}

// The persistent pre-run: log, install time, automatic update decision.
Status preRun(Command& c) {
  // Root with --version or --help-commands skips everything below: no log file, no install-time
  // check and no update.
  if (c.Parent() == nullptr && (c.GetBool("version") || c.GetBool("help-commands"))) return {};
  // An empty flag value is resolved by ResolveLogLevel; the flag help names LOG_LEVEL and info as
  // the fallbacks.
  auto level = logger::ResolveLogLevel(c.GetString("log-level"));
  // A log file that cannot be opened is only a warning; the command still runs.
  if (auto r = logger::Init(level); !r) {
    std::fprintf(stderr, "[wyrl] warning: could not initialize log file: %s\n",
                 r.error().message().c_str());
  }
  const std::string& version = buildinfo::Version();
  logger::Debug("wyrl started", "version", version, "command", c.Path());
  // uninstall skips EnsureInstalledAt, so removing the program never requires a readable install
  // state.
  if (c.Name() != "uninstall") {
    // The doctor runs on an unreadable state.json: reporting it is its job.
    if (auto r = state::EnsureInstalledAt(); !r && c.Path() != "wyrl config doctor") return r;
  }
  // The version and the command decide first whether an automatic update is considered at all.
  if (cmd::shouldSkipAutoUpdate(version, c.Path(), c.Name())) return {};
  // A detached child (started by a hook or a sync) never replaces the binary
  // under the process that started it.
  if (detach::IsDetachedChild()) return {};
  // A package manager updates what it installed.
  if (installer::ManagerOf(installer::Detect()) != nullptr) return {};
  // Unreadable settings count as auto-update disabled, and AutoUpdate's outcome never changes the
  // status preRun returns.
  auto s = settings::Load();
  if (!s || !s->AutoUpdateEnabled()) return {};
  cmd::AutoUpdate(version);
  return {};
}

}  // namespace

// The build variant is applied before anything else; if that fails, the program exits 1 before any
// command is built.
int Execute(int argc, char** argv) {
  if (auto r = buildinfo::ApplyVariant(platform::ExecutablePath); !r) {
    std::fprintf(stderr, "Error: %s\n", r.error().message().c_str());
    return 1;
  }
  // The staff check reads credentials before parsing, because the tree's shape depends on it.
  auto root = NewRootCommand(isStaff());
  // Program name dropped; cmd::Execute sees only the arguments.
  std::vector<std::string> args(argv + 1, argv + argc);
  // preRun is passed as the pre-run that each command goes through before its own handler.
  auto result = cmd::Execute(*root, args, preRun);
  // On error the message is printed and the logger closed before exit 1; the success path closes
  // it too.
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().message().c_str());
    logger::Close();
    return 1;
  }
  logger::Close();
  return 0;
}

}  // namespace wyrl
