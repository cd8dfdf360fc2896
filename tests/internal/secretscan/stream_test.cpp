#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/gitleaks/gitleaks.hpp"
#include "internal/regex/regex.hpp"
#include "internal/secretscan/patterns.hpp"
#include "internal/secretscan/prefilter.hpp"
#include "internal/secretscan/replace.hpp"
#include "internal/secretscan/rows.hpp"
#include "internal/secretscan/secretscan.hpp"
#include "support/scratch.hpp"

namespace wyrl::secretscan {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The program's scrubber: the embedded rules and their prefilter.
const Scrubber& programScrubber() {
  static const Scrubber s([] { return gitleaks::NewDefaultDetector(); },
                          [](const gitleaks::Config& c) { return EmbeddedPrefilter(c); });
  return s;
}

// A rule that finds the 12 letters after "tok=", alone: the bare letters
// elsewhere are no finding of their own, only replaced because found here.
const Scrubber& tokenScrubber() {
  static const gitleaks::Detector* const d = [] {
    auto det = gitleaks::NewDetector(
        "[[rules]]\nid = \"tok\"\nregex = '''tok=([a-z]{12})\\b'''\nsecretGroup = 1\n");
    EXPECT_TRUE(det.has_value());
    return det ? new gitleaks::Detector(std::move(*det)) : nullptr;
  }();
  static const Scrubber s([] { return Result<const gitleaks::Detector*>(d); });
  return s;
}

// Only the own patterns: a rule engine without rules.
const Scrubber& ownOnlyScrubber() {
  static const gitleaks::Detector* const d = [] {
    auto det = gitleaks::NewDetector("");
    EXPECT_TRUE(det.has_value());
    return det ? new gitleaks::Detector(std::move(*det)) : nullptr;
  }();
  static const Scrubber s([] { return Result<const gitleaks::Detector*>(d); });
  return s;
}

// What ScrubStream writes for `in`, which it consumes; "" after a failure.
std::string scrubbedFrom(const Scrubber& s, std::FILE* in, const StreamLimits& limits) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  const Status st = s.ScrubStream(in, out, limits);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  std::fclose(out);
  std::fclose(in);
  std::string got(buf, len);
  std::free(buf);
  return got;
}

// The text streamed from a regular file (read in place) and from a stream
// without a file behind it (copied to a temporary file first): both must
// give the same bytes.
std::string streamed(const Scrubber& s, std::string_view text, const StreamLimits& limits) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
  std::rewind(file);
  const std::string fromFile = scrubbedFrom(s, file, limits);
  std::FILE* memory = text.empty() ? std::fopen("/dev/null", "r")
                                   : ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  EXPECT_NE(memory, nullptr);
  EXPECT_EQ(scrubbedFrom(s, memory, limits), fromFile) << "a stream and a file disagree";
  return fromFile;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every agent log of the corpus, cut into pieces of a few bytes at every
// stage, gives the bytes of the whole-text scrub.
TEST(SecretscanStream, CorpusLogsMatchTheWholeTextScrub) {
  const fs::path root = fs::path(WYRL_CORPUS_DIR) / "agents";
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  ASSERT_FALSE(files.empty());
  const Scrubber& s = programScrubber();
  std::size_t changed = 0;
  for (const fs::path& p : files) {
    const std::string text = readFile(p);
    const Scrubbed whole = s.ScrubWhole(text);
    changed += whole.Changed ? 1 : 0;
    EXPECT_EQ(s.Scrub(text).Text, whole.Text) << p;
    const StreamLimits tiny{.chunk = 61, .segment = 1, .inMemoryUpTo = 0};
    EXPECT_EQ(streamed(s, text, tiny), whole.Text) << p;
  }
  EXPECT_GT(changed, 0u) << "the corpus should hold something to scrub";
}

