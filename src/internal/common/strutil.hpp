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

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// Decodes one UTF-8 rune at s[i]; returns the code point (0xFFFD for an
// invalid byte) and sets width (1 for an invalid byte).
char32_t DecodeRune(std::string_view s, size_t i, size_t& width);

// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);

// Unicode White_Space property.
bool IsSpaceRune(char32_t r);

}  // namespace wyrl::common
