/*
 * Builds the command tree. Each command holds its flags and, after parsing, their values as text
 * in its own maps; a persistent flag's value is stored on the command that declares it. Execute
 * clears all stored values, follows the non-flag arguments to the leaf command, registers that
 * leaf's visible flags with a fresh CLI11 app and parses the remaining arguments. It then writes
 * each flag's value and changed state back to the owning command, checks positional arguments and
 * exclusive pairs, calls the pre-run hook and runs the leaf. Help text and the tree listing are
 * drawn from the same tree.
 */
#include "cmd/command.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fmt/format.h>

namespace wyrl::cmd {

Command& Command::BoolFlag(std::string name, char shorthand, std::string help, bool persistent) {
  // Bool flags start as "false" and never show a default in help.
  flags_.push_back({std::move(name), shorthand, FlagKind::Bool, std::move(help), "false", persistent});
  return *this;
}

Command& Command::StringFlag(std::string name, char shorthand, std::string def, std::string help,
                             bool persistent) {
  flags_.push_back({std::move(name), shorthand, FlagKind::String, std::move(help), std::move(def),
                    persistent});
  return *this;
}

Command& Command::IntFlag(std::string name, char shorthand, int64_t def, std::string help) {
  flags_.push_back(
      {std::move(name), shorthand, FlagKind::Int, std::move(help), std::to_string(def), false});
  return *this;
}

const Flag* Command::findFlag(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// A command's own flag wins; otherwise the nearest ancestor that declares a persistent flag of
// that name owns it, and ancestors' non-persistent flags are skipped.
const Command* Command::ownerOf(const std::string& name) const {
  if (findFlag(name) != nullptr) return this;
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    const Flag* f = p->findFlag(name);
    if (f != nullptr && f->persistent) return p;
  }
  return nullptr;
}

std::string Command::GetString(const std::string& name) const {
  const Command* owner = ownerOf(name);
  // An unknown name reads as "", so GetBool gives false and GetInt gives 0.
  if (owner == nullptr) return "";
  auto it = owner->values_.find(name);
  if (it != owner->values_.end()) return it->second;
  // Falls back to the declared default when no value is stored, for example before Execute has
  // run.
  return owner->findFlag(name)->defaultValue;
}

bool Command::GetBool(const std::string& name) const { return GetString(name) == "true"; }

int64_t Command::GetInt(const std::string& name) const {
  std::string v = GetString(name);
  int64_t out = 0;
  // from_chars leaves out at 0 when the text does not start with a number and stops at the first
  // non-digit, so "12x" would read as 12.
  std::from_chars(v.data(), v.data() + v.size(), out);
  return out;
}

bool Command::Changed(const std::string& name) const {
  const Command* owner = ownerOf(name);
  if (owner == nullptr) return false;
  auto it = owner->changed_.find(name);
  // A missing entry counts as not changed.
  return it != owner->changed_.end() && it->second;
}

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  // Setting the parent here is what links the child into Path, ownerOf and InheritedFlags.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

Command* Command::FindChild(const std::string& name) const {
  for (const auto& c : children_) {
    if (c->name_ == name) return c.get();
  }
  return nullptr;
}

std::vector<Command*> Command::SortedChildren() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  // std::string comparison gives byte order, so uppercase names sort before lowercase ones.
  std::sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->name_ < b->name_; });
  return out;
}

bool Command::HasAvailableChildren() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAvailable(); });
}

bool Command::IsAvailable() const {
  // A child named help is never counted as available; HelpText lists it separately.
  if (hidden_ || !deprecated_.empty() || name_ == "help") return false;
  // The check is recursive: a command with no run step whose children are all unavailable is
  // itself unavailable.
  return Runnable() || HasAvailableChildren();
}

