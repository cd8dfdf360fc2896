// File bodies written through a shell: an agent that writes a file with a
// here-document, `tee`, `echo … > file` or `apply_patch` given its patch as
// an argument puts the whole body into the command text. Before upload the
// bodies are replaced by their statistics, as the editor tools' bodies are;
// the rest of the command (the program, its options, the target paths)
// stays.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wyrl::patchstats {

// A command with the bodies it carries replaced.
struct ShellBodies {
  std::string Command;
  int Replaced = 0;  // bodies replaced; 0 leaves Command equal to the input
};

// Replaces, in a shell command text (POSIX shell syntax, as the agents'
// shell tools run it):
// - the body of every here-document (`<<WORD`, `<<-WORD`, quoted or not): the
//   lines up to its delimiter line, or to the end of the text when the
//   delimiter never comes (a command cut short), become one line;
// - the word after a here-string operator (`<<<`);
// - the literal arguments of `echo` and `printf` when their output goes into
//   a file (`>`, `>>`, `>|`, `&>` to anything but /dev/null) or into `tee`;
// - a patch given as an argument of `apply_patch`;
// - the same inside the script a shell is given with `-c` (bash -lc '…'),
//   a few levels deep.
// A body that is a patch ("*** Begin Patch") becomes its patch statistics
// (as JSON); any other body its size statistics
// {"num_chars":N,"num_lines":N,"num_words":N}. Text the scanner cannot
// follow (an unmatched quote) is left as it is from there on.
ShellBodies StripShellBodies(std::string_view command);

// The same for a command given as an argument vector: `apply_patch PATCH`
// (the patch argument), `sh -c SCRIPT`-like shells (the script) and
// `echo`/`printf` never write a file on their own here (no shell redirects
// them), so only those two forms change. Returns how many bodies were
// replaced.
int StripArgvBodies(std::vector<std::string>& argv);

}  // namespace wyrl::patchstats