// Texts built around the places the pieces are cut: each streamed with
// parts of 1 to 5 bytes and pieces of 1 to 9, and scrubbed in memory after
// a window of filler (the path of long texts), against the whole-text scrub.
TEST(SecretscanStream, CutsAtEveryPlaceKeepTheWholeTextResult) {
  const std::string kelvin = "\xE2\x84\xAA";  // folds to "k"
  const std::string longS = "\xC5\xBF";       // folds to "s"
  const std::string pem =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nIBAAK\n-----END RSA PRIVATE KEY-----";
  const Strings cases = {
      "",
      "no final newline token=abcdefgh",
      "x\n" + pem + "\ny\n",
      "one\n" + pem + "\ntwo\n" + pem + "\n",
      // A rewrite by the name = value row removes an END line: the block
      // then runs to the next one.
      "-----BEGIN PRIVATE KEY-----\nabc\npassword=-----END PRIVATE KEY-----\nmid\n"
      "-----END PRIVATE KEY-----\ntail\n",
      "-----BEGIN PRIVATE KEY-----END PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----\n",
      "-----BEGIN EC PRIVATE KEY-----\nno end here\nprivate key\n",
      "-----BEGIN PRIVATE KEY-----\na\n-----END CERTIFICATE-----\nb\n-----END PRIVATE KEY-----\n",
      "a \"-----BEGIN OPENSSH PRIVATE KEY-----\\nb3Blbn\\n-----END OPENSSH PRIVATE KEY-----\" b",
      "token\n=\n  value1234\n",
      "key\nsecret  :\n\n  abcdefgh other\n",
      "password\n\n=abcdefghi\n",
      "\n\n  token = abcdefgh\n",
      "Bearer\n\tabcdefghijk==\n",
      "auth: bearer \n \n abcdefghij x\nxbearer\nabcdefghij\n",
      "see https://user:pa55word@example.com/x and ftp://a:b@c\nhttps://x\n:y@z\n",
      "jwt eyJhbGciOi.eyJzdWIiOi.SflKxwRJSM-x ghp_aB3dE5gH7jK9mN1pQ3sT5vW7 AKIAIOSFODNN7EXAMPLE\n",
      "api_" + kelvin + "ey=abcdefgh and key\n",
      "api_" + kelvin + "ey=abcdefgh\n",
      "PASSWORD\t= 'abcdefgh'\nApi-Key:abcdefgh\nrefresh_token =\"abcdefgh\"\n",
      "BEARER\tabcdefghijk\nx://y:z@w gho_aB3dE5gH7jK9mN1pQ3sT5vW7 ghx_aB3dE5gH7jK9mN1pQ3sT5\n",
      "ghr_aB3dE5gH7jK9mN1pQ3sT5 ghu_aB3dE5gH7jK9mN1pQ3sT5 ghs_aB3dE5gH7jK9mN1pQ3sT5\n",
      "client_" + longS + "ecret=abcdefgh then secret\n",
      std::string("token=abc\0defgh\n\0\0bearer abcdefghij\0", 37),
      "\xff\nsecret=\xe2\x82 abcdefgh\xe2\n\x82token=xyzxyzxyz\n",
  };
  std::string filler;  // makes a text longer than one window
  while (filler.size() < 70000) filler += "lorem ipsum\n";
  const Scrubber& s = programScrubber();
  for (const std::string& text : cases) {
    const std::string want = s.ScrubWhole(text).Text;
    EXPECT_EQ(s.Scrub(text).Text, want) << text;
    EXPECT_EQ(s.Scrub(filler + text).Text, s.ScrubWhole(filler + text).Text) << text;
    for (std::size_t chunk = 1; chunk <= 5; ++chunk) {
      for (std::size_t segment = 1; segment <= 9; segment += 2) {
        const StreamLimits limits{.chunk = chunk, .segment = segment, .inMemoryUpTo = 0};
        ASSERT_EQ(streamed(s, text, limits), want)
            << "chunk " << chunk << " segment " << segment << " text " << text;
      }
    }
  }
}

