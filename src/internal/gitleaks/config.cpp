// Loading a rule file: TOML into plain records, then compiled rules and
// allowlists.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/checksum.hpp"
#include "internal/common/strutil.hpp"
#include "internal/gitleaks/gitleaks.hpp"
#include "internal/gitleaks/unicode.hpp"
#include "internal/tomlread/tomlread.hpp"

namespace wyrl::gitleaks {
namespace {

// The records the rule file is decoded into; every other key is ignored.
struct TomlAllowlist {
  std::string description;
  // Matched case-insensitively by buildAllowlist: empty, "OR" or "||" gives Or; "AND" or "&&"
  // gives And; any other text fails the load.
  std::string condition;
  std::vector<std::string> commits;
  std::vector<std::string> paths;
  // A value of "secret" is stored as empty. The detector compares the value against "line" and
  // "match" and tests the secret for anything else.
  std::string regexTarget;
  std::vector<std::string> regexes;
  std::vector<std::string> stopwords;
  std::vector<std::string> targetRules;  // global [[allowlists]] only
};

struct TomlRule {
  std::string id;
  std::string description;
  std::string path;
  // A rule whose regex is empty is dropped by buildConfig, never compiled or indexed.
  std::string regex;
  // Clamped to [-1, 1000] when built. A value of 1 or more picks that capture group. 0 and -1 both
  // take the first non-empty group.
  std::int64_t secretGroup = 0;
  // 0 turns the entropy check off. readRule also accepts an integer here, so entropy = 3 becomes
  // 3.0.
  double entropy = 0;
  std::vector<std::string> keywords;
  std::vector<std::string> tags;
  std::vector<TomlAllowlist> allowlists;
};

struct TomlConfig {
  std::string title;
  // The single [allowlist] table, kept apart from the [[allowlists]] array because both may
  // appear.
  std::optional<TomlAllowlist> allowlist;
  std::vector<TomlAllowlist> allowlists;
  std::vector<TomlRule> rules;
};

// Names a node's kind for mismatch messages. Any kind not listed, such as an absent node, reads
// "nothing".
const char* typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "nothing";
  }
}

// Builds a message such as "rules[2].regex: expected a string, found integer".
std::unexpected<Error> mismatch(const std::string& where, const char* want, const toml::node& n) {
  return fail(where + ": expected " + want + ", found " + typeName(n.type()));
}

// Joins a key onto the path of its parent. at("", "title") gives "title" and at("rules[0]", "id")
// gives "rules[0].id".
std::string at(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : where + "." + std::string(key);
}

// A missing key succeeds and leaves `out` as it was, so the record's default stays.
Status readString(const toml::table& t, std::string_view key, const std::string& where,
                  std::string& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  const auto* s = n->as_string();
  if (s == nullptr) return mismatch(at(where, key), "a string", *n);
  out = s->get();
  return {};
}

// Appends to `out` rather than replacing it. The first element that is not a string stops the read
// with its index in the path, and elements before it stay appended.
Status readStrings(const toml::table& t, std::string_view key, const std::string& where,
                   std::vector<std::string>& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  const auto* arr = n->as_array();
  if (arr == nullptr) return mismatch(at(where, key), "an array of strings", *n);
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const toml::node& e = *arr->get(i);
    const auto* s = e.as_string();
    if (s == nullptr) {
      return mismatch(at(where, key) + "[" + std::to_string(i) + "]", "a string", e);
    }
    out.push_back(s->get());
  }
  return {};
}

// Each element of an array of tables, or a type error.
template <class F>
Status forEachTable(const toml::table& t, std::string_view key, const std::string& where, F&& f) {
  // Stops at the first element whose callback fails and returns that status. The callback gets the
  // element's path, such as "rules[3]".
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  const auto* arr = n->as_array();
  if (arr == nullptr) return mismatch(at(where, key), "an array of tables", *n);
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const toml::node& e = *arr->get(i);
    const std::string here = at(where, key) + "[" + std::to_string(i) + "]";
    const auto* tbl = e.as_table();
    if (tbl == nullptr) return mismatch(here, "a table", e);
    if (Status s = f(*tbl, here); !s) return s;
  }
  return {};
}

