// Differential test against Python's json module, an independent reader and
// writer, on generated documents where Python's semantics and Go's coincide:
// valid UTF-8, no lone surrogates, integers written canonically, no NaN or
// Infinity. Python's output is brought to Go's conventions on the Python
// side: "<", ">", "&", U+2028 and U+2029 escaped, and (for documents read as
// Go's `any`) floats laid out as Go's encoder lays out a float64, starting
// from Python's own shortest round-trip digits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/json/json.hpp"
#include "internal/platform/process.hpp"
#include "support/prerequisite.hpp"

namespace wyrl::json {
namespace {

// The script reads lines of the form "mode hexdoc" and writes one "OK hex" or "ERR" line per input
// line, in the same order. Hex keeps arbitrary bytes and newlines from breaking the line framing.
// go_float trims the trailing zeros from repr's digits, then drops the zero of a two-digit
// negative exponent, so e-07 becomes e-7. sorted() orders str keys by code point, which for UTF-8
// is the same as Go's byte order. Only ValueError maps to ERR.
constexpr const char* kPythonScript = R"PY(
import decimal, json, math, sys

def go_escape(s):
    return (s.replace('<', '\\u003c').replace('>', '\\u003e').replace('&', '\\u0026')
             .replace('\u2028', '\\u2028').replace('\u2029', '\\u2029'))

def go_float(f):
    if f == 0:
        return '-0' if math.copysign(1.0, f) < 0 else '0'
    sign = '-' if f < 0 else ''
    a = abs(f)
    _, digits, exp = decimal.Decimal(repr(a)).as_tuple()
    digits = list(digits)
    while len(digits) > 1 and digits[-1] == 0:
        digits.pop()
        exp += 1
    ds = ''.join(map(str, digits))
    n = len(ds)
    sci = exp + n - 1
    if a < 1e-6 or a >= 1e21:
        s = ds[0] + ('.' + ds[1:] if n > 1 else '') + 'e' + ('-' if sci < 0 else '+') + '%02d' % abs(sci)
        if len(s) >= 4 and s[-4] == 'e' and s[-3] == '-' and s[-2] == '0':
            s = s[:-2] + s[-1]
        return sign + s
    point = sci + 1
    if point <= 0:
        return sign + '0.' + '0' * (-point) + ds
    if point >= n:
        return sign + ds + '0' * (point - n)
    return sign + ds[:point] + '.' + ds[point:]

def go_any(v):
    if v is None:
        return 'null'
    if v is True:
        return 'true'
    if v is False:
        return 'false'
    if isinstance(v, float):
        return go_float(v)
    if isinstance(v, str):
        return go_escape(json.dumps(v, ensure_ascii=False))
    if isinstance(v, list):
        return '[' + ','.join(go_any(x) for x in v) + ']'
    return '{' + ','.join(go_escape(json.dumps(k, ensure_ascii=False)) + ':' + go_any(v[k])
                          for k in sorted(v)) + '}'

with open(sys.argv[1]) as src, open(sys.argv[2], 'w') as dst:
    for line in src:
        mode, _, hexdoc = line.rstrip('\n').partition(' ')
        doc = bytes.fromhex(hexdoc).decode('utf-8')
        try:
            if mode == 'accept':
                json.loads(doc)
                out = ''
            elif mode == 'compact':
                out = go_escape(json.dumps(json.loads(doc), sort_keys=True,
                                           separators=(',', ':'), ensure_ascii=False))
            else:
                out = go_any(json.loads(doc, parse_int=float))
            dst.write('OK ' + out.encode('utf-8').hex() + '\n')
        except ValueError:
            dst.write('ERR\n')
)PY";

// Writes two lowercase digits per byte, high nibble first, so 0xC3 gives "c3". Using unsigned char
// keeps bytes of 0x80 and above from shifting as negatives.
std::string toHex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// The inverse of toHex. A trailing odd digit is ignored, and std::stoi throws on text that is not
// hex.
std::string fromHex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Encodes one code point as UTF-8; for example, U+00E9 gives 0xC0|3 = C3 and 0x80|0x29 = A9.
// Callers pass only scalar values up to U+10FFFF, because there is no check here.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Integers yields only canonical integer text, which the compact mode needs to compare with
// Python's re-dump; Floats adds the float forms and edge values.
enum class Numbers { Integers, Floats };

// Random JSON text with varied whitespace, escapes and literal characters.
class Generator {
 public:
  // A fixed seed makes every run produce the same documents.
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Stores the mode that number() and encode() read during this call, then wraps the top value in
  // optional whitespace.
  std::string document(Numbers numbers, bool asciiOnly) {
    numbers_ = numbers;
    asciiOnly_ = asciiOnly;
    return space() + value(0) + space();
  }

