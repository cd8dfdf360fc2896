#include "cmd/sync.hpp"

#include "agents/registry.hpp"

#include <cstdio>
#include <optional>
#include <set>

#include "internal/detach/detach.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/json/json.hpp"
#include "internal/logger/logger.hpp"
#include "internal/pipeline/batch.hpp"
#include "internal/pipeline/config.hpp"
#include "internal/pipeline/service.hpp"

namespace wyrl::cmd {
namespace {

using pipeline::Output;
using pipeline::Provider;

Result<std::vector<std::string>> idList(const json::Value& doc, const std::string& provider) {
  std::vector<std::string> out;
  const json::Value* p = doc.find(provider);
  if (p == nullptr || p->isNull()) return out;
  if (!p->isObject()) return fail("json: cannot unmarshal into field " + provider);
  const json::Value* ids = p->find("session_ids");
  if (ids == nullptr || ids->isNull()) return out;
  if (!ids->isArray())
    return fail("json: cannot unmarshal into field " + provider + ".session_ids");
  for (const auto& id : ids->items()) {
    auto s = id.asString();
    if (!s) return fail(s.error());
    out.push_back(*s);
  }
  return out;
}

// The selected rows and the resolved configuration of a sync run; the
// account's stats mode is refreshed on the way (its failure is ignored).
struct Run {
  std::vector<const Provider*> providers;
  types::Config cfg;
};
Result<Run> startRun(const std::string& providerFlag, bool preview = false) {
  auto providers = pipeline::resolveProviderFlag(providerFlag, agents::Registry());
  if (!providers) return fail(providers.error());
  auto cfg = pipeline::loadConfig();
  if (!cfg) return fail(cfg.error());
  // A preview talks to nobody: it needs no login and sends nothing.
  if (preview) return Run{std::move(*providers), std::move(*cfg)};
  // Without a login every upload would be refused, after all the work of
  // redacting and packing: say so once, before any of it.
  if (cfg->BearerToken.empty()) return fail(std::string(kNotLoggedIn));
  (void)pipeline::fetchStatsMode();
  return Run{std::move(*providers), std::move(*cfg)};
}

Output outputFor(const std::string& previewDir) {
  return previewDir.empty() ? Output(Output::Terminal) : Output::Preview(previewDir);
}

// Sessions from before the install, which sync never takes, counted with
// backfill's own selection over `providers` (the agents that had synced
// nothing before this run): a user who just installed learns that they
// exist and how to send them. Agents whose listing fails count nothing.
void printBackfillHint(const std::vector<const Provider*>& providers, const types::Config& cfg) {
  size_t count = 0;
  for (const Provider* p : providers) {
    if (auto selected = pipeline::backfillFiles(*p, false, cfg)) count += selected->Files.size();
  }
  if (count == 0) return;
  std::printf(
      "%zu session(s) from before wyrl was installed are not part of sync; \"wyrl sync backfill\" "
      "uploads them.\n",
      count);
  std::fflush(stdout);
}

Status syncExisting(const Provider& p, const std::vector<std::string>& ids,
                    const types::Config& cfg, const Output& out) {
  const std::string name(p.Name);
  if (ids.empty()) {
    std::printf("No existing %s sessions on the server; nothing to upload\n", name.c_str());
    return {};
  }
  auto files = pipeline::listProviderRawFiles(p, cfg);
  if (!files) return fail(files.error());
  std::set<std::string> idSet(ids.begin(), ids.end());
  std::vector<types::Candidate> keep;
  for (auto& c : *files) {
    auto id = pipeline::SessionIDOf(p, c);
    if (id && idSet.count(*id) != 0) keep.push_back(std::move(c));
  }
  if (keep.empty()) {
    std::printf("No local %s session files match the server's existing sessions\n", name.c_str());
    return {};
  }
  std::printf("Re-uploading %zu existing %s session(s) in full...\n", keep.size(), name.c_str());
  std::fflush(stdout);
  return pipeline::uploadRawBatch(p, p.Uploads.Backfill, keep, std::nullopt, cfg, out);
}

}  // namespace

Status runForProviders(const std::vector<const Provider*>& providers, const std::string& label,
                       const ProviderFunc& fn) {
  if (providers.size() == 1) return fn(*providers[0]);
  std::optional<Error> skipped;
  for (const Provider* p : providers) {
    if (auto r = fn(*p); !r) {
      const std::string name(p->Name);
      logger::Error(label + " failed", "provider", name, "err", r.error());
      std::fprintf(stderr, "%s %s: %s\n", name.c_str(), label.c_str(), r.error().message().c_str());
      // One agent's failure never stops the others; files left behind by a
      // local error still make the run fail, once all agents had their turn.
      if (is(r.error(), pipeline::ErrSessionsSkipped) && !skipped) skipped = r.error();
    }
  }
  if (skipped) return fail(*skipped);
  return {};
}

Status runRawSync(const std::string& providerFlag, const std::string& label,
                  const std::string& previewDir) {
  auto run = startRun(providerFlag, !previewDir.empty());
  if (!run) return fail(run.error());
  const Output out = outputFor(previewDir);
  // A sync starts the one-time migration (detached; it covers every agent
  // and runs once at a time), before the first agent's sync; a preview sends
  // nothing, so it starts nothing.
  bool migrationStarted = out.preview();
  // Taken before the agents' syncs mark anything. A sync a hook started has
  // no reader for the hint (its output goes to the log): it skips the count.
  std::vector<const Provider*> unsynced;
  if (!out.preview() && !detach::IsDetachedChild()) {
    for (const Provider* p : run->providers) {
      if (pipeline::SyncTrackerFor(*p, run->cfg).Keys().empty()) unsynced.push_back(p);
    }
  }
  Status st = runForProviders(run->providers, label, [&](const Provider& p) {
    if (!migrationStarted) {
      pipeline::startRawLogsMigration();
      migrationStarted = true;
    }
    return pipeline::uploadRawFiles(p, run->cfg, out);
  });
  printBackfillHint(unsynced, run->cfg);
  return st;
}

Status runRawBackfill(const std::string& providerFlag, bool all, const std::string& previewDir) {
  auto run = startRun(providerFlag, !previewDir.empty());
  if (!run) return fail(run.error());
  const Output out = outputFor(previewDir);
  return runForProviders(run->providers, "raw backfill", [&](const Provider& p) {
    return pipeline::uploadRawBackfill(p, all, run->cfg, out);
  });
}

Result<ExistingSessions> fetchExistingSessions(const types::Config& cfg,
                                               pipeline::ProviderTable table) {
  auto req = httpclient::NewAuthRequest(
      "GET", pipeline::trimTrailingSlash(cfg.PrimaryURL) + "/ai-usage/v1/sessions/existing",
      cfg.BearerToken, "");
  if (!req) return failWrap("fetching existing sessions", req.error());
  // A generous bound so a stalled service never hangs the command.
  httpclient::Client client({.Timeout = std::chrono::seconds(120)});
  auto resp = client.Do(*req);
  if (!resp) return failWrap("fetching existing sessions", resp.error());
  if (resp->Status != 200)
    return fail("sessions/existing returned " + std::to_string(resp->Status));
  auto doc = json::Parse(resp->Body);
  if (!doc) return failWrap("decoding existing sessions", doc.error());
  ExistingSessions out;
  for (const auto& p : table) out[std::string(p.Name)];
  if (doc->isNull()) return out;
  if (!doc->isObject())
    return fail("decoding existing sessions: json: cannot unmarshal " +
                std::string(json::TypeName(doc->type())) + " into Go value");
  for (auto& [name, target] : out) {
    auto ids = idList(*doc, name);
    if (!ids) return failWrap("decoding existing sessions", ids.error());
    target = std::move(*ids);
  }
  return out;
}

Status runRawSyncExisting(const std::string& providerFlag, const std::string& previewDir) {
  // Even a preview asks the service which sessions it holds, so it needs
  // the login; it sends nothing else.
  auto run = startRun(providerFlag, !previewDir.empty());
  if (!run) return fail(run.error());
  if (run->cfg.BearerToken.empty()) return fail(std::string(kNotLoggedIn));
  const Output out = outputFor(previewDir);
  auto existing = fetchExistingSessions(run->cfg, agents::Registry());
  if (!existing) return fail(existing.error());
  return runForProviders(run->providers, "sync --existing", [&](const Provider& p) {
    return syncExisting(p, existing->find(p.Name)->second, run->cfg, out);
  });
}

}  // namespace wyrl::cmd