// A row runs only when one of its keywords occurs in the lowercased input,
// which is decided only once the row rewrites something: from the piece it
// rewrote, else from the whole input (not from the text as earlier rows left
// it). Each case goes through the short and the long in-memory path and the
// stream, against the whole-text scrub.
TEST(SecretscanStream, RowGateIsTheInputsKeywords) {
  const std::string kelvin = "\xE2\x84\xAA";             // lowercases to "k"
  const std::string longS = "\xC5\xBF";                  // stays itself, yet matches "s" caselessly
  const std::string name = "client_" + longS + "ecret";  // holds no keyword
  std::string far;  // more than a window of text without a keyword
  while (far.size() < 100 * 1024) far += "lorem ipsum\n";
  struct Case {
    const char* name;
    std::string text;
    bool rewritten;  // whether "abcdefgh12" goes
  } cases[] = {
      {"long s: no keyword in the input", name + " = abcdefgh12\n", false},
      {"long s: the keyword far after", name + " = abcdefgh12\n" + far + "secret\n", true},
      {"long s: the keyword far before", "Secret\n" + far + name + " = abcdefgh12\n", true},
      {"Kelvin sign lowercases to a keyword", "api_" + kelvin + "ey: abcdefgh12\n", true},
      {"the keyword only inside what an earlier row deletes",
       "https://token:pw@h\n" + far + name + " = abcdefgh12\n", true},
      {"the keyword only in an earlier row's marker",
       "https://redacted:pw@h x\n" + far + "pa" + longS + "swd= abcdefgh12\n", false},
      {"folded letters in a bearer credential", "bearer " + longS + "abcdefgh12" + kelvin + "\n",
       true},
      {"folded letters in a value", "token:\t'" + longS + kelvin + "abcdefgh12'\n", true},
  };
  const Scrubber& s = ownOnlyScrubber();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = s.ScrubWhole(c.text).Text;
    ASSERT_EQ(want.find("abcdefgh12") == std::string::npos, c.rewritten);
    EXPECT_EQ(s.Scrub(c.text).Text, want);
    EXPECT_EQ(s.Scrub(far + c.text).Text, s.ScrubWhole(far + c.text).Text);
    EXPECT_EQ(streamed(s, c.text, StreamLimits{.chunk = 3, .segment = 5, .inMemoryUpTo = 0}), want);
    EXPECT_EQ(streamed(s, c.text, StreamLimits{.chunk = 4096, .segment = 64, .inMemoryUpTo = 0}),
              want);
  }
}

// A row's gate may be decided from a piece of the text earlier rows
// rewrote only because a rewrite never makes a keyword: it keeps the
// match's leading groups, puts the marker, then only bytes the match ends
// with, and no keyword holds a bracket or such a byte, or lies within the
// marker's letters.
TEST(SecretscanStream, RewritesNeverMakeAKeyword) {
  const std::string samples[] = {
      "svn+ssh://user:pa55@",
      "Client_Secret :\t'abcdef'",
      "-----BEGIN EC PRIVATE KEY-----\nMHc\n-----END EC PRIVATE KEY-----",
      "eyJhbGciOi.eyJzdWIiOi.SflKxwRJSM",
      "ghs_aB3dE5gH7jK9mN1pQ3sT5",
      "AKIAIOSFODNN7EXAMPLE",
      "Bearer abcdefgh==",
  };
  const std::vector<PatternSpec>& specs = patternSpecs();
  const OwnPatterns& own = ownPatterns();
  ASSERT_EQ(std::size(samples), specs.size());
  ASSERT_EQ(own.rows.size(), specs.size());
  std::string after;  // bytes a replacement puts after the marker
  for (std::size_t n = 0; n < specs.size(); ++n) {
    SCOPED_TRACE(specs[n].pattern);
    std::string_view rep = specs[n].replacement;
    std::size_t groups = 0;
    while (rep.size() >= 2 && rep[0] == '$' && rep[1] == static_cast<char>('1' + groups)) {
      rep.remove_prefix(2);
      ++groups;
    }
    ASSERT_TRUE(rep.starts_with(kRedacted)) << specs[n].replacement;
    const std::string_view tail = rep.substr(kRedacted.size());
    ASSERT_EQ(tail.find('$'), std::string_view::npos);
    after += tail;
    // On a whole match: a prefix of it, the marker, and a suffix of it.
    const std::string& sample = samples[n];
    std::string out;
    ASSERT_TRUE(own.rows[n].regex.ReplaceAll(sample, own.rows[n].replacement, out));
    const std::size_t kept = out.find(kRedacted);
    ASSERT_NE(kept, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, kept), sample.substr(0, kept));
    EXPECT_EQ(out.substr(kept + kRedacted.size()), tail);
    EXPECT_TRUE(sample.ends_with(tail));
  }
  for (const PatternSpec& spec : specs) {
    for (std::string_view k : spec.keywords) {
      EXPECT_EQ(k.find_first_of("[]" + after), std::string_view::npos) << k;
      EXPECT_EQ(std::string_view("redacted").find(k), std::string_view::npos) << k;
    }
  }
}

