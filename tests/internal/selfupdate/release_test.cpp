/*
 * Exercises the self-update helpers with table-driven cases: version parsing and ordering, finding
 * a digest in a checksum file, choosing a release from a JSON listing, verifying a detached
 * signature, matching a binary's version output, and deciding when the automatic update is
 * skipped. Each test builds an array of Case rows, calls one function per row and streams the
 * row's label or text into the assertion, so a failure names the row. The release() helper
 * produces the listing shape PickRelease reads, and the key constants with unhex feed
 * CheckSignature. No test depends on state left by another.
 */
#include "internal/selfupdate/release.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/commands.hpp"

namespace wyrl::selfupdate {
namespace {

// The cases show what ParseSemVer accepts: one optional leading v, exactly three numeric parts
// without leading zeros, and pre-release and build parts that must be non-empty with no empty
// identifiers. String() prints the canonical form without the v, so "v1.2.3" becomes "1.2.3",
// while "vv1.2.3", "01.2.3" and "1.2.3-" are refused.
TEST(SemVer, ParsesReleaseNumbersAndRefusesLookalikes) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: not a version
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3"},
      {"v1.2.3", "1.2.3"},
      {"0.0.0", "0.0.0"},
      {"1.0.0-rc.1", "1.0.0-rc.1"},
      {"v2.0.0-alpha-1+build.7", "2.0.0-alpha-1+build.7"},
      {"1.0.0+20130313144700", "1.0.0+20130313144700"},
      {"1.2", nullptr},
      {"1.2.3.4", nullptr},
      {"01.2.3", nullptr},
      {"1.2.3-01", nullptr},
      {"1.2.3-", nullptr},
      {"1.2.3-rc..1", nullptr},
      {"1.2.3+", nullptr},
      {"vv1.2.3", nullptr},
      {"dev", nullptr},
      {"docker.compose", nullptr},
      {"1.2.x", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto v = ParseSemVer(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(v.has_value()) << c.text;
    } else {
      // ASSERT rather than EXPECT ends the test before v-> would dereference an empty optional.
      ASSERT_TRUE(v.has_value()) << c.text;
      EXPECT_EQ(v->String(), c.canonical);
    }
  }
}

// Each adjacent pair is compared both ways. Numeric parts compare as numbers (1.10.0 above 1.2.0),
// a pre-release sorts below its release, numeric identifiers compare numerically (beta.2 below
// beta.11), and with an equal prefix the shorter identifier list is lower (alpha below alpha.1).
TEST(SemVer, OrdersByPrecedence) {
  // Each is lower than the next.
  const std::vector<std::string> ascending = {
      "0.9.9",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",      "1.0.1",        "1.2.0",         "1.10.0",
      "2.0.0",
  };
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto lo = ParseSemVer(ascending[i]), hi = ParseSemVer(ascending[i + 1]);
    ASSERT_TRUE(lo && hi);
    EXPECT_LT(CompareSemVer(*lo, *hi), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(CompareSemVer(*hi, *lo), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Both the v prefix and differing build metadata leave the result at zero.
  EXPECT_EQ(CompareSemVer(*ParseSemVer("v1.0.0+a"), *ParseSemVer("1.0.0+b")), 0)
      << "build metadata does not count";
}

// ChecksumFor returns the digest listed for exactly this file name. The rows accept one or two
// spaces, an optional star marker, CRLF endings and a missing final newline, and lowercase an
// uppercase digest. A name listed twice, even with the same digest, or a malformed line anywhere
// in the file rejects the whole file.
TEST(ChecksumFor, FindsTheAssetListedExactlyOnce) {
  const std::string d1(64, 'a'), d2(64, 'b'), upper(64, 'C');
  const std::string name = "wyrl_1.0.1_linux_amd64.tar.gz";
  struct Case {
    const char* label;
    std::string text;
    std::string want;  // "" : refused
    // A substring expected in the refusal message; rows with a digest leave it empty.
    const char* error;
  };
  const std::vector<Case> cases = {
      {"sha256sum output", d1 + "  " + name + "\n" + d2 + "  wyrl_1.0.1_amd64.deb\n", d1, ""},
      {"binary marker, CRLF, no final newline", d2 + " wyrl.deb\r\n" + d1 + " *" + name, d1, ""},
      {"uppercase digest", upper + "  " + name + "\n", std::string(64, 'c'), ""},
      {"a longer name is another file", d1 + "  " + name + ".sig\n", "", "does not list"},
      {"listed twice, same digest", d1 + "  " + name + "\n" + d1 + "  " + name + "\n", "",
       "more than once"},
      {"listed twice, other digest", d1 + "  " + name + "\n" + d2 + "  " + name + "\n", "",
       "more than once"},
      {"missing", d2 + "  other.tar.gz\n", "", "does not list"},
      {"empty file", "", "", "does not list"},
      {"short digest", std::string(63, 'a') + "  " + name + "\n", "", "line 1"},
      {"not hex", std::string(64, 'g') + "  " + name + "\n", "", "line 1"},
      {"a malformed line elsewhere", d1 + "  " + name + "\n<html>\n", "", "line 2"},
      {"digest without name", d1 + "  \n", "", "names no file"},
  };
  for (const auto& c : cases) {
    auto got = ChecksumFor(c.text, name);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.label;
      // Only a substring is checked, so the wording around the key phrase may change.
      EXPECT_NE(got.error().message().find(c.error), std::string::npos)
          << c.label << ": " << got.error().message();
    } else {
      // gtest evaluates the streamed message only when the assertion fails, so error() is reached
      // only when got holds an error.
      ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.label;
    }
  }
}

std::string release(const std::string& tag, const std::vector<std::string>& assets,
                    bool draft = false, bool prerelease = false) {
  std::string a;
  for (const auto& name : assets) {
    // A comma goes before every asset except the first, which keeps the array valid.
    a += std::string(a.empty() ? "" : ",") + R"({"name":")" + name +
         R"(","url":"https://api.example/assets/)" + name + R"(","size":3})";
  }
  return R"({"tag_name":")" + tag + R"(","draft":)" + (draft ? "true" : "false") +
         R"(,"prerelease":)" + (prerelease ? "true" : "false") + R"(,"assets":[)" + a + "]}";
}

