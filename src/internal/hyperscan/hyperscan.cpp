#include "internal/hyperscan/hyperscan.hpp"

#include <hs/hs.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "internal/hyperscan/handle.hpp"

namespace wyrl::hyperscan {
namespace {

// Scratch space of the calling thread, grown to fit each database it scans
// with; freed when the thread ends. Fitting costs far more than a scan of a
// short text (the library checks the whole database), so it is done once per
// database: growing for one database keeps the space fit for the others.
struct ThreadScratch {
  hs_scratch_t* scratch = nullptr;
  std::vector<std::uint64_t> fitted;  // serials of the databases it fits
  ~ThreadScratch() { hs_free_scratch(scratch); }

  hs_error_t fit(const Database::Handle& h) {
    if (std::find(fitted.begin(), fitted.end(), h.serial) != fitted.end()) return HS_SUCCESS;
    const hs_error_t err = hs_alloc_scratch(h.db, &scratch);
    if (err == HS_SUCCESS) fitted.push_back(h.serial);
    return err;
  }
};

thread_local ThreadScratch tScratch;

struct ScanState {
  std::vector<char>* mayMatch;
  EndSink onEnd;
  void* context;
};

int onMatch(unsigned int id, unsigned long long /*from*/, unsigned long long to,
            unsigned int /*flags*/, void* ctx) {
  auto* st = static_cast<ScanState*>(ctx);
  if (id < st->mayMatch->size()) (*st->mayMatch)[id] = 1;
  if (st->onEnd != nullptr) st->onEnd(st->context, id, static_cast<std::size_t>(to));
  return 0;
}

}  // namespace

Result<Database> Database::Deserialize(std::string_view bytes) {
  if (bytes.empty()) return fail("prefilter database: empty");
  hs_database_t* db = nullptr;
  const hs_error_t err = hs_deserialize_database(bytes.data(), bytes.size(), &db);
  if (err != HS_SUCCESS) return fail("prefilter database: " + describe(err));
  return Compiler::wrap(db);
}

Result<std::string> Database::Serialize() const {
  char* bytes = nullptr;
  std::size_t length = 0;
  const hs_error_t err = hs_serialize_database(handle_->db, &bytes, &length);
  if (err != HS_SUCCESS) return fail("serialising prefilter database: " + describe(err));
  std::string out(bytes, length);
  std::free(bytes);  // allocated by the library's default (malloc) allocator
  return out;
}

Status Database::Scan(std::string_view text, std::size_t ids, std::vector<char>& mayMatch,
                      EndSink onEnd, void* context) const {
  mayMatch.assign(ids, 0);
  hs_error_t err = tScratch.fit(*handle_);
  if (err != HS_SUCCESS) return fail("prefilter scratch: " + describe(err));
  ScanState st{&mayMatch, onEnd, context};
  // A text longer than the library's length type is not judged (rather than
  // judged by a prefix).
  if (text.size() > 0xffffffffu) return fail("prefilter scan: text too long");
  err = hs_scan(handle_->db, text.data(), static_cast<unsigned int>(text.size()), 0,
                tScratch.scratch, onMatch, &st);
  if (err != HS_SUCCESS) return fail("prefilter scan: " + describe(err));
  return {};
}

}  // namespace wyrl::hyperscan
