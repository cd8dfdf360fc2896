#include "internal/secretscan/prefilter.hpp"

#include <cstring>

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

}  // namespace

// Eight bytes at a time: the database is large and checked in every process
// that scrubs.
std::uint64_t prefilterChecksum(std::string_view bytes) {
  std::uint64_t h = kFnvOffset;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    h = (h ^ word) * kFnvPrime;
  }
  fnv(h, bytes.substr(i));
  return h;
}

namespace {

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

}  // namespace

std::vector<hyperscan::Pattern> prefilterPatterns(const gitleaks::Config& config) {
  std::vector<hyperscan::Pattern> out;
  unsigned id = 0;
  for (const gitleaks::Rule& r : config.Rules) out.push_back({r.Regex.Pattern(), id++});
  for (std::string_view own : ownPatternExpressions()) out.push_back({std::string(own), id++});
  return out;
}

std::uint64_t prefilterFingerprint(std::span<const hyperscan::Pattern> patterns) {
  std::uint64_t h = kFnvOffset;
  for (const hyperscan::Pattern& p : patterns) {
    const std::string id = std::to_string(p.id);
    fnv(h, id);
    fnv(h, std::string_view("\0", 1));
    fnv(h, p.expression);
    fnv(h, std::string_view("\0", 1));
  }
  return h;
}

Result<Prefilter> Prefilter::Load(const gitleaks::Config& config, std::string_view bytes) {
  const std::vector<hyperscan::Pattern> patterns = prefilterPatterns(config);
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
  if (fingerprint != prefilterFingerprint(patterns) || ids != patterns.size()) {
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
  if (prefilterChecksum(in.rest()) != sum) return fail("prefilter: database damaged");
  auto db = hyperscan::Database::Deserialize(in.rest());
  if (!db) return fail(wrap("prefilter", db.error()));
  return Prefilter(std::move(*db), config.Rules.size(), ids, std::move(alwaysRun), fingerprint);
}

bool Prefilter::MayMatch(std::string_view subject, std::vector<char>& mayMatch) const {
  if (!judgeable(subject)) return false;
  if (!database_.Scan(subject, ids_, mayMatch)) return false;
  for (unsigned id : alwaysRun_) mayMatch[id] = 1;
  return true;
}

Result<std::unique_ptr<const Prefilter>> EmbeddedPrefilter(const gitleaks::Config& config) {
  auto p = Prefilter::Load(config, kEmbeddedPrefilter);
  if (!p) return fail(p.error());
  return std::make_unique<const Prefilter>(std::move(*p));
}

}  // namespace wyrl::secretscan
