// Building a prefilter: only the build tool and tests compile one, so the
// library's compiler stays out of the program.
#include <cstring>

#include "internal/common/checksum.hpp"
#include "internal/secretscan/prefilter.hpp"

namespace wyrl::secretscan {
namespace {

template <class T>
void put(std::string& out, T v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.append(b, sizeof v);
}

}  // namespace

Result<Prefilter> Prefilter::Compile(const gitleaks::Config& config) {
  const std::vector<hyperscan::Pattern> patterns = prefilterPatterns(config);
  auto built = hyperscan::CompilePrefilter(patterns);
  if (!built) return fail(wrap("prefilter", built.error()));
  // The longest match each rule's regions must allow for. A pattern that can
  // match the empty string is not narrowed: the iteration over its matches
  // then depends on more than where they lie.
  std::vector<std::uint32_t> widths;
  for (const gitleaks::Rule& r : config.Rules) {
    auto w = hyperscan::PrefilterWidths(r.Regex.Pattern());
    if (!w || w->min == 0) {
      widths.push_back(kNotNarrowed);
    } else if (!w->max || *w->max >= kUnbounded) {
      widths.push_back(kUnbounded);
    } else {
      widths.push_back(static_cast<std::uint32_t>(*w->max));
    }
  }
  return Prefilter(std::move(built->database), config.Rules.size(), patterns.size(),
                   std::move(built->rejected), std::move(widths), prefilterFingerprint(patterns));
}

Result<std::string> Prefilter::Serialize() const {
  auto db = database_.Serialize();
  if (!db) return fail(db.error());
  std::string out(kPrefilterMagic);
  put(out, fingerprint_);
  put(out, static_cast<std::uint32_t>(ids_));
  put(out, static_cast<std::uint32_t>(alwaysRun_.size()));
  for (unsigned id : alwaysRun_) put(out, static_cast<std::uint32_t>(id));
  std::string widths;
  for (std::uint32_t w : widths_) put(widths, w);
  put(out, common::Checksum64(widths));
  out += widths;
  out += *db;
  return out;
}

}  // namespace wyrl::secretscan
