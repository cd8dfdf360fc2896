// Completion scripts generated from the command tree. Each script carries the
// tree as static data (command paths, their subcommands and flags), so
// completing needs no call back into the program.
#include <algorithm>
#include <fmt/format.h>
#include <functional>

#include "cmd/command.hpp"

namespace wyrl::cmd {
namespace {

// One available command as the scripts need it. collect makes one Node per command, and each
// script turns a Node into one case or table entry keyed by its path.
struct Node {
  std::string path;  // "wyrl sync"
  std::vector<std::pair<std::string, std::string>> children;  // name, short text
  std::vector<std::pair<std::string, std::string>> flags;     // "--name"/"-n", help
  // Positional words offered besides subcommands. collect fills them only for a command named
  // completion.
  std::vector<std::string> validArgs;
};

// Walks the tree depth-first, each parent before its children and each level in SortedChildren
// order. Commands that are not available are skipped with their whole subtree, so no script ever
// offers them.
std::vector<Node> collect(const Command& root) {
  std::vector<Node> nodes;
  // std::function lets the lambda call itself for each child.
  std::function<void(const Command&)> walk = [&](const Command& c) {
    Node n;
    n.path = c.Path();
    for (Command* child : c.SortedChildren()) {
      if (child->IsAvailable()) n.children.emplace_back(child->Name(), child->Short());
    }
    // Own flags come first, then inherited ones. Each flag gives a --name entry and, when its
    // shorthand is non-zero, a -x entry with the same help.
    std::vector<const Flag*> flags;
    for (const auto& f : c.Flags()) flags.push_back(&f);
    for (const Flag* f : c.InheritedFlags()) flags.push_back(f);
    for (const Flag* f : flags) {
      n.flags.emplace_back("--" + f->name, f->help);
      if (f->shorthand != 0) n.flags.emplace_back(std::string("-") + f->shorthand, f->help);
    }
    // Every node offers --help, listed after its own and inherited flags.
    n.flags.emplace_back("--help", "help for " + c.Name());
    // Only a command named completion gets positional words: the four shell names CompletionScript
    // accepts.
    if (c.Name() == "completion") n.validArgs = {"bash", "zsh", "fish", "powershell"};
    nodes.push_back(std::move(n));
    for (Command* child : c.SortedChildren()) {
      if (child->IsAvailable()) walk(*child);
    }
  };
  walk(root);
  return nodes;
}

// Single-quoted shell word (POSIX shells and fish).
std::string sq(const std::string& s) {
  // A quote closes the string, is added escaped and the string reopens, so it's becomes 'it'\''s'.
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

std::string fishQuote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}

// PowerShell writes a quote inside single quotes as two, so a'b becomes 'a''b'.
std::string psQuote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  return out + "'";
}

// Space-separated first members with the descriptions dropped; an empty list gives "".
std::string joinNames(const std::vector<std::pair<std::string, std::string>>& v) {
  std::string out;
  for (const auto& [name, _] : v) {
    if (!out.empty()) out += ' ';
    out += name;
  }
  return out;
}

// The bash script has two case tables keyed by quoted path. One lists a node's children so the
// typed words can be walked; the other sets the words and flags offered at the cursor. This
// generator has no descriptions parameter, so bash never shows help texts.
std::string bash(const std::vector<Node>& nodes, const std::string& prog) {
  std::string children, words;
  for (const auto& n : nodes) {
    children += fmt::format("    {}) echo {} ;;\n", sq(n.path), sq(joinNames(n.children)));
    std::string w = joinNames(n.children);
    // Valid args are offered as words but are not listed as children, so typing one never extends
    // the path.
    for (const auto& a : n.validArgs) w += " " + a;
    std::string f = joinNames(n.flags);
    words += fmt::format("    {}) words={}; flags={} ;;\n", sq(n.path), sq(w), sq(f));
  }
  // In the script, earlier words starting with - are skipped, and each word matching a child of
  // the current path extends it. A current word starting with - gets flags; any other word gets
  // the words. Doubled braces are fmt escapes for literal braces.
  return fmt::format(R"(# bash completion for {0}                                  -*- shell-script -*-

__{0}_children() {{
  case "$1" in
{1}    *) echo '' ;;
  esac
}}

__{0}_complete() {{
  local cur path i w child words flags
  cur="${{COMP_WORDS[COMP_CWORD]}}"
  path="{0}"
  for ((i = 1; i < COMP_CWORD; i++)); do
    w="${{COMP_WORDS[i]}}"
    case "$w" in -*) continue ;; esac
    for child in $(__{0}_children "$path"); do
      if [[ "$child" == "$w" ]]; then path="$path $w"; break; fi
    done
  done
  words=""; flags=""
  case "$path" in
{2}  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$flags" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
  fi
}}

complete -o default -F __{0}_complete {0}
)",
                     prog, children, words);
}

