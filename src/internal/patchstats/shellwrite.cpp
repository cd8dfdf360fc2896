/*
 * Replaces file bodies carried in shell command text with their statistics. A Scanner cuts the
 * text into words, operators and newlines, taking the quoting off each word. At each line end it
 * consumes the here-document bodies opened on that line and records a replacement for each. strip
 * then splits the tokens into simple commands at separators and adds simpleCommand's replacements,
 * following `sh -c` scripts recursively up to kMaxScriptDepth. Finally the replacements are sorted
 * by position and spliced into the original text.
 */
#include "internal/patchstats/shellwrite.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "internal/common/textmetrics.hpp"
#include "internal/json/json.hpp"
#include "internal/patchstats/patchstats.hpp"

namespace wyrl::patchstats {
namespace {

// How deep `sh -c` scripts inside scripts are followed.
constexpr int kMaxScriptDepth = 3;

std::string sizeStatsJSON(std::string_view text) {
  return json::Encode(common::TextSizeStatsJSON(text));
}

bool isPatch(std::string_view text) {
  // Blanks and line breaks may come before the marker; an empty or all-blank text is not a patch.
  const size_t start = text.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && text.substr(start).starts_with("*** Begin Patch");
}

// What a body leaves as.
std::string bodyStats(std::string_view body) {
  if (isPatch(body)) return json::Encode(ToJSON(BuildApplyPatchMetadata(body)));
  return sizeStatsJSON(body);
}

// Makes text one single-quoted shell word; each quote becomes '\'' (close, escaped quote, reopen),
// so it's becomes 'it'\''s'.
std::string singleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Only the last path component is compared, so /bin/bash and bash both match.
bool isShell(std::string_view word) {
  const std::string_view b = baseName(word);
  return b == "sh" || b == "bash" || b == "zsh" || b == "dash" || b == "ksh";
}

// "-c", "-lc", "-ic", "-xc", …: a short-option cluster that holds "c".
bool isScriptOption(std::string_view word) {
  // "-lc" passes; "--c" fails on its second byte, "-c1" on its digit, and "-l" for having no c.
  return word.size() >= 2 && word[0] == '-' && word[1] != '-' &&
         word.find('c') != std::string_view::npos &&
         std::all_of(word.begin() + 1, word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool isApplyPatch(std::string_view word) {
  const std::string_view b = baseName(word);
  return b == "apply_patch" || b == "applypatch";
}

struct Token {
  enum Kind { Word, Op, Newline };
  Kind kind;
  // begin and end are offsets [begin, end) into the scanned text, so replacements can be spliced
  // back into it.
  size_t begin;
  size_t end;
  std::string text;  // a word without its quoting; an operator as written
};

// An empty text deletes the range [begin, end) and is not counted as a replaced body.
struct Replacement {
  size_t begin;
  size_t end;
  std::string text;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isOpChar(char c) {
  return c == '|' || c == '&' || c == ';' || c == '<' || c == '>' || c == '(' || c == ')';
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // False when the text could not be followed to its end (an unmatched
  // quote): the tokens and replacements up to there still hold.
  bool run() {
    // A # starts a comment only at the text's start or after a blank, newline or ";", so a#b stays
    // one word.
    size_t i = 0;
    while (i < s_.size()) {
      const char c = s_[i];
      // \r is skipped like a blank, so CRLF line ends scan as LF ones.
      if (isBlank(c) || c == '\r') {
        ++i;
      } else if (c == '\n') {
        tokens_.push_back({Token::Newline, i, i + 1, "\n"});
        // Here-document bodies begin right after the newline that ends their operator's line.
        i = heredocBodies(i + 1);
      } else if (c == '#' &&
                 (i == 0 || isBlank(s_[i - 1]) || s_[i - 1] == '\n' || s_[i - 1] == ';')) {
        while (i < s_.size() && s_[i] != '\n') ++i;
      } else if (isOpChar(c)) {
        i = op(i);
      } else {
        auto next = word(i);
        // On an unmatched quote the scan stops; strip still uses the tokens and replacements found
        // so far.
        if (!next) return false;
        i = *next;
      }
    }
    // A here-document whose operator line is the text's last has no body.
    return true;
  }

  const std::vector<Token>& tokens() const { return tokens_; }
  std::vector<Replacement>& replacements() { return repl_; }

 private:
  size_t op(size_t i) {
    // Longer operators are listed before their prefixes, so the first match is the longest: "<<-"
    // is taken before "<<" and "<".
    static constexpr std::string_view kOps[] = {"<<<", "<<-", "&>>", "<<", ">>", ">|", ">&",
                                                "<&",  "&>",  "||",  "&&", ";;", "|&", "<",
                                                ">",   "|",   "&",   ";",  "(",  ")"};
    for (std::string_view o : kOps) {
      if (s_.substr(i).starts_with(o)) {
        tokens_.push_back({Token::Op, i, i + o.size(), std::string(o)});
        // Only "<<" and "<<-" wait for a delimiter word; "<<<" takes a here-string word, which
        // simpleCommand handles.
        if (o == "<<" || o == "<<-") pendingOp_.push_back(tokens_.size() - 1);
        return i + o.size();
      }
    }
    tokens_.push_back({Token::Op, i, i + 1, std::string(1, s_[i])});
    return i + 1;
  }

  // Skips a $( … ), $(( … )) or ` … ` group inside a word, quotes inside
  // it included; the position after it, or nullopt when it never closes.
  std::optional<size_t> group(size_t i, std::string& text) {
    if (s_[i] == '`') {
      size_t j = i + 1;
      while (j < s_.size() && s_[j] != '`') j += s_[j] == '\\' ? 2 : 1;
      if (j >= s_.size()) return std::nullopt;
      text.append(s_.substr(i, j + 1 - i));
      return j + 1;
    }
    int depth = 0;
    size_t j = i + 1;  // at "("
    for (; j < s_.size(); ++j) {
      const char c = s_[j];
      if (c == '\\') {
        ++j;
      } else if (c == '\'') {
        // Quoted stretches inside the group are skipped whole, so parentheses within them are not
        // counted.
        const size_t close = s_.find('\'', j + 1);
        if (close == std::string_view::npos) return std::nullopt;
        j = close;
      } else if (c == '"') {
        ++j;
        while (j < s_.size() && s_[j] != '"') j += s_[j] == '\\' ? 2 : 1;
        if (j >= s_.size()) return std::nullopt;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) break;
      }
    }
    if (j >= s_.size()) return std::nullopt;
    text.append(s_.substr(i, j + 1 - i));
    return j + 1;
  }

  std::optional<size_t> word(size_t i) {
    const size_t begin = i;
    std::string text;
    while (i < s_.size()) {
      const char c = s_[i];
      if (isBlank(c) || c == '\n' || c == '\r' || isOpChar(c)) break;
      if (c == '\\') {
        // A backslash keeps the next byte literally; before a newline it joins the two lines and
        // adds nothing.
        if (i + 1 < s_.size() && s_[i + 1] != '\n') text += s_[i + 1];
        i += 2;
      } else if (c == '\'') {
        const size_t close = s_.find('\'', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        // Single quotes keep every byte between them as is, backslashes included.
        text.append(s_.substr(i + 1, close - i - 1));
        i = close + 1;
      } else if (c == '$' && i + 1 < s_.size() && s_[i + 1] == '\'') {
        size_t j = i + 2;
        while (j < s_.size() && s_[j] != '\'') {
          if (s_[j] == '\\' && j + 1 < s_.size()) {
            // Only \n, \t and \r are translated; any other escaped byte stands for itself.
            text += unescapeAnsiC(s_[j + 1]);
            j += 2;
          } else {
            text += s_[j++];
          }
        }
        if (j >= s_.size()) return std::nullopt;
        i = j + 1;
      } else if (c == '"') {
        size_t j = i + 1;
        while (j < s_.size() && s_[j] != '"') {
          // Inside double quotes a backslash is removed only before ", \, $ or `; before other
          // bytes it is kept.
          if (s_[j] == '\\' && j + 1 < s_.size() &&
              (s_[j + 1] == '"' || s_[j + 1] == '\\' || s_[j + 1] == '$' || s_[j + 1] == '`')) {
            text += s_[j + 1];
            j += 2;
          } else {
            text += s_[j++];
          }
        }
        if (j >= s_.size()) return std::nullopt;
        i = j + 1;
      } else if ((c == '$' && i + 1 < s_.size() && s_[i + 1] == '(') || c == '`') {
        // Command substitutions stay in the word as written, with the $ included.
        if (c == '$') text += '$';
        auto next = group(c == '$' ? i + 1 : i, text);
        if (!next) return std::nullopt;
        i = *next;
      } else {
        text += c;
        ++i;
      }
    }
    tokens_.push_back({Token::Word, begin, i, std::move(text)});
    // The word right after a here-document operator is its delimiter.
    if (tokens_.size() >= 2 && !pendingOp_.empty() && pendingOp_.back() == tokens_.size() - 2) {
      const Token& opTok = tokens_[tokens_.size() - 2];
      pending_.push_back({tokens_.back().text, opTok.text == "<<-"});
      pendingOp_.pop_back();
    }
    return i;
  }

  static char unescapeAnsiC(char c) {
    switch (c) {
      case 'n':
        return '\n';
      case 't':
        return '\t';
      case 'r':
        return '\r';
      default:
        return c;
    }
  }

  // Consumes the bodies of the here-documents opened on the line that just
  // ended, starting at `i`; the position after the last delimiter line.
  size_t heredocBodies(size_t i) {
    // An operator whose delimiter word never came on its line is dropped here.
    pendingOp_.clear();
    // Bodies follow one another in the order their operators appeared on the line; each starts
    // after the previous delimiter line.
    for (const auto& [delim, stripTabs] : pending_) {
      const size_t start = i;
      // When no delimiter line is found, the body runs to the end of the text and scanning resumes
      // there.
      size_t bodyEnd = s_.size();
      size_t after = s_.size();
      for (size_t line = i; line < s_.size();) {
        size_t nl = s_.find('\n', line);
        const size_t lineEnd = nl == std::string_view::npos ? s_.size() : nl;
        std::string_view content = s_.substr(line, lineEnd - line);
        // For <<- leading tabs are stripped before the comparison, and a trailing \r is dropped so
        // CRLF delimiter lines match.
        if (stripTabs)
          content.remove_prefix(std::min(content.find_first_not_of('\t'), content.size()));
        if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
        if (content == delim) {
          bodyEnd = line;
          after = nl == std::string_view::npos ? s_.size() : nl + 1;
          break;
        }
        line = nl == std::string_view::npos ? s_.size() : nl + 1;
      }
      // An empty body, with the delimiter on the very next line, gets no replacement.
      if (bodyEnd > start) {
        const std::string_view body = s_.substr(start, bodyEnd - start);
        // The whole body becomes one line of stats; its final newline is kept so the delimiter
        // stays on a line of its own.
        const bool endsInNewline = body.back() == '\n';
        repl_.push_back({start, bodyEnd, bodyStats(body) + (endsInNewline ? "\n" : "")});
      }
      i = after;
    }
    pending_.clear();
    return i;
  }

  std::string_view s_;
  std::vector<Token> tokens_;
  std::vector<size_t> pendingOp_;  // here-document operators waiting for their word
  std::vector<std::pair<std::string, bool>> pending_;  // delimiters waiting for the line's end
  // Filled by heredocBodies; strip moves them out and appends the replacements of each simple
  // command.
  std::vector<Replacement> repl_;
};

// Tokens that end a simple command; ( and ) count too, so the commands inside a subshell are
// handled one by one.
bool isSeparator(const Token& t) {
  if (t.kind == Token::Newline) return true;
  if (t.kind != Token::Op) return false;
  return t.text == ";" || t.text == "&&" || t.text == "||" || t.text == "|" || t.text == "|&" ||
         t.text == "&" || t.text == "(" || t.text == ")" || t.text == ";;";
}

// Every other operator, such as <, <<, <<< or >&, takes the next token as its target.
bool isRedirect(const Token& t) { return t.kind == Token::Op && !isSeparator(t); }

bool isFileOutput(const Token& op, const Token* target) {
  if (op.text != ">" && op.text != ">>" && op.text != ">|" && op.text != "&>" && op.text != "&>>")
    return false;
  // A target that is /dev/null or starts with & is not counted as a written file.
  return target != nullptr && target->kind == Token::Word && target->text != "/dev/null" &&
         !target->text.starts_with("&");
}

ShellBodies strip(std::string_view command, int depth);

// The replacements one simple command (tokens [from, to)) asks for.
void simpleCommand(const std::vector<Token>& toks, size_t from, size_t to, bool pipedToTee,
                   int depth, std::vector<Replacement>& repl) {
  std::vector<const Token*> words;
  // Output piped into tee counts as writing a file, just as a > redirection does.
  bool writesFile = pipedToTee;
  for (size_t k = from; k < to; ++k) {
    const Token& t = toks[k];
    if (isRedirect(t)) {
      const Token* target = k + 1 < to ? &toks[k + 1] : nullptr;
      if (isFileOutput(t, target)) writesFile = true;
      // The here-string's word becomes its stats, re-quoted so the command keeps one word there.
      if (t.text == "<<<" && target != nullptr && target->kind == Token::Word) {
        repl.push_back({target->begin, target->end, singleQuoted(bodyStats(target->text))});
      }
      // Skipping the target keeps file names and here-strings out of the command's words.
      ++k;  // the redirection's target
      continue;
    }
    if (t.kind != Token::Word) continue;
    // A word of digits right before a redirection is its descriptor.
    if (k + 1 < to && isRedirect(toks[k + 1]) && toks[k + 1].begin == t.end &&
        std::all_of(t.text.begin(), t.text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    words.push_back(&t);
  }
  // Assignments before the command name.
  size_t first = 0;
  // Leading words holding "=" that start with neither "=" nor "-" are assignments such as LANG=C.
  // A command made only of assignments asks for nothing.
  while (first < words.size() && words[first]->text.find('=') != std::string::npos &&
         words[first]->text.front() != '=' && words[first]->text.front() != '-')
    ++first;
  if (first >= words.size()) return;
  const std::string_view name = baseName(words[first]->text);
  if (isApplyPatch(name)) {
    for (size_t w = first + 1; w < words.size(); ++w) {
      // Only arguments that start with the patch marker are replaced; options and paths stay.
      if (isPatch(words[w]->text)) {
        repl.push_back({words[w]->begin, words[w]->end, singleQuoted(bodyStats(words[w]->text))});
      }
    }
    return;
  }
  if (isShell(name) && depth < kMaxScriptDepth) {
    // Only the word after the first script option is followed. It is stripped one level deeper and
    // replaced, re-quoted as one word, only when something inside it changed.
    for (size_t w = first + 1; w + 1 < words.size(); ++w) {
      if (!isScriptOption(words[w]->text)) continue;
      const Token& script = *words[w + 1];
      ShellBodies inner = strip(script.text, depth + 1);
      if (inner.Replaced > 0)
        repl.push_back({script.begin, script.end, singleQuoted(inner.Command)});
      break;
    }
    return;
  }
  if ((name == "echo" || name == "printf") && writesFile) {
    // Leading options such as -n or -e are skipped; a lone "-" counts as an argument.
    size_t a = first + 1;
    while (a < words.size() && words[a]->text.size() > 1 && words[a]->text.front() == '-') ++a;
    if (a >= words.size()) return;
    // The unquoted arguments are joined with single spaces to measure what is written: echo a "b
    // c" > f measures "a b c".
    std::string literal;
    for (size_t w = a; w < words.size(); ++w) {
      if (w > a) literal += ' ';
      literal += words[w]->text;
    }
    if (literal.empty()) return;
    // One replacement over the arguments; redirections between them are
    // kept by replacing each argument on its own, the first with the stats.
    for (size_t w = a; w < words.size(); ++w) {
      // Each later argument is replaced by empty text, which deletes it but keeps the blanks and
      // any redirection between the arguments.
      repl.push_back(
          {words[w]->begin, words[w]->end, w == a ? singleQuoted(sizeStatsJSON(literal)) : ""});
    }
  }
}

ShellBodies strip(std::string_view command, int depth) {
  Scanner sc(command);
  sc.run();
  const auto& toks = sc.tokens();
  // The here-document replacements are taken over from the scanner and extended below.
  std::vector<Replacement> repl = std::move(sc.replacements());
  size_t start = 0;
  // k runs one past the last token, so the final command, which has no separator after it, is
  // handled too.
  for (size_t k = 0; k <= toks.size(); ++k) {
    if (k < toks.size() && !isSeparator(toks[k])) continue;
    bool pipedToTee = false;
    if (k < toks.size() && (toks[k].text == "|" || toks[k].text == "|&")) {
      // Assignments right after the pipe are skipped, so "| LC_ALL=C tee f" still counts as tee.
      size_t n = k + 1;
      while (n < toks.size() && toks[n].kind == Token::Word &&
             toks[n].text.find('=') != std::string::npos)
        ++n;
      pipedToTee =
          n < toks.size() && toks[n].kind == Token::Word && baseName(toks[n].text) == "tee";
    }
    // Two separators in a row give an empty range, which is skipped.
    if (k > start) simpleCommand(toks, start, k, pipedToTee, depth, repl);
    start = k + 1;
  }
  ShellBodies out;
  if (repl.empty()) {
    out.Command = std::string(command);
    return out;
  }
  // Here-document replacements are recorded first but can lie after the word replacements, so all
  // are ordered by start before splicing.
  std::sort(repl.begin(), repl.end(),
            [](const Replacement& a, const Replacement& b) { return a.begin < b.begin; });
  size_t pos = 0;
  for (const Replacement& r : repl) {
    if (r.begin < pos) continue;  // overlaps one already made
    out.Command.append(command.substr(pos, r.begin - pos));
    out.Command += r.text;
    pos = r.end;
    // The deletions of echo's later arguments are not counted, so Replaced counts bodies, not
    // ranges.
    if (!r.text.empty()) ++out.Replaced;
  }
  out.Command.append(command.substr(pos));
  return out;
}

}  // namespace

// The top level starts at depth 0; scripts nested inside it are followed until kMaxScriptDepth.
ShellBodies StripShellBodies(std::string_view command) { return strip(command, 0); }

int StripArgvBodies(std::vector<std::string>& argv) {
  if (argv.empty()) return 0;
  int replaced = 0;
  // Each patch argument becomes the stats JSON itself, unquoted, because an argv element is passed
  // as one word without shell parsing.
  if (isApplyPatch(argv[0])) {
    for (size_t i = 1; i < argv.size(); ++i) {
      if (isPatch(argv[i])) {
        argv[i] = bodyStats(argv[i]);
        ++replaced;
      }
    }
    return replaced;
  }
  if (isShell(argv[0])) {
    // Only the argument after the first script option is stripped, as shell text starting again at
    // depth 0.
    for (size_t i = 1; i + 1 < argv.size(); ++i) {
      if (!isScriptOption(argv[i])) continue;
      ShellBodies inner = StripShellBodies(argv[i + 1]);
      if (inner.Replaced > 0) {
        argv[i + 1] = std::move(inner.Command);
        replaced += inner.Replaced;
      }
      break;
    }
  }
  return replaced;
}

}  // namespace wyrl::patchstats