// The one-pass search for the rows' first anchors agrees with each row's
// own search, wherever in a block of sixteen bytes, or near either end, an
// anchor stands, and whichever rows are asked for.
TEST(SecretscanStream, FirstAnchorsAgreeWithEachRow) {
  const std::string kelvin = "\xE2\x84\xAA";
  const Strings snippets = {"git+ssh://u:p@h", "x\tTOKEN \t= 'abcdef", "PRIVATE KEY-----",
                            "eyJabcdef.ghijkl.mnopqr", "ghr_0123456789abcdefghij",
                            "AKIA0123456789ABCDEF", "beaReR\n abcdefg" + kelvin,
                            "api_" + kelvin + "ey:abcdef",
                            // Near misses: a check must reject them all.
                            "http://u@h", "\"token\": \"abcdefgh\"", "eyJabcdef.ghijkl",
                            "ghx_0123456789abcdefghij", "AKIA0123456789abcdef", "bearer abc"};
  const OwnPatterns& own = ownPatterns();
  const unsigned all = (1U << own.rows.size()) - 1;
  std::vector<bool> found(own.rows.size(), false);
  for (const std::string& snippet : snippets) {
    for (std::size_t before = 0; before <= 40; ++before) {
      for (std::size_t after : {0, 1, 7, 19}) {
        const std::string text = std::string(before, '.') + snippet + std::string(after, ' ');
        for (const unsigned rows : {all, 0x55U, 0x2AU}) {
          const std::vector<std::size_t> first = firstAnchors(text, rows);
          ASSERT_EQ(first.size(), own.rows.size());
          for (const OwnPattern& row : own.rows) {
            const std::size_t want =
                (rows >> row.spec & 1U) != 0 ? row.anchor(text, 0) : std::string_view::npos;
            ASSERT_EQ(first[row.spec], want) << "row " << row.spec << " text " << text;
            if (want != std::string_view::npos) found[row.spec] = true;
          }
        }
      }
    }
  }
  EXPECT_EQ(found, std::vector<bool>(own.rows.size(), true)) << "every row's anchor was seen";
}

// A secret the rules find in one window is replaced in every other window
// too, where it alone would not be found; long texts cross window ends.
TEST(SecretscanStream, SecretsFoundInOneWindowGoEverywhere) {
  std::string text;
  while (text.size() < 70000) text += "lorem ipsum\n";
  text += "tok=abcdefghijkl\n";  // found only here, in the second window
  const std::string bare = "xabcdefghijklx\n";
  text.insert(10, bare);
  text += bare;
  while (text.size() < 200000) text += "dolor sit amet\n";
  text += "tok=mnopqrstuvwx";
  const Scrubber& s = tokenScrubber();
  const std::string want = s.ScrubWhole(text).Text;
  ASSERT_EQ(want.find("abcdefghijkl"), std::string::npos);
  ASSERT_EQ(want.find("mnopqrstuvwx"), std::string::npos);
  for (const StreamLimits& limits :
       {StreamLimits{.chunk = 1, .segment = 1, .inMemoryUpTo = 0},
        StreamLimits{.chunk = 4096, .segment = 300, .inMemoryUpTo = 0}, StreamLimits{}}) {
    EXPECT_EQ(streamed(s, text, limits), want) << limits.chunk;
  }
  EXPECT_EQ(s.Scrub(text).Text, want);
}

// Whether a caseless row may match is judged by its keywords in the
// lowercased text, plus the two characters outside ASCII that caseless
// matching folds onto an ASCII letter: if another one existed, a piece
// holding it would be skipped wrongly.
TEST(SecretscanStream, CaselessMatchingFoldsOnlyKelvinAndLongS) {
  auto re = regex::Regexp::Compile("(?i)^[a-z]$");
  ASSERT_TRUE(re.has_value());
  std::vector<char32_t> folded;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string u;
    if (c < 0x800) {
      u = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      u = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
           static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      u = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
           static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    if (re->MatchString(u)) folded.push_back(c);
  }
  EXPECT_EQ(folded, (std::vector<char32_t>{0x17F, 0x212A}));
}