  // Uniform in [0, n-1]; n must be at least 1, because n - 1 would wrap for 0.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

 private:
  // 75% of the time there is no whitespace, otherwise one of six runs.
  std::string space() {
    static const char* kSpaces[] = {" ", "\t", "\n", "\r", "  ", "\r\n"};
    return chance(75) ? "" : kSpaces[below(6)];
  }

  std::string value(int depth) {
    // From depth 5 only kinds 0 to 3 (literals, numbers, strings) are drawn, so nesting stops
    // there. Arrays hold up to 4 elements and objects up to 5 members.
    const std::size_t kind = below(depth >= 5 ? 4 : 6);
    switch (kind) {
      case 0:
        return chance(50) ? "null" : (chance(50) ? "true" : "false");
      case 1:
        return number();
      case 2:
      case 3:
        return string(below(12));
      case 4: {
        std::string s = "[" + space();
        const std::size_t n = below(5);
        for (std::size_t i = 0; i < n; ++i) {
          if (i > 0) s += space() + "," + space();
          s += value(depth + 1);
        }
        return s + space() + "]";
      }
      default: {
        std::string s = "{" + space();
        const std::size_t n = below(6);
        for (std::size_t i = 0; i < n; ++i) {
          if (i > 0) s += space() + "," + space();
          s += key() + space() + ":" + space() + value(depth + 1);
        }
        return s + space() + "}";
      }
    }
  }

  // Keys often repeat, sometimes spelled differently ("a" and "\u0061").
  std::string key() {
    static const char32_t kPool[] = {U'a', U'b', U'B', U'<', U'\u00e9', U'\u2028', U'\U0001F600'};
    // Picks one of 7 characters repeated once or twice, so duplicate keys are common, and encode()
    // may spell each one differently.
    if (chance(60)) {
      std::u32string k(1 + below(2), kPool[below(7)]);
      return encode(k);
    }
    return string(below(6));
  }

  std::string string(std::size_t len) {
    std::u32string cps;
    for (std::size_t i = 0; i < len; ++i) cps += codePoint();
    return encode(cps);
  }

  // Splits the draws as 45% ASCII from the pool, 15% control characters, 10% special values, 15%
  // BMP non-ASCII and 15% supplementary up to U+10FFFF.
  char32_t codePoint() {
    static const char kAsciiPool[] = "abcXYZ019 <>&\"\\/'{}[]:,";
    static const char32_t kSpecial[] = {0x7F,   0x80,   0xA0,   0xFF,  0x2028,
                                        0x2029, 0xFEFF, 0xFFFD, 0xFFFF};
    const std::size_t r = below(100);
    // The - 1 leaves out the terminating NUL.
    if (r < 45) return static_cast<unsigned char>(kAsciiPool[below(sizeof kAsciiPool - 1)]);
    if (r < 60) return static_cast<char32_t>(below(0x20));
    if (r < 70) return kSpecial[below(9)];
    if (r < 85) {
      char32_t cp = static_cast<char32_t>(0x80 + below(0xFFFF - 0x80));
      // Draws range over 0x80 to 0xFFFE; surrogates become 'x', because a lone surrogate is
      // outside the agreed domain.
      return cp >= 0xD800 && cp < 0xE000 ? U'x' : cp;
    }
    return static_cast<char32_t>(0x10000 + below(0x100000));
  }

