/*
 * Walks the hook providers in hookProviders order to install, remove or report the program's hooks
 * in each agent. Install reads the current status, shows one line per registration the provider
 * would add, asks once per detected agent, then installs and reads the hooks back so that leftover
 * conflicts are reported rather than counted as installed. Remove goes through every provider,
 * detected or not, and joins their errors into one. Notices and manual snippets come from the
 * registry entry matched to the hook provider.
 */
#include "cmd/setup_hooks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "agents/registry.hpp"
#include "cmd/output.hpp"
#include "internal/common/strutil.hpp"
#include "internal/logger/logger.hpp"

namespace wyrl::cmd {
namespace {

using hooks::HookRegistration;
using hooks::HookStatus;
using hooks::Provider;

// Standard error, after whatever standard output holds so far, so the two
// streams stay in order when they share a terminal or a file.
// One line of standard input without its line break; "" at end of input.
std::string readLine() {
  std::string line;
  char buf[256];
  // Lines longer than the buffer are put together chunk by chunk until one ends in a newline; that
  // newline stays in the result and the caller's TrimSpace removes it.
  while (std::fgets(buf, sizeof buf, stdin) != nullptr) {
    line += buf;
    if (!line.empty() && line.back() == '\n') break;
  }
  return line;
}

// The status of a registration: the one at the same position when its event
// matches, else the first with that event.
const HookStatus* statusFor(const std::vector<HookStatus>& statuses, size_t i,
                            const std::string& event) {
  // Index matching is tried first; otherwise the first status with the same event is used. Two
  // registrations for one event can therefore share a status.
  if (i < statuses.size() && statuses[i].Event == event) return &statuses[i];
  for (const HookStatus& s : statuses) {
    if (s.Event == event) return &s;
  }
  // A null result prints as "not installed".
  return nullptr;
}

// "SessionEnd:" padded to 14 columns.
std::string eventLabel(const std::string& event) { return fmt::format("{:<14}", event + ":"); }

bool anyConflict(const std::vector<HookStatus>& statuses) {
  for (const HookStatus& s : statuses) {
    if (s.Conflict) return true;
  }
  return false;
}

// If the current hooks cannot be read, the agent is skipped before any line or prompt is shown.
void installForProvider(const Provider& p, const std::string& executable) {
  const std::string name = p.Name();
  auto statuses = p.CheckHooks(executable);
  if (!statuses) {
    errOut("{}: could not read current hooks: {}\n", name, statuses.error().message());
    return;
  }
  out("{} detected.\n", name);
  const std::vector<HookRegistration> regs = p.HookRegistrations(executable);
  for (size_t i = 0; i < regs.size(); ++i) {
    const std::string label = eventLabel(regs[i].Event);
    const HookStatus* st = statusFor(*statuses, i, regs[i].Event);
    // The checks run in this order: legacy installed, installed, conflict, and otherwise the
    // command that would be added.
    if (st != nullptr && st->Installed && st->Legacy) {
      out("  {} installed (legacy form, will migrate): {}\n", label, st->Command);
    } else if (st != nullptr && st->Installed) {
      out("  {} already installed: {}\n", label, st->Command);
    } else if (st != nullptr && st->Conflict) {
      out("  {} conflicting wyrl hook: {}\n", label, st->Command);
    } else {
      out("  {} not installed → {}\n", label, regs[i].CommandString());
    }
  }

  out("Install hooks for {}? [Y/n]: ", name);
  std::fflush(stdout);
  const std::string answer = common::AsciiLower(common::TrimSpace(readLine()));
  // Only "n" or "no" skips; an empty line or end of input installs.
  if (answer == "n" || answer == "no") {
    out("  Skipped.\n");
    return;
  }

  // The outcomes are tried in order: install failure, failed re-read, remaining conflict, then
  // success. The notice is printed only for success.
  if (auto r = p.InstallHooks(executable); !r) {
    errOut("  failed: {}\n", r.error().message());
  } else if (auto after = p.CheckHooks(executable); !after) {
    errOut("  hooks updated, but status check failed: {}\n", after.error().message());
  } else if (anyConflict(*after)) {
    out("  Hooks not updated; conflicting wyrl entries remain.\n");
  } else {
    if (auto path = p.HooksFilePath(); !path) {
      out("  Hooks installed.\n");
    } else {
      logger::Info("hooks installed", "provider", name, "file", *path);
      out("  Hooks installed → {}\n", *path);
    }
    printPostInstallNotice(p);
  }
  // A blank line separates one agent's block from the next in every outcome except a failed
  // initial read.
  out("\n");
}

}  // namespace

// A new set of providers is built on each call, one per registry entry in HookFileOrder, and the
// caller owns them.
std::vector<std::unique_ptr<hooks::Provider>> hookProviders() {
  std::vector<std::unique_ptr<hooks::Provider>> list;
  for (const pipeline::Provider* p : agents::HookFileOrder()) list.push_back(p->HookFile());
  return list;
}

Status RunSetupHooks(const Command& cmd) {
  // When both flags are set, --check wins over --remove; install alone needs the binary path up
  // front.
  if (cmd.GetBool("check")) return runHookCheck();
  if (cmd.GetBool("remove")) return runHookRemove();
  auto exe = hooks::BinaryPath();
  if (!exe) return failWrap("resolving binary path", exe.error());
  return runHookInstall(*exe);
}

Status runHookInstall(const std::string& executable) {
  bool detected = false;
  // Agents that are not detected are named as skipped, so every provider appears in the output.
  for (const auto& p : hookProviders()) {
    if (!p->IsInstalled()) {
      out("{}: not detected, skipping.\n", p->Name());
      continue;
    }
    detected = true;
    installForProvider(*p, executable);
  }
  if (!detected) out("No supported providers detected.\n");
  return {};
}

Status runHookRemove() {
  std::vector<Error> errors;
  for (const auto& p : hookProviders()) {
    const std::string name = p->Name();
    auto path = p->HooksFilePath();
    // The path is read before removing so the message can name the file; removal is tried for
    // every provider, even undetected ones.
    if (auto r = p->RemoveHooks(); !r) {
      errOut("{}: failed to remove hooks: {}\n", name, r.error().message());
      logger::Error("failed to remove hooks", "provider", name, "error", r.error());
      errors.push_back(wrap(name + " hooks", r.error()));
    } else if (!path) {
      out("{}: hooks removed.\n", name);
      logger::Info("hooks removed", "provider", name);
    } else {
      out("{}: hooks removed from {}\n", name, *path);
      logger::Info("hooks removed", "provider", name, "file", *path);
    }
  }
  if (errors.empty()) return {};
  std::string joined;
  for (const Error& e : errors) {
    if (!joined.empty()) joined += '\n';
    joined += e.message();
  }
  // The messages are joined one per line, with the first error kept as the cause.
  return fail(Error(std::move(joined), errors.front()));
}

Status runHookCheck() {
  auto exe = hooks::BinaryPath();
  if (!exe) return failWrap("resolving binary path", exe.error());
  for (const auto& p : hookProviders()) {
    auto statuses = p->CheckHooks(*exe);
    // A provider whose check fails is reported and the walk goes on, so the command still
    // succeeds.
    if (!statuses) {
      errOut("{}: {}\n", p->Name(), statuses.error().message());
      continue;
    }
    out("{}:\n", p->Name());
    for (const HookStatus& st : *statuses) {
      const std::string label = eventLabel(st.Event);
      if (st.Installed && st.Legacy) {
        out("  {} installed (legacy form): {}\n", label, st.Command);
      } else if (st.Installed) {
        out("  {} installed: {}\n", label, st.Command);
      } else if (st.Conflict) {
        out("  {} conflicting wyrl hook: {}\n", label, st.Command);
      } else {
        out("  {} not installed\n", label);
      }
    }
  }
  return {};
}

void printPostInstallNotice(const hooks::Provider& provider) {
  const pipeline::Provider* agent = agents::ForHookFile(provider);
  // Nothing is printed when no registry entry matches or its notice is empty.
  if (agent != nullptr && !agent->PostInstallNotice.empty()) out("{}", agent->PostInstallNotice);
}

void printManualInstructions(const hooks::Provider& provider, const std::string& executable) {
  const std::vector<HookRegistration> regs = provider.HookRegistrations(executable);
  // Providers with no registrations print nothing, not even the blank line.
  if (regs.empty()) return;
  const pipeline::Provider* agent = agents::ForHookFile(provider);
  if (agent != nullptr && agent->ManualSnippet) out("{}", agent->ManualSnippet(regs));
  out("\n");
}

}  // namespace wyrl::cmd