// Reads the known keys one after another and returns the first type error. A table missing every
// key still yields an empty allowlist.
Result<TomlAllowlist> readAllowlist(const toml::table& t, const std::string& where) {
  TomlAllowlist a;
  Status s;
  if (!(s = readString(t, "description", where, a.description))) return fail(s.error());
  if (!(s = readString(t, "condition", where, a.condition))) return fail(s.error());
  if (!(s = readStrings(t, "commits", where, a.commits))) return fail(s.error());
  if (!(s = readStrings(t, "paths", where, a.paths))) return fail(s.error());
  if (!(s = readString(t, "regexTarget", where, a.regexTarget))) return fail(s.error());
  if (!(s = readStrings(t, "regexes", where, a.regexes))) return fail(s.error());
  if (!(s = readStrings(t, "stopwords", where, a.stopwords))) return fail(s.error());
  if (!(s = readStrings(t, "targetRules", where, a.targetRules))) return fail(s.error());
  return a;
}

Result<TomlRule> readRule(const toml::table& t, const std::string& where) {
  TomlRule r;
  Status s;
  if (!(s = readString(t, "id", where, r.id))) return fail(s.error());
  if (!(s = readString(t, "description", where, r.description))) return fail(s.error());
  if (!(s = readString(t, "path", where, r.path))) return fail(s.error());
  if (!(s = readString(t, "regex", where, r.regex))) return fail(s.error());
  // Only a TOML integer is accepted here, so secretGroup = 1.0 is a type error.
  if (const toml::node* n = t.get("secretGroup")) {
    const auto* v = n->as_integer();
    if (v == nullptr) return mismatch(at(where, "secretGroup"), "an integer", *n);
    r.secretGroup = v->get();
  }
  if (const toml::node* n = t.get("entropy")) {
    if (const auto* f = n->as_floating_point()) {
      r.entropy = f->get();
    } else if (const auto* v = n->as_integer()) {
      r.entropy = static_cast<double>(v->get());
    } else {
      return mismatch(at(where, "entropy"), "a number", *n);
    }
  }
  if (!(s = readStrings(t, "keywords", where, r.keywords))) return fail(s.error());
  if (!(s = readStrings(t, "tags", where, r.tags))) return fail(s.error());
  // Allowlists nested in a rule get paths like "rules[1].allowlists[0]" in their errors.
  s = forEachTable(t, "allowlists", where, [&](const toml::table& tbl, const std::string& here) {
    auto a = readAllowlist(tbl, here);
    if (!a) return Status(fail(a.error()));
    r.allowlists.push_back(std::move(*a));
    return Status();
  });
  if (!s) return fail(s.error());
  return r;
}

Result<TomlConfig> parseToml(std::string_view text) {
  auto parsed = tomlread::Parse(text);
  if (!parsed) {
    const tomlread::ParseError& e = parsed.error();
    return fail("line " + std::to_string(e.line) + ", column " + std::to_string(e.column) + ": " +
                e.description);
  }
  const toml::table& root = *parsed;
  TomlConfig c;
  if (Status s = readString(root, "title", "", c.title); !s) return fail(s.error());
  // The singular key must hold a table; an array under this name is a mismatch, not a list of
  // allowlists.
  if (const toml::node* n = root.get("allowlist")) {
    const auto* tbl = n->as_table();
    if (tbl == nullptr) return mismatch("allowlist", "a table", *n);
    auto a = readAllowlist(*tbl, "allowlist");
    if (!a) return fail(a.error());
    c.allowlist = std::move(*a);
  }
  Status s = forEachTable(root, "allowlists", "", [&](const toml::table& t, const std::string& w) {
    auto a = readAllowlist(t, w);
    if (!a) return Status(fail(a.error()));
    c.allowlists.push_back(std::move(*a));
    return Status();
  });
  if (!s) return fail(s.error());
  s = forEachTable(root, "rules", "", [&](const toml::table& t, const std::string& w) {
    auto r = readRule(t, w);
    if (!r) return Status(fail(r.error()));
    c.rules.push_back(std::move(*r));
    return Status();
  });
  if (!s) return fail(s.error());
  return c;
}

// Only the bytes a to z change, so any byte outside ASCII letters passes through as is.
std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

