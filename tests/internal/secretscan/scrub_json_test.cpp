#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

#include "internal/secretscan/secretscan.hpp"

namespace wyrl::secretscan {
namespace {

const std::string kToken = "ghp_aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1dF3hJ5";

TEST(SecretscanJSON, DocumentsWithNothingToScrubKeepTheirBytes) {
  const KeySet skip = {"signature", "meta"};
  const std::string cases[] = {
      " {\"b\" : 1,\n  \"a\": \"hello \\u00e9\", \"a\": [true, null, 1.50e3]}\n",
      "[1, \"two\", {\"z\": {}}]",
      "\"just a string\"",
      "12345678901234567890",
      "",
      "   ",
      // Secrets under skipped keys, at any depth below them.
      "{\"signature\": \"" + kToken + "\", \"x\": 1}",
      "{\"meta\": {\"deep\": [\"" + kToken + "\"]}, \"ok\": \"fine\"}",
      // Not JSON (or not whole): returned as is.
      "{\"a\": \"" + kToken + "\"",
      "{\"a\": \"" + kToken + "\"} trailing",
  };
  for (const std::string& in : cases) {
    const Scrubbed got = ScrubJSON(in, skip);
    EXPECT_EQ(got.Text, in);
    EXPECT_FALSE(got.Changed) << in;
  }
}

TEST(SecretscanJSON, ChangedDocumentsAreReencodedCompactWithSortedKeys) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"object: keys sorted, spacing dropped, numbers as written, HTML escaped",
       "{\"z\": 1.50, \"a\": \"token " + kToken + "\", \"m\": [1, \"x<y\", {\"k\": 2e3}]}",
       "{\"a\":\"token [REDACTED]\",\"m\":[1,\"x\\u003cy\",{\"k\":2e3}],\"z\":1.50}"},
      {"nested change re-encodes every enclosing level",
       "{\"outer\": {\"b\": [\"keep\", \"" + kToken + "\"], \"a\": \"\\u00e9\"}, \"n\": null}",
       // Unchanged members are copied as written (escapes kept), only compacted.
       "{\"n\":null,\"outer\":{\"a\":\"\\u00e9\",\"b\":[\"keep\",\"[REDACTED]\"]}}"},
      {"top-level string", " \"Bearer abcdefghijkl\" ", "\"[REDACTED]\""},
      {"array", "[\"" + kToken + "\", 7]", "[\"[REDACTED]\",7]"},
      {"repeated key: the last one counts", "{\"a\": \"first\", \"a\": \"" + kToken + "\"}",
       "{\"a\":\"[REDACTED]\"}"},
      {"invalid UTF-8 in a string is still scrubbed", "{\"a\": \"\xFF " + kToken + "\"}",
       "{\"a\":\"\xEF\xBF\xBD [REDACTED]\"}"},
      {"a skipped key elsewhere does not shield its siblings",
       "{\"signature\": \"" + kToken + "\", \"b\": \"" + kToken + "\"}",
       "{\"b\":\"[REDACTED]\",\"signature\":\"" + kToken + "\"}"},
      {"a skip key below the top level shelters nothing",
       "{\"x\": {\"signature\": \"" + kToken + "\"}}", "{\"x\":{\"signature\":\"[REDACTED]\"}}"},
      {"member names are scrubbed and sort under their new name",
       "{\"a\": 1, \"" + kToken + "\": {\"k\": 2}}", "{\"[REDACTED]\":{\"k\":2},\"a\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scrubbed got = ScrubJSON(c.in, KeySet{"signature"});
    EXPECT_EQ(got.Text, c.want);
    EXPECT_TRUE(got.Changed);
  }
}

TEST(SecretscanJSON, NestedScopesShelterOnlyTheMembersTheyName) {
  // "id" is sheltered at the top, in "msg", and in each object of the list
  // "msg"."blocks"; everywhere else it is scrubbed like any member.
  const SkipScope scope(KeySet{"id"},
                        {{"msg", SkipScope(KeySet{"id"}, {{"blocks", SkipScope(KeySet{"id"})}})}});
  const std::string t = kToken;
  const std::string sheltered =
      "{\"id\":\"" + t + "\",\"msg\":{\"id\":\"" + t + "\",\"blocks\":[{\"id\":\"" + t + "\"}]}}";
  const Scrubbed same = ScrubJSON(sheltered, scope);
  EXPECT_FALSE(same.Changed);
  EXPECT_EQ(same.Text, sheltered);
  const std::string exposed = "{\"msg\":{\"blocks\":[{\"input\":{\"id\":\"" + t +
                              "\"}}],\"other\":{\"id\":\"" + t + "\"}}}";
  EXPECT_EQ(ScrubJSON(exposed, scope).Text,
            "{\"msg\":{\"blocks\":[{\"input\":{\"id\":\"[REDACTED]\"}}],\"other\":{\"id\":\"["
            "REDACTED]\"}}}");
}

TEST(SecretscanJSON, NameMemoNeverLetsASecretNameThrough) {
  // The same documents through one memo, twice: the memo only spares names
  // it found clean, so results match the memo-less scrub every time.
  NameMemo memo;
  const std::string docs[] = {
      "{\"a\": 1, \"" + kToken + "\": 2}",
      "{\"a\": {\"" + kToken + "\": \"x\"}}",
      "[{\"b\": \"" + kToken + "\"}]",
  };
  for (int round = 0; round < 2; ++round) {
    for (const std::string& d : docs) {
      const Scrubbed want = ScrubJSON(d, SkipScope{});
      const Scrubbed got = ScrubJSON(d, SkipScope{}, &memo);
      EXPECT_EQ(got.Text, want.Text) << d;
      EXPECT_EQ(got.Text.find(kToken), std::string::npos) << d;
    }
  }
  EXPECT_TRUE(memo.known("a"));
  EXPECT_FALSE(memo.known(kToken));
}

TEST(SecretscanJSON, NumbersThatLookLikeSecretsAreNotTouched) {
  // A long digit run would be a secret as text; as a JSON number it is data.
  const std::string in = "{\"n\": 4111111111111111, \"s\": \"AKIAIOSFODNN7EXAMPLE\"}";
  EXPECT_EQ(ScrubJSON(in, {}).Text, "{\"n\":4111111111111111,\"s\":\"[REDACTED]\"}");
}

TEST(SecretscanJSON, DeepNestingDoesNotExhaustTheStack) {
  // Run on a thread with a small stack, where walking the document by
  // recursion would overflow long before this depth.
  const int depth = 3000;
  struct Job {
    std::string in;
    Scrubbed out;
  } job{std::string(depth, '[') + "\"" + kToken + "\"" + std::string(depth, ']'), {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  j->out = ScrubJSON(j->in, {});
                  return nullptr;
                },
                &job),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.out.Changed);
  EXPECT_EQ(job.out.Text, std::string(depth, '[') + "\"[REDACTED]\"" + std::string(depth, ']'));
}

}  // namespace
}  // namespace wyrl::secretscan