std::string Command::Path() const {
  if (parent_ == nullptr) return name_;
  // For example, root "wyrl", child "init" and grandchild "setup-hooks" give "wyrl init
  // setup-hooks".
  return parent_->Path() + " " + name_;
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  // Lists the nearest ancestor first and keeps every persistent flag, even one whose name a nearer
  // command also declares.
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (const auto& f : p->flags_) {
      if (f.persistent) out.push_back(&f);
    }
  }
  return out;
}

Status Command::CheckArgs(const std::vector<std::string>& args) const {
  // A custom check replaces the default one, which rejects any positional argument and names the
  // first of them.
  if (args_) return args_(*this, args);
  if (!args.empty()) {
    return fail(fmt::format("unknown command \"{}\" for \"{}\"", args[0], Path()));
  }
  return {};
}

Status Command::CheckExclusive() const {
  // Only the first pair found with both flags set is reported; the names are sorted for the second
  // listing in the message.
  for (const auto& [a, b] : exclusive_) {
    if (Changed(a) && Changed(b)) {
      std::vector<std::string> names{a, b};
      std::sort(names.begin(), names.end());
      return fail(fmt::format(
          "if any flags in the group [{} {}] are set none of the others can be; [{} {}] were all set",
          a, b, names[0], names[1]));
    }
  }
  return {};
}

// Execute calls this only for a Runnable command; calling an empty std::function throws
// std::bad_function_call.
Status Command::RunCommand(const std::vector<std::string>& args) { return run_(*this, args); }

namespace {

std::string flagUsageLine(const Flag& f) {
  // Flags without a shorthand are indented by six spaces, so their "--" lines up with the one in "
  // -x, --".
  std::string left = f.shorthand != 0 ? fmt::format("  -{}, --{}", f.shorthand, f.name)
                                      : fmt::format("      --{}", f.name);
  if (f.kind == FlagKind::String) left += " string";
  if (f.kind == FlagKind::Int) left += " int";
  std::string help = f.help;
  // An empty string default and a zero int default are left out of the help.
  if (f.kind == FlagKind::String && !f.defaultValue.empty()) {
    help += fmt::format(" (default \"{}\")", f.defaultValue);
  }
  if (f.kind == FlagKind::Int && f.defaultValue != "0") {
    help += fmt::format(" (default {})", f.defaultValue);
  }
  // The tab marks where alignFlags splits the line into the flag part and the help part.
  return left + "\t" + help;
}

std::string alignFlags(const std::vector<std::string>& lines) {
  size_t w = 0;
  // Every line needs a tab, which flagUsageLine always adds; w becomes the widest flag part.
  for (const auto& l : lines) w = std::max(w, l.find('\t'));
  std::string out;
  for (const auto& l : lines) {
    auto tab = l.find('\t');
    out += l.substr(0, tab);
    // Pads each flag part to w plus three spaces; for example, with w of 14, a 10-character part
    // gets 7 spaces and a 14-character part gets 3.
    out.append(w - tab + 3, ' ');
    out += l.substr(tab + 1);
    out += '\n';
  }
  return out;
}

}  // namespace