// With descriptions each entry is name:text, the form _describe displays. The script's walk
// compares only the part before the first colon, so matching works in both modes.
std::string zsh(const std::vector<Node>& nodes, const std::string& prog, bool descriptions) {
  std::string cases;
  for (const auto& n : nodes) {
    std::string items;
    for (const auto& [name, text] : n.children) {
      items += " " + sq(descriptions ? name + ":" + text : name);
    }
    for (const auto& a : n.validArgs) items += " " + sq(a);
    std::string flagItems;
    for (const auto& [name, text] : n.flags) {
      flagItems += " " + sq(descriptions ? name + ":" + text : name);
    }
    cases += fmt::format("    {}) cmds=({}); flags=({}) ;;\n", sq(n.path), items, flagItems);
  }
  // The script's loop starts at index 2 because zsh's words array is 1-based with the program name
  // first.
  return fmt::format(R"(#compdef {0}
# zsh completion for {0}

__{0}_children() {{
  local -a cmds flags
  case "$1" in
{1}  esac
  reply=("${{cmds[@]}}")
  flagreply=("${{flags[@]}}")
}}

_{0}() {{
  local path="{0}" w c i
  local -a reply flagreply names
  for ((i = 2; i < CURRENT; i++)); do
    w="${{words[i]}}"
    [[ "$w" == -* ]] && continue
    __{0}_children "$path"
    for c in "${{reply[@]}}"; do
      if [[ "${{c%%:*}}" == "$w" ]]; then path="$path $w"; break; fi
    done
  done
  __{0}_children "$path"
  if [[ "${{words[CURRENT]}}" == -* ]]; then
    _describe -t flags 'flags' flagreply
  else
    _describe -t commands 'commands' reply
  fi
}}

if [ "$funcstack[1]" = "_{0}" ]; then
  _{0} "$@"
else
  compdef _{0} {0}
fi
)",
                     prog, cases);
}

// The fish script finds the current path with __prog_path. It registers one complete line per
// child, valid arg and flag, each guarded by a test that the path equals the node's path.
std::string fish(const std::vector<Node>& nodes, const std::string& prog, bool descriptions) {
  std::string out = fmt::format(R"(# fish completion for {0}

function __{0}_path
  set -l tokens (commandline -opc)
  set -l path {0}
  for t in $tokens[2..-1]
    if string match -q -- '-*' $t
      continue
    end
    if contains -- $t (__{0}_children $path)
      set path "$path $t"
    end
  end
  echo $path
end

function __{0}_children
  switch "$argv"
)",
                                prog);
  for (const auto& n : nodes) {
    out += fmt::format("    case {}\n      echo {}\n", fishQuote(n.path), joinNames(n.children));
  }
  // -f turns off file completion for the program, so only the registered candidates appear.
  out += "  end\nend\n\ncomplete -c " + prog + " -f\n";
  for (const auto& n : nodes) {
    std::string cond = fmt::format("test (__{}_path) = {}", prog, fishQuote(n.path));
    for (const auto& [name, text] : n.children) {
      out += fmt::format("complete -c {} -n {} -a {}", prog, fishQuote(cond), fishQuote(name));
      if (descriptions) out += " -d " + fishQuote(text);
      out += "\n";
    }
    for (const auto& a : n.validArgs) {
      out += fmt::format("complete -c {} -n {} -a {}\n", prog, fishQuote(cond), fishQuote(a));
    }
    for (const auto& [name, text] : n.flags) {
      // A long flag becomes -l name and a short one -s letter: --force gives -l force, -f gives -s
      // f.
      std::string opt = name.rfind("--", 0) == 0 ? "-l " + name.substr(2) : "-s " + name.substr(1);
      out += fmt::format("complete -c {} -n {} {}", prog, fishQuote(cond), opt);
      if (descriptions) out += " -d " + fishQuote(text);
      out += "\n";
    }
  }
  return out;
}

// The PowerShell script holds a hashtable from path to a list of (completion, tooltip) pairs.
// Without descriptions the tooltip repeats the name.
std::string powershell(const std::vector<Node>& nodes, const std::string& prog, bool descriptions) {
  std::string table;
  for (const auto& n : nodes) {
    std::string items;
    auto add = [&](const std::string& name, const std::string& text) {
      items += fmt::format("@({}, {}), ", psQuote(name), psQuote(descriptions ? text : name));
    };
    for (const auto& [name, text] : n.children) add(name, text);
    for (const auto& a : n.validArgs) add(a, a);
    for (const auto& [name, text] : n.flags) add(name, text);
    // Drops the trailing ", " after the last pair; a node with no items keeps an empty @().
    if (items.size() >= 2) items.resize(items.size() - 2);
    table += fmt::format("    {} = @({})\n", psQuote(n.path), items);
  }
  return fmt::format(R"(# powershell completion for {0}

$__{0}Tree = @{{
{1}}}

Register-ArgumentCompleter -CommandName '{0}' -Native -ScriptBlock {{
  param($WordToComplete, $CommandAst, $CursorPosition)
  $path = '{0}'
  $elements = $CommandAst.CommandElements | Select-Object -Skip 1
  foreach ($e in $elements) {{
    $t = $e.ToString()
    if ($t -eq $WordToComplete) {{ break }}
    if ($t.StartsWith('-')) {{ continue }}
    $candidate = "$path $t"
    if ($__{0}Tree.ContainsKey($candidate)) {{ $path = $candidate }}
  }}
  foreach ($item in $__{0}Tree[$path]) {{
    if ($item[0] -like "$WordToComplete*") {{
      [System.Management.Automation.CompletionResult]::new($item[0], $item[0], 'ParameterValue', $item[1])
    }}
  }}
}}
)",
                     prog, table);
}

}  // namespace

// Builds the node list once and dispatches on the shell name, using the root's name as the program
// name in every script. Any other shell name is refused with an error naming the init completion
// command.
Result<std::string> CompletionScript(const Command& root, const std::string& shell,
                                     bool descriptions) {
  auto nodes = collect(root);
  if (shell == "bash") return bash(nodes, root.Name());
  if (shell == "zsh") return zsh(nodes, root.Name(), descriptions);
  if (shell == "fish") return fish(nodes, root.Name(), descriptions);
  if (shell == "powershell") return powershell(nodes, root.Name(), descriptions);
  return fail(fmt::format("invalid argument \"{}\" for \"{} init completion\"", shell, root.Name()));
}

}  // namespace wyrl::cmd
