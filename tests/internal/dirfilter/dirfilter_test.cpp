/*
 * Tests the directory filter built from allow and deny lists: how a directory is classified, which
 * session files are kept after filtering, and how an encoded project directory name turns back
 * into a path. HOME is fixed at /home/u so ~ always expands the same way.
 */
#include "internal/dirfilter/dirfilter.hpp"

#include <gtest/gtest.h>

#include "support/scratch.hpp"

namespace wyrl::dirfilter {
namespace {

TEST(DirFilter, ClassifyAndAllowsTable) {
  testing::ScopedEnv home("HOME", "/home/u");
  struct Case {
    const char* name;
    std::vector<std::string> allow, deny;
    std::string dir;
    bool allows;
    Verdict verdict;
  };
  // Entries are cleaned of dots and trailing separators and matched by whole path components, so
  // /home/u/project is not under /home/u/proj, and a deny match beats an allow match. An allowlist
  // of only blank entries counts as none. One of only relative entries is configured but matches
  // no absolute directory, and only a leading ~ followed by / expands.
  const Case cases[] = {
      {"no lists", {}, {}, "/anything", true, VerdictDisabled},
      {"blank allowlist is not configured", {"  ", ""}, {}, "/x", true, VerdictDisabled},
      {"equal to allow entry", {"/home/u/proj"}, {}, "/home/u/proj", true, VerdictAllowlisted},
      {"deep below allow entry", {"/home/u/proj"}, {}, "/home/u/proj/a/b", true, VerdictAllowlisted},
      {"parent of allow entry", {"/home/u/proj"}, {}, "/home/u", false, VerdictNotAllowlisted},
      {"sibling sharing a prefix", {"/home/u/proj"}, {}, "/home/u/project", false, VerdictNotAllowlisted},
      {"deny wins over allow", {"/home/u"}, {"/home/u/secret"}, "/home/u/secret/x", false, VerdictDenylisted},
      {"deny only, other dir", {}, {"/tmp"}, "/home/u", true, VerdictAllowed},
      {"trailing separator and dots", {"/home/u/./proj/../proj/"}, {}, "/home/u/proj/sub", true, VerdictAllowlisted},
      {"tilde expands", {"~/code"}, {}, "/home/u/code", true, VerdictAllowlisted},
      {"~user is not expanded", {"~other/code"}, {}, "/home/other/code", false, VerdictNotAllowlisted},
      {"relative only: configured, matches nothing", {"relative/dir"}, {}, "/x", false, VerdictNotAllowlisted},
      {"relative only, empty dir", {"relative/dir"}, {}, "", false, VerdictAllowed},
      {"empty dir without allowlist", {}, {"/tmp"}, "", true, VerdictAllowed},
  };
  for (const auto& c : cases) {
    Filter f = NewWithDeny(c.allow, c.deny);
    EXPECT_EQ(f.Allows(c.dir), c.allows) << c.name;
    EXPECT_EQ(f.Classify(c.dir), c.verdict) << c.name;
  }
}

TEST(DirFilter, FilterSessionFiles) {
  std::vector<std::string> files{"/l/c", "/l/a", "/l/b"};
  int calls = 0;
  // The cwd reader counts its calls and fails for /l/b, to show that a failed read drops only that
  // file.
  auto cwd = [&](const std::string& f) -> Result<std::string> {
    ++calls;
    if (f == "/l/b") return fail("broken log");
    if (f == "/l/a") return std::string("/work/ok");
    return std::string("/work/denied/x");
  };
  // Disabled: sorted in place, cwd never read.
  auto all = FilterSessionFiles(nullptr, files, "claude", cwd);
  EXPECT_EQ(all, (std::vector<std::string>{"/l/a", "/l/b", "/l/c"}));
  EXPECT_EQ(calls, 0);
  // Enabled: unreadable and denied files are left out.
  std::vector<std::string> again{"/l/c", "/l/a", "/l/b"};
  Filter f = NewWithDeny({}, {"/work/denied"});
  // With a filter, each file's cwd is read once. /l/b fails and /l/c lies under the deny entry, so
  // only /l/a is kept, in sorted order.
  auto kept = FilterSessionFiles(&f, again, "claude", cwd);
  EXPECT_EQ(kept, (std::vector<std::string>{"/l/a"}));
  EXPECT_EQ(calls, 3);
}

TEST(DirFilter, DecodeEncodedProjectDir) {
  // Each - becomes /, doubled separators collapse and a trailing one is dropped, so -home--u-
  // gives /home/u.
  EXPECT_EQ(DecodeEncodedProjectDir(""), "");
  EXPECT_EQ(DecodeEncodedProjectDir("-home-u-proj"), "/home/u/proj");
  EXPECT_EQ(DecodeEncodedProjectDir("-home--u-"), "/home/u");
}

}  // namespace
}  // namespace wyrl::dirfilter
