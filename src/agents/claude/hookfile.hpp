/*
 * Declares the hooks::Provider that edits Claude Code's settings.json. The private configDir()
 * resolves the directory the other methods build their paths on.
 */
#pragma once

#include <string>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/hooks/hooks.hpp"

namespace wyrl::claude {

// Claude Code: ~/.claude/settings.json (hooks and the status-line command).
class ClaudeCodeProvider : public hooks::Provider {
 public:
  // An empty configDir means the default, ~/.claude.
  explicit ClaudeCodeProvider(std::string configDir = {}) : configDir_(std::move(configDir)) {}

  Result<std::vector<hooks::HookStatus>> CheckHooks(const std::string& executable) const override;
  std::vector<hooks::HookRegistration> HookRegistrations(const std::string& executable) const override;
  Result<std::string> HooksFilePath() const override;
  Status InstallHooks(const std::string& executable) const override;
  bool IsInstalled() const override;
  std::string Name() const override { return "Claude Code"; }
  Status RemoveHooks() const override;

 private:
  // Returns configDir_ when set; otherwise the home directory joined with ".claude", failing when
  // the home directory cannot be resolved.
  Result<std::string> configDir() const;
  std::string configDir_;
};

}  // namespace wyrl::claude
