// `wyrl sync`, its subcommands and the deprecated spellings that reach them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/pipeline/provider.hpp"
#include "internal/types/config.hpp"

namespace wyrl::cmd {

using ProviderFunc = std::function<Status(const pipeline::Provider&)>;
// One provider: its result. Several: each failure is logged and printed, and
// the run goes on and succeeds.
Status runForProviders(const std::vector<const pipeline::Provider*>& providers,
                       const std::string& label, const ProviderFunc& fn);

// Without a login (no stored credentials) an upload command fails with
// this before doing any work; a preview needs none.
inline constexpr std::string_view kNotLoggedIn = "not logged in: run wyrl auth";

// With a preview directory nothing is uploaded or marked: the artifacts go
// there instead.
Status runRawSync(const std::string& providerFlag, const std::string& label,
                  const std::string& previewDir = "");
Status runRawBackfill(const std::string& providerFlag, bool all,
                      const std::string& previewDir = "");
Status runRawSyncExisting(const std::string& providerFlag, const std::string& previewDir = "");

// Session ids the service already holds, by provider name (every row of the
// table has an entry, possibly empty).
using ExistingSessions = std::map<std::string, std::vector<std::string>, std::less<>>;
Result<ExistingSessions> fetchExistingSessions(
    const types::Config& cfg, pipeline::ProviderTable table);

}  // namespace wyrl::cmd
