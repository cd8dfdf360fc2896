#include <hs/hs.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>

#include "internal/hyperscan/handle.hpp"
#include "internal/hyperscan/hyperscan.hpp"

namespace wyrl::hyperscan {
namespace {

// Prefilter mode; UTF-8 so that "." and classes take whole characters; \w,
// \b and \s stay ASCII (no HS_FLAG_UCP), as in the patterns' own engine. One
// report per pattern is all a prefilter needs, unless the pattern asks for
// every end.
constexpr unsigned kFlags =
    HS_FLAG_PREFILTER | HS_FLAG_UTF8 | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY;

// Counts from this bound up lose it in the database. Shorter ones cost it
// little, and unbounding them ("[\s'\"]{0,3}" before a value) let text with
// a rule's keyword but a value of the wrong shape through to the rules: half
// the speed on such text.
constexpr std::size_t kUnboundFrom = 10;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A counted repetition ("{2}", "{2,}", "{2,5}") at the start of a text.
struct CountedRepeat {
  std::size_t length = 0;    // 0: none there
  std::size_t lowerEnd = 0;  // where its lower bound's digits end
  std::optional<std::size_t> upper;
};

// The decimal count at s[i] (saturating at a bound no pattern reaches),
// moving `i` past its digits.
std::size_t readCount(std::string_view s, std::size_t& i) {
  std::size_t n = 0;
  for (; i < s.size() && isDigit(s[i]); ++i)
    n = std::min<std::size_t>(n * 10 + (s[i] - '0'), 100000);
  return n;
}

CountedRepeat countedRepeat(std::string_view s) {
  if (s.size() < 3 || s[0] != '{' || !isDigit(s[1])) return {};
  CountedRepeat r;
  std::size_t i = 1;
  const std::size_t lower = readCount(s, i);
  r.lowerEnd = i;
  if (i < s.size() && s[i] == '}') {
    r.length = i + 1;
    r.upper = lower;
    return r;
  }
  if (i >= s.size() || s[i] != ',') return {};
  ++i;
  const std::size_t upperFrom = i;
  const std::size_t upper = readCount(s, i);
  if (i >= s.size() || s[i] != '}') return {};
  r.length = i + 1;
  if (i > upperFrom) r.upper = upper;
  return r;
}

// The length of the escape at the start of `s` ("\d", "\x{41}",
// "\p{Greek}", "\Q...\E").
std::size_t escapeLength(std::string_view s) {
  if (s.size() < 2) return s.size();
  const char c = s[1];
  if (c == 'Q') {
    const std::size_t end = s.find("\\E", 2);
    return end == std::string_view::npos ? s.size() : end + 2;
  }
  if ((c == 'x' || c == 'p' || c == 'P') && s.size() > 2 && s[2] == '{') {
    const std::size_t end = s.find('}', 3);
    return end == std::string_view::npos ? s.size() : end + 1;
  }
  return 2;
}

// The length of the character class at the start of `s` (from its "[" to
// its "]"): a "]" first in it is a member, as are escapes and "[:alpha:]".
std::size_t classLength(std::string_view s) {
  std::size_t i = 1;
  if (i < s.size() && s[i] == '^') ++i;
  if (i < s.size() && s[i] == ']') ++i;
  while (i < s.size() && s[i] != ']') {
    if (s[i] == '\\') {
      i += escapeLength(s.substr(i));
    } else if (s[i] == '[' && i + 1 < s.size() && s[i + 1] == ':') {
      const std::size_t end = s.find(":]", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else {
      ++i;
    }
  }
  return std::min(i + 1, s.size());
}

}  // namespace

std::string UnboundedRepeats(std::string_view expression, std::size_t from) {
  std::string out;
  out.reserve(expression.size());
  std::size_t i = 0;
  while (i < expression.size()) {
    const std::string_view rest = expression.substr(i);
    std::size_t n = 1;
    if (rest[0] == '\\') {
      n = escapeLength(rest);
    } else if (rest[0] == '[') {
      n = classLength(rest);
    } else if (const CountedRepeat r = countedRepeat(rest); r.length > 0) {
      n = r.length;
      if (r.upper && *r.upper >= from) {
        out.append(rest.substr(0, r.lowerEnd));
        out.append(",}");
        i += n;
        continue;
      }
    }
    out.append(rest.substr(0, n));
    i += n;
  }
  return out;
}

namespace {

unsigned flagsOf(const Pattern& p) {
  return p.everyEnd ? kFlags & ~unsigned{HS_FLAG_SINGLEMATCH} : kFlags;
}

hs_platform_info_t baselinePlatform() {
  hs_platform_info_t platform{};
  platform.tune = HS_TUNE_FAMILY_GENERIC;
  platform.cpu_features = 0;  // baseline x86-64: runs wherever the program does
  return platform;
}

}  // namespace

std::string PrefilterRecipe(std::span<const Pattern> patterns) {
  const hs_platform_info_t platform = baselinePlatform();
  std::string out = std::string("vectorscan ") + hs_version() + ", tune " +
                    std::to_string(platform.tune) + ", features " +
                    std::to_string(platform.cpu_features) + "\n";
  for (const Pattern& p : patterns) {
    out += std::to_string(p.id) + " " + std::to_string(flagsOf(p)) + " ";
    out += UnboundedRepeats(p.expression, kUnboundFrom);
    out += '\0';
  }
  return out;
}

Result<PrefilterBuild> CompilePrefilter(std::span<const Pattern> patterns) {
  std::vector<Pattern> kept(patterns.begin(), patterns.end());
  for (Pattern& p : kept) p.expression = UnboundedRepeats(p.expression, kUnboundFrom);
  std::vector<unsigned> rejected;
  const hs_platform_info_t platform = baselinePlatform();
  while (!kept.empty()) {
    std::vector<const char*> exprs;
    std::vector<unsigned> flags;
    std::vector<unsigned> ids;
    for (const Pattern& p : kept) {
      exprs.push_back(p.expression.c_str());
      flags.push_back(flagsOf(p));
      ids.push_back(p.id);
    }
    hs_database_t* db = nullptr;
    hs_compile_error_t* cerr = nullptr;
    const hs_error_t err =
        hs_compile_multi(exprs.data(), flags.data(), ids.data(), static_cast<unsigned>(kept.size()),
                         HS_MODE_BLOCK, &platform, &db, &cerr);
    if (err == HS_SUCCESS) {
      std::sort(rejected.begin(), rejected.end());
      return PrefilterBuild{Compiler::wrap(db), std::move(rejected)};
    }
    const int bad = cerr != nullptr ? cerr->expression : -1;
    const std::string message = cerr != nullptr && cerr->message != nullptr ? cerr->message : "";
    hs_free_compile_error(cerr);
    if (bad < 0 || static_cast<std::size_t>(bad) >= kept.size()) {
      return fail("compiling prefilter database: " + message);
    }
    // Leave the offending pattern out and try the rest again.
    rejected.push_back(kept[static_cast<std::size_t>(bad)].id);
    kept.erase(kept.begin() + bad);
  }
  return fail("compiling prefilter database: no pattern could be compiled");
}

Result<Widths> PrefilterWidths(std::string_view expression) {
  const std::string pattern(expression);
  hs_expr_info_t* info = nullptr;
  hs_compile_error_t* cerr = nullptr;
  const hs_error_t err = hs_expression_info(pattern.c_str(), kFlags, &info, &cerr);
  if (err != HS_SUCCESS || info == nullptr) {
    const std::string message = cerr != nullptr && cerr->message != nullptr ? cerr->message : "";
    hs_free_compile_error(cerr);
    return fail("pattern widths: " + message);
  }
  Widths w;
  w.min = info->min_width;
  if (info->max_width != UINT_MAX) w.max = info->max_width;
  std::free(info);  // allocated by the library's default (malloc) allocator
  return w;
}

}  // namespace wyrl::hyperscan
