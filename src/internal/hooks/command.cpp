// Command strings of hook entries: how the program writes them and how it
// recognises its own entries again.
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/hooks/hooks.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::hooks {
namespace {

// A command cut into its executable part and the rest.
struct CommandSplit {
  std::string exe;        // unquoted when the command began with a quote
  std::string_view rest;  // the text after the separating space
  bool hasRest = false;
  bool quoted = false;
};

// Characters a POSIX shell takes literally in an unquoted word (bytes of
// non-ASCII characters included). '=' and '~' are left out: a word such as
// "a=b/wyrl" would be an assignment, a leading '~' would expand.
bool isPlainPathChar(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '-':
    case '.':
    case '/':
    case ':':
    case '@':
    case '%':
    case '+':
    case ',':
      return true;
    default:
      return false;
  }
}

// Characters a backslash escapes inside POSIX double quotes.
bool isDoubleQuoteEscapable(char c) { return c == '\\' || c == '"' || c == '$' || c == '`'; }

// Reads the first shell word of a command that begins with a quote: single
// quotes literal, double quotes with \ " $ ` escapes (a backslash before
// anything else stays), a backslash outside quotes escaping the next
// character. nullopt when a quote is not closed.
std::optional<CommandSplit> splitQuotedWord(std::string_view cmd) {
  CommandSplit s;
  s.quoted = true;
  size_t i = 0;
  while (i < cmd.size()) {
    const char c = cmd[i];
    if (c == ' ' || c == '\t') break;
    if (c == '\'') {
      const size_t end = cmd.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      s.exe.append(cmd.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < cmd.size()) {
        const char d = cmd[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < cmd.size() && isDoubleQuoteEscapable(cmd[i + 1])) {
          s.exe += cmd[i + 1];
          i += 2;
          continue;
        }
        s.exe += d;
        ++i;
      }
      if (!closed) return std::nullopt;
    } else if (c == '\\' && i + 1 < cmd.size()) {
      s.exe += cmd[i + 1];
      i += 2;
    } else {
      s.exe += c;
      ++i;
    }
  }
  if (i < cmd.size()) {
    s.rest = cmd.substr(i + 1);
    s.hasRest = true;
  }
  return s;
}

// An unquoted command splits at its first space; a quoted executable part
// ends at the first space outside quotes.
CommandSplit splitCommand(std::string_view cmd) {
  if (!cmd.empty() && (cmd.front() == '"' || cmd.front() == '\'')) {
    if (auto q = splitQuotedWord(cmd)) return *q;
  }
  CommandSplit s;
  const size_t sp = cmd.find(' ');
  if (sp == std::string_view::npos) {
    s.exe = std::string(cmd);
    return s;
  }
  s.exe = std::string(cmd.substr(0, sp));
  s.rest = cmd.substr(sp + 1);
  s.hasRest = true;
  return s;
}

std::string joinCommand(std::string_view executable, const std::vector<std::string>& args) {
  std::string out = quoteExecutable(executable);
  if (args.empty()) return out;
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

std::string quoteExecutable(std::string_view path) {
  bool plain = true;
  for (unsigned char c : path) plain = plain && isPlainPathChar(c);
  if (plain) return std::string(path);
  std::string out = "\"";
  for (char c : path) {
    if (isDoubleQuoteEscapable(c)) out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string HookRegistration::CommandString() const { return joinCommand(Executable, Args); }

std::string HookRegistration::LegacyCommandString() const {
  if (Args.size() < 2 || Args[0] != "hook") return "";
  std::vector<std::string> legacy;
  legacy.push_back(Args[1] + "-hook");
  legacy.insert(legacy.end(), Args.begin() + 2, Args.end());
  return joinCommand(Executable, legacy);
}

Result<std::string> BinaryPath() {
  auto exe = platform::ExecutablePath();
  if (!exe) return fail(exe.error());
  if (!exe->empty() && exe->front() == '/') return *exe;
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr)
    return fail(Error("getwd: cannot read the current directory"));
  return platform::CleanPath(platform::JoinPath(buf, *exe));
}

std::string normalizeCmdPath(std::string_view command) {
  if (command.empty()) return "";
  const CommandSplit s = splitCommand(command);
  const std::string cleaned = platform::CleanPath(s.exe);
  std::string out = s.quoted ? quoteExecutable(cleaned) : cleaned;
  if (s.hasRest) {
    out += ' ';
    out += s.rest;
  }
  return out;
}

std::string executablePart(std::string_view command) {
  return platform::CleanPath(splitCommand(command).exe);
}

bool isWyrlCommand(std::string_view command) {
  if (command.empty()) return false;
  const std::string exe = splitCommand(command).exe;
  const size_t slash = exe.find_last_of('/');
  const std::string_view last =
      slash == std::string::npos ? std::string_view(exe) : std::string_view(exe).substr(slash + 1);
  return last == "wyrl" || last == "wyrl.exe";
}

LegacyMatchResult inspectWithLegacy(const InspectFunc& inspect, const HookRegistration& reg) {
  MatchResult current = inspect(reg.CommandString());
  if (current.verdict == MatchInstalled) return {MatchInstalled, std::move(current.command), false};
  if (const std::string legacy = reg.LegacyCommandString(); !legacy.empty()) {
    MatchResult old = inspect(legacy);
    if (old.verdict == MatchInstalled) return {MatchInstalled, std::move(old.command), true};
  }
  return {current.verdict, std::move(current.command), false};
}

MatchResult inspectCommands(const std::vector<std::string>& commands, const std::string& wanted) {
  const std::string want = normalizeCmdPath(wanted);
  const std::string wantExe = executablePart(wanted);
  const std::string* conflict = nullptr;
  for (const std::string& c : commands) {
    if (c.empty()) continue;
    if (normalizeCmdPath(c) == want) return {MatchInstalled, c};
    if (conflict == nullptr && isWyrlCommand(c) && executablePart(c) != wantExe) conflict = &c;
  }
  if (conflict != nullptr) return {MatchConflict, *conflict};
  return {};
}

std::vector<HookStatus> blankStatuses(const std::vector<HookRegistration>& regs) {
  std::vector<HookStatus> out(regs.size());
  for (size_t i = 0; i < regs.size(); ++i) out[i].Event = regs[i].Event;
  return out;
}

HookStatus statusFromMatch(const std::string& event, const LegacyMatchResult& m) {
  HookStatus st;
  st.Event = event;
  if (m.verdict == MatchInstalled) {
    st.Installed = true;
    st.Legacy = m.legacy;
    st.Command = m.command;
  } else if (m.verdict == MatchConflict) {
    st.Conflict = true;
    st.Command = m.command;
  }
  return st;
}

}  // namespace wyrl::hooks
