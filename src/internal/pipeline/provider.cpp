/*
 * Lookup and fallback helpers over the provider table. They find a row by name, turn the
 * --provider flag into rows, and give each optional row field either a default or that agent's
 * "not implemented yet" error, so callers never test the fields themselves.
 */
#include "internal/pipeline/provider.hpp"

#include "internal/common/strutil.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::pipeline {

// Linear scan, so the first row with the name wins. The pointer points into the table's own
// storage.
const Provider* FindProvider(std::string_view name, ProviderTable t) {
  for (const auto& p : t) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

Result<std::vector<const Provider*>> resolveProviderFlag(const std::string& flag, ProviderTable t) {
  std::vector<const Provider*> out;
  // An empty flag selects every row, in table order.
  if (flag.empty()) {
    for (const auto& p : t) out.push_back(&p);
    return out;
  }
  if (const Provider* p = FindProvider(flag, t)) return std::vector<const Provider*>{p};
  std::string valid;
  // The error lists every valid name, joined as "a, b".
  for (const auto& p : t) {
    if (!valid.empty()) valid += ", ";
    valid += p.Name;
  }
  return fail("unknown provider " + common::Quote(flag) + " (valid: " + valid + ")");
}

Result<std::vector<types::Candidate>> listProviderRawFiles(const Provider& p,
                                                           const types::Config& cfg) {
  if (!p.ListRawFiles) {
    return fail("listing " + std::string(p.Name) +
                " sessions is not implemented yet in this build");
  }
  return p.ListRawFiles(cfg);
}

filestate::Tracker SyncTrackerFor(const Provider& p, const types::Config& cfg) {
  if (p.SyncTracker) return p.SyncTracker(cfg);
  return filestate::syncStateTracker(std::string(p.Name));
}

std::vector<hooks::HookRegistration> HookRegistrationsOf(const Provider& p,
                                                         const std::string& executable) {
  std::vector<hooks::HookRegistration> out;
  for (const HookEvent& e : p.HookEvents) {
    // Events with no AgentEvent register nothing. Each registration runs the executable with the
    // arguments hook, the row's name and the event's Name.
    if (e.AgentEvent == nullptr) continue;
    out.push_back({e.AgentEvent, executable, {"hook", std::string(p.Name), e.Name}, e.Async});
  }
  return out;
}

std::vector<std::string> OptionalAgentEvents(const Provider& p) {
  std::vector<std::string> out;
  for (const HookEvent& e : p.HookEvents) {
    if (e.AgentEvent != nullptr && e.Optional) out.emplace_back(e.AgentEvent);
  }
  return out;
}

std::string SyncLockFileName(std::string_view name) {
  return "." + std::string(name) + "-sync.lock";
}

std::vector<std::string> DataFileNames(const Provider& p) {
  std::vector<std::string> out = {filestate::syncStateFileName(std::string(p.Name)),
                                  SyncLockFileName(p.Name)};
  for (std::string_view f : p.StateFiles) out.emplace_back(f);
  return out;
}

types::Redactor RedactorFor(const Provider& p) {
  if (p.Redactor) return p.Redactor;
  return [name = std::string(p.Name)](const std::string&, const types::Config&,
                                      common::ByteSink&) -> Result<types::RedactInfo> {
    return fail(name + " redaction is not implemented yet in this build");
  };
}

std::optional<std::string> SessionIDOf(const Provider& p, const types::Candidate& c) {
  // A session id recorded by the listing wins. The row's SessionIdentifier is asked only when that
  // id is empty, and it may still answer nullopt.
  if (!c.SessionID.empty()) return c.SessionID;
  if (!p.SessionIdentifier) return std::nullopt;
  return p.SessionIdentifier(c.Path);
}

}  // namespace wyrl::pipeline
