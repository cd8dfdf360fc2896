// String helpers shared by the whole program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wyrl::common {

// Double-quoted, escaped text the way Go's strconv.Quote writes it (the %q
// of messages): printable runes as is, \a \b \f \n \r \t \v \\ \", other
// control and non-printable runes as \xNN, \uNNNN or \UNNNNNNNN, and each
// byte of invalid UTF-8 as \xNN.
std::string Quote(std::string_view s);

// Trims ASCII and Unicode white space at both ends (like Go's
// strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);

// Lower-cases ASCII letters only.
std::string AsciiLower(std::string_view s);

std::vector<std::string> Split(std::string_view s, char sep);

// The lines of text, split after each "\n". Without keepEnds a line has no
// "\n" (a "\r" before it is kept); with keepEnds it keeps its "\n", so the
// lines joined give the text back. A final line without "\n" is a line; a
// final "\n" gives no extra empty line, and "" has no lines. The views point
// into text.
std::vector<std::string_view> SplitLines(std::string_view text, bool keepEnds = false);

// Replaces every occurrence of `from` in s with `to`, left to right, never
// rescanning replaced text. An empty `from` replaces nothing.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// Unicode White_Space property.
bool IsSpaceRune(char32_t r);

}  // namespace wyrl::common