// PickRelease skips drafts, pre-releases and tags that are not versions. Among the rest it takes
// the highest version that carries the archive AssetName gives for that version and platform. The
// result is an error for bad input, and an empty optional when nothing qualifies.
TEST(PickRelease, TakesTheNewestPublishedReleaseForThePlatform) {
  // The platform is fixed at linux/amd64, so each row varies only the version.
  auto asset = [](const char* v) { return AssetName(v, "linux", "amd64"); };
  struct Case {
    const char* label;
    std::string listing;
    const char* want;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {"highest version, not listing order",
       "[" + release("v1.2.0", {asset("1.2.0"), "checksums.txt"}) + "," +
           release("v1.10.0", {asset("1.10.0"), "checksums.txt"}) + "]",
       "1.10.0"},
      {"drafts and pre-releases are skipped",
       "[" + release("v3.0.0", {asset("3.0.0")}, true) + "," +
           release("v2.0.0-rc.1", {asset("2.0.0-rc.1")}, false, true) + "," +
           release("v1.0.0", {asset("1.0.0")}) + "]",
       "1.0.0"},
      {"another platform only",
       "[" + release("v2.0.0", {AssetName("2.0.0", "darwin", "arm64")}) + "," +
           release("v1.0.0", {asset("1.0.0")}) + "]",
       "1.0.0"},
      {"archive of another version does not count", "[" + release("v2.0.0", {asset("1.9.0")}) + "]",
       nullptr},
      {"tag that is not a version", "[" + release("nightly", {asset("nightly")}) + "]", nullptr},
      {"no releases", "[]", nullptr},
  };
  for (const auto& c : cases) {
    auto got = PickRelease(c.listing, "linux", "amd64");
    // An empty choice still counts as success; only input that does not parse yields an error.
    ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().message();
    if (c.want == nullptr) {
      EXPECT_FALSE(got->has_value()) << c.label;
      continue;
    }
    ASSERT_TRUE(got->has_value()) << c.label;
    EXPECT_EQ((*got)->Version, c.want) << c.label;
    // Find looks an asset up by exact name, and the URL check shows that its url field is carried
    // through.
    const Asset* a = (*got)->Find(asset(c.want));
    ASSERT_NE(a, nullptr) << c.label;
    EXPECT_EQ(a->URL, "https://api.example/assets/" + asset(c.want));
  }
  // An object in place of an array, an array of non-objects and non-JSON text are all errors
  // rather than empty results.
  for (const char* bad : {"{\"message\":\"Not Found\"}", "[1]", "not json"}) {
    EXPECT_FALSE(PickRelease(bad, "linux", "amd64").has_value()) << bad;
  }
}

// An Ed25519 key pair made with `openssl genpkey -algorithm ed25519`, and the
// signature `openssl pkeyutl -sign -rawin` gave for kSigned.
constexpr const char* kPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAst4mrGKk06XkiMGl8e7s+5mZxKd8raOeV9Jgec2vi6k=\n"
    "-----END PUBLIC KEY-----\n";
// A second Ed25519 key that did not sign kSigned; the signature must fail under it.
constexpr const char* kOtherPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAPoAxuc3Jro6P9ewUe5oShYx3K6lvVXLMMS1VVfRTF2s=\n"
    "-----END PUBLIC KEY-----\n";