  std::string encode(const std::u32string& cps) {
    static const char kHexLower[] = "0123456789abcdef";
    static const char kHexUpper[] = "0123456789ABCDEF";
    std::string s = "\"";
    auto escape = [&](char32_t unit) {
      const char* hex = chance(50) ? kHexLower : kHexUpper;
      s += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) s += hex[(unit >> shift) & 0xF];
    };
    for (char32_t cp : cps) {
      const bool mustEscape = cp < 0x20 || cp == '"' || cp == '\\';
      const bool literal = !mustEscape && chance(70) && (cp < 0x80 || !asciiOnly_);
      if (literal) {
        appendUtf8(s, cp);
      } else if (cp == '"' && chance(50)) {
        s += "\\\"";
      } else if (cp == '\\' && chance(50)) {
        s += "\\\\";
      } else if (cp == '/' && chance(50)) {
        s += "\\/";
      } else if (cp == '\n' && chance(50)) {
        s += "\\n";
      } else if (cp == '\t' && chance(50)) {
        s += "\\t";
      } else if (cp == '\b' && chance(50)) {
        s += "\\b";
      } else if (cp >= 0x10000) {
        // Supplementary characters become a surrogate pair: for U+1F600, the offset 0xF600 gives
        // 0x3D → D83D and 0x200 → DE00.
        escape(0xD800 + ((cp - 0x10000) >> 10));
        escape(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        escape(cp);
      }
    }
    return s + "\"";
  }

