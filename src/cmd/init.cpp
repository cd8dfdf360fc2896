// `wyrl init`: the first-run pass. Writes the example settings, offers the
// hooks for every detected agent, logs in and lets the user pick the
// account's stats mode. Only the settings steps and the login can fail it;
// every other problem is reported and the pass goes on.
#include <fmt/format.h>

#include <cstdio>

#include "cmd/commands.hpp"
#include "cmd/output.hpp"
#include "cmd/setup_hooks.hpp"
#include "internal/auth/login.hpp"
#include "internal/common/buildinfo.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/credentials/credentials.hpp"
#include "internal/hooks/hooks.hpp"
#include "internal/installer/installer.hpp"
#include "internal/logger/logger.hpp"
#include "internal/pipeline/service.hpp"
#include "internal/platform/platform.hpp"
#include "internal/settings/settings.hpp"

namespace wyrl::cmd {
namespace {

// True as soon as one status is a conflict; an empty list gives false.
bool anyConflict(const std::vector<hooks::HookStatus>& statuses) {
  for (const auto& s : statuses) {
    if (s.Conflict) return true;
  }
  return false;
}

// Whether any agent got its hooks.
bool installDetected(const std::vector<const hooks::Provider*>& detected, const std::string& exe) {
  // Each agent is handled on its own, and a failure only skips that agent, so this is true if at
  // least one agent passed every check below.
  bool installed = false;
  for (const hooks::Provider* p : detected) {
    const std::string name = p->Name();
    if (auto r = p->InstallHooks(exe); !r) {
      logger::Error("failed to install hooks", "provider", name, "err", r.error());
      errOut("  {}: failed to install hooks: {}\n", name, r.error().message());
      continue;
    }
    // The hooks are read back after installing them, because a successful install can still leave
    // conflicting entries behind; those agents are reported and not counted.
    auto statuses = p->CheckHooks(exe);
    if (!statuses) {
      logger::Error("hooks status check failed", "provider", name, "err", statuses.error());
      errOut("  {}: hooks updated, but status check failed: {}\n", name,
             statuses.error().message());
      continue;
    }
    if (anyConflict(*statuses)) {
      logger::Warn("hooks not updated, conflicting entries remain", "provider", name);
      errOut("  {}: hooks not updated; conflicting wyrl entries remain.\n", name);
      continue;
    }
    // Agents without a hooks file get the message without a path.
    if (auto path = p->HooksFilePath(); !path) {
      out("  {}: hooks installed.\n", name);
    } else {
      logger::Info("hooks installed", "provider", name, "file", *path);
      out("  {}: hooks installed \u2192 {}\n", name, *path);
    }
    // This is set only after a clean re-check, and the post-install notice goes only to those
    // agents.
    installed = true;
    printPostInstallNotice(*p);
  }
  return installed;
}

// The hook step: one question for all detected agents. Every failure is
// reported in the output; the step itself never fails the command. True
// when some agent's hooks are now installed.
bool runInitHookSetup() {
  // Without the binary path no hook command can be built, so the step ends quietly and only the
  // log records why.
  auto exe = hooks::BinaryPath();
  if (!exe) {
    logger::Warn("could not resolve binary path", "err", exe.error());
    return false;
  }
  const auto providers = hookProviders();
  std::vector<const hooks::Provider*> detected;
  std::string names;
  // Only agents reporting IsInstalled are offered; their names are joined as "A, B" for the single
  // question.
  for (const auto& p : providers) {
    if (!p->IsInstalled()) continue;
    detected.push_back(p.get());
    if (!names.empty()) names += ", ";
    names += p->Name();
  }
  // With no detected agent no question is asked and nothing is installed.
  if (detected.empty()) return false;
  out("\nDetected: {}\n", names);
  out("Set up hooks for detected providers? [Y/n]: ");
  const std::string answer = readAnswer(stdin);
  // Only "n" or "no", after trimming and lower-casing, declines; an empty line or any other answer
  // counts as yes.
  if (answer == "n" || answer == "no") {
    out("\nRun \"wyrl init setup-hooks\" at any time to install automatically.\n\nOr add "
        "manually:\n");
    // After declining, each detected agent's paste-in snippet is printed, and the step reports
    // nothing installed.
    for (const hooks::Provider* p : detected) printManualInstructions(*p, *exe);
    return false;
  }
  return installDetected(detected, *exe);
}

void warnIngestDataConflict() {
  // A failed check is only logged; a warning appears only when the service reports a conflict and
  // gives a message.
  auto conflict = pipeline::fetchIngestDataConflict();
  if (!conflict) {
    logger::Warn("could not check ingest-mode data conflict", "err", conflict.error());
    return;
  }
  if (conflict->Conflict && !conflict->Message.empty()) out("\nWarning: {}\n", conflict->Message);
}

// The stats-mode step: shows both modes and sends the one chosen. Service
// errors are reported with the command that does the same later.
void runInitStatsModeSetup() {
  auto current = pipeline::fetchStatsMode();
  if (!current) {
    logger::Warn("could not fetch stats mode during init", "err", current.error());
    out("\nCould not fetch your stats mode ({}).\n", current.error().message());
    out("Set it later with \"wyrl config statsmode --mode full|stats\".\n");
    return;
  }
  out("\nChoose how wyrl reports your AI coding activity:\n\n");
  out("  full   Full ingest \u2014 your session content (prompts, responses, diffs) is\n");
  out("         uploaded, so every dashboard and Monitor feature works.\n");
  out("  stats  Stats ingest \u2014 only content-free numeric metrics leave your machine;\n");
  out("         no transcripts or prompts are ever uploaded (privacy mode).\n\n");
  // The current mode is the default: true from the service means stats mode.
  const std::string mode = *current ? "stats" : "full";
  out("Which mode? [full/stats] ({}): ", mode);
  const std::string answer = readAnswer(stdin);
  // An empty answer or the current mode sends no request. For example, with stats current, "STATS"
  // becomes "stats" and changes nothing.
  if (answer.empty() || answer == mode) {
    out("Stats mode: {}\n", mode);
    return;
  }
  // Any other word keeps the current mode, with no retry.
  if (answer != "full" && answer != "stats") {
    out("Unrecognized mode {} \u2014 keeping {}. Change it later with \"wyrl config statsmode\".\n",
        common::Quote(answer), mode);
    return;
  }
  // For example, "full" while in stats mode sends updateStatsMode(false).
  auto confirmed = pipeline::updateStatsMode(answer == "stats");
  if (!confirmed) {
    logger::Error("could not update stats mode during init", "err", confirmed.error());
    out("Could not set stats mode ({}). Try again later with \"wyrl config statsmode --mode "
        "{}\".\n",
        confirmed.error().message(), answer);
    return;
  }
  // This prints the mode the service confirmed, not the answer typed, and only then checks for
  // conflicting data.
  out("Stats mode: {}\n", *confirmed ? "stats" : "full");
  warnIngestDataConflict();
}

}  // namespace

// Reads one byte at a time up to a newline or end of input, so end of input before any byte gives
// "", which callers treat as their default.
std::string readAnswer(std::FILE* in) {
  std::string line;
  for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) {
    line += static_cast<char>(c);
  }
  // Surrounding spaces, including a trailing carriage return, are trimmed and ASCII letters
  // lower-cased, so " No\r" becomes "no".
  return common::AsciiLower(common::TrimSpace(line));
}