// A key of another algorithm, which CheckSignature must refuse.
constexpr const char* kECPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEzm6MNnRQ3b9pAT4HgX9AOF2Qc4XD\n"
    "W37O3tPe01G0L2KmVGy33QPjTGMaL8DeTUOxDoaU4ypwRJB33ubtXD9YOw==\n"
    "-----END PUBLIC KEY-----\n";
// These exact bytes were signed, so any change, even an appended line, must break verification.
constexpr const char* kSigned = "aaaa  wyrl_1.0.1_linux_amd64.tar.gz\n";
// 128 hex digits, which unhex turns into 64 raw bytes.
constexpr const char* kSignatureHex =
    "597e805c1647b2af14fa65918619974f3a218fd3665279b3bf3390eea50a1682"
    "a45dfe0349b0144ad75af96062072902f51984f91aebd6801bf33eafcb8e470b";

// Turns each pair of hex digits into one byte, and a trailing odd digit is dropped; for example
// "4a1" gives the single byte 0x4a.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// With an empty key, CheckSignature accepts without reading the signature. With a key, it requires
// a signature that verifies over the exact checksum text under that key. An unparsable key or a
// key of another algorithm is refused.
TEST(CheckSignature, RequiresAValidSignatureOnlyWhenAKeyIsBuiltIn) {
  const std::string sig = unhex(kSignatureHex);
  std::string flipped = sig;
  // Flipping one bit keeps the length at 64 bytes, so only verification, not a length check, can
  // reject it.
  flipped[10] ^= 1;
  struct Case {
    const char* label;
    const char* key;
    std::string checksums;
    std::optional<std::string> signature;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"no key, no signature", "", kSigned, std::nullopt, true},
      {"no key, a bad signature is not read", "", kSigned, std::string("junk"), true},
      {"key and its signature", kPublicKey, kSigned, sig, true},
      {"key, signature missing", kPublicKey, kSigned, std::nullopt, false},
      {"key, checksums changed after signing", kPublicKey, std::string(kSigned) + "bbbb  x\n", sig,
       false},
      {"key, signature altered", kPublicKey, kSigned, flipped, false},
      {"key, truncated signature", kPublicKey, kSigned, sig.substr(0, 63), false},
      {"signed by another key", kOtherPublicKey, kSigned, sig, false},
      {"key of another algorithm", kECPublicKey, kSigned, sig, false},
      {"key that does not parse", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       kSigned, sig, false},
  };
  for (const auto& c : cases) {
    // Only acceptance is compared; the error content is not checked.
    EXPECT_EQ(CheckSignature(c.key, c.checksums, c.signature).has_value(), c.accepted) << c.label;
  }
}

// The rows show that VersionOutputNames accepts output whose first line is the wanted version
// alone or followed by a space and more text, and it ignores later lines. "1.0.10" does not match
// "1.0.1" because the prefix is followed by another digit, and "version 1.0.1" does not match
// because the line must start with the version.
TEST(VersionOutputNames, AcceptsOnlyTheExpectedVersionLine) {
  struct Case {
    const char* out;
    bool names;
  };
  const Case cases[] = {
      {"1.0.1\n", true},
      {"1.0.1 (latest)\n", true},
      {"1.0.1\nNew version available: 1.0.2\nRun wyrl update to update\n", true},
      {"1.0.10\n", false},
      {"1.0.1-rc.1\n", false},
      {"1.0.0\n", false},
      {"dev\n", false},
      {"", false},
      {"version 1.0.1\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionOutputNames(c.out, "1.0.1"), c.names) << c.out;
}

// cmd::shouldSkipAutoUpdate takes the version, the full command path and the command name. It
// skips for versions that are not release numbers, and for hooks, setup-hooks, version, update,
// uninstall and the double-underscore internal command. Ordinary commands such as sync and config
// doctor do not skip.
TEST(AutomaticUpdate, IsSkippedForDevBuildsHooksAndBackgroundCommands) {
  struct Case {
    const char* version;
    const char* path;
    const char* name;
    bool skip;
  };
  const Case cases[] = {
      {"1.0.0", "wyrl sync", "sync", false},
      {"1.0.0", "wyrl config doctor", "doctor", false},
      {"dev", "wyrl sync", "sync", true},
      {"docker.compose", "wyrl sync", "sync", true},
      {"1.0.0", "wyrl hook claude OnSessionEnd", "OnSessionEnd", true},
      {"1.0.0", "wyrl codex-hook Stop", "Stop", true},
      {"1.0.0", "wyrl setup-hooks", "setup-hooks", true},
      {"1.0.0", "wyrl version", "version", true},
      {"1.0.0", "wyrl update", "update", true},
      {"1.0.0", "wyrl uninstall", "uninstall", true},
      {"1.0.0", "wyrl __raw-logs-migration", "__raw-logs-migration", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmd::shouldSkipAutoUpdate(c.version, c.path, c.name), c.skip)
        << c.version << " " << c.path;
  }
}

}  // namespace
}  // namespace wyrl::selfupdate