// The streamed replacement gives what one pass per secret gives, whatever
// the parts, including secrets that overlap each other or the marker.
TEST(SecretscanStream, StreamedReplacementAgreesWithOnePassPerSecret) {
  std::mt19937 rng(20261217);
  for (const std::string alphabet : {"abc", "ab[]REDACT "}) {
    auto pick = [&](std::size_t n) {
      std::string s;
      for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
      return s;
    };
    for (int iter = 0; iter < 1500; ++iter) {
      const std::string text = pick(rng() % 80);
      Strings secrets;
      const std::size_t count = 1 + rng() % 14;
      for (std::size_t i = 0; i < count; ++i) secrets.push_back(pick(1 + rng() % 5));
      const std::string want = replaceSecretsSequential(text, secrets, kRedacted);
      const std::size_t chunk = 1 + rng() % 9;
      const std::size_t part = 1 + rng() % 7;
      std::string got;
      SecretReplacer r(secrets, kRedacted, chunk, [&](std::string_view d) { got.append(d); });
      for (std::size_t at = 0; at < text.size(); at += part) r.feed(text.substr(at, part));
      r.finish();
      ASSERT_EQ(got, want) << "text=" << text << " chunk " << chunk << " part " << part;
    }
  }
}

// A short input never needs a temporary file; a long one fails cleanly when
// none can be made.
TEST(SecretscanStream, TemporaryFileOnlyForLongInput) {
  const std::string text = "token=abcdefgh\n";
  testing::ScopedEnv env("TMPDIR", "/nonexistent/wyrl-no-such-dir");
  for (const std::size_t inMemoryUpTo : {text.size(), text.size() - 1}) {
    std::FILE* in = std::tmpfile();
    std::fputs(text.c_str(), in);
    std::rewind(in);
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = ::open_memstream(&buf, &len);
    const Status st = programScrubber().ScrubStream(
        in, out, StreamLimits{.chunk = 4, .segment = 1, .inMemoryUpTo = inMemoryUpTo});
    std::fclose(out);
    std::fclose(in);
    const std::string got(buf, len);
    std::free(buf);
    if (inMemoryUpTo == text.size()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(got, programScrubber().Scrub(text).Text);
      EXPECT_NE(got, text);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().message().find("temporary file"), std::string::npos);
    }
  }
}

// The rows' output is kept as places in the input with only what they
// rewrote written aside; past a bound on the places, all of it is written
// aside. Either way the bytes are those of the whole-text scrub.
TEST(SecretscanStream, KeptOutputPastItsBoundGivesTheSameBytes) {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += "line " + std::to_string(i) + " token=abcdefgh" + std::to_string(i) +
            " https://u:p@h/ AKIAIOSFODNN7EXAMPL" + std::to_string(i % 10) + "\n";
  }
  const Scrubber& s = programScrubber();
  const std::string want = s.ScrubWhole(text).Text;
  ASSERT_NE(want, text);
  for (const std::size_t parts : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 16}) {
    const StreamLimits limits{.chunk = 7, .segment = 5, .inMemoryUpTo = 0, .keptParts = parts};
    EXPECT_EQ(streamed(s, text, limits), want) << parts;
  }
}