std::string Command::HelpText() const {
  std::string out;
  // The long text is used when present, otherwise the short text.
  const std::string& desc = long_.empty() ? short_ : long_;
  if (!desc.empty()) out += desc + "\n\n";
  out += "Usage:\n";
  if (Runnable()) out += "  " + Path() + " [flags]\n";
  if (HasAvailableChildren()) out += "  " + Path() + " [command]\n";
  if (!deprecated_.empty()) {
    out += "\nDeprecated: " + deprecated_ + "\n";
  }
  // The list appears when any child is available or a help child exists, even if help is its only
  // entry.
  if (HasAvailableChildren() || FindChild("help") != nullptr) {
    out += "\nAvailable Commands:\n";
    // The name column is at least 11 wide, plus one from w + 1; a longest name of 14 characters
    // gives a 15-wide column followed by a space.
    size_t w = 11;
    for (Command* c : SortedChildren()) {
      if (c->IsAvailable() || c->name_ == "help") w = std::max(w, c->name_.size());
    }
    for (Command* c : SortedChildren()) {
      if (!(c->IsAvailable() || c->name_ == "help")) continue;
      out += fmt::format("  {:<{}} {}\n", c->name_, w + 1, c->short_);
    }
  }
  std::vector<std::string> local;
  // Works on a copy, so the help entry can be added and the list sorted without changing the
  // command.
  std::vector<Flag> own = flags_;
  own.push_back({"help", 'h', FlagKind::Bool, "help for " + name_, "false", false});
  std::sort(own.begin(), own.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
  for (const auto& f : own) local.push_back(flagUsageLine(f));
  out += "\nFlags:\n" + alignFlags(local);
  // Inherited flags keep their ancestor order and are not sorted.
  auto inherited = InheritedFlags();
  if (!inherited.empty()) {
    std::vector<std::string> lines;
    for (const Flag* f : inherited) lines.push_back(flagUsageLine(*f));
    out += "\nGlobal Flags:\n" + alignFlags(lines);
  }
  if (HasAvailableChildren()) {
    out += "\nUse \"" + Path() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

ArgsFunc ExactArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (args.size() != n) {
      return fail(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    }
    return {};
  };
}

namespace {

// Links one visible flag to its owning command, its CLI11 option and the storage CLI11 writes
// into; only one of text and boolean is set, depending on the flag's kind.
struct Binding {
  Command* owner;
  const Flag* flag;
  CLI::Option* opt;
  std::string* text;
  bool* boolean;
};

Status unknownFlag(const std::string& arg) {
  // A long flag is reported up to any "="; a shorthand flag is reported by the character after
  // "-".
  if (arg.rfind("--", 0) == 0) {
    return fail("unknown flag: " + arg.substr(0, arg.find('=')));
  }
  return fail(fmt::format("unknown shorthand flag: '{}' in {}", arg.size() > 1 ? arg[1] : '-', arg));
}

// Clears the whole tree, so values from an earlier Execute on the same tree cannot carry over.
void clearValues(Command& c) {
  c.Values().clear();
  c.ChangedMap().clear();
  for (const auto& child : c.Children()) clearValues(*child);
}

// The flags a command accepts, each with the command that owns it: its own,
// then the persistent flags of its ancestors, nearest first; a flag of a
// nearer command hides an ancestor's flag of the same name or shorthand.
std::vector<std::pair<Command*, const Flag*>> visibleFlags(Command& leaf) {
  std::vector<std::pair<Command*, const Flag*>> out;
  // A flag is taken when one already collected has the same name or the same non-zero shorthand,
  // so nearer commands shadow farther ones.
  auto taken = [&](const Flag& f) {
    return std::any_of(out.begin(), out.end(), [&](const auto& p) {
      return p.second->name == f.name || (f.shorthand != 0 && p.second->shorthand == f.shorthand);
    });
  };
  // All of the leaf's own flags come first, persistent or not, without the collision check.
  for (const auto& f : leaf.Flags()) out.emplace_back(&leaf, &f);
  for (Command* p = leaf.Parent(); p != nullptr; p = p->Parent()) {
    for (const auto& f : p->Flags()) {
      if (f.persistent && !taken(f)) out.emplace_back(p, &f);
    }
  }
  return out;
}

// Whether a flag argument takes its value from the next argument ("--name
// value", "-n value"), judged against the flags of the command reached so far.
bool valueFollows(Command& cmd, const std::string& arg) {
  // "--name=value" and "-n=value" carry their value in the same argument.
  if (arg.find('=') != std::string::npos) return false;
  const auto flags = visibleFlags(cmd);
  const Flag* flag = nullptr;
  for (const auto& [owner, f] : flags) {
    // A long form compares the whole name after "--"; a short form matches only two-character
    // arguments like "-n", so a grouped "-abc" never takes the next argument.
    if (arg.rfind("--", 0) == 0 ? f->name == arg.substr(2)
                                : (arg.size() == 2 && f->shorthand == arg[1])) {
      flag = f;
    }
  }
  // Unknown flags and bool flags never take the next argument.
  return flag != nullptr && flag->kind != FlagKind::Bool;
}

// Finds the command the arguments name: each argument that is not a flag (or
// a flag's value) names a child of the command reached so far, until one does
// not. Returns the command and the arguments left once the command names are
// taken out, in their order.
Command* findCommand(Command& root, const std::vector<std::string>& args,
                     std::vector<std::string>& rest) {
  Command* cmd = &root;
  std::vector<bool> isName(args.size(), false);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // No argument after "--" can name a command; "--" itself and the arguments after it stay in
    // rest.
    if (a == "--") break;
    if (a.size() > 1 && a[0] == '-') {
      // Skips the flag's value, so for a string flag --out the arguments "--out init" do not
      // select a child named init.
      if (valueFollows(*cmd, a)) ++i;
      continue;
    }
    Command* child = cmd->FindChild(a);
    // The first argument that names no child ends the walk; it and the arguments after it stay as
    // positional or flag arguments.
    if (child == nullptr) break;
    cmd = child;
    isName[i] = true;
  }
  // Only the arguments used as command names are removed; flags before or between the names stay,
  // in their order.
  for (size_t i = 0; i < args.size(); ++i) {
    if (!isName[i]) rest.push_back(args[i]);
  }
  return cmd;
}

}  // namespace

Status Execute(Command& root, const std::vector<std::string>& args, const PreRunFunc& preRun) {
  // "help [command...]": help for the named command, without running anything.
  if (!args.empty() && args[0] == "help" && root.FindChild("help") != nullptr) {
    Command* target = &root;
    for (size_t i = 1; i < args.size(); ++i) {
      Command* c = target->FindChild(args[i]);
      if (c == nullptr) {
        // An unknown topic prints a notice and the root's help, and still succeeds.
        std::printf("Unknown help topic [`%s`]\n", args[i].c_str());
        std::fputs(root.HelpText().c_str(), stdout);
        return {};
      }
      target = c;
    }
    std::fputs(target->HelpText().c_str(), stdout);
    return {};
  }

  // Every flag on the line belongs to the command the line names, wherever it
  // stands after the program name: that command's own flags and the
  // persistent flags of its ancestors are accepted, anything else (a parent's
  // local flag included) is an unknown flag.
  clearValues(root);
  std::vector<std::string> rest;
  Command* leaf = findCommand(root, args, rest);

  CLI::App app{leaf->Short(), leaf->Name()};
  // Removes CLI11's own help flag, so -h and --help set a plain bool and help is printed by
  // HelpText.
  app.set_help_flag();
  // Extras are kept in remaining() instead of failing the parse, so positional arguments and
  // unknown flags can be handled below in this tool's own wording.
  app.allow_extras();
  app.prefix_command(false);
  bool help = false;
  app.add_flag("-h,--help", help);
  std::vector<Binding> bindings;
  // Storage is held through unique_ptr so the addresses given to CLI11 stay valid while the
  // vectors grow.
  std::vector<std::unique_ptr<std::string>> texts;
  std::vector<std::unique_ptr<bool>> bools;
  for (const auto& [owner, f] : visibleFlags(*leaf)) {
    std::string spec = f->shorthand != 0 ? fmt::format("-{},--{}", f->shorthand, f->name)
                                         : fmt::format("--{}", f->name);
    Binding b{owner, f, nullptr, nullptr, nullptr};
    if (f->kind == FlagKind::Bool) {
      bools.push_back(std::make_unique<bool>(false));
      b.boolean = bools.back().get();
      b.opt = app.add_flag(spec, *b.boolean);
    } else {
      // String and int options start at their default, so an option that is not given keeps its
      // default as its value.
      texts.push_back(std::make_unique<std::string>(f->defaultValue));
      b.text = texts.back().get();
      b.opt = app.add_option(spec, *b.text);
    }
    bindings.push_back(b);
  }

  // CLI11's parse of a vector reads it from the back, so rest is reversed to keep its order.
  std::vector<std::string> reversed(rest.rbegin(), rest.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return fail(std::string(e.what()));
  }

  for (const auto& b : bindings) {
    // A flag counts as changed when it appears at least once on the line.
    bool changed = b.opt->count() > 0;
    // Values go to the owning command, so a descendant reads an ancestor's persistent flag through
    // ownerOf.
    b.owner->ChangedMap()[b.flag->name] = changed;
    if (b.flag->kind == FlagKind::Bool) {
      b.owner->Values()[b.flag->name] = *b.boolean ? "true" : "false";
    } else {
      // Only a given int is checked, and its whole text must be a decimal number, so "12x" or ""
      // fails.
      if (b.flag->kind == FlagKind::Int && changed) {
        int64_t v = 0;
        const std::string& t = *b.text;
        auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
          return fail(fmt::format("invalid argument \"{}\" for \"{}--{}\" flag: parsing \"{}\": invalid syntax",
                                  t, b.flag->shorthand ? fmt::format("-{}, ", b.flag->shorthand) : "",
                                  b.flag->name, t));
        }
      }
      b.owner->Values()[b.flag->name] = *b.text;
    }
  }

  std::vector<std::string> positional;
  for (const auto& extra : app.remaining()) {
    // A leftover longer than one character that starts with "-" is an unknown flag; a lone "-" is
    // kept as a positional argument.
    if (extra.size() > 1 && extra[0] == '-') return unknownFlag(extra);
    positional.push_back(extra);
  }

  // Help is shown only after flags are parsed and stored, so a parse error or an unknown flag
  // fails first.
  if (help) {
    std::fputs(leaf->HelpText().c_str(), stdout);
    return {};
  }

  // A deprecated command prints its notice to stderr and then still runs.
  if (!leaf->Deprecated().empty()) {
    std::fprintf(stderr, "Command \"%s\" is deprecated, %s\n", leaf->Name().c_str(),
                 leaf->Deprecated().c_str());
  }

  // A command with no run step shows its help, unless it was given positional arguments, which the
  // default check then rejects.
  if (!leaf->Runnable()) {
    if (!positional.empty()) return leaf->CheckArgs(positional);
    std::fputs(leaf->HelpText().c_str(), stdout);
    return {};
  }
  // The order is: argument check, exclusive pairs, pre-run hook, then the run step; the first
  // failure stops the rest.
  if (auto r = leaf->CheckArgs(positional); !r) return r;
  if (auto r = leaf->CheckExclusive(); !r) return r;
  if (preRun) {
    if (auto r = preRun(*leaf); !r) return r;
  }
  return leaf->RunCommand(positional);
}

std::string RenderCommandTree(const Command& root, bool includeHidden) {
  std::vector<std::pair<std::string, std::string>> rows;
  // A std::function is needed so the lambda can call itself.
  std::function<void(const Command&, int)> walk = [&](const Command& c, int depth) {
    rows.emplace_back(std::string(static_cast<size_t>(depth) * 2, ' ') + c.Name(), c.Short());
    for (Command* child : c.SortedChildren()) {
      // The root is always listed; without includeHidden, unavailable children and everything
      // below them are skipped.
      if (!includeHidden && !child->IsAvailable()) continue;
      walk(*child, depth + 1);
    }
  };
  walk(root, 0);
  size_t w = 0;
  for (const auto& r : rows) w = std::max(w, r.first.size());
  std::string out;
  for (const auto& [name, text] : rows) {
    // Rows with no short text print only the name, with no padding.
    if (text.empty()) {
      out += name + "\n";
    } else {
      // Names are padded to the widest indented name, followed by three spaces before the short
      // text.
      out += fmt::format("{:<{}}   {}\n", name, w, text);
    }
  }
  return out;
}

}  // namespace wyrl::cmd