// One alternation of every pattern, each wrapped so that its own flags and
// alternatives stay inside it.
Result<std::optional<LazyRegexp>> combine(const std::vector<LazyRegexp>& parts,
                                          CompilePatterns compile) {
  // No patterns gives nullopt, for which RegexAllowed answers false. One pattern is reused
  // unwrapped.
  if (parts.empty()) return std::optional<LazyRegexp>();
  if (parts.size() == 1) return std::optional<LazyRegexp>(parts.front());
  std::string joined;
  for (const LazyRegexp& p : parts) {
    if (!joined.empty()) joined += "|";
    // The wrapping keeps each pattern's alternatives apart: "a|b" and "c" join as "(?:a|b)|(?:c)",
    // not "a|b|c".
    joined += "(?:" + p.Pattern() + ")";
  }
  // Deferred, the joined text is not compiled here, so an error in it would show only on first
  // use.
  if (compile == CompilePatterns::OnFirstUse) {
    return std::optional<LazyRegexp>(LazyRegexp::Deferred(std::move(joined)));
  }
  auto re = regex::Regexp::Compile(joined);
  if (!re) return fail(re.error());
  return std::optional<LazyRegexp>(LazyRegexp::Compiled(std::move(*re)));
}

// The pattern compiled now (and checked), or left for its first use.
Result<LazyRegexp> pattern(std::string p, CompilePatterns compile) {
  // OnFirstUse skips the compile, so a bad pattern is not reported by this call.
  if (compile == CompilePatterns::OnFirstUse) return LazyRegexp::Deferred(std::move(p));
  auto re = regex::Regexp::Compile(p);
  if (!re) return fail(re.error());
  return LazyRegexp::Compiled(std::move(*re));
}

Result<Allowlist> buildAllowlist(TomlAllowlist t, CompilePatterns compile) {
  Allowlist a;
  a.Description = std::move(t.description);
  // Upper-casing first makes "and", "And" and "AND" equivalent.
  const std::string cond = asciiUpper(t.condition);
  if (cond.empty() || cond == "OR" || cond == "||") {
    a.MatchCondition = AllowlistMatchCondition::Or;
  } else if (cond == "AND" || cond == "&&") {
    a.MatchCondition = AllowlistMatchCondition::And;
  } else {
    return fail("unknown allowlist condition " + common::Quote(t.condition));
  }
  a.RegexTarget = t.regexTarget == "secret" ? "" : std::move(t.regexTarget);
  for (std::string& p : t.regexes) {
    // Quoted before the move, because `p` is left moved-from by pattern.
    const std::string quoted = common::Quote(p);
    auto re = pattern(std::move(p), compile);
    if (!re) return failWrap("allowlist regex " + quoted, re.error());
    a.Regexes.push_back(std::move(*re));
  }
  for (std::string& p : t.paths) {
    const std::string quoted = common::Quote(p);
    auto re = pattern(std::move(p), compile);
    if (!re) return failWrap("allowlist path " + quoted, re.error());
    a.Paths.push_back(std::move(*re));
  }
  // commitSet holds trimmed, lowercased ids for lookup, while Commits keeps the strings exactly as
  // written.
  for (const std::string& c : t.commits) a.commitSet.insert(ToLower(common::TrimSpace(c)));
  a.Commits = std::move(t.commits);
  // Built from the already compiled or deferred parts, so the single combined pattern is what
  // RegexAllowed runs.
  auto regexPattern = combine(a.Regexes, compile);
  if (!regexPattern) return failWrap("allowlist regexes", regexPattern.error());
  a.regexPattern = std::move(*regexPattern);
  auto pathPattern = combine(a.Paths, compile);
  if (!pathPattern) return failWrap("allowlist paths", pathPattern.error());
  a.pathPattern = std::move(*pathPattern);
  a.StopWords.reserve(t.stopwords.size());
  // Lowercased so they compare against text the stop-word matcher lowercases.
  for (const std::string& w : t.stopwords) a.StopWords.push_back(ToLower(w));
  return a;
}

