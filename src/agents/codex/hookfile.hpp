#pragma once

#include <string>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/hooks/hooks.hpp"

namespace wyrl::codex {

// Codex: ~/.codex/config.toml, edited as text so that the user's comments
// and layout survive; every edited text is parsed and compared with the
// original before it is written.
class CodexProvider : public hooks::Provider,
                      public hooks::legacyHooksProvider,
                      public hooks::hooksFeatureProvider,
                      public hooks::hooksTrustProvider {
 public:
  // An empty configDir means the default, ~/.codex.
  explicit CodexProvider(std::string configDir = {}) : configDir_(std::move(configDir)) {}

  Result<std::vector<hooks::HookStatus>> CheckHooks(const std::string& executable) const override;
  std::vector<hooks::HookRegistration> HookRegistrations(const std::string& executable) const override;
  Result<std::string> HooksFilePath() const override;
  Status InstallHooks(const std::string& executable) const override;
  bool IsInstalled() const override;
  std::string Name() const override { return "Codex"; }
  Status RemoveHooks() const override;

  Result<std::string> LegacyHooksFilePath() const override;
  Result<bool> CheckHooksFeatureEnabled() const override;
  Result<bool> CheckHooksTrustPresent() const override;

 private:
  Result<std::string> configDir() const;
  std::string configDir_;
};

}  // namespace wyrl::codex