Status RunInit(bool force, bool noHooks, bool noAuth) {
  auto dir = settings::ConfigDir();
  if (!dir) return failWrap("resolving config directory", dir.error());
  const std::string example = platform::JoinPath(*dir, "settings.example.toml");
  // This is only a notice; the example file is written below whether or not force is set.
  if (force && common::Exists(example)) {
    out("Settings example file already exists at {} \u2014 force flag set, overwriting.\n",
        example);
  }
  // The directory is created owner-only (0700) and the settings example 0600; a failure in any of
  // the settings steps ends the command with a wrapped error.
  if (auto r = common::MkdirAll(*dir, 0700); !r)
    return failWrap("creating config directory", r.error());
  // The text embeds the current UTC time, this build's version and the example API URL.
  const std::string text = settings::ExampleSettingsText(
      common::NowUTC("%Y-%m-%dT%H:%M:%SZ"), buildinfo::Version(), settings::ExampleAPIURL());
  if (auto r = common::WriteFileAtomic(example, text, 0600); !r) {
    return failWrap("writing settings file", r.error());
  }
  out("Created {}\n\nCopy or rename to settings.toml to make changes.\n", example);

  // With noHooks the hooks, login and stats-mode steps are all skipped; the login hint is shown
  // unless noAuth is also set.
  if (noHooks) {
    if (!noAuth) out("\nRun \"wyrl auth\" to log in once the API URL is set.\n");
    return {};
  }
  // The result is kept only to word a later login failure.
  const bool hooksInstalled = runInitHookSetup();
  // noAuth still runs the hook step but stops before the update notice and login.
  if (noAuth) return {};

  // The notice appears only when ManagerOf finds nothing for the detected installation.
  if (installer::ManagerOf(installer::Detect()) == nullptr) {
    out("\nAuto updates are enabled by default. Set updater.auto_update to false to disable.\n\n");
  }
  // Settings that fail to load are not an error here: the user is pointed at "wyrl auth" and init
  // succeeds.
  auto s = settings::Load();
  if (!s) {
    out("\nNext: run \"wyrl auth\" to log in.\n");
    return {};
  }
  // The login uses the loaded API URL and credentials::SaveLocked to store what it obtains.
  if (auto r = auth::RunAuthFlow(s->API.URL, credentials::SaveLocked); !r) {
    // What is done stays done: the user needs only the login to finish.
    if (hooksInstalled) {
      errOut(
          "\nThe hooks are installed, but the login failed; run \"wyrl auth\" to finish the "
          "set-up.\n");
    } else {
      errOut("\nThe login failed; run \"wyrl auth\" to finish the set-up.\n");
    }
    // The login error is returned, so init fails even though the settings and hooks stay in place.
    return r;
  }
  // Runs only after a successful login, since it talks to the service; its failures never fail
  // init.
  runInitStatsModeSetup();
  return {};
}

}  // namespace wyrl::cmd