// Derives Config::Keywords, each rule's keyword indices and the prefilter
// from the rules.
void indexKeywords(Config& config) {
  // Gathers every rule's keywords into one sorted list without duplicates. Rules with {"b","a"}
  // and {"c","a"} give Keywords ["a","b","c"] and keywordIndex [1,0] and [2,0].
  std::vector<std::string> all;
  for (const Rule& r : config.Rules) all.insert(all.end(), r.Keywords.begin(), r.Keywords.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  for (Rule& r : config.Rules) {
    r.keywordIndex.clear();
    for (const std::string& k : r.Keywords) {
      r.keywordIndex.push_back(
          static_cast<std::size_t>(std::lower_bound(all.begin(), all.end(), k) - all.begin()));
    }
  }
  config.Keywords = std::move(all);
  // Replaced with a fresh matcher, so the prefilter's get builds from the Keywords list just
  // derived.
  config.prefilter = LazyKeywordMatcher();
}

// The rules and allowlists of decoded records (taken apart as they are
// built).
Result<Config> buildConfig(TomlConfig tc, CompilePatterns compile) {
  Config config;
  config.Rules.reserve(tc.rules.size());
  // Maps an id to the rule's position in Rules. With duplicate ids the later rule overwrites the
  // entry, so targetRules reach only the last rule with that id.
  std::map<std::string, std::size_t, std::less<>> byID;
  for (TomlRule& tr : tc.rules) {
    if (tr.regex.empty()) continue;
    auto re = pattern(std::move(tr.regex), compile);
    if (!re) return failWrap("rule " + common::Quote(tr.id) + ": compile regex", re.error());
    Rule rule{.RuleID = std::move(tr.id),
              .Description = std::move(tr.description),
              .Entropy = tr.entropy,
              .SecretGroup = static_cast<int>(std::clamp<std::int64_t>(tr.secretGroup, -1, 1000)),
              .Regex = std::move(*re),
              .Keywords = {},
              .Tags = std::move(tr.tags),
              .Allowlists = {},
              .keywordIndex = {}};
    // Lowercased because the keyword pass looks for them in lowercased text.
    for (const std::string& k : tr.keywords) rule.Keywords.push_back(ToLower(k));
    for (TomlAllowlist& ta : tr.allowlists) {
      auto a = buildAllowlist(std::move(ta), compile);
      if (!a) return failWrap("rule " + common::Quote(rule.RuleID) + " allowlist", a.error());
      rule.Allowlists.push_back(std::move(*a));
    }
    // The size before push_back is the index the rule is about to take.
    byID[rule.RuleID] = config.Rules.size();
    config.Rules.push_back(std::move(rule));
  }

  // The singular [allowlist] is placed first, ahead of every untargeted [[allowlists]] entry.
  if (tc.allowlist) {
    auto a = buildAllowlist(std::move(*tc.allowlist), compile);
    if (!a) return failWrap("global allowlist", a.error());
    config.Allowlists.push_back(std::move(*a));
  }
  for (TomlAllowlist& ta : tc.allowlists) {
    // Taken out before `ta` is moved into buildAllowlist, which would otherwise leave it unusable.
    std::vector<std::string> targets = std::move(ta.targetRules);
    auto a = buildAllowlist(std::move(ta), compile);
    if (!a) return failWrap("global allowlist", a.error());
    if (targets.empty()) {
      config.Allowlists.push_back(std::move(*a));
      continue;
    }
    // A targeted allowlist is copied into each named rule and not added globally. Ids that match
    // no kept rule are ignored without an error.
    for (const std::string& id : targets) {
      if (auto it = byID.find(id); it != byID.end()) {
        config.Rules[it->second].Allowlists.push_back(*a);
      }
    }
  }

  // Run last, once every rule is in place, since keyword indices depend on the whole set.
  indexKeywords(config);
  return config;
}

// Every field of the decoded records, in the order a rule set stores them:
// the one list RecordWriter and RecordReader both go through, so that what
// is written is what is read back.
template <class Io, class Allowlist>
void allowlistFields(Io& io, Allowlist& a) {
  io(a.description);
  io(a.condition);
  io(a.commits);
  io(a.paths);
  io(a.regexTarget);
  io(a.regexes);
  io(a.stopwords);
  io(a.targetRules);
}
// Must equal the number of io calls above. The reader uses it as the least count of 8-byte numbers
// per allowlist.
constexpr std::size_t kAllowlistFields = 8;

template <class Io, class Rule>
void ruleFields(Io& io, Rule& r) {
  io(r.id);
  io(r.description);
  io(r.path);
  io(r.regex);
  io(r.secretGroup);
  io(r.entropy);
  io(r.keywords);
  io(r.tags);
  io(r.allowlists);
}
// Must equal the number of io calls in ruleFields, for the same reason as kAllowlistFields.
constexpr std::size_t kRuleFields = 9;

// The records as bytes: each number in 64 bits in the machine's order, each
// string and list preceded by its length. What a rule set holds besides its
// magic and the fingerprint of the rule file it came from.
class RecordWriter {
 public:
  std::string bytes;

  void number(std::uint64_t v) { bytes.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void operator()(std::int64_t v) { number(static_cast<std::uint64_t>(v)); }
  // Stored as its bit pattern, so the value reads back exactly, including NaN and -0.0.
  void operator()(double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    number(bits);
  }
  // A length followed by raw bytes, so a string may hold any bytes, colons and zeros included.
  void operator()(std::string_view s) {
    number(s.size());
    bytes.append(s);
  }
  void operator()(const std::vector<std::string>& list) { each(list); }
  void operator()(const std::vector<TomlAllowlist>& list) { each(list); }
  void operator()(const std::vector<TomlRule>& list) { each(list); }
  void operator()(const TomlAllowlist& a) { allowlistFields(*this, a); }
  void operator()(const TomlRule& r) { ruleFields(*this, r); }

 private:
  template <class T>
  void each(const std::vector<T>& list) {
    // Writes the count first so the reader can size the list and check it against the bytes left.
    number(list.size());
    for (const T& item : list) (*this)(item);
  }
};

// Reads RecordWriter's bytes back. Any read past the end (or a count no
// remaining bytes can hold) sets failed and yields empty values, so a
// damaged rule set is refused without reading outside its bytes.
class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : rest_(bytes) {}

  bool failed = false;
  bool atEnd() const { return rest_.empty(); }

  // A short read sets failed and empties the rest, so every later read also fails and yields 0 or
  // empty.
  std::uint64_t number() {
    std::uint64_t v = 0;
    if (rest_.size() < sizeof v) {
      failed = true;
      rest_ = {};
      return 0;
    }
    std::memcpy(&v, rest_.data(), sizeof v);
    rest_.remove_prefix(sizeof v);
    return v;
  }
  void operator()(std::int64_t& v) { v = static_cast<std::int64_t>(number()); }
  void operator()(double& v) {
    const std::uint64_t bits = number();
    std::memcpy(&v, &bits, sizeof v);
  }
  void operator()(std::string& s) {
    // Each byte of a string takes one byte, so a length above what remains fails before substr is
    // reached.
    const std::size_t n = count(1);
    s.assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
  }
  // Each string costs at least its 8-byte length, giving a minimum of 8 bytes per element.
  void operator()(std::vector<std::string>& list) { each(list, 1); }
  void operator()(std::vector<TomlAllowlist>& list) { each(list, kAllowlistFields); }
  void operator()(std::vector<TomlRule>& list) { each(list, kRuleFields); }
  void operator()(TomlAllowlist& a) { allowlistFields(*this, a); }
  void operator()(TomlRule& r) { ruleFields(*this, r); }

 private:
  // A count of items each stored in at least `least` numbers.
  std::size_t count(std::size_t least) {
    const std::uint64_t n = number();
    // Dividing instead of multiplying avoids overflow. With 100 bytes left and 64 per allowlist, a
    // count of 2 fails because 2 > 100/64 = 1.
    if (n > rest_.size() / least) {
      failed = true;
      rest_ = {};
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
  template <class T>
  void each(std::vector<T>& list, std::size_t fields) {
    // The count is validated before resize, so a damaged count cannot request a huge allocation.
    list.resize(count(fields * sizeof(std::uint64_t)));
    for (T& item : list) (*this)(item);
  }

  std::string_view rest_;
};

// LoadRuleSet requires a rule set to begin with exactly these eight bytes.
constexpr std::string_view kRuleSetMagic{"WYRLRS\x01\x00", 8};

}  // namespace

Result<Config> LoadConfig(std::string_view tomlText, CompilePatterns compile) {
  auto parsed = parseToml(tomlText);
  if (!parsed) return failWrap("parse gitleaks.toml", parsed.error());
  return buildConfig(std::move(*parsed), compile);
}

Result<std::string> CompileRuleSet(std::string_view tomlText) {
  auto parsed = parseToml(tomlText);
  if (!parsed) return failWrap("parse gitleaks.toml", parsed.error());
  // Built from a copy with every pattern compiled, only to reject a bad rule file. The result is
  // discarded, and the records themselves are serialized.
  if (auto checked = buildConfig(*parsed, CompilePatterns::Now); !checked) {
    return fail(checked.error());
  }
  const TomlConfig& tc = *parsed;
  RecordWriter w;
  w.bytes.append(kRuleSetMagic);
  // The checksum ties the rule set to this exact rule text. LoadRuleSet refuses the set if the
  // text differs at all.
  w.number(common::Checksum64(tomlText));
  // A presence flag for the optional singular allowlist; 0 means none follows.
  w.number(tc.allowlist ? 1 : 0);
  if (tc.allowlist) w(*tc.allowlist);
  w(tc.allowlists);
  w(tc.rules);
  return std::move(w.bytes);
}

Result<Config> LoadRuleSet(std::string_view bytes, std::string_view tomlText) {
  if (!bytes.starts_with(kRuleSetMagic)) return fail("rule set: not a rule set of this program");
  RecordReader in(bytes.substr(kRuleSetMagic.size()));
  // The checksum is read first; a set too short to hold it reads 0 with failed set and is refused
  // either way.
  if (in.number() != common::Checksum64(tomlText) || in.failed) {
    return fail("rule set: derived from another rule file");
  }
  TomlConfig tc;
  // Any nonzero flag means the singular allowlist follows.
  if (in.number() != 0) in(tc.allowlist.emplace());
  in(tc.allowlists);
  in(tc.rules);
  // Leftover bytes after the rules also count as damage, not just a short read.
  if (in.failed || !in.atEnd()) return fail("rule set: damaged");
  // Patterns are left to compile on first use because CompileRuleSet already compiled and checked
  // them.
  return buildConfig(std::move(tc), CompilePatterns::OnFirstUse);
}

Result<Detector> NewDetector(std::string_view tomlText) {
  auto config = LoadConfig(tomlText);
  if (!config) return fail(config.error());
  return Detector(std::move(*config));
}

Result<const Detector*> NewDefaultDetector() {
  // Built by the first caller (others wait for it), kept for the life of the
  // process and never destroyed: exit does not pay for tearing it down.
  // The embedded file's patterns were compiled when the program was built
  // (by the prefilter tool), so here each is compiled on its first use.
  // The rule set derived from the file when the program was built spares
  // parsing it; the build tool that derives it has none yet and parses the
  // file, as would a program whose rule set did not load (the same rules).
  static const Result<const Detector*>* const built = [] {
    // Starts as a failure so that an empty embedded rule set falls through to parsing the rule
    // file.
    Result<Config> c = fail("no rule set");
    if (!kEmbeddedRuleSet.empty()) c = LoadRuleSet(kEmbeddedRuleSet, kEmbeddedGitleaksToml);
    if (!c) c = LoadConfig(kEmbeddedGitleaksToml, CompilePatterns::OnFirstUse);
    // A failure is cached as well, so every later call returns the same error without trying
    // again.
    if (!c) return new Result<const Detector*>(fail(c.error()));
    return new Result<const Detector*>(new Detector(std::move(*c)));
  }();
  return *built;
}

Config FilterRules(const Config& config, const std::function<bool(const Rule&)>& keep) {
  // The global allowlists are copied whole; only the rules are filtered.
  Config out;
  out.Allowlists = config.Allowlists;
  for (const Rule& r : config.Rules) {
    if (keep(r)) out.Rules.push_back(r);
  }
  // Re-indexed because keywordIndex positions refer to the full Keywords list, which shrinks with
  // the rules.
  indexKeywords(out);
  return out;
}

}  // namespace wyrl::gitleaks
