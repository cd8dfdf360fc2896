// The command tree: each Command knows its name, texts, flags, visibility and
// run step. Parsing is delegated to CLI11; the tree adds what the parser
// lacks (persistent flags, deprecation notices, the tree listing, help in one
// style, completion scripts).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/errors/errors.hpp"

namespace wyrl::cmd {

enum class FlagKind { Bool, String, Int };

struct Flag {
  std::string name;
  char shorthand = 0;
  FlagKind kind = FlagKind::Bool;
  std::string help;
  std::string defaultValue;  // as text: "false", "", "50"
  bool persistent = false;
};

class Command;
using RunFunc = std::function<Status(Command& cmd, const std::vector<std::string>& args)>;
// Validates positional arguments; returns an error to stop the run.
using ArgsFunc = std::function<Status(const Command& cmd, const std::vector<std::string>& args)>;

class Command {
 public:
  Command(std::string name, std::string shortText) : name_(std::move(name)), short_(std::move(shortText)) {}

  const std::string& Name() const { return name_; }
  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }
  Command& SetLong(std::string t) { long_ = std::move(t); return *this; }
  Command& SetHidden(bool h = true) { hidden_ = h; return *this; }
  bool Hidden() const { return hidden_; }
  // A deprecated command prints a notice with the message when used, and is hidden.
  Command& SetDeprecated(std::string msg) { deprecated_ = std::move(msg); return *this; }
  const std::string& Deprecated() const { return deprecated_; }
  Command& SetRun(RunFunc f) { run_ = std::move(f); return *this; }
  bool Runnable() const { return static_cast<bool>(run_); }
  // Without an args check a command accepts no positional argument.
  Command& SetArgs(ArgsFunc f) { args_ = std::move(f); return *this; }
  // Flag pairs of which at most one may be given.
  Command& MarkMutuallyExclusive(std::string a, std::string b) {
    exclusive_.emplace_back(std::move(a), std::move(b));
    return *this;
  }

  Command& BoolFlag(std::string name, char shorthand, std::string help, bool persistent = false);
  Command& StringFlag(std::string name, char shorthand, std::string def, std::string help,
                      bool persistent = false);
  Command& IntFlag(std::string name, char shorthand, int64_t def, std::string help);

  // Flag values after parsing (own flags, then inherited persistent flags).
  bool GetBool(const std::string& name) const;
  std::string GetString(const std::string& name) const;
  int64_t GetInt(const std::string& name) const;
  bool Changed(const std::string& name) const;

  Command* AddCommand(std::unique_ptr<Command> child);
  Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  Command* FindChild(const std::string& name) const;
  // Children sorted by name in byte order.
  std::vector<Command*> SortedChildren() const;
  // Not hidden, not deprecated, and runnable or with available children.
  bool IsAvailable() const;
  bool HasAvailableChildren() const;

  // "wyrl init setup-hooks"
  std::string Path() const;
  const std::vector<Flag>& Flags() const { return flags_; }
  // Persistent flags of the ancestors.
  std::vector<const Flag*> InheritedFlags() const;

  std::string HelpText() const;

  // Internal: used by Execute.
  Status RunCommand(const std::vector<std::string>& args);
  Status CheckArgs(const std::vector<std::string>& args) const;
  Status CheckExclusive() const;
  std::map<std::string, std::string>& Values() { return values_; }
  std::map<std::string, bool>& ChangedMap() { return changed_; }

 private:
  const Flag* findFlag(const std::string& name) const;
  const Command* ownerOf(const std::string& name) const;

  std::string name_, short_, long_, deprecated_;
  bool hidden_ = false;
  RunFunc run_;
  ArgsFunc args_;
  std::vector<Flag> flags_;
  std::vector<std::pair<std::string, std::string>> exclusive_;
  std::map<std::string, std::string> values_;
  std::map<std::string, bool> changed_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
};

// Hook run before the selected command's own run step (not for help).
using PreRunFunc = std::function<Status(Command& cmd)>;

// Parses the arguments against the tree and runs the selected command.
// Help requests print help and succeed. The command is named by the leading
// arguments that are not flags; every flag on the line, before or after those
// names, is parsed by that command against its own flags and its ancestors'
// persistent ones, so a flag it does not have is an "unknown flag" error.
Status Execute(Command& root, const std::vector<std::string>& args, const PreRunFunc& preRun);

// The command-tree listing ("%-*s   %s" rows).
std::string RenderCommandTree(const Command& root, bool includeHidden);

// Completion script for bash, zsh, fish or powershell.
Result<std::string> CompletionScript(const Command& root, const std::string& shell,
                                     bool descriptions);

// An args check for exactly n arguments ("accepts %d arg(s), received %d").
ArgsFunc ExactArgs(size_t n);

}  // namespace wyrl::cmd