  std::string number() {
    // There are three integer sources: small values, full int64 values, and up to 40-digit values
    // with no leading zero, so the text is always canonical.
    if (numbers_ == Numbers::Integers) {
      switch (below(3)) {
        case 0:
          return std::to_string(static_cast<int>(below(2000)) - 1000);
        case 1:
          return std::to_string(static_cast<std::int64_t>(rng_()));
        default: {
          std::string s = chance(30) ? "-" : "";
          s += static_cast<char>('1' + below(9));
          for (std::size_t i = below(40); i > 0; --i) s += static_cast<char>('0' + below(10));
          return s;
        }
      }
    }
    static const char* kEdges[] = {"0",
                                   "-0",
                                   "0.0",
                                   "-0.0e5",
                                   "100",
                                   "1e21",
                                   "1E+21",
                                   "1e20",
                                   "1e-7",
                                   "1e-07",
                                   "0.000001",
                                   "1e-6",
                                   "9.999999999999999e-7",
                                   "5e-324",
                                   "2e-324",
                                   "3e-324",
                                   "1e-400",
                                   "-1e-400",
                                   "1.7976931348623157e308",
                                   "2.2250738585072011e-308",
                                   "123456789012345678901",
                                   "0.1000000000000000055511151231257827021181583404541015625",
                                   "9007199254740993",
                                   "1.5",
                                   "-2.75e-3"};
    switch (below(4)) {
      case 0:
        return kEdges[below(sizeof kEdges / sizeof kEdges[0])];
      case 1:
        // An arithmetic shift by 0 to 62 spreads the magnitudes.
        return std::to_string(static_cast<std::int64_t>(rng_()) >> below(63));
      default: {
        double d = 0;
        // Random bits can form NaN or infinity, which this test excludes, so the value is drawn
        // again.
        do {
          const std::uint64_t bits = rng_();
          std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        char buf[64];
        // Half the values use 17 significant digits in g or E form; the rest use the shortest
        // round-trip form.
        if (chance(50)) {
          std::snprintf(buf, sizeof buf, chance(50) ? "%.17g" : "%.17E", d);
          return buf;
        }
        const auto r = std::to_chars(buf, buf + sizeof buf, d);
        return std::string(buf, r.ptr);
      }
    }
  }

  // The rng_ state is shared with the caller's mutations through below(), so the order of calls
  // fixes every case.
  std::mt19937_64 rng_;
  Numbers numbers_ = Numbers::Integers;
  bool asciiOnly_ = false;
};

// mode is "accept", "compact" or "float64", as read by the script and the test loop.
struct Case {
  std::string mode;
  std::string doc;
};

// Runs the Python side once over all cases; one result line per case.
std::vector<std::string> runPython(const std::vector<Case>& cases) {
  // The directory is named per process so that concurrent runs do not collide.
  const auto dir =
      std::filesystem::temp_directory_path() / ("wyrl_json_diff_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "diff.py") << kPythonScript;
    std::ofstream in(dir / "in.txt");
    for (const Case& c : cases) in << c.mode << ' ' << toHex(c.doc) << '\n';
  }
  std::vector<std::string> results;
  // If python3 fails, the result is empty and the caller's size check reports it. The directory is
  // removed either way.
  if (platform::RunQuiet({"python3", (dir / "diff.py").string(), (dir / "in.txt").string(),
                          (dir / "out.txt").string()})) {
    std::ifstream out(dir / "out.txt");
    for (std::string line; std::getline(out, line);) results.push_back(line);
  }
  std::filesystem::remove_all(dir);
  return results;
}

TEST(JsonPythonDiff, AgreesWithPythonJson) {
  // The test is skipped when python3 or its modules are not available.
  WYRL_REQUIRE_PREREQUISITE(platform::RunQuiet({"python3", "-c", "import json, decimal"}),
                            "python3 with its json and decimal modules");
  Generator gen(20240611);
  std::vector<Case> cases;
  for (int i = 0; i < 1500; ++i)
    cases.push_back({"compact", gen.document(Numbers::Integers, false)});
  for (int i = 0; i < 1500; ++i) cases.push_back({"float64", gen.document(Numbers::Floats, false)});
  // Acceptance: ASCII documents (so byte edits keep them valid UTF-8 for
  // Python) with a few random byte deletions, insertions and replacements.
  static const char kAlphabet[] = "{}[]:,\"\\ 0123456789eE+-.tfnulx\t\n";
  // Each acceptance document gets 0 to 3 byte edits, so some cases stay valid and the others are
  // broken.
  for (int i = 0; i < 3000; ++i) {
    std::string doc = gen.document(Numbers::Integers, true);
    for (std::size_t edits = gen.below(4); edits > 0; --edits) {
      // An empty document can still receive an insertion at 0; erase and replace need at least one
      // byte.
      const std::size_t at = doc.empty() ? 0 : gen.below(doc.size());
      const char c = kAlphabet[gen.below(sizeof kAlphabet - 1)];
      switch (gen.below(3)) {
        case 0:
          if (!doc.empty()) doc.erase(at, 1);
          break;
        case 1:
          doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          if (!doc.empty()) doc[at] = c;
      }
    }
    cases.push_back({"accept", doc});
  }

  const std::vector<std::string> python = runPython(cases);
  ASSERT_EQ(python.size(), cases.size()) << "the Python side failed";
  int accepted = 0;
  int rejected = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string& py = python[i];
    SCOPED_TRACE(c.mode + " " + c.doc);
    if (c.mode == "accept") {
      // Validate must accept exactly what Python accepts.
      const bool ok = Validate(c.doc).has_value();
      EXPECT_EQ(ok, py != "ERR");
      ok ? ++accepted : ++rejected;
      continue;
    }
    ASSERT_EQ(py.substr(0, 3), "OK ");
    const std::string want = fromHex(py.substr(3));
    if (c.mode == "compact") {
      auto v = Parse(c.doc);
      ASSERT_TRUE(v.has_value()) << v.error().message();
      EXPECT_EQ(Encode(*v), want);
    } else {
      // Float64 output is checked two ways, parsing as float64 and then encoding, and parsing as
      // written and then encoding as float64; both must give Python's layout.
      auto v = Parse(c.doc, {.float64Numbers = true});
      ASSERT_TRUE(v.has_value()) << v.error().message();
      EXPECT_EQ(Encode(*v), want);
      auto literal = Parse(c.doc);
      ASSERT_TRUE(literal.has_value());
      EXPECT_EQ(Encode(*literal, {.float64Numbers = true}), want);
    }
  }
  // The mutations must exercise both outcomes to mean anything.
  EXPECT_GT(accepted, 300);
  EXPECT_GT(rejected, 300);
}

}  // namespace
}  // namespace wyrl::json
