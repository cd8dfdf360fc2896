#include "internal/secretscan/prefilter.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "internal/common/checksum.hpp"

namespace wyrl::secretscan {
namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

void fnv(std::uint64_t& h, std::string_view bytes) {
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
}

class Reader {
 public:
  explicit Reader(std::string_view b) : bytes_(b) {}
  bool take(void* out, std::size_t n) {
    if (bytes_.size() < n) return false;
    std::memcpy(out, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return true;
  }
  std::string_view rest() const { return bytes_; }

 private:
  std::string_view bytes_;
};

// Characters on which a rule's pattern and the database may disagree: the
// vertical tab (a blank to the database's \s, not to the patterns'), and the
// Kelvin sign and long s (which the patterns' case folding equates with k
// and s). A text holding one is judged by the patterns alone.
bool judgeable(std::string_view subject) {
  return std::memchr(subject.data(), '\v', subject.size()) == nullptr &&
         subject.find("\xE2\x84\xAA") == std::string_view::npos &&
         subject.find("\xC5\xBF") == std::string_view::npos;
}

// Calls each(expression, id, everyEnd) for the database's patterns, in id
// order.
template <class F>
void eachPrefilterPattern(const gitleaks::Config& config, F each) {
  unsigned id = 0;
  for (const gitleaks::Rule& r : config.Rules) each(r.Regex.Pattern(), id++, true);
  for (std::string_view own : ownPatternExpressions()) each(own, id++, false);
}

struct Fingerprint {
  std::uint64_t h = kFnvOffset;
  void add(std::string_view expression, unsigned id, bool everyEnd) {
    fnv(h, std::to_string(id));
    fnv(h, everyEnd ? std::string_view("\0E", 2) : std::string_view("\0", 1));
    fnv(h, expression);
    fnv(h, std::string_view("\0", 1));
  }
};

}  // namespace

std::vector<hyperscan::Pattern> prefilterPatterns(const gitleaks::Config& config) {
  std::vector<hyperscan::Pattern> out;
  eachPrefilterPattern(config, [&](std::string_view expression, unsigned id, bool everyEnd) {
    out.push_back({.expression = std::string(expression), .id = id, .everyEnd = everyEnd});
  });
  return out;
}

Prefilter::Prefilter(hyperscan::Database db, std::size_t rules, std::size_t ids,
                     std::vector<unsigned> alwaysRun, std::vector<std::uint32_t> widths,
                     std::uint64_t fingerprint)
    : database_(std::move(db)),
      rules_(rules),
      ids_(ids),
      alwaysRun_(std::move(alwaysRun)),
      widths_(std::move(widths)),
      fingerprint_(fingerprint) {
  widths_.resize(rules_, kNotNarrowed);
  // A rule the database does not report has no ends to narrow by.
  for (unsigned id : alwaysRun_) {
    if (id < rules_) widths_[id] = kNotNarrowed;
  }
}

std::uint64_t prefilterFingerprint(std::span<const hyperscan::Pattern> patterns) {
  Fingerprint f;
  for (const hyperscan::Pattern& p : patterns) f.add(p.expression, p.id, p.everyEnd);
  return f.h;
}

Result<Prefilter> Prefilter::Load(const gitleaks::Config& config, std::string_view bytes) {
  // The fingerprint of prefilterPatterns(config), without copying them.
  Fingerprint expected;
  std::size_t patterns = 0;
  eachPrefilterPattern(config, [&](std::string_view expression, unsigned id, bool everyEnd) {
    expected.add(expression, id, everyEnd);
    ++patterns;
  });
  Reader in(bytes);
  char magic[8];
  std::uint64_t fingerprint = 0;
  std::uint32_t ids = 0;
  std::uint32_t rejected = 0;
  if (!in.take(magic, sizeof magic) || std::string_view(magic, 8) != kPrefilterMagic) {
    return fail("prefilter: not a prefilter of this program's format");
  }
  if (!in.take(&fingerprint, 8) || !in.take(&ids, 4) || !in.take(&rejected, 4)) {
    return fail("prefilter: header cut short");
  }
  if (fingerprint != expected.h || ids != patterns) {
    return fail("prefilter: built from other patterns");
  }
  if (rejected > ids) return fail("prefilter: header damaged");
  std::vector<unsigned> alwaysRun(rejected);
  for (unsigned& id : alwaysRun) {
    std::uint32_t v = 0;
    if (!in.take(&v, 4) || v >= ids) return fail("prefilter: header damaged");
    id = v;
  }
  std::uint64_t sum = 0;
  if (!in.take(&sum, 8)) return fail("prefilter: header cut short");
  std::vector<std::uint32_t> widths(config.Rules.size());
  const std::string_view widthBytes = in.rest().substr(0, widths.size() * 4);
  for (std::uint32_t& w : widths) {
    if (!in.take(&w, 4)) return fail("prefilter: widths cut short");
  }
  if (common::Checksum64(widthBytes) != sum) return fail("prefilter: widths damaged");
  // The library checks the database's own checksum (and its format and
  // platform) while loading it.
  auto db = hyperscan::Database::Deserialize(in.rest());
  if (!db) return fail(wrap("prefilter", db.error()));
  return Prefilter(std::move(*db), config.Rules.size(), ids, std::move(alwaysRun),
                   std::move(widths), fingerprint);
}

namespace {

// Regions kept for one rule before it is searched whole instead: ends that
// many are cheaper to search over than to keep.
constexpr std::size_t kMaxRegions = 1024;

struct EndCollector {
  std::size_t rules;
  const std::uint32_t* widths;
  gitleaks::RuleRegions* regions;
  // Per rule, its place in regions->rules plus one (0: none yet), kept for
  // the thread and cleared after each scan; -1 once it has too many ends.
  std::vector<std::int32_t>* slot;
  // Per listed rule: 1 when a region came before the last one, 2 when it
  // had too many ends and is searched whole.
  std::vector<char> state;
};

void collectEnd(void* context, unsigned id, std::size_t end) {
  auto* c = static_cast<EndCollector*>(context);
  if (id >= c->rules || c->widths[id] == Prefilter::kNotNarrowed) return;
  std::int32_t& slot = (*c->slot)[id];
  if (slot < 0) return;
  if (slot == 0) {
    c->regions->rules.push_back({.rule = id, .of = {}});
    c->state.push_back(0);
    slot = static_cast<std::int32_t>(c->regions->rules.size());
  }
  const auto k = static_cast<std::size_t>(slot - 1);
  const std::uint32_t w = c->widths[id];
  const std::size_t start = w == Prefilter::kUnbounded || end <= w ? 0 : end - w;
  std::vector<regex::MatchSpan>& of = c->regions->rules[k].of;
  if (!of.empty() && start <= of.back().end && end >= of.back().start) {
    regex::MatchSpan& last = of.back();
    if (start < last.start) {
      last.start = start;
      c->state[k] = 1;  // it may now reach back over earlier regions
    }
    last.end = std::max(last.end, end);
    return;
  }
  if (!of.empty() && end < of.back().start) c->state[k] = 1;
  if (of.size() == kMaxRegions) {
    slot = -1;
    c->state[k] = 2;
    of.clear();
    return;
  }
  of.push_back({start, end});
}

// Sorts `of` and joins the regions that overlap.
void mergeRegions(std::vector<regex::MatchSpan>& of) {
  std::sort(of.begin(), of.end(),
            [](const regex::MatchSpan& a, const regex::MatchSpan& b) { return a.start < b.start; });
  std::size_t kept = 0;
  for (const regex::MatchSpan& r : of) {
    if (kept > 0 && r.start <= of[kept - 1].end) {
      of[kept - 1].end = std::max(of[kept - 1].end, r.end);
    } else {
      of[kept++] = r;
    }
  }
  of.resize(kept);
}

}  // namespace

bool Prefilter::MayMatch(std::string_view subject, std::vector<char>& mayMatch) const {
  return answer(subject, mayMatch, nullptr);
}

bool Prefilter::MayMatchWithin(std::string_view subject, std::vector<char>& mayMatch,
                               gitleaks::RuleRegions& regions) const {
  return answer(subject, mayMatch, &regions);
}

bool Prefilter::answer(std::string_view subject, std::vector<char>& mayMatch,
                       gitleaks::RuleRegions* regions) const {
  if (regions != nullptr) regions->rules.clear();
  if (!judgeable(subject)) return false;
  if (regions == nullptr) {
    if (!database_.Scan(subject, ids_, mayMatch)) return false;
  } else {
    thread_local std::vector<std::int32_t> slot;
    if (slot.size() < rules_) slot.resize(rules_, 0);
    EndCollector collector{rules_, widths_.data(), regions, &slot, {}};
    const bool scanned =
        database_.Scan(subject, ids_, mayMatch, collectEnd, &collector).has_value();
    // Every rule a report touched is listed, even one given up on.
    for (const gitleaks::RuleRegions::Rule& r : regions->rules) slot[r.rule] = 0;
    if (!scanned) {
      regions->rules.clear();
      return false;
    }
    // A rule given up on leaves the list, so it is searched whole.
    std::size_t kept = 0;
    for (std::size_t k = 0; k < regions->rules.size(); ++k) {
      if (collector.state[k] == 2) continue;
      gitleaks::RuleRegions::Rule& r = regions->rules[k];
      if (collector.state[k] == 1) mergeRegions(r.of);
      if (kept != k) regions->rules[kept] = std::move(r);
      ++kept;
    }
    regions->rules.resize(kept);
  }
  for (unsigned id : alwaysRun_) mayMatch[id] = 1;
  return true;
}

Result<std::unique_ptr<const Prefilter>> EmbeddedPrefilter(const gitleaks::Config& config) {
  auto p = Prefilter::Load(config, kEmbeddedPrefilter);
  if (!p) return fail(p.error());
  return std::make_unique<const Prefilter>(std::move(*p));
}

}  // namespace wyrl::secretscan