// The rule engine scans long texts in windows, and what a window's end cuts
// off can make a finding: a run of 13 letters after "tok=" is none, but a
// window ending after 12 of them sees one. The streamed scan must place its
// windows where the whole-text scan does, however its input comes in parts.
TEST(SecretscanStream, RuleWindowsStandWhereTheWholeTextHasThem) {
  std::string text;
  while (text.size() < 520 * 1024) text += "lorem ipsum dolor\n";
  for (std::size_t k = 0; k < 7; ++k) {
    const std::string trap = "tok=" + std::string(13, static_cast<char>('a' + k));
    text.replace(k * kWindowStep + kWindowSize - 16, trap.size(), trap);
  }
  const Scrubber& s = tokenScrubber();
  const std::string want = s.ScrubWhole(text).Text;
  ASSERT_NE(want.find("tok=[REDACTED]g"), std::string::npos);
  for (const StreamLimits& limits :
       {StreamLimits{.chunk = 100000, .segment = 1000, .inMemoryUpTo = 0},
        StreamLimits{.chunk = 4096, .segment = 64, .inMemoryUpTo = 0},
        StreamLimits{.chunk = 1 << 20, .segment = 16 * 1024, .inMemoryUpTo = 0}}) {
    const std::string got = streamed(s, text, limits);
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    EXPECT_TRUE(got == want) << "chunk " << limits.chunk << ": first difference at "
                             << (diff.first - got.begin());
  }
}

// A long text with no place to cut for the rows, dense with places where
// the name = value row's anchor may stand (more than the chain keeps a list
// of), and one real match among the first of them.
TEST(SecretscanStream, DensePlacesWithoutACutStillFindTheMatch) {
  std::string text = "token:abcdefgh1";
  while (text.size() < 300 * 1024) text += "t:";
  text += "\nbearer abcdefghij\n";
  const Scrubber& s = ownOnlyScrubber();
  const std::string want = s.ScrubWhole(text).Text;
  ASSERT_TRUE(want.starts_with("token:[REDACTED]:t:")) << want.substr(0, 40);
  EXPECT_EQ(streamed(s, text, StreamLimits{.chunk = 4096, .segment = 64, .inMemoryUpTo = 0}), want);
}

// A regular file is read in place from the stream's position, as it is
// when the scrub starts: one that changes size before the scrub is done,
// or an input that cannot be read, fails with a message, never a silently
// short output.
TEST(SecretscanStream, InputReadInPlaceFromItsPositionAndHeldToItsSize) {
  std::string text;
  while (text.size() < 300) text += "lorem ipsum token=abcdefgh\n";
  const Scrubber& s = ownOnlyScrubber();
  const StreamLimits limits{.chunk = 8, .segment = 4, .inMemoryUpTo = 0};

  {
    std::FILE* in = std::tmpfile();
    ASSERT_NE(in, nullptr);
    std::fputs(text.c_str(), in);
    std::rewind(in);
    ASSERT_EQ(std::fgetc(in), 'l');  // the stream has buffered more than it gave
    EXPECT_EQ(scrubbedFrom(s, in, limits), s.ScrubWhole(text.substr(1)).Text);
  }

  // The output's writer changes the input's size at the first write, while
  // the kept output is read back from the input.
  struct Change {
    int fd;
    bool grow;
    bool done = false;
  };
  const auto write = [](void* cookie, const char*, std::size_t n) -> ssize_t {
    auto* c = static_cast<Change*>(cookie);
    if (!c->done) {
      c->done = true;
      if (c->grow) {
        const char more[] = "more\n";
        EXPECT_EQ(::pwrite(c->fd, more, 5, 1 << 20), 5);
      } else {
        EXPECT_EQ(::ftruncate(c->fd, 100), 0);
      }
    }
    return static_cast<ssize_t>(n);
  };
  for (const bool grow : {false, true}) {
    SCOPED_TRACE(grow ? "grows" : "shrinks");
    std::FILE* in = std::tmpfile();
    ASSERT_NE(in, nullptr);
    std::fputs(text.c_str(), in);
    std::rewind(in);
    Change change{::fileno(in), grow};
    std::FILE* out = ::fopencookie(&change, "w", {nullptr, write, nullptr, nullptr});
    ASSERT_NE(out, nullptr);
    std::setvbuf(out, nullptr, _IONBF, 0);
    const Status st = s.ScrubStream(in, out, limits);
    std::fclose(out);
    std::fclose(in);
    EXPECT_TRUE(change.done);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find("input"), std::string::npos) << st.error().message();
  }

  std::FILE* dir = std::fopen(fs::temp_directory_path().c_str(), "r");
  ASSERT_NE(dir, nullptr);
  const Status st = s.ScrubStream(dir, stdout, limits);
  std::fclose(dir);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("reading the input"), std::string::npos);
}

}  // namespace
}  // namespace wyrl::secretscan
