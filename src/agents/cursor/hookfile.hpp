/*
 * Declares the Cursor hook provider, whose only state is an optional config directory fixed at
 * construction. The hooks file path, the installed check and the install, removal and status
 * operations all derive from that directory.
 */
#pragma once

#include <string>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/hooks/hooks.hpp"

namespace wyrl::cursor {

// Cursor: ~/.cursor/hooks.json (flat command entries per event).
class CursorProvider : public hooks::Provider {
 public:
  // An empty configDir means the default, ~/.cursor.
  explicit CursorProvider(std::string configDir = {}) : configDir_(std::move(configDir)) {}

  Result<std::vector<hooks::HookStatus>> CheckHooks(const std::string& executable) const override;
  std::vector<hooks::HookRegistration> HookRegistrations(const std::string& executable) const override;
  Result<std::string> HooksFilePath() const override;
  Status InstallHooks(const std::string& executable) const override;
  bool IsInstalled() const override;
  std::string Name() const override { return "Cursor"; }
  Status RemoveHooks() const override;

 private:
  Result<std::string> configDir() const;
  // Empty when the default under the home directory is to be used.
  std::string configDir_;
};

}  // namespace wyrl::cursor
