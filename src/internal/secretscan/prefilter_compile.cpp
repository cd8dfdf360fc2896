// Building a prefilter: only the build tool and tests compile one, so the
// library's compiler stays out of the program.
#include <cstring>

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
  return Prefilter(std::move(built->database), config.Rules.size(), patterns.size(),
                   std::move(built->rejected), prefilterFingerprint(patterns));
}

Result<std::string> Prefilter::Serialize() const {
  auto db = database_.Serialize();
  if (!db) return fail(db.error());
  std::string out(kPrefilterMagic);
  put(out, fingerprint_);
  put(out, static_cast<std::uint32_t>(ids_));
  put(out, static_cast<std::uint32_t>(alwaysRun_.size()));
  for (unsigned id : alwaysRun_) put(out, static_cast<std::uint32_t>(id));
  put(out, prefilterChecksum(*db));
  out += *db;
  return out;
}

}  // namespace wyrl::secretscan
